// The real runner with the real controller behind its tray: the menu's Connect, Mode, Refresh
// and Exit reach the controller over the engine's channel, and the exit, whether chosen in the
// menu or asked for by SIGTERM or SIGINT, gives the desktop its proxy back, stops the core and
// ends the program through "completeExit" before the runner's own limit (its clock never moves
// here, so only the controller's answer can end the run).

#include <csignal>
#include <functional>
#include <memory>
#include <string>

#include <unistd.h>

#include <gio/gio.h>

#include "app/engine_tray_channel.h"
#include "base/process.h"
#include "client/shell/tray_world.h"
#include "runner_harness.h"

using namespace tovira;
using namespace tovira::testing;

namespace {

enum Item { kRefresh = 1, kConnect = 3, kMode = 4, kExit = 7 };

void choose(AppSide& side, std::size_t index, int subIndex = -1) {
  auto entries = menuEntries(side.trayMenu());
  GtkWidget* item =
      subIndex < 0 ? entries.at(index).widget : entries.at(index).submenu.at(subIndex).widget;
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
}

bool itemSensitive(AppSide& side, std::size_t index) {
  return menuEntries(side.trayMenu()).at(index).sensitive;
}

std::string itemLabel(AppSide& side, std::size_t index) {
  return menuEntries(side.trayMenu()).at(index).label;
}

// The controller keeps its offline copies in the secret store: a keyring on the private
// desktop's bus, kept for the whole run (it ends with the bus).
void startKeyring(DesktopSession& desktop) {
  static bool started = false;
  if (started)
    return;
  std::string error;
  ASSERT_TRUE(desktop.startKeyring(&error)) << error;
  started = true;
}

// The desktop proxy as "mode host:port", read without running the loop (the runner's loop is
// the one running the test's script).
std::string desktopProxyNow() {
  auto get = [](const char* schema, const char* key) {
    gchar* out = nullptr;
    const std::string command = std::string("gsettings get ") + schema + " " + key;
    if (!g_spawn_command_line_sync(command.c_str(), &out, nullptr, nullptr, nullptr))
      return std::string();
    std::string text = out ? out : "";
    g_free(out);
    while (!text.empty() && text.back() == '\n')
      text.pop_back();
    return text;
  };
  return get("org.gnome.system.proxy", "mode") + " " + get("org.gnome.system.proxy.http", "host") +
         ":" + get("org.gnome.system.proxy.http", "port");
}

enum class ExitWay { menu, sigterm, sigint };

class RunnerTrayController : public RunnerTest {
protected:
  void SetUp() override {
    RunnerTest::SetUp();
    if (IsSkipped())
      return;
    // The desktop's proxy settings as the application's `gsettings` calls see them.
    setEnv("GSETTINGS_BACKEND", "keyfile");
    startKeyring(desktop());
    prefs = std::make_unique<base::Prefs>(configHome() / "tovira" / "preferences.json");
    world = std::make_unique<TrayWorld>(*prefs);
  }
  void TearDown() override {
    world.reset();
    channel.reset();
    prefs.reset();
    RunnerTest::TearDown();
  }
  bool useWindowManager() const override { return false; }

  // Starts the controller on the runner's tray channel and waits until it has its nodes.
  base::Task<DesktopShellState*> startController(AppSide& side) {
    channel = std::make_unique<EngineTrayChannel>(side.engine->messenger());
    world->channel = channel.get();
    world->state = std::make_unique<DesktopShellState>(world->inputs());
    world->signIn();
    world->state->startUp();
    DesktopShellState* state = world->state.get();
    co_await waitUntil([state] { return !state->_loadingNodes && state->_runtimeSettingsRestored; },
                       "the first node list");
    world->signIn();
    co_return state;
  }

