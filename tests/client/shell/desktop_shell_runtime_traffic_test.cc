// Traffic flows of the controller over the real runtime: the runtime controller, the privileged
// service and the core, a second core playing the node, a loopback destination and the service
// stand-in. Usage counted by the core reaches the service through the offline outbox (kept while
// the service is away), the network log shows the user's connections but not the client's own,
// and LAN sharing lets a machine behind a veth pair in with the password, and only with the
// current one.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/offline_cache.h"
#include "api/secure_value_store.h"
#include "client/api/guest_test_support.h"
#include "client/shell/real_runtime_world.h"
#include "support/network_namespace.h"

using namespace tovira;
using tovira::testing::InjectedFault;
using tovira::testing::StandInFault;

namespace {

constexpr const char* kUsageRoute = "/api/v1/client/usage/report";

// The controller over the real runtime, with the offline outbox and the LAN password in the
// real keyring under entries of the test's own.
class RuntimeTraffic : public tovira::testing::RealRuntimeWorld {
protected:
  void SetUp() override {
    RealRuntimeWorld::SetUp();
    if (IsSkipped() || HasFailure())
      return;
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a session bus with a keyring; run through scripts/test";
    outbox = std::make_unique<OfflineUsageOutboxStore>(SecureValueStore(keyringPrefix));
  }

  void TearDown() override {
    std::optional<OfflineAccessScope> scope;
    if (state)
      scope = state->_offlineScope();
    RealRuntimeWorld::TearDown();
    if (outbox && scope && scope->isValid())
      base::runUntilComplete(outbox->clear(*scope));
  }

  void startTrafficShell() {
    retireShell();
    DesktopShellInputs inputs =
        shellInputs(rootView, &clock, prefs.get(), shellRuntime(), api.get(), systemSettings());
    inputs.offlineUsageOutbox = outbox.get();
    // The runtime's own password store: the controller and the core share one password.
    inputs.lanSharingCredentials = &lan;
    state = std::make_unique<DesktopShellState>(std::move(inputs));
    signIn();
    state->startUp();
    base::runLoopUntil([&] { return !state->_loadingNodes; }, 1500);
    signIn();
  }

  void connect() {
    base::runUntilComplete(state->_toggleConnection(rootView));
    ASSERT_TRUE(state->_connected) << allLogs();
  }

  // One maintenance pass (a minute on the controller's clock), to its end.
  void maintenancePass() {
    const std::size_t asked = standIn.requestsTo(kUsageRoute).size();
    clock.advance(DesktopShellState::kTrafficMaintenanceMs);
    ASSERT_TRUE(base::runLoopUntil(
        [&] {
          return !state->_trafficMaintenanceRunning && !state->_usageFlushRunning &&
                 standIn.requestsTo(kUsageRoute).size() > asked;
        },
        20000))
        << allLogs();
    base::drainLoop();
  }

  // What curl gets from `url` through the mixed port.
  std::string fetchUrl(const std::string& url) {
    base::RunOptions options;
    options.timeoutMs = 10000;
    const auto result = base::runUntilComplete(
        base::runProcess({"curl", "-sS", "--noproxy", "", "-x",
                          "http://127.0.0.1:" + std::to_string(mixedPort.port()), url},
                         options));
    return result.succeeded() ? result.stdoutText : "curl failed: " + result.stderrText;
  }

  std::int64_t reportedDownload() const {
    std::int64_t total = 0;
    for (const auto& report : standIn.usageReports())
      total += report.value("download_bytes", 0LL);
    return total;
  }

