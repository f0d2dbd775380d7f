/*
 * Gives the host side of the messenger a GObject interface with plain function-pointer handlers. A
 * channel object installs its handler under a name; each incoming call is wrapped in a call object
 * that carries the method name, the arguments and the right to answer, and the handler answers
 * through one of the respond functions. Calls the other way go through the invoke function, and
 * their answer comes back later from the main loop. Lifetimes carry meaning here: disposing a
 * channel removes its handler, and freeing a call object gives up its right to answer.
 */
#include "engine/method_channel.h"

#include <memory>
#include <string>

namespace tovira::engine {

// GObject hands out zeroed memory and runs no C++ constructors or destructors on it, so the
// Responder is held by pointer, created in tov_method_call_new and deleted in finalize.
struct TovMethodCall {
  GObject parent_instance;
  gchar* name;
  GVariant* args;
  Responder* responder;
};

G_DEFINE_TYPE(TovMethodCall, tov_method_call, G_TYPE_OBJECT)

static void tov_method_call_finalize(GObject* object) {
  TovMethodCall* self = TOV_METHOD_CALL(object);
  g_clear_pointer(&self->name, g_free);
  g_clear_pointer(&self->args, g_variant_unref);
  // Dropping the last reference of an unanswered call answers it with an error.
  delete self->responder;
  self->responder = nullptr;
  G_OBJECT_CLASS(tov_method_call_parent_class)->finalize(object);
}

static void tov_method_call_class_init(TovMethodCallClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tov_method_call_finalize;
}

static void tov_method_call_init(TovMethodCall*) {}

static TovMethodCall* tov_method_call_new(const std::string& name, const Value& args,
                                          Responder responder) {
  auto* self = TOV_METHOD_CALL(g_object_new(tov_method_call_get_type(), nullptr));
  self->name = g_strdup(name.c_str());
  self->args = args.ref();
  self->responder = new Responder(std::move(responder));
  return self;
}

const gchar* tov_method_call_get_name(TovMethodCall* call) {
  g_return_val_if_fail(TOV_IS_METHOD_CALL(call), nullptr);
  return call->name;
}

// The call keeps its own reference, so a handler that needs the arguments after the call object is
// gone must take another.
GVariant* tov_method_call_get_args(TovMethodCall* call) {
  g_return_val_if_fail(TOV_IS_METHOD_CALL(call), nullptr);
  return call->args;
}

// A value that cannot be sent leaves the call open, so a different answer may still follow; once
// one is accepted, further tries give FALSE.
static gboolean respond(TovMethodCall* call, MethodResponse response) {
  g_return_val_if_fail(TOV_IS_METHOD_CALL(call), FALSE);
  if (call->responder->respond(std::move(response)))
    return TRUE;
  g_warning("Failed to answer %s: it was answered already or the value cannot be sent", call->name);
  return FALSE;
}

gboolean tov_method_call_respond_success(TovMethodCall* call, GVariant* result) {
  return respond(call, MethodResponse::success(Value(result)));
}

gboolean tov_method_call_respond_error(TovMethodCall* call, const gchar* code, const gchar* message,
                                       GVariant* details) {
  // A std::string cannot be built from a null pointer, so a null code or message becomes the empty
  // text.
  return respond(call,
                 MethodResponse::error(code ? code : "", message ? message : "", Value(details)));
}

gboolean tov_method_call_respond_not_implemented(TovMethodCall* call) {
  return respond(call, MethodResponse::notImplemented());
}

struct TovMethodChannel {
  GObject parent_instance;
  std::shared_ptr<Messenger>* messenger;
  gchar* name;
  std::uint64_t token;
};

G_DEFINE_TYPE(TovMethodChannel, tov_method_channel, G_TYPE_OBJECT)

static void tov_method_channel_dispose(GObject* object) {
  TovMethodChannel* self = TOV_METHOD_CHANNEL(object);
  // GObject may dispose an object more than once; the zeroed token makes a repeat do nothing. The
  // token also keeps this channel from removing a handler that another object installed later
  // under the same name.
  if (self->messenger && self->token != 0) {
    (*self->messenger)->removeHandler(Side::host, self->name, self->token);
    self->token = 0;
  }
  G_OBJECT_CLASS(tov_method_channel_parent_class)->dispose(object);
}

static void tov_method_channel_finalize(GObject* object) {
  TovMethodChannel* self = TOV_METHOD_CHANNEL(object);
  // Freed only in finalize because dispose still needs both the messenger and the name to remove
  // the handler.
  delete self->messenger;
  self->messenger = nullptr;
  g_clear_pointer(&self->name, g_free);
  G_OBJECT_CLASS(tov_method_channel_parent_class)->finalize(object);
}

static void tov_method_channel_class_init(TovMethodChannelClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = tov_method_channel_dispose;
  G_OBJECT_CLASS(klass)->finalize = tov_method_channel_finalize;
}

static void tov_method_channel_init(TovMethodChannel*) {}

// The messenger must already be owned by a shared_ptr, as shared_from_this requires; the channel
// then shares that ownership until it is finalized.
TovMethodChannel* tov_method_channel_new(Messenger* messenger, const gchar* name) {
  g_return_val_if_fail(messenger != nullptr && name != nullptr, nullptr);
  auto* self = TOV_METHOD_CHANNEL(g_object_new(tov_method_channel_get_type(), nullptr));
  self->messenger = new std::shared_ptr<Messenger>(messenger->shared_from_this());
  self->name = g_strdup(name);
  return self;
}

// After the messenger has shut down, setHandler releases user_data at once and gives token 0, so
// there is nothing to remove later.
void tov_method_channel_set_method_call_handler(TovMethodChannel* channel,
                                                TovMethodCallHandler handler, gpointer user_data,
                                                GDestroyNotify destroy) {
  g_return_if_fail(TOV_IS_METHOD_CHANNEL(channel));
  Messenger& messenger = **channel->messenger;
  if (handler == nullptr) {
    if (channel->token != 0)
      messenger.removeHandler(Side::host, channel->name, channel->token);
    channel->token = 0;
    if (destroy)
      destroy(user_data);
    return;
  }
  // The channel is referenced weakly: the handler never keeps its own channel alive.
  channel->token = messenger.setHandler(
      Side::host, channel->name,
      [channel, handler, user_data](const std::string& method, const Value& args,
                                    Responder responder) {
        TovMethodCall* call = tov_method_call_new(method, args, std::move(responder));
        handler(channel, call, user_data);
        // Drops the reference from creation. A handler that answers later must hold its own
        // reference; without one the call object ends here, and a call still unanswered fails for
        // its caller.
        g_object_unref(call);
      },
      [destroy, user_data] {
        if (destroy)
          destroy(user_data);
      });
}

void tov_method_channel_invoke_method(TovMethodChannel* channel, const gchar* method,
                                      GVariant* args,
                                      std::function<void(const MethodResponse&)> on_response) {
  g_return_if_fail(TOV_IS_METHOD_CHANNEL(channel) && method != nullptr);
  // The argument is checked before anything is queued, so when send throws, on_response never runs
  // and the warning is the only trace.
  try {
    (*channel->messenger)
        ->send(Side::host, channel->name, method, Value(args), std::move(on_response));
  } catch (const std::exception& error) {
    g_warning("Failed to send %s on channel %s: %s", method, channel->name, error.what());
  }
}

} // namespace tovira::engine
