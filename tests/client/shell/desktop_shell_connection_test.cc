// Connecting and disconnecting, health checks and automatic reconnect, with a runtime the test
// scripts and a clock it moves by hand. The desktop proxy is the real `gsettings` on its key-file
// back end; the account, nodes and manifest are served by the service stand-in as well, so the
// tests hold whichever flows of the controller load them.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/tovira_api.h"
#include "base/date_time.h"
#include "base/errors.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "base/process.h"
#include "client/api/api_test_support.h"
#include "client/shell/scripted_runtime.h"
#include "client/shell/shell_test_world.h"
#include "desktop/system_settings_controller.h"
#include "desktop/system_settings_service.h"
#include "runtime/proxy_runtime.h"
#include "shell/desktop_shell_state.h"
#include "support/manual_clock.h"
#include "support/sandbox.h"
#include "support/service_standin.h"
#include "support/standin_account.h"

using namespace tovira;
using tovira::testing::desktopProxySetting;
using tovira::testing::gsettingsWrite;
using tovira::testing::RecordingView;
using tovira::testing::ScriptedRuntime;
using tovira::testing::StandInJson;

namespace {

// The same number goes into the manifest, the shell's settings and the expected proxy string, so
// the tests hold only while all three use this constant.
constexpr int kMixedPort = 24123;
// The failure text expected once `runtime.answering` is false. It turns up as the tail of the
// health check, connection lost and failed connect messages.
constexpr const char* kNodeFailed = "Node failed, unable to connect";

// In the form `desktopProxySetting()` returns: mode, then host and port. The host and port stay
// filled in although the mode is 'none', so a restore that only switched the mode off would not
// match.
const std::string kUsersProxy = "'none' 'user-proxy.invalid':3128";
const std::string kOurProxy = "'manual' '127.0.0.1':" + std::to_string(kMixedPort);

class Connection : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    // Must precede the writes below, since each of them goes to whichever back end the environment
    // names at that moment.
    setEnv("GSETTINGS_BACKEND", "keyfile");
    // Values are in GVariant text form, so strings carry their own single quotes inside the C++
    // ones, while the port is bare.
    gsettingsWrite("org.gnome.system.proxy.http", "host", "'user-proxy.invalid'");
    gsettingsWrite("org.gnome.system.proxy.http", "port", "3128");
    gsettingsWrite("org.gnome.system.proxy", "mode", "'none'");