  std::string keyringPrefix = tovira::testing::uniqueKeyringPrefix();
  std::unique_ptr<OfflineUsageOutboxStore> outbox;
};

TEST_F(RuntimeTraffic, UsageIsKeptWhileTheServiceIsDownAndDeliveredWhenItReturns) {
  startTrafficShell();
  connect();
  ASSERT_EQ(fetchThrough(), "through the node");
  maintenancePass();
  const std::int64_t first = reportedDownload();
  EXPECT_GT(first, 0) << allLogs();
  const OfflineAccessScope scope = state->_offlineScope();
  EXPECT_TRUE(base::runUntilComplete(outbox->load(scope)).empty());

  // The service is down: what the core counts stays in the outbox, pass after pass.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(fetchThrough(), "through the node");
    standIn.failNext(kUsageRoute, {.kind = StandInFault::status, .status = 503});
    maintenancePass();
  }
  EXPECT_EQ(reportedDownload(), first);
  const auto kept = base::runUntilComplete(outbox->load(scope));
  ASSERT_FALSE(kept.empty()) << allLogs();
  std::int64_t keptDownload = 0;
  for (const auto& entry : kept) {
    EXPECT_TRUE(entry.sealed);
    EXPECT_EQ(entry.nodeName, "Local");
    keptDownload += entry.downloadBytes;
  }
  EXPECT_GT(keptDownload, 0);

  // It answers again: the next pass delivers what was kept, and the outbox is empty.
  maintenancePass();
  EXPECT_TRUE(base::runUntilComplete(outbox->load(scope)).empty()) << allLogs();
  EXPECT_GE(reportedDownload(), first + keptDownload);

  // Disconnecting sends what the core counted last.
  ASSERT_EQ(fetchThrough(), "through the node");
  const std::int64_t beforeDisconnect = reportedDownload();
  base::runUntilComplete(state->_toggleConnection(rootView));
  ASSERT_FALSE(state->_connected);
  EXPECT_GT(reportedDownload(), beforeDisconnect);
  EXPECT_TRUE(base::runUntilComplete(outbox->load(scope)).empty());
}

TEST_F(RuntimeTraffic, TheNetworkLogShowsTheUsersConnectionsButNotTheClientsOwn) {
  startTrafficShell();
  connect();
  // The destination by name, and the service's own address, both through the proxy.
  const std::string named = "http://localhost:" + std::to_string(destination->port()) + "/hello";
  auto shown = [&](const std::string& target) {
    return std::any_of(state->_networkLog.begin(), state->_networkLog.end(),
                       [&](const NetworkLogEntry& row) { return row.target == target; });
  };
  // The core's log stream may open after the first request: ask again until a row appears (the
  // real-time bound guards against a hang, it is not a wait for time).
  for (int attempt = 0; attempt < 20 && !shown("localhost"); ++attempt) {
    EXPECT_EQ(fetchUrl(named), "through the node");
    (void)fetchUrl(standIn.url("/api/v1/portal-content"));
    base::runLoopUntil([&] { return !state->_pendingConnectionEvents.empty(); }, 1000);
    clock.advance(DesktopShellState::kConnectionEventFlushVisibleMs);
  }
  ASSERT_TRUE(shown("localhost")) << allLogs();
  const auto row = std::find_if(state->_networkLog.begin(), state->_networkLog.end(),
                                [](const NetworkLogEntry& r) { return r.target == "localhost"; });
  EXPECT_EQ(row->port, std::optional<std::int64_t>(destination->port()));
  EXPECT_EQ(row->mode, "rule");
  EXPECT_EQ(row->source, "user");
  // The request to the service's own address went through the same proxy, and is not shown.
  EXPECT_FALSE(shown("127.0.0.1"));
  for (const auto& entry : state->_networkLog)
    EXPECT_NE(entry.targetIp, std::optional<std::string>("127.0.0.1"));
}

// The whole world inside a network namespace of the test's own ("a"), joined by a veth pair to a
// second one ("b") that plays another machine on the local network. The namespace is entered
// before anything of the world is made, so every socket of the test is a's.
struct EnteredNamespace {
  EnteredNamespace() {
    if (::geteuid() != 0)
      return;
    pair.emplace();
    entered = pair->ready() && pair->enterA();
  }
  std::optional<tovira::testing::NamespacePair> pair;
  bool entered = false;
};

class RuntimeLanSharing : protected EnteredNamespace, public RuntimeTraffic {
protected:
  void SetUp() override {
    RuntimeTraffic::SetUp();
    if (IsSkipped() || HasFailure())
      return;
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root (network namespaces); CI runs as root";
    if (!entered)
      GTEST_SKIP() << "no network namespace: " << pair->failure();
  }

