/*
 * Runs the single payment window, from the "open" call that makes it to the answer sent when it is
 * destroyed. The handler checks the address, keeps the call and a copy of the address in the
 * shared state, and builds a web view whose signals all come back with that state. Every way of
 * closing ends in the window's "destroy" signal, where closed() clears the widget pointers and
 * answers the kept call. Callbacks therefore treat a NULL window or web view as "already closed".
 * The address check is applied both to the request and to each navigation the view asks about.
 */
#include "payment_window.h"

#include <string>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

#include "base/gobject_ref.h"
#include "engine/channels.h"
#include "engine/value.h"

namespace tovira::runner {

using engine::TovMethodCall;
namespace payment = engine::channels::payment;

namespace {

constexpr int kWindowWidth = 760;
constexpr int kWindowHeight = 720;
constexpr int kSpacing = 8;

// Certificates that tests accept for their loopback payment page, held until the process ends.
std::vector<std::pair<base::GObjectRef<GTlsCertificate>, std::string>>& testCertificates() {
  static std::vector<std::pair<base::GObjectRef<GTlsCertificate>, std::string>> certificates;
  return certificates;
}

} // namespace

struct PaymentWindowState {
  // Not owned: a weak pointer, which becomes NULL if the main window goes first.
  GtkWindow* parent;
  // NULL exactly while no window is open. This and the three widget pointers below are borrowed
  // from GTK and cleared together by closed().
  GtkWidget* window;
  WebKitWebView* web_view;
  GtkWidget* error_label;
  GtkWidget* progress_bar;
  // An owned reference to the "open" call that made the window, held until closed() answers it.
  TovMethodCall* pending_call;
  // The address from the "open" call, not the page the view has since moved to; owned.
  gchar* url;
};

gboolean tovira_payment_url_allowed(const gchar* url) {
  if (url == nullptr || *url == '\0')
    return FALSE;
  GUri* uri = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr)
    return FALSE;
  const gchar* scheme = g_uri_get_scheme(uri);
  const gchar* host = g_uri_get_host(uri);
  // The scheme is compared without regard to case, so "HTTPS" passes. A host can be present but
  // empty, hence the second test on it. Scheme and host belong to the parsed URI, so the verdict
  // is reached before it is released.
  const gboolean allowed = scheme != nullptr && g_ascii_strcasecmp(scheme, "https") == 0 &&
                           host != nullptr && *host != '\0' && g_uri_get_userinfo(uri) == nullptr;
  g_uri_unref(uri);
  return allowed;
}

void tovira_payment_trust_certificate_for_testing(GTlsCertificate* certificate, const gchar* host) {
  testCertificates().emplace_back(base::GObjectRef<GTlsCertificate>::share(certificate), host);
}

// Does nothing once the window is closed, when the label pointer is NULL as well.
static void show_error(PaymentWindowState* state) {
  if (state->window != nullptr)
    gtk_widget_show(state->error_label);
}

