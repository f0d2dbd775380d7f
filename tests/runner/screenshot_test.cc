// Takes the screenshot of the running window with its tray menu open. Not a check: it runs only
// when TOVIRA_SCREENSHOT names the PNG file to write
// (TOVIRA_SCREENSHOT=$PWD/docs/screenshots/runner-tray-menu.png
// build/tests/runner_screenshot_test).

#include <cstdlib>

#include "runner_harness.h"

using namespace tovira;
using namespace tovira::testing;

namespace {

using RunnerScreenshot = RunnerTest;

// Waits until `widget`'s window has painted a new frame and the X server has it, so a
// screenshot shows what the widget draws.
base::Task<void> nextPaintedFrame(GtkWidget* widget) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
  if (!clock)
    co_return;
  base::Completion<void> painted;
  base::Task<void> frame = painted.task();
  const gulong handler = g_signal_connect_data(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
        static_cast<base::Completion<void>*>(data)->complete();
      }),
      new base::Completion<void>(std::move(painted)),
      [](gpointer data, GClosure*) { delete static_cast<base::Completion<void>*>(data); },
      GConnectFlags(0));
  gtk_widget_queue_draw(widget);
  co_await frame;
  g_signal_handler_disconnect(clock, handler);
  gdk_display_sync(gtk_widget_get_display(widget));
}

TEST_F(RunnerScreenshot, WindowWithTheTrayMenuOpen) {
  const char* target = std::getenv("TOVIRA_SCREENSHOT");
  if (!target)
    GTEST_SKIP() << "set TOVIRA_SCREENSHOT to the PNG file to write";
  const std::string output = target;
  runner::MyApplication* app = runner::my_application_new();
  bool taken = false;
  // The application itself (its real entry point) runs in the view.
  base::spawn([&]() -> base::Task<void> {
    co_await waitUntil(
        [&] {
          GtkWindow* window = runner::my_application_get_window(app);
          return window && gtk_widget_get_mapped(GTK_WIDGET(window));
        },
        "the window");
    GtkWindow* window = runner::my_application_get_window(app);
    GtkMenu* menu = runner::my_application_get_tray_menu(app);
    // Where a panel's tray would open it: at the window's top right corner.
    const GdkRectangle corner{gtk_widget_get_allocated_width(GTK_WIDGET(window)) - 24, 0, 1, 1};
    gtk_menu_popup_at_rect(menu, gtk_widget_get_window(GTK_WIDGET(window)), &corner,
                           GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_EAST, nullptr);
    co_await waitUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(menu)); }, "the menu");
    co_await nextPaintedFrame(GTK_WIDGET(window));
    co_await nextPaintedFrame(GTK_WIDGET(menu));
    const std::string command = "import -window root -resize 75% png8:'" + output + "'";
    taken = std::system(command.c_str()) == 0;
    gtk_menu_popdown(menu);
    // Exit through the menu: the application confirms and the runner ends.
    auto entries = menuEntries(menu);
    gtk_menu_item_activate(GTK_MENU_ITEM(entries.back().widget));
  });
  char program[] = "tovira";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(g_application_run(G_APPLICATION(app), 1, argv), 0);
  g_object_unref(app);
  EXPECT_TRUE(taken);
}

} // namespace