  // The HTTP status the other machine gets for the destination through the shared mixed port,
  // logging in with `login` when given; 0 when it cannot reach the port.
  int statusFromTheLan(const std::string& login = {}) {
    std::vector<std::string> argv{"ip",  "netns",        "exec", pair->nameB(), "curl",
                                  "-sS", "--noproxy",    "",     "-o",          "/dev/null",
                                  "-w",  "%{http_code}", "-x",   proxyAddress()};
    if (!login.empty()) {
      argv.push_back("--proxy-user");
      argv.push_back(login);
    }
    argv.push_back(destination->url("/hello"));
    base::RunOptions options;
    options.timeoutMs = 10000;
    const auto result = base::runUntilComplete(base::runProcess(argv, options));
    return result.succeeded() ? std::atoi(result.stdoutText.c_str()) : 0;
  }
  std::string proxyAddress() const {
    return "http://" + pair->addressA() + ":" + std::to_string(mixedPort.port());
  }
  std::string password() { return base::runUntilComplete(lan.ensureLoaded()); }
};

// A machine that keeps its connection to the port open: it logs in on its first request, then,
// once `go` exists, asks again on the same connection without a login. Prints each answer's
// status, or "closed" when the connection was ended under it.
constexpr const char* kKeptAliveClient = R"PY(
import base64, os, re, socket, sys, time, urllib.parse
host, port, login, url, ready, go = sys.argv[1:7]
target = urllib.parse.urlsplit(url).netloc
s = socket.create_connection((host, int(port)), timeout=30)
def ask(extra):
    s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nProxy-Connection: keep-alive\r\n%s\r\n"
               % (url, target, extra)).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            return "closed"
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"(?i)content-length: *([0-9]+)", head)
    while length and len(body) < int(length.group(1)):
        chunk = s.recv(4096)
        if not chunk:
            return "closed"
        body += chunk
    return head.split(b" ")[1].decode()
print(ask("Proxy-Authorization: Basic %s\r\n" % base64.b64encode(login.encode()).decode()), flush=True)
open(ready, "w").close()
while not os.path.exists(go):
    time.sleep(0.02)
try:
    print(ask(""), flush=True)
except OSError:
    print("closed", flush=True)
)PY";

TEST_F(RuntimeLanSharing, SharingLetsInTheCurrentPasswordOnlyAndAResetEndsTheOldLogins) {
  startTrafficShell();
  base::runUntilComplete(state->_setLanSharing(true));
  connect();
  const std::string old = password();
  EXPECT_EQ(statusFromTheLan(), 407);
  EXPECT_EQ(statusFromTheLan("tovira:" + old), 200);

  // A machine logged in with the password keeps its connection open while it is reset.
  const std::string ready = (root() / "ready").string();
  const std::string go = (root() / "go").string();
  base::RunOptions options;
  options.timeoutMs = 60000;
  base::Task<base::ProcessResult> client = base::runProcess(
      {"ip", "netns", "exec", pair->nameB(), "python3", "-c", kKeptAliveClient, pair->addressA(),
       std::to_string(mixedPort.port()), "tovira:" + old, destination->url("/hello"), ready, go},
      options);
  ASSERT_TRUE(
      base::runLoopUntil([&] { return std::filesystem::exists(ready) || client.done(); }, 20000));
  ASSERT_FALSE(client.done()) << client.result().stdoutText << client.result().stderrText;

  base::runUntilComplete(state->_rotateLanSharingPassword());
  std::ofstream(go).put('\n');
  const base::ProcessResult kept = base::runUntilComplete(client);
  EXPECT_EQ(kept.stdoutText, "200\nclosed\n") << kept.stderrText << allLogs();
  EXPECT_TRUE(state->_connected) << allLogs();

  const std::string current = password();
  ASSERT_NE(current, old);
  EXPECT_EQ(statusFromTheLan("tovira:" + old), 403);
  EXPECT_EQ(statusFromTheLan("tovira:" + current), 200);
  EXPECT_EQ(fetchThrough(), "through the node");

  // Off: the other machine no longer reaches the port at all.
  base::runUntilComplete(state->_setLanSharing(false));
  EXPECT_FALSE(state->_settings.lanSharing);
  EXPECT_EQ(statusFromTheLan("tovira:" + current), 0);
  EXPECT_EQ(fetchThrough(), "through the node");
}

} // namespace
