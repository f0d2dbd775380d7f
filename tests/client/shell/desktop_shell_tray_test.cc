// The controller's side of the tray: what it publishes to the runner and when, how it answers
// the menu's commands, and the client exit, over a real engine messenger whose runner side the
// test plays. The account and nodes come from the service stand-in, the desktop proxy and the
// autostart entry are the desktop's real ones in the sandbox.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/shell/tray_world.h"
#include "support/sandbox.h"

using namespace tovira;
using engine::MethodResponse;
using engine::Value;
using tovira::testing::TrayRunnerSide;
using tovira::testing::TrayWorld;

namespace {

// The fixture plays both ends of the tray channel: the world holds the controller, and the runner
// side answers and records what it sends over the same messenger. Tests send commands as the menu
// would, then read the last published record.
class Tray : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    setEnv("GSETTINGS_BACKEND", "keyfile");
    prefs = std::make_unique<base::Prefs>(configHome() / "tovira" / "preferences.json");
    world = std::make_unique<TrayWorld>(*prefs);
    // Attached before a test starts the controller, so the very first published record is counted
    // too.
    runner = std::make_unique<TrayRunnerSide>(world->messenger);
  }
  void TearDown() override {
    // The world goes before the runner side, so the controller still has its peer while it shuts
    // down, and before the preferences it refers to.
    world.reset();
    runner.reset();
    prefs.reset();
    Sandbox::TearDown();
  }

  // The place where the XDG autostart convention looks for a user's entries, here under the
  // sandbox's home.
  std::filesystem::path autostartEntry() const {
    return home() / ".config" / "autostart" / "tovira.desktop";
  }

  std::unique_ptr<base::Prefs> prefs;
  std::unique_ptr<TrayWorld> world;
  std::unique_ptr<TrayRunnerSide> runner;
};

TEST_F(Tray, PublishesTheRecordOnceAFrameAndOnlyWhenItChanged) {
  DesktopShellState& state = world->start();
  // Starting publishes without being asked, which is why the checks below compare with a count
  // taken afterwards and not with fixed numbers.
  ASSERT_GE(runner->count("setTrayState"), 1);
  // Compared as text, so the order of the fields is pinned as well as their values. The controller
  // detects changes by comparing this same text.
  EXPECT_EQ(state._lastTrayStateJson,
            R"({"connected":false,"mode":"rule","languageCode":"en","startOnBoot":false,)"
            R"("busy":false,"requiredUpdate":false,"canRefresh":true})");

  // Two rebuilds in one turn: one comparison, one message with the change.
  const int before = runner->count("setTrayState");
  state._rebuild([&] { state._proxyMode = ProxyMode::global; });
  state._rebuild([&] { state._settings = state._settings.copyWith({.startOnBoot = true}); });
  // Publishing waits for the loop. Without the drain nothing would have been sent yet, and with a
  // drain between the rebuilds there would be two messages.
  base::drainLoop();
  EXPECT_EQ(runner->count("setTrayState"), before + 1);
  const std::optional<Value> published = runner->lastState();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->stringMember("mode"), "global");
  EXPECT_EQ(published->boolMember("startOnBoot"), true);
  EXPECT_EQ(published->stringMember("languageCode"), "en");
  EXPECT_EQ(published->boolMember("canRefresh"), true);

  // A rebuild that changes nothing in the record sends nothing; a language change does.
  state._rebuild([&] { state._pageIndex = 6; });
  base::drainLoop();
  EXPECT_EQ(runner->count("setTrayState"), before + 1);
  state.onLanguageChange("zh");
  base::drainLoop();
  EXPECT_EQ(runner->count("setTrayState"), before + 2);
  EXPECT_EQ(runner->lastState()->stringMember("languageCode"), "zh");
}

