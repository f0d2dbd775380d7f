// The runner on a desktop without a tray host on its bus: the indicator library falls back to a
// status icon of its own, and the runner's tray must still be there through it. Its own program,
// as the desktop session is made once per program and every other runner test has a tray host.

#include <cstdlib>
#include <string>
#include <vector>

#include "runner_harness.h"

// Xlib's macros (None, Bool) would break the test framework's headers: it comes after them.
// clang-format off
#include <gdk/gdkx.h>
// clang-format on

using namespace tovira;
using namespace tovira::testing;
using engine::Value;

namespace {

class RunnerTrayFallback : public RunnerTest {
protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The fallback's icon-theme check reads past the end of GTK's search path array; under
    // AddressSanitizer's allocator that read leaves mapped memory and crashes the runner.
    GTEST_SKIP() << "libayatana-appindicator3's status-icon fallback reads out of bounds and "
                    "crashes under AddressSanitizer; the normal build runs this test";
#endif
    RunnerTest::SetUp();
  }
  bool useWindowManager() const override {
    return false;
  }
  DesktopSession::TrayHost trayHost() const override {
    return DesktopSession::TrayHost::none;
  }
};

// The window of the status icon the indicator library made in the fallback (GTK's tray icon,
// waiting to be embedded in a tray); null until there is one.
GtkWidget* statusIconWindow() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    if (g_strcmp0(G_OBJECT_TYPE_NAME(item->data), "GtkTrayIcon") == 0 &&
        gtk_widget_get_realized(GTK_WIDGET(item->data)))
      found = GTK_WIDGET(item->data);
  }
  g_list_free(windows);
  return found;
}

// Presses `button` on the status icon. Xvfb has no panel to embed the icon, so its window is
// never on screen: the press is handed to GTK as the X server would deliver it.
void pressStatusIcon(guint button) {
  GdkWindow* window = gtk_widget_get_window(statusIconWindow());
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.button = button;
  event->button.time = gdk_x11_get_server_time(window);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  gdk_event_set_device(event, gdk_seat_get_pointer(seat));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// Clicks `item` of an open menu through the X server's test extension, as the user does.
bool clickMenuItem(GtkWidget* item) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(item);
  gint x = 0, y = 0, originX = 0, originY = 0;
  gtk_widget_translate_coordinates(item, toplevel, gtk_widget_get_allocated_width(item) / 2,
                                   gtk_widget_get_allocated_height(item) / 2, &x, &y);
  gdk_window_get_origin(gtk_widget_get_window(toplevel), &originX, &originY);
  const std::string click = "xdotool mousemove " + std::to_string(x + originX) + " " +
                            std::to_string(y + originY) + " click 1";
  return std::system(click.c_str()) == 0;
}

std::vector<std::string> labels(GtkMenu* menu) {
  std::vector<std::string> shown;
  for (const auto& entry : menuEntries(menu))
    shown.push_back(entry.separator ? "---" : entry.label);
  return shown;
}

enum Item { kConnect = 3, kBoot = 5 };

struct Case {
  const char* name;
  guint button;
  Value published;
  std::vector<std::string> labels;
  std::size_t item;
  const char* call;
};

// The primary button (the icon's activation) and the secondary one (its context menu) both open
// the menu the runner has at that moment, not the one it had when the icon was made, and a
// choice there reaches the application.
TEST_F(RunnerTrayFallback, TheStatusIconOpensTheRunnersCurrentMenuAndItsChoicesReachTheApp) {
  const std::vector<Case> cases = {
      {"the primary button, connected, in Chinese",
       1,
       Value::map({{"languageCode", Value::string("zh")}, {"connected", Value::boolean(true)}}),
       {"显示主窗口", "刷新数据", "当前连接状态：已连接", "断开连接", "模式", "自启动", "---",
        "退出 TOVIRA"},
       kConnect,
       "toggleConnection"},
      {"the secondary button, disconnected, in Portuguese",
       3,
       Value::map({{"languageCode", Value::string("pt")}, {"connected", Value::boolean(false)}}),
       {"Mostrar janela principal", "Atualizar dados", "Status da conexão: Desconectado",
        "Conectar", "Modo", "Iniciar com o sistema", "---", "Sair do TOVIRA"},
       kBoot,
       "toggleStartOnBoot"},
  };
  std::vector<std::vector<std::string>> opened(cases.size());
  std::vector<std::vector<std::string>> calls(cases.size());
  std::vector<bool> clicked(cases.size());
  const int status = run([&](AppSide& side) -> base::Task<void> {
    co_await waitUntil([] { return statusIconWindow() != nullptr; }, "the status icon");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      co_await side.tray->invokeMethod("setTrayState", c.published);
      GtkMenu* menu = side.trayMenu();
      pressStatusIcon(c.button);
      co_await waitUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(menu)); }, c.name);
      opened[i] = labels(menu);
      // A real click closes the menu too: GDK learns that the menu's pointer grab has ended
      // only from the X events that follow, and until then the next press handed to GTK would
      // still go to the closed menu.
      const std::size_t mark = side.trayCalls.size();
      clicked[i] = clickMenuItem(menuEntries(menu).at(c.item).widget);
      co_await waitUntil([&] { return side.count(c.call) > 0; }, c.call);
      co_await waitUntil([&] { return !gtk_widget_get_mapped(GTK_WIDGET(menu)); },
                         "the menu closed");
      for (std::size_t k = mark; k < side.trayCalls.size(); ++k) {
        if (side.trayCalls[k].method != "windowVisibilityChanged")
          calls[i].push_back(side.trayCalls[k].method);
      }
    }
    side.completeExit();
  });
  EXPECT_EQ(status, 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(opened[i], cases[i].labels);
    EXPECT_TRUE(clicked[i]);
    EXPECT_EQ(calls[i], std::vector<std::string>{cases[i].call});
  }
}

} // namespace