    // Taken from the real time, not from `clock`, and shared by the account and the manifest so
    // that both report the same subscription end, 30 days ahead.
    const std::string expiresAt =
        (base::DateTime::nowUtc() + std::chrono::hours(24 * 30)).toIso8601String();
    account->subscription["end_at"] = expiresAt;
    standIn.addRoutes(account);
    manifest = tovira::testing::tokyoManifest(kMixedPort, expiresAt);
    standIn.setManifest(manifest);
    standIn.setNodes({tovira::testing::tokyoListing()}, 100,
                     tovira::testing::PaginationStyle::none);
    api = std::make_unique<TOVIRAApi>(TOVIRAApiOptions{
        .settings = tovira::testing::testApiSettings(),
        .baseUrl = standIn.baseUrl(),
        .loadDeviceIdentity = tovira::testing::fixedIdentity(),
        .clock = &clock,
    });
    prefs = std::make_unique<base::Prefs>(configHome() / "tovira" / "preferences.json");
  }

  void TearDown() override {
    // The controller goes first, while the preferences, runtime and clock it points to still
    // exist. The sandbox is torn down last because the steps before it still work with its
    // settings.
    retireShell();
    // Whatever a test left, the desktop proxy's watchdog ends with the test.
    (void)base::runUntilComplete(SystemSettingsController::setSystemProxy({false, kMixedPort}));
    Sandbox::TearDown();
  }

  // The controller outlives the work it started, as in the application.
  void retireShell() {
    // `state` is null before the first `startShell` and after a test has reset it itself.
    if (state)
      tovira::testing::retireController(state, *prefs, retired);
  }

  // The controller after start-up, signed in with the stand-in's account and its one node.
  void startShell() {
    // Lets a test call `startShell` once per case: the previous controller is retired before the
    // new one takes over the same runtime and preferences.
    retireShell();
    // Apart from `root`, the controller gets plain pointers to the fixture's members, so none of
    // them may be replaced by a new object at another address while it lives.
    state = std::make_unique<DesktopShellState>(tovira::testing::shellInputs(
        root, &clock, prefs.get(), &runtime, api.get(), &systemSettings));
    // Called before start-up so that it runs signed in, and again afterwards so that the tests
    // begin from these fixed values, whatever start-up loaded over them.
    signIn();
    state->startUp();
    // The result is ignored: if the nodes are still loading when the limit is reached, the test
    // goes on, unlike with `waitFor`.
    base::runLoopUntil([&] { return !state->_loadingNodes; }, 1500);
    signIn();
  }

  void signIn() {
    state->_auth = tovira::testing::signedInAuth(*account);
    // `autoConnect` is off so that only a test's own toggle opens a connection. The other settings
    // stay as they are.
    state->_settings = state->_settings.copyWith({.mixedPort = kMixedPort, .autoConnect = false});
    state->_manifest = ClientManifest::fromJson(manifest);
    state->_nodes = {tovira::testing::tokyoNode()};
    state->_selectedNodeId = "tokyo";
  }

  // Call this only while disconnected: it toggles, so on a live connection it would disconnect and
  // then fail its own check. A failed ASSERT leaves only this helper, and the test body carries
  // on.
  void connect() {
    base::runUntilComplete(state->_toggleConnection(root));
    ASSERT_TRUE(state->_connected) << lastLog();
  }

  bool logged(const std::string& message) const {
    return std::any_of(state->_logs.begin(), state->_logs.end(),
                       [&](const RuntimeLogEntry& e) { return e.message == message; });
  }
  // For messages that are written more than once with the same text, where `logged` would already
  // be satisfied by an earlier one.
  int loggedCount(const std::string& message) const {
    return static_cast<int>(
        std::count_if(state->_logs.begin(), state->_logs.end(),
                      [&](const RuntimeLogEntry& e) { return e.message == message; }));
  }
  // Takes the front of `_logs` as the newest entry.
  std::string lastLog() const { return state->_logs.empty() ? "" : state->_logs.front().message; }
  // Runs the loop in real time and leaves `clock` alone, so no controller timer comes due while it
  // waits. It is needed after `clock.advance` when the timer's work involves processes or requests
  // that finish later.
  static void waitFor(const std::function<bool()>& done) {
    ASSERT_TRUE(base::runLoopUntil(done, 10000));
  }

  // Members are destroyed in reverse order, so `state`, declared last, goes before everything it
  // points to. Keep the clock, preferences, runtime and services above it.
  tovira::testing::ManualClock clock;
  tovira::testing::ServiceStandIn standIn;
  std::shared_ptr<tovira::testing::StandInAccountRoutes> account =
      std::make_shared<tovira::testing::StandInAccountRoutes>();
  StandInJson manifest;
  std::unique_ptr<TOVIRAApi> api;
  std::unique_ptr<base::Prefs> prefs;
  // Held by value, so assigning a fresh `ScriptedRuntime` clears its script and counters while the
  // address the controller holds stays valid.
  ScriptedRuntime runtime;
  NativeSystemSettingsService systemSettings;
  // Shared by every controller a test starts, so toasts from one case are still there in the next
  // unless the test clears them.
  std::shared_ptr<RecordingView> root = std::make_shared<RecordingView>();
  tovira::testing::RetiredControllers retired;
  std::unique_ptr<DesktopShellState> state;
};

TEST_F(Connection, ConnectPointsTheDesktopAtTheMixedPortAndDisconnectGivesItBack) {
  startShell();
  connect();
  // An ASSERT, because the lines below index `starts[0]`.
  ASSERT_EQ(runtime.starts.size(), 1u);
  EXPECT_EQ(runtime.starts[0].mixedPort, kMixedPort);
  EXPECT_EQ(runtime.starts[0].mode, ProxyMode::rule);
  EXPECT_EQ(runtime.starts[0].node.name, "Tokyo");
  EXPECT_FALSE(runtime.starts[0].tunEnabled);
  // The connect itself checks the node once. Later tests count from this, so a `verified` size of
  // 1 means that no health check has run yet.
  EXPECT_EQ(runtime.verified, std::vector<std::string>{"Tokyo"});
  EXPECT_EQ(desktopProxySetting(), kOurProxy);
  EXPECT_FALSE(state->_connectionBusy);
  EXPECT_TRUE(state->_autoReconnectArmed);
  EXPECT_TRUE(logged("Proxy is running"));

  // The clock counts ticks while connected.
  clock.advance(3000);
  EXPECT_EQ(state->_connectionDurationLabel(), "00:03");

  base::runUntilComplete(state->_toggleConnection(root));
  EXPECT_FALSE(state->_connected);
  EXPECT_FALSE(state->_connectionBusy);
  EXPECT_FALSE(state->_autoReconnectArmed);
  EXPECT_EQ(runtime.stops, 1);
  EXPECT_EQ(desktopProxySetting(), kUsersProxy);
  EXPECT_TRUE(logged("Proxy is stopped"));
  EXPECT_EQ(state->_connectionDurationLabel(), "Not connected");
  EXPECT_TRUE(root->toasts.empty());
  // Disarmed: no health check or reconnect follows.
  clock.advance(120000);
  EXPECT_EQ(runtime.verified.size(), 1u);
  EXPECT_EQ(runtime.starts.size(), 1u);
}

