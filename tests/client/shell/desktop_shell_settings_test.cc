// The client settings: what the restore at start-up makes of the stored preferences, and where
// each settings change arrives (the preferences, the running core, the desktop's proxy and
// autostart entry, the health checks, the activation milestones).

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/activation_reporter.h"
#include "base/errors.h"
#include "client/shell/tray_world.h"
#include "desktop/network_diagnostics.h"
#include "models/diagnostic_http_url.h"
#include "stores/lan_sharing_credentials.h"
#include "support/sandbox.h"

using namespace tovira;
using tovira::testing::TrayWorld;

namespace {

// Every key the restore reads, none of which it may write when nothing is stored.
const std::vector<std::string> kSettingKeys = {
    "tovira.connection_mode",
    "tovira.protocol_scene",
    "tovira.home_node_card_mode",
    "tovira.mixed_port",
    "tovira.tun_enabled",
    "tovira.start_on_boot",
    "tovira.auto_connect",
    "tovira.dismissed_queued_plan_notices",
    "tovira.lan_sharing",
    "tovira.selected_node",
    "tovira.recent_nodes",
    "tovira.favorite_nodes",
    "tovira.show_logs",
    "tovira.activation.telemetry_enabled",
    "tovira.live_traffic_enabled",
    "tovira.auto_check_updates",
    "tovira.health_probe_url",
};

// The health checks' HTTP probe: records the address each check asks for.
class RecordingDiagnostics : public NetworkDiagnostics {
public:
  // The task comes back already completed, so a check never waits on a network, and the address is
  // noted before the answer is given.
  base::Task<std::string> checkHttpViaProxy(std::string url, int port) const override {
    urls.push_back(url);
    return base::completedTask("HTTP 204 via 127.0.0.1:" + std::to_string(port));
  }
  base::Task<std::string> checkHttpViaTun(std::string url) const override {
    urls.push_back(url);
    return base::completedTask(std::string("HTTP 204 via TUN"));
  }
  // Mutable because both overrides are const and still have to record. The list keeps growing
  // across checks, so a test that wants just the next one clears it first.
  mutable std::vector<std::string> urls;
};

// The fixture joins one preferences store to one tray world inside the sandbox. The world is built
// on a reference to the store, so wherever either is replaced or released the world has to go
// first.
class Settings : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    // With GSettings' keyfile backend the desktop's proxy settings live in a file instead of the
    // dconf database of whoever runs the tests. It is set before the world exists, so nothing can
    // pick another backend first.
    setEnv("GSETTINGS_BACKEND", "keyfile");
    openWorld(configHome() / "tovira" / "preferences.json");
  }
  void TearDown() override {
    // The world refers to the preferences, so it is destroyed before them, and the sandbox that
    // holds their file goes last.
    world.reset();
    prefs.reset();
    Sandbox::TearDown();
  }
  // Can be called again in a test to move to another preferences file. The old world is dropped
  // before the assignment below destroys the store it refers to.
  void openWorld(const std::filesystem::path& prefsPath) {
    world.reset();
    prefs = std::make_unique<base::Prefs>(prefsPath);
    world = std::make_unique<TrayWorld>(*prefs);
    // The world gets a plain pointer to the fixture's member, so the recorded addresses can be
    // read from the test and outlast a world that is replaced.
    world->diagnostics = &diagnostics;
  }
  // Callers must wrap literals in std::string: a bare "global" would prefer the bool overload,
  // because pointer to bool is a standard conversion, and would store true. A failed ASSERT here
  // ends just this helper, and the test goes on.
  void store(const std::string& key, const std::string& value) {
    ASSERT_TRUE(base::runUntilComplete(prefs->setString(key, value)));
  }
  void store(const std::string& key, bool value) {
    ASSERT_TRUE(base::runUntilComplete(prefs->setBool(key, value)));
  }
  // Callers write std::int64_t{7000}, since a plain int converts equally well to bool and to int64
  // and the call would be ambiguous.
  void store(const std::string& key, std::int64_t value) {
    ASSERT_TRUE(base::runUntilComplete(prefs->setInt(key, value)));
  }
  // A controller that restored what is stored now, signed out (so no sign-in changes the
  // settings after the restore).
  DesktopShellState& restored() { return world->start(false); }

  // Declared before the world, and so destroyed after it, which keeps the pointer handed over in
  // openWorld valid.
  RecordingDiagnostics diagnostics;
  std::unique_ptr<base::Prefs> prefs;
  std::unique_ptr<TrayWorld> world;
};

