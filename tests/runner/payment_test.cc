#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "payment_window.h"
#include "runner_harness.h"
#include "support/loopback_server.h"

using namespace tovira;
using namespace tovira::testing;
using engine::Value;

namespace {

namespace fs = std::filesystem;

constexpr const char* kStartPage =
    "<html><head><title>start</title></head><body style='margin:0'>"
    "<a target='_blank' href='/second' style='display:block;width:100vw;height:100vh'>pay</a>"
    "</body></html>";
constexpr const char* kSecondPage = "<html><head><title>second</title></head><body></body></html>";
constexpr const char* kPermissionPage =
    "<html><head><title>asking</title></head><body><script>"
    "Notification.requestPermission().then(p => { document.title = 'permission:' + p; });"
    "</script></body></html>";
constexpr const char* kInsecurePage =
    "<html><head><title>insecure</title></head><body><script>"
    "setTimeout(() => { location.href = 'http://127.0.0.1:9/plain'; }, 0);"
    "</script></body></html>";

// A loopback HTTPS server with a certificate made for this test run; only the payment views of
// this test process accept it.
class PaymentServer {
public:
  explicit PaymentServer(const fs::path& folder) {
    const fs::path key = folder / "key.pem";
    const fs::path cert = folder / "cert.pem";
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0)
      return;
    GError* error = nullptr;
    auto certificate = base::GObjectRef<GTlsCertificate>::adopt(
        g_tls_certificate_new_from_files(cert.c_str(), key.c_str(), &error));
    if (!certificate) {
      g_error_free(error);
      return;
    }
    server_.emplace(LoopbackServerOptions{.certificate = certificate.get()});
    server_->handle("", &PaymentServer::handle);
    runner::tovira_payment_trust_certificate_for_testing(certificate.get(), "127.0.0.1");
  }
  bool ready() const { return server_ && server_->port() > 0; }
  std::string url(const std::string& path) const { return server_->url(path); }

private:
  static void handle(SoupServerMessage* message, const std::string& p) {
    const char* body = nullptr;
    if (p == "/" || p == "/start")
      body = kStartPage;
    if (p == "/second")
      body = kSecondPage;
    if (p == "/permission")
      body = kPermissionPage;
    if (p == "/insecure")
      body = kInsecurePage;
    if (p == "/download") {
      SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
      soup_message_headers_append(headers, "Content-Disposition",
                                  "attachment; filename=\"receipt.bin\"");
      soup_server_message_set_status(message, 200, nullptr);
      soup_server_message_set_response(message, "application/octet-stream", SOUP_MEMORY_COPY,
                                       "\x01\x02\x03\x04", 4);
      return;
    }
    if (!body) {
      soup_server_message_set_status(message, 404, nullptr);
      return;
    }
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/html", SOUP_MEMORY_STATIC, body,
                                     std::strlen(body));
  }

  std::optional<LoopbackServer> server_;
};

// The payment window the runner made (at most one), or none.
GtkWindow* paymentWindow() {
  GtkWindow* found = nullptr;
  int count = 0;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    if (g_object_get_data(G_OBJECT(item->data), runner::kPaymentWebViewKey) &&
        !gtk_widget_in_destruction(GTK_WIDGET(item->data))) {
      found = GTK_WINDOW(item->data);
      ++count;
    }
  }
  g_list_free(windows);
  EXPECT_LE(count, 1) << "more than one payment window";
  return found;
}

WebKitWebView* paymentView() {
  GtkWindow* window = paymentWindow();
  return window ? WEBKIT_WEB_VIEW(g_object_get_data(G_OBJECT(window), runner::kPaymentWebViewKey))
                : nullptr;
}

bool errorShown() {
  GtkWindow* window = paymentWindow();
  if (!window)
    return false;
  auto* label = GTK_WIDGET(g_object_get_data(G_OBJECT(window), runner::kPaymentErrorLabelKey));
  return gtk_widget_get_visible(label);
}

std::string pageTitle() {
  WebKitWebView* view = paymentView();
  const char* title = view ? webkit_web_view_get_title(view) : nullptr;
  return title ? title : "";
}

