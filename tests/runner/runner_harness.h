#pragma once

// Runs the real runner application in the test's own process, on a private X server with its
// own session bus and a tray host on it (and openbox where windows must be minimised), while the
// test plays the application's side of the channels through the engine. With the tray host the
// indicator registers over the bus as on a user's desktop with a panel.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "base/loop.h"
#include "base/task.h"
#include "engine/engine.h"
#include "engine/messenger.h"
#include "my_application.h"
#include "support/desktop_session.h"
#include "support/manual_clock.h"
#include "support/sandbox.h"
#include "support/test_display.h"

namespace tovira::testing {

// The application's end of the runner's channels, as a test drives it.
struct AppSide {
  std::shared_ptr<engine::Engine> engine;
  runner::MyApplication* app = nullptr;
  // The runner's clock: its timers fire only when the test moves it on.
  ManualClock* clock = nullptr;
  std::unique_ptr<engine::MethodChannel> tray;
  std::unique_ptr<engine::MethodChannel> payment;
  std::unique_ptr<engine::MethodChannel> applications;
  // Every call the runner made on "tovira/tray", in order.
  std::vector<engine::MethodCall> trayCalls;

  int count(const std::string& method) const {
    int n = 0;
    for (const auto& call : trayCalls)
      n += call.method == method ? 1 : 0;
    return n;
  }
  GtkWindow* window() const { return runner::my_application_get_window(app); }
  GtkMenu* trayMenu() const { return runner::my_application_get_tray_menu(app); }
  // Ends the run the way the application does after its clean-up.
  void completeExit() { base::detach(tray->invokeMethod("completeExit"), "completeExit"); }
};

// Polls `predicate` from the loop until it holds; fails after `ms` naming `what`. Used only for
// what other processes (X server, window manager, web engine) do in their own time.
inline base::Task<void> waitUntil(std::function<bool()> predicate, std::string what,
                                  unsigned ms = 20000) {
  const gint64 deadline = g_get_monotonic_time() + gint64{ms} * 1000;
  while (!predicate()) {
    if (g_get_monotonic_time() > deadline)
      throw base::StateError("gave up waiting for " + what);
    co_await base::sleep(10);
  }
}

class RunnerTest : public Sandbox {
protected:
  // GLib reads the XDG folders once: the desktop starts after each test has set up its own.
  void SetUp() override {
    Sandbox::SetUp();
    prepare();
    startDesktop(useWindowManager(), trayHost());
  }
  // Files and environment a test needs before GTK starts.
  virtual void prepare() {}
  virtual bool useWindowManager() const { return true; }
  // The session is made once per test program: every fixture in one program has the same.
  virtual DesktopSession::TrayHost trayHost() const { return DesktopSession::TrayHost::watcher; }

  ManualClock clock_;

  static DesktopSession& desktop() {
    static DesktopSession session;
    return session;
  }

  static void startDesktop(bool windowManager, DesktopSession::TrayHost trayHost) {
    if (!desktop().display().empty())
      return;
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    g_setenv("GDK_BACKEND", "x11", TRUE);
    g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
    std::string error;
    ASSERT_TRUE(desktop().start(windowManager, &error, trayHost)) << error;
    ASSERT_TRUE(tovira::testing::openTestDisplay()) << "no display";
  }

  // Runs the runner with `arguments` after the program name until its run ends; `script`
  // starts when the engine starts the application (before the first frame) and must end the
  // run, normally with `completeExit`. A failing script ends the run the same way.
  int run(std::function<base::Task<void>(AppSide&)> script,
          std::vector<std::string> arguments = {}) {
    runner::MyApplication* app = runner::my_application_new();
    auto side = std::make_shared<AppSide>();
    side->app = app;
    side->clock = &clock_;
    runner::my_application_set_clock(app, &clock_);
    engine::setEntryPointForTesting([side, script](std::shared_ptr<engine::Engine> engine) {
      side->engine = engine;
      side->tray = std::make_unique<engine::MethodChannel>(engine->messenger(), "tovira/tray");
      side->payment =
          std::make_unique<engine::MethodChannel>(engine->messenger(), "tovira/payment");
      side->applications =
          std::make_unique<engine::MethodChannel>(engine->messenger(), "tovira/applications");
      AppSide* raw = side.get();
      side->tray->setMethodCallHandler([raw](engine::MethodCall call) -> base::Task<engine::Value> {
        raw->trayCalls.push_back(call);
        co_return engine::Value();
      });
      GtkWidget* root = gtk_label_new("application");
      engine->runApp(root);
      base::spawn(
          [side, script]() -> base::Task<void> {
            try {
              co_await script(*side);
            } catch (...) {
              ADD_FAILURE() << "script failed: "
                            << base::describeException(std::current_exception());
              side->completeExit();
            }
          },
          "test script");
    });
    std::vector<std::string> argv{"tovira"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    for (auto& arg : argv)
      raw.push_back(arg.data());
    raw.push_back(nullptr);
    const int status =
        g_application_run(G_APPLICATION(app), static_cast<int>(argv.size()), raw.data());
    engine::setEntryPointForTesting({});
    side->tray.reset();
    side->payment.reset();
    side->applications.reset();
    side->engine.reset();
    g_object_unref(app);
    return status;
  }
};

// One entry of a GtkMenu as the user sees it.
struct MenuEntry {
  std::string label;
  bool sensitive = false;
  bool check = false;
  bool active = false;
  bool separator = false;
  GtkWidget* widget = nullptr;
  std::vector<MenuEntry> submenu;
};

inline std::vector<MenuEntry> menuEntries(GtkMenu* menu) {
  std::vector<MenuEntry> entries;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* child = children; child; child = child->next) {
    GtkWidget* item = GTK_WIDGET(child->data);
    MenuEntry entry;
    entry.widget = item;
    entry.separator = GTK_IS_SEPARATOR_MENU_ITEM(item);
    entry.sensitive = gtk_widget_get_sensitive(item);
    if (!entry.separator) {
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
      entry.label = label ? label : "";
      entry.check = GTK_IS_CHECK_MENU_ITEM(item);
      entry.active = entry.check && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
        entry.submenu = menuEntries(GTK_MENU(sub));
      }
    }
    entries.push_back(std::move(entry));
  }
  g_list_free(children);
  return entries;
}

// Whether `name` has an owner on the private desktop's session bus.
inline bool busNameOwned(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr)
    return false;
  const bool owned = busNameOwned(bus, name);
  g_object_unref(bus);
  return owned;
}

// The items the desktop's tray host lists, each "<bus name><object path>"; empty when there is
// no tray host. The host is another process, so asking it never waits on this process's loop.
inline std::vector<std::string> trayHostItems() {
  std::vector<std::string> items;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr)
    return items;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const gchar* item = nullptr;
    while (g_variant_iter_next(&iter, "&s", &item))
      items.emplace_back(item);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return items;
}

} // namespace tovira::testing