TEST_F(Settings, WithNothingStoredTheRestoreKeepsTheDefaultsAndWritesNone) {
  DesktopShellState& state = restored();
  EXPECT_TRUE(state._runtimeSettingsRestored);
  // Compares the whole struct, so a default that the restore disturbs shows up even if no line
  // here names it.
  EXPECT_EQ(state._settings, ClientSettings{});
  EXPECT_EQ(state._proxyMode, ProxyMode::rule);
  EXPECT_EQ(state._protocolScene, ProtocolScene::automatic);
  EXPECT_EQ(state._homeNodeCardMode, HomeNodeCardMode::recommended);
  EXPECT_FALSE(state._selectedNodeId);
  EXPECT_FALSE(state._showLogs);
  EXPECT_TRUE(state._liveTrafficEnabled);
  EXPECT_TRUE(state._dismissedQueuedPlanNotices.empty());
  prefs->flush();
  // A default written back would look like the user's own choice at the next start, and a later
  // change of that default would no longer reach this user.
  for (const auto& key : kSettingKeys)
    EXPECT_FALSE(prefs->contains(key)) << key;
}

TEST_F(Settings, TheRestoreTakesEveryStoredSetting) {
  store("tovira.connection_mode", std::string("global"));
  store("tovira.protocol_scene", std::string("game"));
  store("tovira.home_node_card_mode", std::string("favorite"));
  store("tovira.mixed_port", std::int64_t{7000});
  store("tovira.tun_enabled", true);
  store("tovira.start_on_boot", true);
  store("tovira.auto_connect", true);
  // The dismissed notices are stored as a string list, while the favourite nodes below are a JSON
  // array inside a single string.
  ASSERT_TRUE(base::runUntilComplete(
      prefs->setStringList("tovira.dismissed_queued_plan_notices", {"plan-a", "plan-b"})));
  store("tovira.selected_node", std::string("osaka"));
  store("tovira.favorite_nodes", std::string(R"(["osaka","tokyo"])"));
  store("tovira.show_logs", true);
  store("tovira.activation.telemetry_enabled", false);
  store("tovira.live_traffic_enabled", false);
  store("tovira.auto_check_updates", false);
  store("tovira.health_probe_url", std::string("http://probe.example.net/ok"));

  DesktopShellState& state = restored();
  EXPECT_EQ(state._proxyMode, ProxyMode::global);
  EXPECT_EQ(state._protocolScene, ProtocolScene::game);
  EXPECT_EQ(state._homeNodeCardMode, HomeNodeCardMode::favorite);
  // Fields left out of the initialiser take their defaults, so this also catches a setting that
  // changed without a stored value. LAN sharing is not stored here and stays off.
  EXPECT_EQ(state._settings, (ClientSettings{.mixedPort = 7000,
                                             .tunEnabled = true,
                                             .startOnBoot = true,
                                             .autoConnect = true,
                                             .lanSharing = false,
                                             .telemetryEnabled = false,
                                             .autoCheckUpdates = false,
                                             .healthProbeUrl = "http://probe.example.net/ok"}));
  // A set on one side and a vector below: the order of the favourites is part of what is restored,
  // the order of the notices is not.
  EXPECT_EQ(state._dismissedQueuedPlanNotices, (std::set<std::string>{"plan-a", "plan-b"}));
  EXPECT_EQ(state._selectedNodeId, "osaka");
  EXPECT_EQ(state._favoriteNodeIds, (std::vector<std::string>{"osaka", "tokyo"}));
  EXPECT_TRUE(state._showLogs);
  EXPECT_FALSE(state._liveTrafficEnabled);
  // The tray shows the restored mode and start-on-boot switch.
  EXPECT_NE(state._lastTrayStateJson.find(R"("mode":"global")"), std::string::npos);
  EXPECT_NE(state._lastTrayStateJson.find(R"("startOnBoot":true)"), std::string::npos);
}