std::string pageUri() {
  WebKitWebView* view = paymentView();
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri ? uri : "";
}

Value openArgs(const std::string& url) {
  return Value::map({{"url", Value::string(url)},
                     {"title", Value::string("Pago")},
                     {"retry", Value::string("Reintentar")},
                     {"browser", Value::string("Abrir en el navegador")},
                     {"error", Value::string("Pago no disponible")}});
}

// How a download ended: 1 stopped before writing, 2 failed otherwise, 3 finished.
void downloadFailed(WebKitDownload*, GError* error, gpointer outcome) {
  const bool stopped =
      g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
  *static_cast<int*>(outcome) = stopped ? 1 : 2;
}
void downloadFinished(WebKitDownload*, gpointer outcome) {
  if (*static_cast<int*>(outcome) == 0)
    *static_cast<int*>(outcome) = 3;
}
void recordDownload(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* flags = static_cast<std::pair<bool*, int*>*>(data);
  *flags->first = true;
  g_signal_connect(download, "failed", G_CALLBACK(downloadFailed), flags->second);
  g_signal_connect(download, "finished", G_CALLBACK(downloadFinished), flags->second);
}

class RunnerPayment : public RunnerTest {
protected:
  bool useWindowManager() const override { return false; }
  void SetUp() override {
    RunnerTest::SetUp();
    if (IsSkipped())
      return;
    server_ = std::make_unique<PaymentServer>(root());
    if (!server_->ready())
      GTEST_SKIP() << "could not make the test certificate with openssl";
  }
  void TearDown() override {
    server_.reset();
    RunnerTest::TearDown();
  }
  std::unique_ptr<PaymentServer> server_;
};

// The outcome of an "open" call, seen from the application.
struct Outcome {
  bool done = false;
  bool null = false;
  std::string code;
  std::string message;
};

base::Task<void> track(base::Task<Value> call, Outcome& outcome) {
  try {
    Value answer = co_await call;
    outcome.null = answer.isNull();
  } catch (const engine::PlatformError& error) {
    outcome.code = error.code();
    outcome.message = error.errorMessage();
  }
  outcome.done = true;
}

TEST_F(RunnerPayment, RefusesAnythingButAnHttpsAddressWithAHostAndNoUserInformation) {
  const std::vector<std::pair<std::string, Value>> refused = {
      {"no argument", Value()},
      {"a list", Value::list({Value::string(server_->url("/"))})},
      {"a map without url", Value::map({{"title", Value::string("Pay")}})},
      {"url not text", Value::map({{"url", Value::integer(1)}})},
      {"plain http", openArgs("http://127.0.0.1/pay")},
      {"user name", openArgs("https://user@127.0.0.1/pay")},
      {"user and password", openArgs("https://user:secret@127.0.0.1/pay")},
      {"relative", openArgs("/pay")},
      {"no host", openArgs("https:///pay")},
      {"javascript", openArgs("javascript:alert(1)")},
  };
  std::vector<Outcome> outcomes(refused.size());
  Outcome closeOutcome;
  Outcome first;
  bool windowLeftAlone = false;
  const int status = run([&](AppSide& side) -> base::Task<void> {
    // "close" without a window is answered too.
    co_await track(side.payment->invokeMethod("close"), closeOutcome);
    base::detach(
        track(side.payment->invokeMethod("open", openArgs(server_->url("/start"))), first));
    co_await waitUntil([] { return paymentWindow() != nullptr; }, "the payment window");
    GtkWindow* open = paymentWindow();
    for (std::size_t i = 0; i < refused.size(); ++i) {
      co_await track(side.payment->invokeMethod("open", refused[i].second), outcomes[i]);
    }
    windowLeftAlone = paymentWindow() == open && !first.done;
    co_await side.payment->invokeMethod("close");
    side.completeExit();
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(closeOutcome.done && closeOutcome.null);
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i].first);
    EXPECT_TRUE(outcomes[i].done);
    EXPECT_EQ(outcomes[i].code, "invalid-url");
    EXPECT_EQ(outcomes[i].message, "HTTPS payment URL required");
  }
  EXPECT_TRUE(windowLeftAlone);
}

