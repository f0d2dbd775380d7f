#pragma once

// The payment window behind the channel "tovira/payment": one window at a time with an
// ephemeral web view that stays on HTTPS, refuses downloads and permission requests, and
// answers the "open" call that made it once it is gone. It is built as its own module
// (lib/libtovira-payment.so), which the runner loads when the first payment call arrives: the web
// engine it needs is then mapped only by a runner that shows a payment.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "engine/method_channel.h"

namespace tovira::runner {

// The module's file name beside the application library, and the names of its entry points.
inline constexpr const char* kPaymentModuleName = "libtovira-payment.so";
inline constexpr const char* kPaymentWindowsNewSymbol = "tovira_payment_windows_new";
inline constexpr const char* kPaymentWindowsHandleSymbol = "tovira_payment_windows_handle";
inline constexpr const char* kPaymentWindowsFreeSymbol = "tovira_payment_windows_free";

// The payment windows of one channel: at most one open window and the call it answers.
struct PaymentWindowState;

extern "C" {
// The channel's state, with windows made transient for `parent` (which may go first).
PaymentWindowState* tovira_payment_windows_new(GtkWindow* parent);
// Answers, or keeps to answer later, one call of "tovira/payment".
void tovira_payment_windows_handle(PaymentWindowState* state, engine::TovMethodCall* call);
// Destroys an open window (answering its call) and frees the state.
void tovira_payment_windows_free(PaymentWindowState* state);
}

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
