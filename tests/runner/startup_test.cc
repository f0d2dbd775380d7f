/*
 * Runs the application inside the test process and inspects that process's loaded libraries and
 * GTK windows before, during and after a payment. The script records what it sees in flags, which
 * are checked once the run has returned.
 */
#include <link.h>

#include <cstring>
#include <string>

#include "payment_window.h"
#include "runner_harness.h"

using namespace tovira;
using namespace tovira::testing;

namespace {

// Whether a shared object whose file name starts with `prefix` is mapped into this process.
bool mapped(const char* prefix) {
  struct Search {
    const char* prefix;
    bool found;
  } search{prefix, false};
  // A nonzero return from the callback ends the walk at the first match. Only the part after the
  // last slash is compared, so /usr/lib/libflite.so.1 matches "libflite" whatever its directory or
  // version.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        const char* slash = std::strrchr(info->dlpi_name, '/');
        const char* name = slash ? slash + 1 : info->dlpi_name;
        if (std::strncmp(name, s->prefix, std::strlen(s->prefix)) == 0)
          s->found = true;
        return s->found ? 1 : 0;
      },
      &search);
  return search.found;
}

bool webEngineMapped() {
  return mapped("libwebkit2gtk") || mapped("libjavascriptcoregtk") || mapped("libflite");
}

bool paymentWindowOpen() {
  bool found = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    found = found || g_object_get_data(G_OBJECT(item->data), runner::kPaymentWebViewKey);
  }
  // Frees the list cells only; the windows still belong to GTK.
  g_list_free(windows);
  return found;
}

using RunnerStartup = RunnerTest;

TEST_F(RunnerStartup, MapsTheWebEngineOnlyOnceAPaymentIsAskedFor) {
  // Each flag starts at its failing value, so a script that stops early cannot pass.
  bool engineAtStart = true;
  bool engineAfterOpen = false;
  bool closeAnswered = false;
  const int status = run([&](AppSide& side) -> base::Task<void> {
    co_await waitUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(side.window())); },
                       "the main window");
    engineAtStart = webEngineMapped() || mapped("libtovira-payment");
    // Nothing listens on this loopback port: the window opens and shows its error line.
    base::detach(side.payment->invokeMethod(
        "open", engine::Value::map({{"url", engine::Value::string("https://127.0.0.1:9/pay")}})));
    co_await waitUntil(paymentWindowOpen, "the payment window");
    engineAfterOpen = mapped("libtovira-payment") && mapped("libwebkit2gtk");
    // The window is looked for right after the reply, without polling: it must be gone by the time
    // "close" answers.
    co_await side.payment->invokeMethod("close");
    closeAnswered = !paymentWindowOpen();
    side.completeExit();
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(engineAtStart);
  EXPECT_TRUE(engineAfterOpen);
  EXPECT_TRUE(closeAnswered);
}

} // namespace