TEST_F(RunnerPayment, ASecondOpenAnswersTheFirstAndCloseAnswersTheSecond) {
  Outcome first, second;
  bool oneWindowWithSecondAddress = false;
  std::string title;
  bool goneAfterClose = false;
  const int status = run([&](AppSide& side) -> base::Task<void> {
    base::detach(
        track(side.payment->invokeMethod("open", openArgs(server_->url("/start"))), first));
    co_await waitUntil([] { return pageTitle() == "start"; }, "the first page");
    title = gtk_window_get_title(paymentWindow());
    base::detach(
        track(side.payment->invokeMethod("open", openArgs(server_->url("/second"))), second));
    co_await waitUntil([&] { return first.done; }, "the first answer");
    co_await waitUntil([] { return pageTitle() == "second"; }, "the second page");
    oneWindowWithSecondAddress = !second.done && pageUri() == server_->url("/second");
    co_await side.payment->invokeMethod("close");
    co_await waitUntil([&] { return second.done; }, "the second answer");
    goneAfterClose = paymentWindow() == nullptr;
    side.completeExit();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(title, "Pago");
  EXPECT_TRUE(first.done && first.null);
  EXPECT_TRUE(oneWindowWithSecondAddress);
  EXPECT_TRUE(second.done && second.null);
  EXPECT_TRUE(goneAfterClose);
}

TEST_F(RunnerPayment, ALinkForANewWindowOpensInThePaymentWindowItself) {
  guint windowsBefore = 0, windowsAfter = 0;
  auto countWindows = [] {
    GList* windows = gtk_window_list_toplevels();
    const guint count = g_list_length(windows);
    g_list_free(windows);
    return count;
  };
  std::string uri;
  const int status = run([&](AppSide& side) -> base::Task<void> {
    // Without a window manager the window mapped last is on top: the payment window opens
    // after the main window has appeared.
    co_await waitUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(side.window())); },
                       "the main window");
    base::detach(side.payment->invokeMethod("open", openArgs(server_->url("/start"))));
    co_await waitUntil([] { return pageTitle() == "start"; }, "the start page");
    GtkWidget* view = GTK_WIDGET(paymentView());
    co_await waitUntil([view] { return gtk_widget_get_mapped(view); }, "the web view on screen");
    windowsBefore = countWindows();
    // A real click (through the X server's test extension): pages may open new windows only
    // from a user's gesture.
    GtkWidget* toplevel = gtk_widget_get_toplevel(view);
    gint x = 0, y = 0, originX = 0, originY = 0;
    gtk_widget_translate_coordinates(view, toplevel, gtk_widget_get_allocated_width(view) / 2,
                                     gtk_widget_get_allocated_height(view) / 2, &x, &y);
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &originX, &originY);
    x += originX;
    y += originY;
    const std::string click =
        "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1";
    EXPECT_EQ(std::system(click.c_str()), 0);
    co_await waitUntil([] { return pageTitle() == "second"; }, "the linked page");
    uri = pageUri();
    windowsAfter = countWindows();
    side.completeExit();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(uri, server_->url("/second"));
  EXPECT_EQ(windowsAfter, windowsBefore);
}