// Returning TRUE tells WebKit that the decision has been dealt with, so each such path must first
// call either use or ignore. Other decision types return FALSE and get WebKit's default.
static gboolean decide_policy_cb(WebKitWebView* web_view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
  auto* state = static_cast<PaymentWindowState*>(data);
  switch (type) {
  case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
  case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = webkit_uri_request_get_uri(request);
    // A refused address leaves the current page in place and only adds the error label.
    if (!tovira_payment_url_allowed(uri)) {
      webkit_policy_decision_ignore(decision);
      show_error(state);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // The payment flow stays in this one window: a page that asks for a new one gets its
      // address loaded here instead.
      gchar* target = g_strdup(uri);
      // The address belongs to the decision's request, which is why it was copied before the
      // decision is settled. The load that follows comes back to this handler as an ordinary
      // navigation.
      webkit_policy_decision_ignore(decision);
      webkit_web_view_load_uri(web_view, target);
      g_free(target);
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
    // What the view cannot show would become a download: nothing is ever downloaded.
    if (!webkit_response_policy_decision_is_mime_type_supported(
            WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  return FALSE;
}

// Hides the bar itself, because progress_cb() hides it only when progress reaches 1.0 and a failed
// load can stop short of that.
static gboolean load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  auto* state = static_cast<PaymentWindowState*>(data);
  if (state->window != nullptr) {
    gtk_widget_show(state->error_label);
    gtk_widget_hide(state->progress_bar);
  }
  // The web view's own error page is never shown.
  return TRUE;
}

// The window stays open when the page's process ends, so the retry button can still load the
// address again.
static void web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason,
                                      gpointer data) {
  show_error(static_cast<PaymentWindowState*>(data));
}

// Returning TRUE ends the signal here, before WebKit's default handler can choose a file.
static gboolean refuse_destination_cb(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

static void download_started_cb(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // Downloads can also start without a response decision (a link's "download" attribute, a
  // page script): the payment window keeps nothing, so each is stopped before it is given a
  // file to write.
  g_signal_connect(download, "decide-destination", G_CALLBACK(refuse_destination_cb), nullptr);
}

static gboolean permission_cb(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// A progress of 0.4 shows the bar at 40%, and 1.0 hides it. A new load that starts lower brings it
// back, also after load_failed_cb() has hidden it.
static void progress_cb(WebKitWebView* web_view, GParamSpec*, gpointer data) {
  auto* state = static_cast<PaymentWindowState*>(data);
  if (state->window == nullptr)
    return;
  const double progress = webkit_web_view_get_estimated_load_progress(web_view);
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(state->progress_bar), progress);
  gtk_widget_set_visible(state->progress_bar, progress < 1.0);
}

static void back_cb(GtkButton*, gpointer data) {
  auto* state = static_cast<PaymentWindowState*>(data);
  if (state->web_view != nullptr)
    webkit_web_view_go_back(state->web_view);
}

// Starts over from the address of the "open" call, wherever the view was. The label is hidden
// first, so that a new failure shows it afresh.
static void retry(GtkButton*, gpointer data) {
  auto* state = static_cast<PaymentWindowState*>(data);
  if (state->web_view == nullptr || state->url == nullptr)
    return;
  gtk_widget_hide(state->error_label);
  webkit_web_view_load_uri(state->web_view, state->url);
}

// Hands the original address to the desktop's browser. On success the payment window stays open
// and its call stays unanswered until the window is closed.
static void browser(GtkButton*, gpointer data) {
  auto* state = static_cast<PaymentWindowState*>(data);
  if (state->window == nullptr || state->url == nullptr)
    return;
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(GTK_WINDOW(state->window), state->url, gtk_get_current_event_time(),
                              &error)) {
    g_warning("Failed to open the payment page in the browser: %s", error->message);
    g_error_free(error);
    show_error(state);
  }
}

// Runs for every way the window can go: the user, a "close" call, a newer "open", the main window
// or the freeing of the state. A repeated "destroy" would find everything cleared and do nothing.
static void closed(GtkWidget*, gpointer data) {
  auto* state = static_cast<PaymentWindowState*>(data);
  // Someone else may still hold the view, and its later signals must not arrive with a state that
  // could be freed by then.
  if (state->web_view != nullptr)
    g_signal_handlers_disconnect_by_data(state->web_view, state);
  state->window = nullptr;
  state->web_view = nullptr;
  state->error_label = nullptr;
  state->progress_bar = nullptr;
  if (state->pending_call != nullptr) {
    // The field is emptied before the answer is sent, so nothing reached from the answer can find
    // the call and answer it twice.
    TovMethodCall* call = state->pending_call;
    state->pending_call = nullptr;
    // The null result says only that the window is gone, not whether a payment was made.
    engine::tov_method_call_respond_success(call, nullptr);
    g_object_unref(call);
  }
  g_clear_pointer(&state->url, g_free);
}

// `clicked` must take the button and the state, since the state is what is connected as its data.
static GtkWidget* icon_button(const char* icon, const char* tooltip, GCallback clicked,
                              PaymentWindowState* state) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_tooltip_text(button, tooltip);
  g_signal_connect(button, "clicked", clicked, state);
  return button;
}

// Expects the handler to have set the address and the pending call, and no window to be open.
// Texts that the request lacks fall back to English ones.
static void open_window(PaymentWindowState* state, const payment::OpenRequest& request) {
  const std::string title = request.title.value_or("Payment");
  const std::string retry_text = request.retry.value_or("Retry");
  const std::string browser_text = request.browser.value_or("Open in browser");
  const std::string error_text = request.error.value_or("Payment unavailable");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  if (state->parent != nullptr) {
    gtk_window_set_transient_for(GTK_WINDOW(window), state->parent);
    // Closing the main window thus also runs closed(), and the waiting call gets its answer.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
  }

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, kSpacing);
  gtk_container_set_border_width(GTK_CONTAINER(column), kSpacing);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kSpacing);
  gtk_box_pack_start(GTK_BOX(buttons),
                     icon_button("go-previous-symbolic", "Back", G_CALLBACK(back_cb), state), FALSE,
                     FALSE, 0);
  gtk_box_pack_start(
      GTK_BOX(buttons),
      icon_button("view-refresh-symbolic", retry_text.c_str(), G_CALLBACK(retry), state), FALSE,
      FALSE, 0);
  gtk_box_pack_end(
      GTK_BOX(buttons),
      icon_button("web-browser-symbolic", browser_text.c_str(), G_CALLBACK(browser), state), FALSE,
      FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), buttons, FALSE, FALSE, 0);

  GtkWidget* error_label = gtk_label_new(error_text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(error_label), TRUE);
  gtk_box_pack_start(GTK_BOX(column), error_label, FALSE, FALSE, 0);
  GtkWidget* progress_bar = gtk_progress_bar_new();
  gtk_box_pack_start(GTK_BOX(column), progress_bar, FALSE, FALSE, 0);

  // Nothing of the visit (cookies, cache, storage) is written to disk or shared.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  g_signal_connect(context, "download-started", G_CALLBACK(download_started_cb), nullptr);
  // Empty unless a test has added certificates. They have to be allowed before the first load,
  // which would otherwise fail on them.
  for (const auto& [certificate, host] : testCertificates()) {
    webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(), host.c_str());
  }
  GtkWidget* web_view = webkit_web_view_new_with_context(context);
  // The view holds its own reference to the context.
  g_object_unref(context);
  gtk_widget_set_hexpand(web_view, TRUE);
  gtk_widget_set_vexpand(web_view, TRUE);
  gtk_box_pack_start(GTK_BOX(column), web_view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), column);

  // The state is filled before the signals are connected and the load begins, so each callback
  // finds its widgets.
  state->window = window;
  state->web_view = WEBKIT_WEB_VIEW(web_view);
  state->error_label = error_label;
  state->progress_bar = progress_bar;
  // Plain borrowed pointers, valid only as long as the window's children are.
  g_object_set_data(G_OBJECT(window), kPaymentWebViewKey, web_view);
  g_object_set_data(G_OBJECT(window), kPaymentErrorLabelKey, error_label);

  g_signal_connect(web_view, "decide-policy", G_CALLBACK(decide_policy_cb), state);
  g_signal_connect(web_view, "load-failed", G_CALLBACK(load_failed_cb), state);
  g_signal_connect(web_view, "web-process-terminated", G_CALLBACK(web_process_terminated_cb),
                   state);
  g_signal_connect(web_view, "permission-request", G_CALLBACK(permission_cb), state);
  g_signal_connect(web_view, "notify::estimated-load-progress", G_CALLBACK(progress_cb), state);
  g_signal_connect(window, "destroy", G_CALLBACK(closed), state);

  gtk_widget_show_all(window);
  // Has to follow gtk_widget_show_all(), which would show the label too.
  gtk_widget_hide(error_label);
  // Comes last, so the first address also passes through decide_policy_cb().
  webkit_web_view_load_uri(state->web_view, state->url);
}