TEST_F(Connection, ADisconnectWhoseStopFailsGivesTheDesktopBackAndDropsTheConnection) {
  startShell();
  connect();
  runtime.stopFailure = "the service did not stop";

  base::runUntilComplete(state->_toggleConnection(root));
  // The stop was tried and counted although it failed. The desktop is given back all the same, so
  // the user is not left with a proxy setting that leads nowhere.
  EXPECT_EQ(runtime.stops, 1);
  EXPECT_FALSE(state->_connected);
  EXPECT_FALSE(state->_connectionBusy);
  EXPECT_EQ(desktopProxySetting(), kUsersProxy);
  EXPECT_EQ(state->_connectionDurationLabel(), "Not connected");
  // The toast is matched without a space after the colon, while the log line below has one, so the
  // two strings are not interchangeable.
  EXPECT_TRUE(root->shown("Connection failed:the service did not stop"));
  EXPECT_TRUE(logged("Connection failed: the service did not stop"));
  // Neither health checks nor reconnects revive what the user asked to stop.
  clock.advance(120000);
  EXPECT_EQ(runtime.verified.size(), 1u);
  EXPECT_EQ(runtime.starts.size(), 1u);

  // The next connect starts afresh.
  runtime.stopFailure.reset();
  connect();
  EXPECT_EQ(desktopProxySetting(), kOurProxy);
}

TEST_F(Connection, ASecondToggleWhileConnectingIsIgnored) {
  startShell();
  // The runtime now stays inside its start until `release()`, which keeps the first toggle
  // unfinished.
  runtime.hold = ScriptedRuntime::Step::start;
  base::Task<void> first = state->_toggleConnection(root);
  waitFor([&] { return runtime.starts.size() == 1; });
  EXPECT_TRUE(state->_connectionBusy);

  base::Task<void> second = state->_toggleConnection(root);
  // The second toggle finishes while the first is still held, which shows that it is dropped and
  // not queued. A queued one would block here, or disconnect once the first had connected.
  base::runUntilComplete(second);
  EXPECT_TRUE(state->_connectionBusy);

  runtime.release();
  base::runUntilComplete(first);
  EXPECT_TRUE(state->_connected);
  EXPECT_EQ(runtime.starts.size(), 1u);
  EXPECT_EQ(runtime.stops, 0);
  EXPECT_EQ(loggedCount("Proxy is running"), 1);
  EXPECT_EQ(desktopProxySetting(), kOurProxy);
}

// The session moves on (as a sign-out moves the auth generation) while the connect waits: it
// ends without a word, and a core it had started is stopped and the desktop given back.
TEST_F(Connection, ASignOutWhileConnectingEndsItQuietlyAndUndoesTheStart) {
  // The two steps differ in what has to be undone: during the start only the core, during the
  // check the desktop proxy as well.
  for (const auto step : {ScriptedRuntime::Step::start, ScriptedRuntime::Step::verify}) {
    SCOPED_TRACE(step == ScriptedRuntime::Step::start ? "during the start" : "during the check");
    startShell();
    // Clears the counts of the previous round, including any stop made while its controller was
    // being retired, so that `stops` below counts this attempt alone.
    runtime = ScriptedRuntime();
    runtime.hold = step;
    base::Task<void> connecting = state->_toggleConnection(root);
    waitFor([&] {
      return step == ScriptedRuntime::Step::start ? !runtime.starts.empty()
                                                  : !runtime.verified.empty();
    });
    // Read before the sign-out, so the ownership check below asks on behalf of the old session.
    const std::int64_t attemptId = state->_connectionAttemptId;
    const std::int64_t generation = state->_authGeneration;
    // The desktop is switched after the start and before the node check, so in this round it
    // already points at the core.
    if (step == ScriptedRuntime::Step::verify) {
      EXPECT_EQ(desktopProxySetting(), kOurProxy);
    }

    state->_auth = AuthState::signedOut();
    ++state->_authGeneration;
    // A step that belongs to the old attempt must be refused by an exception, so the code after it
    // never runs. `StateError` puts "Bad state: " in front of its message.
    try {
      DesktopShellState::_requireCurrentConnectionMutation(
          [&] { return state->_ownsConnectionAttempt(attemptId, generation); });
      ADD_FAILURE() << "a mutation of the old session went on";
    } catch (const base::StateError& error) {
      EXPECT_STREQ(error.what(), "Bad state: connection session changed");
    }

    // The held step now succeeds, so the attempt learns of the sign-out only afterwards, with a
    // core running. That is why exactly one stop is expected.
    runtime.release();
    base::runUntilComplete(connecting);
    EXPECT_FALSE(state->_connected);
    EXPECT_FALSE(state->_autoReconnectArmed);
    EXPECT_EQ(runtime.stops, 1);
    EXPECT_FALSE(runtime.running);
    EXPECT_EQ(desktopProxySetting(), kUsersProxy);
    EXPECT_TRUE(root->toasts.empty());
    EXPECT_FALSE(logged("Proxy is running"));
    EXPECT_EQ(state->_connectionDurationLabel(), "Not connected");
    // Nothing of the old attempt wakes up later.
    clock.advance(120000);
    EXPECT_EQ(runtime.starts.size(), 1u);
    state->tearDown();
  }
}