TEST_F(RunnerPayment, RefusesDownloadsPermissionsAndPlainHttpNavigation) {
  bool downloadStarted = false;
  bool downloadErrorShown = false;
  bool directDownloadStopped = false;
  int downloadOutcome = 0; // 1 stopped, 2 failed otherwise, 3 finished
  std::pair<bool*, int*> downloadFlags{&downloadStarted, &downloadOutcome};
  bool testHandlerAsked = false;
  std::string permissionTitle;
  bool insecureErrorShown = false;
  std::string insecureUri;
  bool retryHidesErrorAndReloads = false;
  const int status = run([&](AppSide& side) -> base::Task<void> {
    base::detach(side.payment->invokeMethod("open", openArgs(server_->url("/start"))));
    co_await waitUntil([] { return pageTitle() == "start"; }, "the start page");
    WebKitWebView* view = paymentView();
    g_signal_connect(webkit_web_view_get_context(view), "download-started",
                     G_CALLBACK(recordDownload), &downloadFlags);
    // Connected after the runner's own handler: it would grant the request if the runner let
    // the request through.
    g_signal_connect(view, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request,
                                    gpointer flag) -> gboolean {
                       *static_cast<bool*>(flag) = true;
                       webkit_permission_request_allow(request);
                       return TRUE;
                     }),
                     &testHandlerAsked);

    webkit_web_view_load_uri(view, server_->url("/download").c_str());
    co_await waitUntil([] { return errorShown(); }, "the refused download");
    downloadErrorShown = true;

    // A download that starts without a response decision is stopped before it writes.
    downloadStarted = false;
    webkit_web_view_download_uri(view, server_->url("/download").c_str());
    co_await waitUntil([&] { return downloadOutcome != 0; }, "the stopped download");
    directDownloadStopped = downloadStarted;
    downloadStarted = false;

    webkit_web_view_load_uri(view, server_->url("/permission").c_str());
    co_await waitUntil([] { return pageTitle().rfind("permission:", 0) == 0; },
                       "the permission answer");
    permissionTitle = pageTitle();

    webkit_web_view_load_uri(view, server_->url("/insecure").c_str());
    co_await waitUntil([] { return pageTitle() == "insecure"; }, "the insecure page");
    co_await waitUntil([] { return errorShown(); }, "the refused navigation");
    insecureErrorShown = true;
    insecureUri = pageUri();

    // Retry goes back to the address given to "open", whatever is shown now.
    GtkWidget* retry = nullptr;
    std::vector<GtkWidget*> pending{GTK_WIDGET(paymentWindow())};
    while (!pending.empty() && !retry) {
      GtkWidget* widget = pending.back();
      pending.pop_back();
      gchar* tip = gtk_widget_get_tooltip_text(widget);
      if (GTK_IS_BUTTON(widget) && tip && std::string(tip) == "Reintentar")
        retry = widget;
      g_free(tip);
      if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c; c = c->next)
          pending.push_back(GTK_WIDGET(c->data));
        g_list_free(children);
      }
    }
    EXPECT_NE(retry, nullptr);
    if (retry) {
      gtk_button_clicked(GTK_BUTTON(retry));
      const bool hidden = !errorShown();
      co_await waitUntil([] { return pageTitle() == "start"; }, "the reloaded start page");
      retryHidesErrorAndReloads = hidden && pageUri() == server_->url("/start");
    }
    side.completeExit();
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(downloadErrorShown);
  EXPECT_FALSE(downloadStarted);
  EXPECT_TRUE(directDownloadStopped);
  EXPECT_EQ(downloadOutcome, 1);
  EXPECT_FALSE(fs::exists(home() / "Downloads" / "receipt.bin"));
  EXPECT_EQ(permissionTitle, "permission:denied");
  EXPECT_FALSE(testHandlerAsked);
  EXPECT_TRUE(insecureErrorShown);
  EXPECT_EQ(insecureUri, server_->url("/insecure"));
  EXPECT_TRUE(retryHidesErrorAndReloads);
}

TEST_F(RunnerPayment, TheFinalExitClosesThePaymentWindowAndAnswersItsCall) {
  Outcome pending;
  const int status = run([&](AppSide& side) -> base::Task<void> {
    base::detach(
        track(side.payment->invokeMethod("open", openArgs(server_->url("/start"))), pending));
    co_await waitUntil([] { return paymentWindow() != nullptr; }, "the payment window");
    side.completeExit();
  });
  EXPECT_EQ(status, 0);
  base::runLoopUntil([&] { return pending.done; }, 5000);
  EXPECT_TRUE(pending.done && pending.null);
  EXPECT_EQ(paymentWindow(), nullptr);
}

} // namespace
