#pragma once

// The host's end of a named method channel, as GObjects for the GTK runner: a channel owns its
// handler (with user data and a destroy notify), and each incoming call is a reference-counted
// object that may be kept and answered later.

#include <functional>

#include <glib-object.h>

#include "base/gobject_type.h"
#include "engine/messenger.h"

namespace tovira::engine {

TOVIRA_DECLARE_FINAL_TYPE(TovMethodCall, tov_method_call, TOV, METHOD_CALL, GObject)
TOVIRA_DECLARE_FINAL_TYPE(TovMethodChannel, tov_method_channel, TOV, METHOD_CHANNEL, GObject)

using TovMethodCallHandler = void (*)(TovMethodChannel* channel, TovMethodCall* call,
                                      gpointer user_data);

const gchar* tov_method_call_get_name(TovMethodCall* call);
// The call's argument (never null: the null value is a GVariant of type "mv" without content).
GVariant* tov_method_call_get_args(TovMethodCall* call);
// Each answers the call; only the first answer counts, later ones give FALSE.
gboolean tov_method_call_respond_success(TovMethodCall* call, GVariant* result);
gboolean tov_method_call_respond_error(TovMethodCall* call, const gchar* code, const gchar* message,
                                       GVariant* details);
gboolean tov_method_call_respond_not_implemented(TovMethodCall* call);

// A channel named `name` on the host side of `messenger`.
TovMethodChannel* tov_method_channel_new(Messenger* messenger, const gchar* name);
// Installs the handler; `destroy` runs on `user_data` when the handler is replaced, when the
// channel is released, or when the engine shuts down.
void tov_method_channel_set_method_call_handler(TovMethodChannel* channel,
                                                TovMethodCallHandler handler, gpointer user_data,
                                                GDestroyNotify destroy);
// Calls `method` on the application. `on_response` may be empty: the call is then sent
// without waiting for its answer.
void tov_method_channel_invoke_method(TovMethodChannel* channel, const gchar* method,
                                      GVariant* args,
                                      std::function<void(const MethodResponse&)> on_response = {});

} // namespace tovira::engine
