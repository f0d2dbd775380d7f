// One connection of the controller over the real runtime, and the client exit while connected:
// the runtime controller, the privileged service and the core, a second core playing the node, a
// loopback destination, the desktop proxy through `gsettings` on its key-file back end, and the
// service stand-in serving the account, the node and the manifest.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "client/shell/real_runtime_world.h"
#include "client/shell/tray_world.h"
#include "runtime/service_supervisor.h"
#include "support/process_gone.h"

using namespace tovira;

namespace {

using engine::MethodResponse;
using tovira::testing::desktopProxySetting;
using tovira::testing::processGone;

class RuntimeConnection : public tovira::testing::RealRuntimeWorld {
protected:
  pid_t servicePid() const {
    return std::atoi(tovira::testing::readFile(toviraLinuxRuntimeStateDirectoryPath() /
                                               std::string(kRuntimeOwnerPidFileName))
                         .c_str());
  }
  pid_t corePid() const {
    const pid_t service = servicePid();
    std::ifstream children("/proc/" + std::to_string(service) + "/task/" + std::to_string(service) +
                           "/children");
    pid_t child = 0;
    children >> child;
    return child;
  }
};

// Connect, lose the core, come back by itself, disconnect: requests reach the destination
// through the node while connected, the desktop proxy follows, and nothing stays running.
TEST_F(RuntimeConnection, ConnectSurvivesALostCoreAndDisconnectLeavesNothing) {
  const std::string usersProxy = desktopProxySetting();
  const std::string ourProxy = "'manual' '127.0.0.1':" + std::to_string(mixedPort.port());
  startShell();

  base::runUntilComplete(state->_toggleConnection(rootView));
  ASSERT_TRUE(state->_connected) << (state->_logs.empty() ? "" : state->_logs.front().message);
  EXPECT_EQ(desktopProxySetting(), ourProxy);
  EXPECT_EQ(fetchThrough(), "through the node");

  // The core dies under us: the desktop gets its proxy back and a reconnect follows in 1 s.
  const pid_t core = corePid();
  ASSERT_GT(core, 0);
  ASSERT_EQ(::kill(core, SIGKILL), 0);
  ASSERT_TRUE(base::runLoopUntil([&] { return !state->_connected; }, 20000));
  EXPECT_TRUE(logged("Routing runtime stopped: TOVIRAService is not running"));
  EXPECT_EQ(desktopProxySetting(), usersProxy);
  clock.advance(1000);
  ASSERT_TRUE(base::runLoopUntil([&] { return state->_connected; }, 30000))
      << (state->_logs.empty() ? "" : state->_logs.front().message);
  EXPECT_TRUE(logged("Proxy reconnected automatically"));
  EXPECT_EQ(desktopProxySetting(), ourProxy);
  EXPECT_EQ(fetchThrough(), "through the node");

  const pid_t service = servicePid();
  base::runUntilComplete(state->_toggleConnection(rootView));
  EXPECT_FALSE(state->_connected);
  EXPECT_TRUE(logged("Proxy is stopped"));
  EXPECT_EQ(desktopProxySetting(), usersProxy);
  EXPECT_FALSE(runtime->running());
  EXPECT_TRUE(processGone(service));
  EXPECT_NE(fetchThrough(), "through the node");
}

// The overview's rate and chart come from the running core: a download through the mixed port
// shows in them, and a disconnect empties them.
TEST_F(RuntimeConnection, ADownloadThroughTheMixedPortShowsInTheRateAndChart) {
  constexpr std::size_t kBody = 2 << 20;
  destination->handle("/bulk", [](SoupServerMessage* message, const std::string&) {
    static const std::string body(kBody, 'x');
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "application/octet-stream", SOUP_MEMORY_STATIC,
                                     body.data(), body.size());
  });
  startShell();
  base::runUntilComplete(state->_toggleConnection(rootView));
  ASSERT_TRUE(state->_connected) << allLogs();
  // The core reports its rate once a real second. The controller's second passes ten times as
  // often, so every report is sampled; a second that carried the download shows at least a
  // quarter of it.
  base::PeriodicTimer seconds(100, [&] {
    if (!state->_trafficRefreshRunning)
      clock.advance(1000);
  });
  base::RunOptions options;
  options.timeoutMs = 20000;
  const auto download = base::runUntilComplete(base::runProcess(
      {"curl", "-sS", "--noproxy", "", "-x", "http://127.0.0.1:" + std::to_string(mixedPort.port()),
       "-o", "/dev/null", "-w", "%{size_download}", destination->url("/bulk")},
      options));
  ASSERT_EQ(download.stdoutText, std::to_string(kBody)) << download.stderrText;