TEST_F(Connection, AConnectionThatStopsAnsweringIsLostAndReconnectsWithGrowingDelays) {
  startShell();
  connect();
  // The connect has already passed its own node check; only the checks from here on fail.
  runtime.answering = false;

  // The first check comes 60 s after the connect; one failure is retried 10 s later.
  clock.advance(59999);
  // Checked one millisecond before the deadline and again on it, so a delay that is too short
  // fails as surely as one that is too long.
  EXPECT_EQ(runtime.verified.size(), 1u);
  clock.advance(1);
  waitFor([&] {
    return logged(std::string("Connection health check failed; retrying in 10 "
                              "seconds: ") +
                  kNodeFailed);
  });
  EXPECT_TRUE(state->_connected);
  EXPECT_EQ(desktopProxySetting(), kOurProxy);

  // Every attempt from here fails at the start.
  runtime.refuseStart = "TOVIRAService is not running";
  clock.advance(9999);
  // The connect's check and the first failed one. The retry at 70 s is the second failure in a
  // row, and it ends the connection.
  EXPECT_EQ(runtime.verified.size(), 2u);
  clock.advance(1);
  waitFor([&] { return logged(std::string("Connection lost: ") + kNodeFailed); });
  // The log line alone does not show that the clean-up is over. The stop and the desktop are
  // checked only once the busy flag has dropped.
  waitFor([&] { return !state->_connectionBusy; });
  EXPECT_FALSE(state->_connected);
  EXPECT_TRUE(state->_autoReconnectArmed);
  EXPECT_TRUE(root->shown("Connection lost; reconnecting automatically"));
  EXPECT_EQ(runtime.stops, 1);
  EXPECT_EQ(desktopProxySetting(), kUsersProxy);

  // Entry `attempt - 1` is the wait before an attempt, entry `attempt` the wait announced when it
  // fails. The wait doubles from 1 s, and after 16 it is held at 30 instead of 32.
  const int delays[] = {1, 2, 4, 8, 16, 30, 30};
  for (int attempt = 1; attempt <= 7; ++attempt) {
    const int delay = delays[attempt - 1];
    SCOPED_TRACE("attempt " + std::to_string(attempt) + " after " + std::to_string(delay) + " s");
    clock.advance(delay * 1000 - 1);
    EXPECT_EQ(state->_autoReconnectAttempts, attempt - 1);
    clock.advance(1);
    // The count goes up as soon as the timer fires, while the outcome of the attempt arrives later
    // and has to be waited for.
    EXPECT_EQ(state->_autoReconnectAttempts, attempt);
    EXPECT_TRUE(logged("Automatic reconnect attempt " + std::to_string(attempt)));
    // The same text ends the later attempts: count them, so each waits for its own.
    int failedBefore = 0;
    // Only the 30 s text repeats. Attempt 5 is the first to announce it, so attempt 6 finds one
    // earlier match and waits for the second, and attempt 7 waits for the third. The `std::min`
    // keeps attempt 7 inside the array, whose last index is 6.
    for (int earlier = 1; earlier < attempt; ++earlier)
      failedBefore += delays[std::min(earlier, 6)] == delays[std::min(attempt, 6)];
    const std::string failed = "Automatic reconnect failed; retrying in " +
                               std::to_string(delays[std::min(attempt, 6)]) +
                               " seconds: TOVIRAService is not running";
    waitFor([&] { return loggedCount(failed) == failedBefore + 1; });
    // One start for the original connect plus one for each attempt so far.
    EXPECT_EQ(runtime.starts.size(), static_cast<std::size_t>(attempt + 1));
  }
  EXPECT_TRUE(root->shown("Automatic reconnect failed; retrying:TOVIRAService is not running"));
  EXPECT_EQ(desktopProxySetting(), kUsersProxy);

  // The core comes back: the next attempt connects and the count starts over.
  runtime.refuseStart.reset();
  runtime.answering = true;
  // Attempt 7 announced another 30 s, so this fires the eighth attempt.
  clock.advance(30000);
  waitFor([&] { return state->_connected; });
  EXPECT_EQ(state->_autoReconnectAttempts, 0);
  EXPECT_TRUE(root->shown("Reconnected automatically"));
  EXPECT_TRUE(logged("Proxy reconnected automatically"));
  EXPECT_EQ(desktopProxySetting(), kOurProxy);
}