TEST_F(Settings, StoredModesAndProbeAddressesAreReadLeniently) {
  struct Case {
    std::string mode;
    ProxyMode expectedMode;
    // With nullopt the previous case's stored address would stay in place, as all cases share one
    // store.
    std::optional<std::string> probe;
    std::string expectedProbe;
    bool probeKept;
  };
  const std::string builtIn = ClientSettings::kDefaultHealthProbeUrl;
  const std::vector<Case> cases = {
      {"direct", ProxyMode::rule, "probe.example.net/204", "http://probe.example.net/204", true},
      {"tun", ProxyMode::tunnel, "https://probe.example.net/204", builtIn, false},
      {" TUNNEL ", ProxyMode::tunnel, "   ", builtIn, true},
      {"GLOBAL", ProxyMode::global, "ftp://probe.example.net", builtIn, false},
      {"", ProxyMode::rule, "HTTP://Probe.example.net:8080/x", "HTTP://Probe.example.net:8080/x",
       true},
      {"rule", ProxyMode::rule, "http://", builtIn, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " / " + c.probe.value_or("none"));
    store("tovira.connection_mode", c.mode);
    if (c.probe)
      store("tovira.health_probe_url", *c.probe);
    // Runs the restore again on what this case has just stored, and the checks below read the
    // resulting state.
    DesktopShellState& state = restored();
    EXPECT_EQ(state._proxyMode, c.expectedMode);
    EXPECT_EQ(state._settings.healthProbeUrl, c.expectedProbe);
    // Asked after the restore, because the restore itself is what removes a refused address.
    EXPECT_EQ(prefs->contains("tovira.health_probe_url"), c.probeKept);
  }
}

TEST_F(Settings, StoredLanSharingStaysOnOnlyWithItsCredentials) {
  store("tovira.lan_sharing", true);
  {
    // No credential store to load the password from.
    DesktopShellState& state = restored();
    EXPECT_FALSE(state._settings.lanSharing);
    // The switch is turned off in the store as well as in memory, so the next start does not try
    // again with a password it cannot load.
    EXPECT_EQ(prefs->getBool("tovira.lan_sharing"), false);
    EXPECT_TRUE(world->logged("LAN sharing credentials are unavailable"));
  }
  // Has to be stored again, because the first restore overwrote it with false.
  store("tovira.lan_sharing", true);
  LanSharingCredentials credentials;
  world->lanSharingCredentials = &credentials;
  DesktopShellState& state = restored();
  EXPECT_TRUE(state._settings.lanSharing);
  EXPECT_EQ(prefs->getBool("tovira.lan_sharing"), true);
  // The log belongs to the controller: the line found in the first half is absent after the second
  // start.
  EXPECT_FALSE(world->logged("LAN sharing credentials are unavailable"));
}

TEST_F(Settings, AutoConnectIsStoredAndCancelsAWaitingStart) {
  DesktopShellState& state = world->start();
  // The wait is armed by hand with an empty callback. The manual clock is not advanced in this
  // test, so the timer can become inactive just by being cancelled.
  state._autoConnectTimer.start(
      3000, [] {}, world->clock);
  // Turning the setting on also cancels the waiting start; it is not left to run because auto
  // connect is now wanted.
  base::runUntilComplete(state._setAutoConnect(true));
  EXPECT_FALSE(state._autoConnectTimer.active());
  EXPECT_TRUE(state._settings.autoConnect);
  EXPECT_EQ(prefs->getBool("tovira.auto_connect"), true);
  EXPECT_TRUE(world->logged("Auto connect: On"));
  base::runUntilComplete(state._setAutoConnect(false));
  EXPECT_FALSE(state._settings.autoConnect);
  EXPECT_EQ(prefs->getBool("tovira.auto_connect"), false);
  EXPECT_TRUE(world->logged("Auto connect: Off"));
}