void tovira_payment_windows_handle(PaymentWindowState* state, TovMethodCall* call) {
  const gchar* name = engine::tov_method_call_get_name(call);
  if (g_strcmp0(name, payment::kOpen) == 0) {
    // Arguments that do not decode become a default request, which then goes through the same
    // address check.
    const payment::OpenRequest request =
        payment::decodeOpenRequest(engine::Value(engine::tov_method_call_get_args(call)))
            .value_or(payment::OpenRequest{});
    const std::string& url = request.url;
    // Checked before the old window is touched: a bad request gets its error and leaves an open
    // payment as it was.
    if (!tovira_payment_url_allowed(url.c_str())) {
      engine::tov_method_call_respond_error(call, "invalid-url", "HTTPS payment URL required",
                                            nullptr);
      return;
    }
    // One payment window at a time: the previous one goes, answering its own call.
    if (state->window != nullptr)
      gtk_widget_destroy(state->window);
    // Must follow the destruction above, since closed() answers the pending call and frees the
    // address it finds in the state. The reference keeps the call alive after this function
    // returns.
    state->pending_call = TOV_METHOD_CALL(g_object_ref(call));
    state->url = g_strdup(url.c_str());
    open_window(state, request);
  } else if (g_strcmp0(name, payment::kClose) == 0) {
    // Destroying the window answers the "open" call first and the "close" call after it. With no
    // window open, "close" still succeeds.
    if (state->window != nullptr)
      gtk_widget_destroy(state->window);
    engine::tov_method_call_respond_success(call, nullptr);
  } else {
    engine::tov_method_call_respond_not_implemented(call);
  }
}

void tovira_payment_windows_free(PaymentWindowState* state) {
  // Goes first, because closed() still uses the state and the address.
  if (state->window != nullptr)
    gtk_widget_destroy(state->window);
  if (state->parent != nullptr) {
    // Removed while the field still exists, or GObject would later clear a pointer in freed
    // memory.
    g_object_remove_weak_pointer(G_OBJECT(state->parent),
                                 reinterpret_cast<gpointer*>(&state->parent));
  }
  g_free(state->url);
  g_free(state);
}

PaymentWindowState* tovira_payment_windows_new(GtkWindow* parent) {
  auto* state = g_new0(PaymentWindowState, 1);
  state->parent = parent;
  if (parent != nullptr) {
    g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&state->parent));
  }
  return state;
}

} // namespace tovira::runner