TEST_F(Connection, AHealthCheckThatFailsOnceKeepsTheConnection) {
  startShell();
  connect();
  runtime.answering = false;
  clock.advance(60000);
  // Waits for the failure to be counted before the node answers again; otherwise the check under
  // way might see the new answer.
  waitFor([&] { return state->_healthCheckFailures == 1; });
  runtime.answering = true;
  clock.advance(10000);
  // Three checks: the connect's, the failed one and the retry. The success also clears the failure
  // count, so a later single failure is again only a first one.
  waitFor([&] { return runtime.verified.size() == 3 && state->_healthCheckFailures == 0; });
  EXPECT_TRUE(state->_connected);
  // Back to one check a minute.
  clock.advance(59999);
  EXPECT_EQ(runtime.verified.size(), 3u);
  clock.advance(1);
  EXPECT_EQ(runtime.verified.size(), 4u);
  EXPECT_FALSE(root->shown("Connection lost; reconnecting automatically"));
}

// A node switch while connected holds the health checks for as long as the core changes node
// (a check then would judge a core in the middle of the change), and the next check comes a
// minute after the switch.
TEST_F(Connection, ANodeSwitchPausesTheHealthChecksAndRestartsThemAfterIt) {
  startShell();
  connect();
  ASSERT_EQ(runtime.verified.size(), 1u);
  clock.advance(30000);
  runtime.hold = ScriptedRuntime::Step::sceneSwitch;
  // The node chosen is the one already selected, yet the runtime still receives a switch.
  base::Task<void> choosing = state->_selectNode(root, tovira::testing::tokyoNode());
  waitFor([&] { return runtime.switches.size() == 1; });
  EXPECT_FALSE(state->_healthCheckTimer.active());
  // This brings the clock to 70 s after the connect, past the 60 s at which a check would have
  // come without the pause.
  clock.advance(40000);
  base::drainLoop();
  EXPECT_EQ(runtime.verified.size(), 1u);

  runtime.release();
  base::runUntilComplete(std::move(choosing));
  ASSERT_TRUE(state->_connected);
  EXPECT_TRUE(logged("Selected node: Tokyo"));
  // The clock has not moved since the release, so the full minute is counted from the end of the
  // switch and not from the connect.
  clock.advance(59999);
  EXPECT_EQ(runtime.verified.size(), 1u);
  clock.advance(1);
  waitFor([&] { return runtime.verified.size() == 2; });
  EXPECT_TRUE(state->_connected);
}

TEST_F(Connection, ARuntimeThatDiesIsGivenUpAndReconnectedAfterASecond) {
  startShell();
  connect();
  runtime.die();
  // No health check takes part here: the runtime reports its own end, and the clock has not moved.
  // The lines below look at the result without a further wait, so this message has to come after
  // the clean-up.
  waitFor([&] { return logged("Routing runtime stopped: TOVIRAService is not running"); });
  EXPECT_FALSE(state->_connected);
  EXPECT_FALSE(state->_connectionBusy);
  EXPECT_EQ(desktopProxySetting(), kUsersProxy);
  EXPECT_TRUE(root->shown("Connection lost; reconnecting automatically"));

  clock.advance(999);
  EXPECT_EQ(runtime.starts.size(), 1u);
  clock.advance(1);
  waitFor([&] { return state->_connected; });
  EXPECT_EQ(runtime.starts.size(), 2u);
  EXPECT_EQ(desktopProxySetting(), kOurProxy);
  EXPECT_TRUE(root->shown("Reconnected automatically"));
}