TEST_F(Tray, AFailedSendIsNotRepeatedUntilTheRecordChanges) {
  DesktopShellState& state = world->start();
  // A runner that refuses the tray state: the send fails quietly and nothing is logged.
  int refused = 0;
  // Replaces the handler of the runner side, so the messages are counted here from now on.
  world->messenger->setHandler(engine::Side::host, "tovira/tray",
                               [&](const std::string&, const Value&, engine::Responder responder) {
                                 ++refused;
                                 responder.respond(MethodResponse::error("boom", "no tray"));
                               });
  const std::size_t logs = state._logs.size();
  state._rebuild([&] { state._proxyMode = ProxyMode::tunnel; });
  base::drainLoop();
  EXPECT_EQ(refused, 1);
  // The record is remembered as published although the send failed. That is what keeps the plain
  // rebuild below from sending it again; a real change would.
  EXPECT_NE(state._lastTrayStateJson.find(R"("mode":"tunnel")"), std::string::npos);
  EXPECT_EQ(state._logs.size(), logs);
  state._rebuild();
  base::drainLoop();
  EXPECT_EQ(refused, 1);
}

struct ModeCase {
  const char* name;
  // A Value and not a string, so that null can be sent as an argument as well.
  Value argument;
  ProxyMode expected;
};