TEST_F(Settings, AStartOnBootTheDesktopRefusesChangesNothing) {
  DesktopShellState& state = world->start();
  // A file where the autostart folder belongs: the entry cannot be written.
  std::filesystem::create_directories(home() / ".config");
  tovira::testing::writeFile(home() / ".config" / "autostart", "not a folder");
  // The root view is passed along so that the failure toast has somewhere to appear.
  base::runUntilComplete(state._setStartOnBoot(world->root, true));
  EXPECT_FALSE(state._settings.startOnBoot);
  // The desktop entry comes before the preference: if the order were reversed, a refused entry
  // would leave a stored true that the desktop does not honour.
  EXPECT_FALSE(prefs->contains("tovira.start_on_boot"));
  EXPECT_TRUE(world->root->shown("Startup setting failed"));
  EXPECT_TRUE(world->logged("Startup setting failed"));
  // The tray record must still say false, or the menu would show a switch that did not take
  // effect.
  EXPECT_NE(state._lastTrayStateJson.find(R"("startOnBoot":false)"), std::string::npos);
}

// The four cases stop the save at different points. Disconnected, there is no core or desktop
// proxy to move and the port is simply stored; connected, a refusal by either one must leave both
// the setting and the preference as they were.
TEST_F(Settings, TheMixedPortMovesTheRunningCoreAndTheDesktopBeforeItIsStored) {
  struct Case {
    const char* name;
    bool connected;
    // The text the core gives as its reason; nullopt lets the change through.
    std::optional<std::string> coreRefuses;
    bool desktopRefuses;
    bool saved;
  };
  const std::vector<Case> cases = {
      {"disconnected", false, std::nullopt, false, true},
      {"connected", true, std::nullopt, false, true},
      {"the core refuses", true, "port in use", false, false},
      {"the desktop refuses", true, std::nullopt, true, false},
  };
  std::int64_t port = 25000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new port for each case, 25001 to 25004, so a value left over from an earlier case cannot
    // satisfy a check.
    ++port;
    DesktopShellState& state = world->start();
    if (c.connected) {
      base::runUntilComplete(state._toggleConnection(world->root));
      ASSERT_TRUE(state._connected);
    }
    // Cleared after connecting, so that the list holds just what the save asks for. The refusals
    // are also set this late, because set earlier they could break the connection the case needs.
    world->runtime.mixedPorts.clear();
    world->runtime.refuseChange = c.coreRefuses;
    world->systemSettings.refuseProxy = c.desktopRefuses;
    const std::int64_t before = state._settings.mixedPort;

    const std::optional<std::string> result = base::runUntilComplete(state._saveMixedPort(port));
    // No value means success; otherwise the result is the short English title. The reason goes to
    // the log alone, as the last check on the core's refusal shows.
    EXPECT_EQ(result, c.saved ? std::nullopt : std::optional<std::string>("Port save failed"));
    // The port is recorded when asked for, even if the core then refuses it. In the fourth case
    // 25004 is expected too: the core has been asked before the desktop says no.
    EXPECT_EQ(world->runtime.mixedPorts,
              c.connected ? std::vector<int>{static_cast<int>(port)} : std::vector<int>{});
    EXPECT_EQ(state._settings.mixedPort, c.saved ? port : before);
    EXPECT_EQ(prefs->getInt("tovira.mixed_port"),
              c.saved ? std::optional<std::int64_t>(port) : std::optional<std::int64_t>());
    if (c.saved) {
      EXPECT_TRUE(world->logged("Mixed port: " + std::to_string(port)));
    }
    // Just a connected client has pointed the desktop at itself, so the proxy is not looked at in
    // the disconnected case.
    if (c.saved && c.connected) {
      EXPECT_EQ(tovira::testing::desktopProxySetting(),
                tovira::testing::ourProxy(static_cast<int>(port)));
    }
    if (c.coreRefuses) {
      EXPECT_TRUE(world->logged("Port save failed: Bad state: " + *c.coreRefuses));
    }
    // The world is shared by the cases, so the refusals are lifted before the next start and
    // connect.
    world->runtime.refuseChange.reset();
    world->systemSettings.refuseProxy = false;
    // Without this the next case would restore the saved port, and the refused cases could not
    // expect an empty preference. Removing a key that was not stored must also report true.
    ASSERT_TRUE(base::runUntilComplete(prefs->remove("tovira.mixed_port")));
  }
}