TEST_F(Connection, AFailedConnectReportsTheFailureAndLeavesNothingRunning) {
  struct Case {
    const char* name;
    std::function<void(ScriptedRuntime&)> script;
    const char* failure;
    // Stops expected from the clean-up: none when the start was refused, as no core came up, and
    // one when the core started but its node did not answer.
    int stops;
  };
  const Case cases[] = {
      {"refused start",
       [](ScriptedRuntime& r) { r.refuseStart = "the core refused the configuration"; },
       "the core refused the configuration", 0},
      {"node does not answer", [](ScriptedRuntime& r) { r.answering = false; }, kNodeFailed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startShell();
    // The script has to be applied after this reset, which would otherwise wipe it.
    runtime = ScriptedRuntime();
    c.script(runtime);
    root->toasts.clear();
    base::runUntilComplete(state->_toggleConnection(root));
    EXPECT_FALSE(state->_connected);
    EXPECT_FALSE(state->_connectionBusy);
    // Reconnecting is armed by a connection that succeeded, so a first connect that fails is not
    // retried.
    EXPECT_FALSE(state->_autoReconnectArmed);
    EXPECT_EQ(runtime.stops, c.stops);
    EXPECT_FALSE(runtime.running);
    EXPECT_EQ(desktopProxySetting(), kUsersProxy);
    // A toast carries two texts, with and without a space after the colon. Comparing the whole
    // list below also shows that there was just this one.
    const RecordingView::Toast expected{std::string("Connection failed: ") + c.failure,
                                        std::string("Connection failed:") + c.failure, "error"};
    EXPECT_EQ(root->toasts, std::vector<RecordingView::Toast>{expected});
    EXPECT_TRUE(logged(std::string("Connection failed: ") + c.failure));
    EXPECT_FALSE(logged("Proxy is running"));
    state->tearDown();
  }
}

TEST_F(Connection, AutoConnectFiresThreeSecondsAfterStartUpOnlyWhenTurnedOn) {
  startShell();
  // Set by hand so that the `autoConnect` setting is the only difference between the two halves of
  // the test.
  state->_runtimeSettingsRestored = true;
  state->_maybeScheduleAutoConnect();
  clock.advance(10000);
  EXPECT_TRUE(runtime.starts.empty());

  state->_settings = state->_settings.copyWith({.autoConnect = true});
  // Assigning `_settings` starts no timer, so the scheduling is asked for again. The three seconds
  // count from this call: the clock already stands 10 s further on.
  state->_maybeScheduleAutoConnect();
  clock.advance(2999);
  EXPECT_TRUE(runtime.starts.empty());
  clock.advance(1);
  waitFor([&] { return state->_connected; });
  EXPECT_EQ(desktopProxySetting(), kOurProxy);
}

// A toggle behind a running mutation decides its direction only once that mutation ended.
TEST_F(Connection, AToggleBehindARunningMutationFollowsTheStateItLeft) {
  startShell();
  connect();
  // Its task stays pending until `complete()`, so the mutation occupies the queue for as long as
  // the test wants.
  base::Completion<void> gate;
  std::function<base::Task<void>()> switching = [&] { return gate.task(); };
  base::Task<void> mutation = state->_serializeConnectionMutation<void>(switching);
  // Asked while connected: a disconnect request.
  base::Task<void> toggle = state->_toggleConnection(root);
  // Gives the toggle every chance to run. That nothing is stopped shows it waiting behind the
  // mutation.
  base::drainLoop();
  EXPECT_EQ(runtime.stops, 0);

  // The mutation ends with the connection gone (as a failed switch leaves it).
  state->_connected = false;
  gate.complete();
  base::runUntilComplete(mutation);
  base::runUntilComplete(toggle);
  // With its direction fixed when it was asked for, the toggle would have stopped the runtime.
  // Instead it finds the connection gone and starts the core a second time.
  EXPECT_EQ(runtime.stops, 0);
  EXPECT_EQ(runtime.starts.size(), 2u);
  EXPECT_TRUE(state->_connected);
}

TEST_F(Connection, ANodeThatCannotBeUsedNeverStartsTheCore) {
  struct Case {
    const char* name;
    // Applied after `startShell`, whose `signIn` would otherwise put the usable node and plan
    // back.
    std::function<void(DesktopShellState&)> change;
    const char* toast;
    bool logged;
  };
  const Case cases[] = {
      {"unavailable",
       [](DesktopShellState& s) { s._nodes[0] = s._nodes[0].copyWith({.available = false}); },
       "Node is unavailable", true},
      {"imported node on a plan without them",
       [](DesktopShellState& s) {
         // Both are needed for the refusal: the node has to be an imported one and the plan has to
         // exclude those.
         s._nodes[0].isOwnNode = true;
         s._auth.user->allowImportOwnNodes = false;
       },
       "Your current plan does not allow using imported nodes", false},
      {"no nodes", [](DesktopShellState& s) { s._nodes.clear(); }, "No available nodes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startShell();
    c.change(*state);
    root->toasts.clear();
    base::runUntilComplete(state->_toggleConnection(root));
    EXPECT_TRUE(runtime.starts.empty());
    EXPECT_FALSE(state->_connectionBusy);
    EXPECT_EQ(root->toasts, (std::vector<RecordingView::Toast>{{c.toast, c.toast, "warning"}}));
    EXPECT_EQ(logged(c.toast), c.logged);
    EXPECT_EQ(desktopProxySetting(), kUsersProxy);
    state->tearDown();
  }
}

TEST_F(Connection, ASubscriptionThatBlocksUseStopsTheConnectionItFinds) {
  startShell();
  // Disconnected and disarmed, there is nothing to stop.
  base::runUntilComplete(state->_stopRuntimeForSubscriptionBlock());
  EXPECT_EQ(runtime.stops, 0);
  EXPECT_FALSE(logged("Proxy stopped because subscription access is blocked"));

  connect();
  base::runUntilComplete(state->_stopRuntimeForSubscriptionBlock());
  EXPECT_EQ(runtime.stops, 1);
  EXPECT_FALSE(state->_connected);
  EXPECT_FALSE(state->_connectionBusy);
  EXPECT_FALSE(state->_autoReconnectArmed);
  EXPECT_EQ(desktopProxySetting(), kUsersProxy);
  EXPECT_EQ(state->_connectionDurationLabel(), "Not connected");
  EXPECT_TRUE(logged("Proxy stopped because subscription access is blocked"));
  clock.advance(120000);
  EXPECT_EQ(runtime.starts.size(), 1u);
  EXPECT_EQ(runtime.verified.size(), 1u);
}

TEST_F(Connection, AManifestThatReportsAnExpiredSubscriptionLeavesTheCoreUntouched) {
  // Changed before `startShell`, because `signIn` parses this same copy into the controller's
  // manifest.
  manifest["subscription"] = {{"status", "expired"}, {"expiresAt", "2026-01-01T00:00:00Z"}};
  standIn.setManifest(manifest);
  startShell();
  base::runUntilComplete(state->_toggleConnection(root));
  EXPECT_TRUE(runtime.starts.empty());
  EXPECT_FALSE(state->_connected);
  EXPECT_FALSE(state->_connectionBusy);
  ASSERT_TRUE(state->_auth.user);
  // `signIn` built the user from the account, which ends 30 days from now, so the expired state
  // can only have come from the manifest read during the connect.
  EXPECT_EQ(state->_auth.user->subscription.kind, SubscriptionAccessKind::expired);
  EXPECT_EQ(desktopProxySetting(), kUsersProxy);
  EXPECT_FALSE(logged("Proxy is stopped"));
  // It ends without a line of its own.
  EXPECT_TRUE(std::none_of(state->_logs.begin(), state->_logs.end(), [](const RuntimeLogEntry& e) {
    return e.message.starts_with("Connection failed");
  }));
}

// While connected the overview gets the core's rate plus the account's, once at once and then
// every second, with the last five minutes of it as chart points; a disconnect empties both and
// ends the sampling.
TEST_F(Connection, WhileConnectedTheRateAndChartFollowTheCoreEverySecond) {
  standIn.setLiveTraffic({{"linkDownBytesPerSec", 300}, {"linkUpBytesPerSec", 0}});
  runtime.traffic = TrafficSnapshot{.down = 100, .up = 50};
  startShell();
  EXPECT_FALSE(state->_trafficSnapshot);
  connect();
  waitFor([&] { return state->_trafficPoints->size() == 1; });
  // Down is the core's 100 plus the account's 300, up is 50 plus 0. The clock has not moved since
  // the connect, so the first sample does not wait for the timer.
  EXPECT_EQ(state->_trafficSnapshot, (TrafficSnapshot{.down = 400, .up = 50}));

  runtime.traffic = TrafficSnapshot{.down = 1000, .up = 10};
  const TrafficPointList before = state->_trafficPoints;
  clock.advance(1000);
  waitFor([&] { return state->_trafficPoints->size() == 2; });
  // A new list object for every change; the one handed out before is left as it was.
  EXPECT_EQ(before->size(), 1u);
  EXPECT_EQ(state->_trafficPoints->back().down, 1300);
  EXPECT_EQ(state->_trafficPoints->back().up, 10);
  EXPECT_EQ(state->_trafficPoints->back().time - state->_trafficPoints->front().time,
            std::chrono::seconds(1));

  // A failed read drops the shown rate and keeps the points.
  runtime.trafficFailure = "the traffic stream ended";
  const int reads = runtime.trafficReads;
  clock.advance(1000);
  // The read is counted before its result has been dealt with, so the running flag has to drop as
  // well before the rate is checked. The account's 300 is not shown on its own in place of the
  // failed reading.
  waitFor([&] { return runtime.trafficReads == reads + 1 && !state->_trafficRefreshRunning; });
  EXPECT_FALSE(state->_trafficSnapshot);
  EXPECT_EQ(state->_trafficPoints->size(), 2u);
  runtime.trafficFailure.reset();

  base::runUntilComplete(state->_toggleConnection(root));
  ASSERT_FALSE(state->_connected);
  EXPECT_FALSE(state->_trafficSnapshot);
  EXPECT_TRUE(state->_trafficPoints->empty());
  const int readsWhenStopped = runtime.trafficReads;
  clock.advance(5000);
  EXPECT_EQ(runtime.trafficReads, readsWhenStopped);
}

// The chart keeps five minutes: a point exactly 300 s old stays, an older one goes.
TEST_F(Connection, TheChartKeepsPointsUpToThreeHundredSecondsOld) {
  startShell();
  connect();
  // Also waits for the first refresh to end, so that it cannot add its point to the list planted
  // below.
  waitFor([&] { return state->_trafficPoints->size() == 1 && !state->_trafficRefreshRunning; });
  const auto now = state->_trafficNow();
  state->_trafficPoints =
      std::make_shared<const std::vector<TrafficPoint>>(std::vector<TrafficPoint>{
          {.time = now - std::chrono::milliseconds(300001), .down = 1, .up = 1},
          {.time = now - std::chrono::seconds(300), .down = 2, .up = 2},
          {.time = now - std::chrono::seconds(1), .down = 3, .up = 3}});
  base::runUntilComplete(state->_refreshTrafficSnapshot());
  // Three were planted, one is dropped and the refresh adds one, so the size alone would not
  // reveal which went. The front point, with `down` 2, shows that the 300001 ms one did.
  ASSERT_EQ(state->_trafficPoints->size(), 3u);
  EXPECT_EQ(state->_trafficPoints->front().down, 2);
  EXPECT_EQ(state->_trafficPoints->back().time, now);
}

// Live traffic off stores the choice, empties the rate and chart and stops the sampling; a hidden
// window samples nothing either. Turned on again while connected, the sampling comes back.
TEST_F(Connection, LiveTrafficOffOrAHiddenWindowStopsTheSampling) {
  startShell();
  connect();
  waitFor([&] { return state->_trafficPoints->size() == 1 && !state->_trafficRefreshRunning; });

  base::runUntilComplete(state->_setLiveTrafficEnabled(false));
  EXPECT_EQ(prefs->getBool(DesktopShellState::kLiveTrafficKey), false);
  EXPECT_FALSE(state->_trafficSnapshot);
  EXPECT_TRUE(state->_trafficPoints->empty());
  int reads = runtime.trafficReads;
  clock.advance(5000);
  EXPECT_EQ(runtime.trafficReads, reads);

  base::runUntilComplete(state->_setLiveTrafficEnabled(true));
  // Turning it on samples at once, without the clock moving.
  waitFor([&] { return runtime.trafficReads == reads + 1 && !state->_trafficRefreshRunning; });
  EXPECT_EQ(state->_trafficPoints->size(), 1u);

  state->onLifecycleChange(ShellLifecycle::hidden);
  reads = runtime.trafficReads;
  clock.advance(5000);
  EXPECT_EQ(runtime.trafficReads, reads);
  // Inactive is enough to resume: the sampling stops for a hidden window, not for one that merely
  // lacks focus.
  state->onLifecycleChange(ShellLifecycle::inactive);
  waitFor([&] { return runtime.trafficReads == reads + 1; });
}

// The core's reading can arrive after the window's controller is gone (the runtime outlives it):
// the sample is dropped without touching the controller.
TEST_F(Connection, ATrafficReadingThatEndsAfterTheControllerIsGoneIsDropped) {
  startShell();
  connect();
  waitFor([&] { return state->_trafficPoints->size() == 1 && !state->_trafficRefreshRunning; });
  runtime.hold = ScriptedRuntime::Step::traffic;
  const int reads = runtime.trafficReads;
  clock.advance(1000);
  waitFor([&] { return runtime.trafficReads == reads + 1; });
  // Makes sure the reading really is pending when the controller is destroyed; otherwise the test
  // would prove nothing.
  ASSERT_TRUE(state->_trafficRefreshRunning);
  const int stops = runtime.stops;
  state.reset();
  runtime.release();
  // The exit's stop outlives the controller too: it first gives the desktop's proxy back (a
  // settings write that takes its own time) and then stops the runtime, which ends it.
  waitFor([&] { return runtime.stops == stops + 1; });
  // Runs whatever is still queued while the fixture exists, so a late step that touched the
  // destroyed controller would do so inside this test.
  base::drainLoop();
}

TEST(TrafficCombination, TheCoresRateAndTheAccountsAddUp) {
  using Rate = std::optional<TrafficSnapshot>;
  // A core reading is shown even when the account adds nothing to it. Without one, an account rate
  // of 0/0 counts as no rate at all, while 0/1 is shown.
  const struct {
    Rate core, account, shown;
  } cases[] = {
      {TrafficSnapshot{100, 50}, TrafficSnapshot{300, 0}, TrafficSnapshot{400, 50}},
      {TrafficSnapshot{100, 50}, TrafficSnapshot{0, 0}, TrafficSnapshot{100, 50}},
      {TrafficSnapshot{100, 50}, std::nullopt, TrafficSnapshot{100, 50}},
      {std::nullopt, TrafficSnapshot{0, 0}, std::nullopt},
      {std::nullopt, TrafficSnapshot{0, 1}, TrafficSnapshot{0, 1}},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DesktopShellState::_combineTrafficSnapshots(c.core, c.account), c.shown);
}

TEST(ConnectionClock, DurationsAndReconnectDelays) {
  // 3725 s is 3600 + 120 + 5, hence "01:02:05". Below an hour the hours are left out, and at 100
  // hours the field grows to three digits.
  const std::pair<std::int64_t, const char*> durations[] = {
      {0, "00:00"}, {59, "00:59"}, {3599, "59:59"}, {3725, "01:02:05"}, {360000, "100:00:00"}};
  for (const auto& [seconds, text] : durations) {
    EXPECT_EQ(DesktopShellState::_formatConnectionDuration(seconds), text) << seconds;
  }
  // Entry `attempts + 1` belongs to `attempts`, as the loop begins at -1, which is treated like 0.
  // From there the delay is two to the power of `attempts`: 4 gives 16, and 5 would give 32 but is
  // capped at 30.
  const int expected[] = {1, 1, 2, 4, 8, 16, 30, 30, 30};
  for (int attempts = -1; attempts <= 7; ++attempts) {
    EXPECT_EQ(automaticReconnectDelay(attempts).count(), expected[attempts + 1]) << attempts;
  }
}

} // namespace