// The cases are ordered so that each one changes the mode left by the one before: tunnel, global,
// rule, tunnel, rule, global, rule. A command that was ignored would therefore fail its case. Keep
// this alternation when adding one.
TEST_F(Tray, SetModeReadsTheTextAsAModeAndRefusesOtherKinds) {
  DesktopShellState& state = world->start();
  const std::vector<ModeCase> cases = {
      {"tun", Value::string("tun"), ProxyMode::tunnel},
      {"blanks and capitals", Value::string("  GLOBAL "), ProxyMode::global},
      {"direct", Value::string("direct"), ProxyMode::rule},
      {"tunnel", Value::string("tunnel"), ProxyMode::tunnel},
      {"empty", Value::string(""), ProxyMode::rule},
      {"global", Value::string("global"), ProxyMode::global},
      {"null", Value(), ProxyMode::rule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MethodResponse answer = runner->send("setMode", c.argument);
    EXPECT_EQ(answer.kind, MethodResponse::Kind::success);
    EXPECT_EQ(state._proxyMode, c.expected);
    // The stored text is the mode's own name and not what was sent: "tun" is stored under the name
    // of tunnel mode.
    EXPECT_EQ(prefs->getString("tovira.connection_mode"), std::string(name(c.expected)));
    // The mode and the preference are in place once the command is answered, but the record is
    // sent from the loop.
    base::drainLoop();
    EXPECT_EQ(runner->lastState()->stringMember("mode"), std::string(name(c.expected)));
  }

  // A number is no mode: the call is answered with an error and nothing changes.
  const MethodResponse refused = runner->send("setMode", Value::integer(1));
  EXPECT_EQ(refused.kind, MethodResponse::Kind::error);
  EXPECT_EQ(state._proxyMode, ProxyMode::rule);
}

TEST_F(Tray, ConnectFromTheTrayPointsTheDesktopAtTheCoreAndTheMenuFollows) {
  DesktopShellState& state = world->start();
  EXPECT_EQ(runner->send("toggleConnection").kind, MethodResponse::Kind::success);
  ASSERT_TRUE(state._connected);
  EXPECT_EQ(world->runtime.starts.size(), 1u);
  // The proxy is read back from the desktop's settings, so this shows that the connect really
  // pointed them at the core's port.
  EXPECT_EQ(tovira::testing::desktopProxySetting(),
            tovira::testing::ourProxy(tovira::testing::kTrayMixedPort));
  base::drainLoop();
  EXPECT_EQ(runner->lastState()->boolMember("connected"), true);

  EXPECT_EQ(runner->send("toggleConnection").kind, MethodResponse::Kind::success);
  EXPECT_FALSE(state._connected);
  // Disconnecting has to bring back the proxy the user had before, not merely switch the proxy
  // off.
  EXPECT_EQ(tovira::testing::desktopProxySetting(), tovira::testing::kUsersOwnProxy);
  base::drainLoop();
  EXPECT_EQ(runner->lastState()->boolMember("connected"), false);
}

TEST_F(Tray, ConnectAndModeWaitWhileAnyBusyFlagIsSet) {
  DesktopShellState& state = world->start();
  // Pointers to members let one loop set each flag in turn. A new flag that should block the tray
  // has to be added here to be covered.
  bool DesktopShellState::*const flags[] = {
      &DesktopShellState::_connectionBusy,  &DesktopShellState::_protocolSceneSwitching,
      &DesktopShellState::_refreshingNodes, &DesktopShellState::_loadingNodes,
      &DesktopShellState::_plansRefreshing, &DesktopShellState::_ownNodeImportBusy,
  };
  for (std::size_t i = 0; i < std::size(flags); ++i) {
    SCOPED_TRACE("busy flag " + std::to_string(i));
    // Goes through _rebuild, since that is what gets the tray record compared and published again.
    state._rebuild([&] { state.*flags[i] = true; });
    base::drainLoop();
    EXPECT_EQ(runner->lastState()->boolMember("busy"), true);
    EXPECT_EQ(runner->lastState()->boolMember("canRefresh"), false);
    // A blocked command is still answered with success, so success does not mean that it was
    // carried out; the state has to be checked for that.
    EXPECT_EQ(runner->send("toggleConnection").kind, MethodResponse::Kind::success);
    EXPECT_EQ(runner->send("setMode", Value::string("global")).kind, MethodResponse::Kind::success);
    EXPECT_TRUE(world->runtime.starts.empty());
    EXPECT_EQ(state._proxyMode, ProxyMode::rule);
    // Cleared before the next round, so that each flag is shown to block without help from the
    // others.
    state._rebuild([&] { state.*flags[i] = false; });
  }
}

TEST_F(Tray, RefreshReloadsTheAccountsNodesAndNeedsAnAccountOrAGrant) {
  {
    // Signed out without a guest grant: nothing to refresh, nothing is asked of the service.
    DesktopShellState& state = world->start(false);
    EXPECT_FALSE(state._trayCanRefresh());
    // Starting may already have asked the service for something, so the record is emptied to see
    // what the refresh alone causes.
    world->standIn.clearRequests();
    EXPECT_EQ(runner->send("refreshData").kind, MethodResponse::Kind::success);
    base::drainLoop();
    EXPECT_TRUE(world->standIn.requestsTo("/api/v1/client/nodes").empty());
    EXPECT_FALSE(state._refreshingNodes);
  }
  DesktopShellState& state = world->start();
  // Set after the start, so the two nodes can arrive by way of a reload.
  world->setNodes({"Tokyo", "Osaka"});
  EXPECT_EQ(runner->send("refreshData").kind, MethodResponse::Kind::success);
  // An answered command does not mean that the new list is in, so the loop runs until it is, or
  // until the limit is reached.
  base::runLoopUntil([&] { return state._nodes.size() == 2; }, 5000);
  ASSERT_EQ(state._nodes.size(), 2u);
  EXPECT_EQ(state._nodes[1].name, "Osaka");
}

TEST_F(Tray, StartOnBootFromTheTrayWritesAndRemovesTheAutostartEntry) {
  DesktopShellState& state = world->start();
  // The command carries no value: it flips the current setting, so the same call first turns it on
  // and later off.
  EXPECT_EQ(runner->send("toggleStartOnBoot").kind, MethodResponse::Kind::success);
  EXPECT_TRUE(state._settings.startOnBoot);
  EXPECT_TRUE(std::filesystem::exists(autostartEntry()));
  base::drainLoop();
  EXPECT_EQ(prefs->getBool("tovira.start_on_boot"), true);
  EXPECT_EQ(runner->lastState()->boolMember("startOnBoot"), true);
  EXPECT_TRUE(world->logged("Start on boot: On"));

  EXPECT_EQ(runner->send("toggleStartOnBoot").kind, MethodResponse::Kind::success);
  EXPECT_FALSE(state._settings.startOnBoot);
  // Off removes the file instead of leaving a disabled entry behind.
  EXPECT_FALSE(std::filesystem::exists(autostartEntry()));
  base::drainLoop();
  // The key stays with false and is not removed, so a stored off can be told from no choice at
  // all.
  EXPECT_EQ(prefs->getBool("tovira.start_on_boot"), false);
  EXPECT_TRUE(world->logged("Start on boot: Off"));
}

// Each value that must count as hidden follows a true, so a command that was ignored would leave
// the window visible and fail the check. The text "true", null and the number 1 all count as
// hidden.
TEST_F(Tray, OnlyATrueVisibilityCountsAsShown) {
  DesktopShellState& state = world->start();
  const std::vector<std::pair<Value, bool>> cases = {
      {Value::boolean(false), false},
      {Value::boolean(true), true},
      {Value::string("true"), false},
      {Value::boolean(true), true},
      {Value(), false},
      {Value::boolean(true), true},
      {Value::integer(1), false},
  };
  for (const auto& [argument, visible] : cases) {
    SCOPED_TRACE(argument.print());
    EXPECT_EQ(runner->send("windowVisibilityChanged", argument).kind,
              MethodResponse::Kind::success);
    EXPECT_EQ(state._windowVisible, visible);
  }
  // An unknown command does nothing and is answered all the same.
  EXPECT_EQ(runner->send("setIcon", Value::string("x")).kind, MethodResponse::Kind::success);
}

TEST_F(Tray, TheExitRunsOnceGivesTheDesktopBackAndStopsTheCoreBeforeTheRunnerIsTold) {
  DesktopShellState& state = world->start();
  ASSERT_EQ(runner->send("toggleConnection").kind, MethodResponse::Kind::success);
  ASSERT_TRUE(state._connected);
  // A setting written just before the exit reaches the disk before the program ends.
  base::detach(prefs->setString("tovira.late_write", "kept"));

  std::string proxyAtCompletion;
  // Starts as true, so the later check fails if the callback never runs.
  bool runningAtCompletion = true;
  std::string diskAtCompletion;
  // The values are taken at the moment the runner is told, because from then on the process may
  // end. Looking afterwards could not show whether the clean-up came first.
  runner->onCall = [&](const std::string& method) {
    if (method != "completeExit")
      return;
    proxyAtCompletion = tovira::testing::desktopProxySetting();
    runningAtCompletion = world->runtime.running;
    // Reads the file itself, since the preferences object could answer from memory without the
    // write having reached the disk.
    std::ifstream file(prefs->path());
    diskAtCompletion.assign(std::istreambuf_iterator<char>(file), {});
  };
  // Two requests before either is answered: both wait for the one exit.
  int answered = 0;
  // Sent straight through the messenger: the runner side's send returns the answer, so it could
  // not have two requests open at once.
  for (int i = 0; i < 2; ++i)
    world->messenger->send(engine::Side::host, "tovira/tray", "requestExit", Value(),
                           [&](const MethodResponse& response) {
                             answered += response.kind == MethodResponse::Kind::success ? 1 : 0;
                           });
  ASSERT_TRUE(base::runLoopUntil([&] { return answered == 2; }, 10000));
  EXPECT_EQ(runner->count("completeExit"), 1);
  // The user's proxy must be back before the runner is told, or the desktop would be left pointing
  // at a port with no core behind it.
  EXPECT_EQ(proxyAtCompletion, tovira::testing::kUsersOwnProxy);
  EXPECT_FALSE(runningAtCompletion);
  EXPECT_NE(diskAtCompletion.find("tovira.late_write"), std::string::npos);
  EXPECT_EQ(world->runtime.stops, 1);

  // The required-update page's exit and teardown join the same work.
  base::runUntilComplete(state._requestClientExit());
  // Teardown would stop the core by itself, but here it has to join the stop that the exit began.
  // The count of stops stays at one.
  state.tearDown();
  base::runUntilComplete(*state._runtimeStopForExit);
  base::drainLoop();
  EXPECT_EQ(runner->count("completeExit"), 1);
  EXPECT_EQ(world->runtime.stops, 1);
}

TEST_F(Tray, AnExitWhoseCleanUpHangsTellsTheRunnerAfterSevenSeconds) {
  DesktopShellState& state = world->start();
  // The proxy change now stays unfinished until the test completes it, which stands for a desktop
  // that does not answer.
  world->systemSettings.holdProxy = true;
  base::Task<void> exiting = state._requestClientExit();
  // Lets the exit reach the held call and start its time limit before the clock moves; a timer
  // started later would count from the later time.
  base::drainLoop();
  // One millisecond short of the limit the runner must hear nothing, and the next millisecond must
  // end the wait, which pins the limit exactly.
  world->clock.advance(DesktopShellState::kClientExitRuntimeStopMs - 1);
  base::drainLoop();
  EXPECT_EQ(runner->count("completeExit"), 0);
  world->clock.advance(1);
  base::runUntilComplete(exiting);
  base::drainLoop();
  EXPECT_EQ(runner->count("completeExit"), 1);
  // The held call is finished and the loop drained while the controller still exists, so that its
  // remaining steps do not run after the fixture is gone.
  world->systemSettings.held.complete(true);
  base::drainLoop();
}

} // namespace
