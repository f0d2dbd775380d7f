#pragma once

// The payment window behind the channel "tovira/payment": one window at a time with an
// ephemeral web view that stays on HTTPS, refuses downloads and permission requests, and
// answers the "open" call that made it once it is gone.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "engine/method_channel.h"

namespace tovira::runner {

// The channel "tovira/payment" on `messenger`, with windows made transient for `parent`.
// Releasing the channel's handler destroys an open window and frees its state.
engine::TovMethodChannel* tovira_payment_channel(engine::Messenger* messenger, GtkWindow* parent);

// Whether a payment page may be shown: an absolute https address with a host and no user
// information.
gboolean tovira_payment_url_allowed(const gchar* url);

// Tests only: accept `certificate` for `host` in every payment web view made afterwards, so a
// loopback HTTPS server with a test certificate can stand in for the payment page.
void tovira_payment_trust_certificate_for_testing(GTlsCertificate* certificate, const gchar* host);

// Names of the data that the payment window carries for tests (web view, error label).
inline constexpr const char* kPaymentWebViewKey = "tovira-payment-web-view";
inline constexpr const char* kPaymentErrorLabelKey = "tovira-payment-error-label";

} // namespace tovira::runner
