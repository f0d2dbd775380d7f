#pragma once

// The channel "tovira/payment" as the runner offers it from the start. Its windows live in a
// module of their own (payment_window.h), loaded when the first call arrives, so a runner that
// never shows a payment never maps the web engine.

#include <gtk/gtk.h>

#include "engine/method_channel.h"

namespace tovira::runner {

// The channel "tovira/payment" on `messenger`, with windows made transient for `parent`.
// Releasing the channel's handler destroys an open window and frees its state.
engine::TovMethodChannel* tovira_payment_channel(engine::Messenger* messenger, GtkWindow* parent);

} // namespace tovira::runner