TEST_F(Settings, TelemetryOffIsStoredAndDropsUnsentMilestones) {
  const std::string pending =
      ClientActivationReporter::_key(ClientActivationMilestone::firstLaunch, ".pending");
  // Stored before the start, so the controller finds a first-launch milestone that is recorded but
  // not yet sent.
  store(pending, true);
  DesktopShellState& state = world->start();
  base::runUntilComplete(state._setTelemetryEnabled(false));
  EXPECT_FALSE(state._settings.telemetryEnabled);
  EXPECT_EQ(prefs->getBool("tovira.activation.telemetry_enabled"), false);
  // Turning telemetry off drops the waiting milestone, so turning it on again below has no old one
  // to send.
  EXPECT_FALSE(prefs->contains(pending));
  base::runUntilComplete(state._setTelemetryEnabled(true));
  EXPECT_TRUE(state._settings.telemetryEnabled);
  EXPECT_EQ(prefs->getBool("tovira.activation.telemetry_enabled"), true);
}

TEST_F(Settings, TheHealthTargetIsCheckedStoredAndAskedByTheNextCheck) {
  DesktopShellState& state = world->start();
  // Refused: nothing stored, nothing changed.
  for (const char* rejected : {"https://probe.example.net", "ftp://probe.example.net", "http://"}) {
    SCOPED_TRACE(rejected);
    // Written with try and catch because the message matters as well as the type. Where the
    // restore quietly falls back to the built-in address, a save throws and leaves the choice to
    // the caller.
    try {
      base::runUntilComplete(state._saveHealthProbeUrl(rejected));
      ADD_FAILURE() << "accepted";
    } catch (const base::FormatError& error) {
      EXPECT_EQ(error.message(), kInvalidDiagnosticHttpUrl);
    }
  }
  EXPECT_FALSE(prefs->contains("tovira.health_probe_url"));

  base::runUntilComplete(state._toggleConnection(world->root));
  ASSERT_TRUE(state._connected);
  // Kept for comparison: a new target must move this number on, which marks the running checks as
  // restarted.
  const std::int64_t generation = state._healthCheckGeneration;
  base::runUntilComplete(state._saveHealthProbeUrl(" probe.example.net/204 "));
  EXPECT_EQ(state._settings.healthProbeUrl, "http://probe.example.net/204");
  EXPECT_EQ(prefs->getString("tovira.health_probe_url"), "http://probe.example.net/204");
  EXPECT_TRUE(world->logged("Connection health target: probe.example.net"));
  EXPECT_NE(state._healthCheckGeneration, generation);
  // The next check asks the new target.
  diagnostics.urls.clear();
  // Moves the manual clock far enough for the next check to fall due. The check itself runs on the
  // loop, so the next line waits for its request.
  world->clock.advance(60000);
  base::runLoopUntil([&] { return !diagnostics.urls.empty(); }, 5000);
  EXPECT_EQ(diagnostics.urls, std::vector<std::string>{"http://probe.example.net/204"});

  // The same target again: no restart of the checks, no log line.
  const std::int64_t unchanged = state._healthCheckGeneration;
  const std::size_t logs = state._logs.size();
  base::runUntilComplete(state._saveHealthProbeUrl("http://probe.example.net/204"));
  // The comparison is with the stored full form, so saving an equal address leaves the timer and
  // its generation alone.
  EXPECT_EQ(state._healthCheckGeneration, unchanged);
  EXPECT_EQ(state._logs.size(), logs);
}

TEST_F(Settings, AHealthTargetTheStoreRefusesIsReportedAndNotTaken) {
  // The preferences' folder is a file: no write can be stored.
  tovira::testing::writeFile(root() / "blocked", "not a folder");
  // The world from SetUp has a working store, so a new one is opened on a path that cannot be
  // created, and the restore must cope with that.
  openWorld(root() / "blocked" / "preferences.json");
  DesktopShellState& state = restored();
  try {
    base::runUntilComplete(state._saveHealthProbeUrl("probe.example.net"));
    ADD_FAILURE() << "stored";
  } catch (const base::StateError& error) {
    EXPECT_EQ(error.message(), "Health probe URL could not be saved");
  }
  // The new address is taken into the settings after the write succeeds, so a refused write leaves
  // the old target in use.
  EXPECT_EQ(state._settings.healthProbeUrl, ClientSettings::kDefaultHealthProbeUrl);
}

} // namespace