  const auto carried = [&] {
    return std::any_of(state->_trafficPoints->begin(), state->_trafficPoints->end(),
                       [](const TrafficPoint& point) { return point.down >= 512 * 1024; });
  };
  EXPECT_TRUE(base::runLoopUntil(carried, 20000)) << allLogs();
  seconds.cancel();

  base::runUntilComplete(state->_toggleConnection(rootView));
  EXPECT_FALSE(state->_connected);
  EXPECT_FALSE(state->_trafficSnapshot);
  EXPECT_TRUE(state->_trafficPoints->empty());
}

// The runner's end of the tray channel, played by the test.
class RuntimeConnectionWithTray : public RuntimeConnection {
protected:
  void SetUp() override {
    trayChannel = &tray;
    RuntimeConnection::SetUp();
  }

  std::shared_ptr<engine::Messenger> messenger = engine::Messenger::create();
  EngineTrayChannel tray{messenger};
  tovira::testing::TrayRunnerSide runner{messenger};
};

// SIGTERM and SIGINT to the runner reach the controller as the tray's "requestExit", the same
// call as the tray's Exit. Connected to the real service and core, the exit gives the desktop
// its proxy back and leaves neither running before the runner is told to end, once; a second
// request while the first runs joins it.
TEST_F(RuntimeConnectionWithTray, AnExitWhileConnectedRestoresTheProxyAndLeavesNoProcess) {
  const std::string usersProxy = desktopProxySetting();
  startShell();
  base::runUntilComplete(state->_toggleConnection(rootView));
  ASSERT_TRUE(state->_connected) << lastLog();
  ASSERT_NE(desktopProxySetting(), usersProxy);
  const pid_t service = servicePid();
  const pid_t core = corePid();
  ASSERT_GT(service, 0);
  ASSERT_GT(core, 0);

  std::string proxyAtCompletion;
  bool goneAtCompletion = false;
  runner.onCall = [&](const std::string& method) {
    if (method != "completeExit")
      return;
    proxyAtCompletion = desktopProxySetting();
    goneAtCompletion = processGone(service) && processGone(core);
  };
  int answered = 0;
  auto requestExit = [&] {
    messenger->send(engine::Side::host, "tovira/tray", "requestExit", engine::Value(),
                    [&](const MethodResponse& response) {
                      answered += response.kind == MethodResponse::Kind::success ? 1 : 0;
                    });
  };
  requestExit();
  ASSERT_TRUE(base::runLoopUntil([&] { return state->_clientExitTask.has_value(); }, 10000));
  ASSERT_EQ(runner.count("completeExit"), 0);
  requestExit();
  ASSERT_TRUE(base::runLoopUntil([&] { return answered == 2; }, 30000)) << lastLog();
  EXPECT_EQ(runner.count("completeExit"), 1);
  EXPECT_EQ(proxyAtCompletion, usersProxy);
  EXPECT_TRUE(goneAtCompletion);
  EXPECT_FALSE(runtime->running());
  base::drainLoop();
  EXPECT_EQ(runner.count("completeExit"), 1);
}

} // namespace