  // Connects from the menu, then ends the program the way `way` says.
  void connectThenExit(ExitWay way) {
    bool connected = false;
    const int status = run([&](AppSide& side) -> base::Task<void> {
      base::Task<DesktopShellState*> starting = startController(side);
      DesktopShellState* state = co_await starting;
      co_await waitUntil([&] { return itemSensitive(side, kConnect); }, "an idle tray");
      choose(side, kConnect);
      try {
        co_await waitUntil([state] { return state->_connected; }, "the connection");
      } catch (...) {
        for (const auto& entry : state->_logs)
          ADD_FAILURE() << entry.level << " " << entry.message;
        throw;
      }
      co_await waitUntil([&] { return itemLabel(side, kConnect) == "Disconnect"; },
                         "the connected menu");
      connected = desktopProxyNow() == ourProxy(kTrayMixedPort);
      switch (way) {
      case ExitWay::menu:
        choose(side, kExit);
        break;
      case ExitWay::sigterm:
        ::kill(::getpid(), SIGTERM);
        break;
      case ExitWay::sigint:
        ::kill(::getpid(), SIGINT);
        break;
      }
      try {
        co_await waitUntil(
            [state] { return state->_clientExitTask && state->_clientExitTask->done(); },
            "the exit");
      } catch (...) {
        ADD_FAILURE() << "stops " << world->runtime.stops << " exit "
                      << (state->_clientExitTask ? "started" : "not started");
        for (const auto& entry : state->_logs)
          ADD_FAILURE() << entry.level << " " << entry.message;
        throw;
      }
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(connected);
    ASSERT_TRUE(world->state);
    EXPECT_EQ(world->runtime.stops, 1);
    EXPECT_FALSE(world->runtime.running);
    EXPECT_EQ(desktopProxySetting(), kUsersOwnProxy);
    ASSERT_TRUE(world->state->_clientExitTask);
    EXPECT_TRUE(world->state->_clientExitTask->done());
  }

  std::unique_ptr<base::Prefs> prefs;
  std::unique_ptr<TrayWorld> world;
  std::unique_ptr<EngineTrayChannel> channel;
};

TEST_F(RunnerTrayController, ModeAndRefreshFromTheMenuReachTheController) {
  ProxyMode modeAfterChoice = ProxyMode::rule;
  std::size_t nodesAfterRefresh = 0;
  const int status = run([&](AppSide& side) -> base::Task<void> {
    base::Task<DesktopShellState*> starting = startController(side);
    DesktopShellState* state = co_await starting;
    co_await waitUntil([&] { return itemSensitive(side, kRefresh); }, "a refreshable tray");
    choose(side, kMode, 1);
    co_await waitUntil([state] { return state->_proxyMode == ProxyMode::global; }, "global mode");
    modeAfterChoice = state->_proxyMode;
    // The menu marks the new mode once the controller published it.
    co_await waitUntil([&] { return menuEntries(side.trayMenu()).at(kMode).submenu.at(1).active; },
                       "the marked mode");

    world->setNodes({"Tokyo", "Osaka"});
    co_await waitUntil([&] { return itemSensitive(side, kRefresh); }, "a refreshable tray");
    choose(side, kRefresh);
    co_await waitUntil([state] { return state->_nodes.size() == 2; }, "the refreshed nodes");
    nodesAfterRefresh = state->_nodes.size();
    choose(side, kExit);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(modeAfterChoice, ProxyMode::global);
  EXPECT_EQ(nodesAfterRefresh, 2u);
  EXPECT_EQ(prefs->getString("tovira.connection_mode"), "global");
}

TEST_F(RunnerTrayController, ExitFromTheMenuRestoresTheDesktopAndStopsTheCore) {
  connectThenExit(ExitWay::menu);
}

TEST_F(RunnerTrayController, SigtermEndsTheProgramThroughTheSameExit) {
  connectThenExit(ExitWay::sigterm);
}

TEST_F(RunnerTrayController, SigintEndsTheProgramThroughTheSameExit) {
  connectThenExit(ExitWay::sigint);
}

} // namespace
