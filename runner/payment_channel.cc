/*
 * Answers calls on the payment channel by passing them to a module that is loaded only when it is
 * needed. The first call resolves three entry points by name, makes the windows' state through one
 * of them and keeps the other two in the handler data; later calls go straight to the module. A
 * failed load answers that call with an error and leaves the data unchanged, so the next call
 * tries again.
 */
#include "payment_channel.h"

#include <dlfcn.h>

#include <gmodule.h>

#include "engine/channels.h"
#include "payment_window.h"

namespace tovira::runner {

using engine::TovMethodCall;
using engine::TovMethodChannel;

namespace {

constexpr const char* kUnavailableCode = "unavailable";
constexpr const char* kUnavailableMessage = "Payment window unavailable";

} // namespace

// The channel's handler data: the main window, and once the first call has come, the module's
// entry points and its windows' state.
struct PaymentChannelState {
  GtkWindow* parent;
  // Set only after all three symbols are found, so a non-NULL module means that the fields below
  // can be used.
  GModule* module;
  decltype(&tovira_payment_windows_handle) handle;
  decltype(&tovira_payment_windows_free) free_windows;
  PaymentWindowState* windows;
};

// The module lies beside the application library, wherever that was loaded from: lib/ beside
// the runner once installed, the build tree's bundle for tests.
static gchar* payment_module_path() {
  Dl_info info{};
  const auto anchor = reinterpret_cast<void*>(&engine::tov_method_channel_new);
  // An application library at lib/libapp.so gives lib/libtovira-payment.so; without a known path
  // the bare file name is tried.
  if (dladdr(anchor, &info) == 0 || info.dli_fname == nullptr)
    return g_strdup(kPaymentModuleName);
  gchar* directory = g_path_get_dirname(info.dli_fname);
  gchar* path = g_build_filename(directory, kPaymentModuleName, nullptr);
  g_free(directory);
  return path;
}

static gboolean load_payment_module(PaymentChannelState* state) {
  gchar* path = payment_module_path();
  GModule* module = g_module_open(path, static_cast<GModuleFlags>(G_MODULE_BIND_LAZY));
  g_free(path);
  gpointer windows_new = nullptr, handle = nullptr, free_windows = nullptr;
  if (module == nullptr || !g_module_symbol(module, kPaymentWindowsNewSymbol, &windows_new) ||
      !g_module_symbol(module, kPaymentWindowsHandleSymbol, &handle) ||
      !g_module_symbol(module, kPaymentWindowsFreeSymbol, &free_windows)) {
    // The error text is read before g_module_close(), which would reset it.
    g_warning("Failed to load the payment window: %s", g_module_error());
    if (module != nullptr)
      g_module_close(module);
    return FALSE;
  }
  // The web engine registers types that cannot be taken back: the module stays for good.
  g_module_make_resident(module);
  state->module = module;
  state->handle = reinterpret_cast<decltype(state->handle)>(handle);
  state->free_windows = reinterpret_cast<decltype(state->free_windows)>(free_windows);
  state->windows =
      reinterpret_cast<decltype(&tovira_payment_windows_new)>(windows_new)(state->parent);
  return TRUE;
}

static void payment_method_call_cb(TovMethodChannel*, TovMethodCall* call, gpointer data) {
  auto* state = static_cast<PaymentChannelState*>(data);
  if (state->module == nullptr && !load_payment_module(state)) {
    engine::tov_method_call_respond_error(call, kUnavailableCode, kUnavailableMessage, nullptr);
    return;
  }
  state->handle(state->windows, call);
}

static void payment_channel_state_free(gpointer data) {
  auto* state = static_cast<PaymentChannelState*>(data);
  // NULL when no call ever loaded the module. Freeing the windows answers an "open" call that is
  // still waiting.
  if (state->windows != nullptr)
    state->free_windows(state->windows);
  if (state->parent != nullptr) {
    // GObject would otherwise write NULL into the freed state when the main window goes.
    g_object_remove_weak_pointer(G_OBJECT(state->parent),
                                 reinterpret_cast<gpointer*>(&state->parent));
  }
  g_free(state);
}

TovMethodChannel* tovira_payment_channel(engine::Messenger* messenger, GtkWindow* parent) {
  TovMethodChannel* channel =
      engine::tov_method_channel_new(messenger, engine::channels::payment::kName);
  auto* state = g_new0(PaymentChannelState, 1);
  state->parent = parent;
  if (parent != nullptr) {
    g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&state->parent));
  }
  // The handler owns the state from here on and frees it through the last argument.
  engine::tov_method_channel_set_method_call_handler(channel, payment_method_call_cb, state,
                                                     payment_channel_state_free);
  return channel;
}

} // namespace tovira::runner
