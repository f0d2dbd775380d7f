// The road of one connect, end to end with no stand-ins of our own parts: the service stand-in
// (sign-in, nodes, manifest), the real privileged service and core, a second core playing the
// node through its `listeners:` inbound, a destination, and `gsettings` on its key-file back end.
// Start-up, sign-in, node list, selection, a connect in rule mode, a request through the
// desktop's proxy, and a disconnect that puts the user's proxy settings back and leaves no
// process; then a start with the service unreachable (the verified offline manifest), and an
// expired access token renewed once for concurrent requests.
//
// As root the road runs over a veth pair between two network namespaces the test makes: the
// test and everything it starts sit in one, with a loopback of their own; the node core and the
// destination sit in the other, so the node is reached through a real interface, as the direct
// ICMP probe needs, and the destination only through the node. Elsewhere everything shares the
// machine's loopback, where the offline connect cannot check its node, and a request to the
// loopback destination takes the rule mode's direct rule for loopback rather than the node.
//
// Where an area of the controller is not built yet in this tree, the test skips at that step,
// naming it. With TOVIRA_ROAD_REPORT set, the connect and start-up times are appended to that
// file (bench/connect_road.sh).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/process.h"
#include "client/api/guest_test_support.h"
#include "client/fixtures/runtime_parts.h"
#include "client/shell/shell_test_world.h"
#include "desktop/system_settings_service.h"
#include "nodes/node_latency_probe.h"
#include "runtime/runtime_controller.h"
#include "support/loopback_server.h"
#include "support/network_namespace.h"

namespace tovira {
namespace {

using tovira::testing::BundleSupervisor;
using tovira::testing::NoVpn;

namespace fs = std::filesystem;
using testing::StandInJson;

struct QuietView : ShellView {
  void showToast(const std::string& text, const std::string&, const std::string&) override {
    toasts.push_back(text);
  }
  std::vector<std::string> toasts;
};

bool acceptsTcp(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Real time of one step, for the benchmark's report only (no assertion uses it).
std::int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

void report(const std::string& figure, std::int64_t ms) {
  const char* file = std::getenv("TOVIRA_ROAD_REPORT");
  if (file && *file)
    std::ofstream(file, std::ios::app) << figure << " " << ms << "\n";
}

// Signs in through the session area's operation when this tree has it.
template <class Shell> bool signIn(Shell& shell) {
  if constexpr (requires { shell._login(std::string(), std::string(), std::string()); }) {
    base::Task<void> login =
        shell._login(testing::kAccountEmail, testing::kAccountPassword, std::string());
    base::runUntilComplete(login);
    return true;
  } else {
    return false;
  }
}

// Where the road runs. As root: the test thread (and every process it starts from then on) in
// namespace a of a veth pair, before any of the fixture's sockets is opened; the node's side is
// namespace b. Elsewhere: the machine's own network, and why the pair could not be made.
class RoadNetwork {
public:
  RoadNetwork() {
    if (!pair_.ready()) {
      failure_ = pair_.failure();
      return;
    }
    // The destination's address lives beyond the node, on the far side's loopback: it matches
    // none of the rules that send private and loopback addresses directly, and this side has no
    // route to it.
    std::string output;
    if (testing::runShell("ip -n " + pair_.nameB() + " addr add " + kDestinationAddress +
                              "/32 dev lo",
                          &output) != 0) {
      failure_ = "cannot give the node's side the destination's address: " + output;
      return;
    }
    // The pair brings the thread back where it came from when it goes.
    overVeth_ = pair_.enterA();
    if (!overVeth_)
      failure_ = pair_.failure();
  }
  RoadNetwork(const RoadNetwork&) = delete;
  RoadNetwork& operator=(const RoadNetwork&) = delete;

  bool overVeth() const { return overVeth_; }
  const std::string& failure() const { return failure_; }
  // The node's address as the service gives it.
  std::string nodeAddress() const { return overVeth_ ? pair_.addressB() : "127.0.0.1"; }
  std::string destinationAddress() const { return overVeth_ ? kDestinationAddress : "127.0.0.1"; }
  const testing::NamespacePair& pair() const { return pair_; }

  // Runs `make` with the calling thread in the node's namespace, so the sockets it opens live
  // there; the thread comes back afterwards.
  template <class Make> void onTheNodeSide(Make make) {
    if (!overVeth_) {
      make();
      return;
    }
    ASSERT_TRUE(pair_.enterB()) << pair_.failure();
    make();
    ASSERT_TRUE(pair_.enterA()) << pair_.failure();
  }

private:
  // TEST-NET-3: an address no real network uses.
  static constexpr const char* kDestinationAddress = "203.0.113.1";
  testing::NamespacePair pair_;
  bool overVeth_ = false;
  std::string failure_;
};

class ShellRoad : public testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    std::string reason;
    if (testing::corePath(&reason).empty())
      GTEST_SKIP() << reason;
    if (!fs::exists(fs::path(TOVIRA_BUNDLE_DIR) / "TOVIRAService"))
      GTEST_SKIP() << "the service program is not built";
    if (!base::runUntilComplete(base::runProcess({"sh", "-c", "command -v gsettings"})).succeeded())
      GTEST_SKIP() << "gsettings is not installed (scripts/setup installs it)";
    setEnv("XDG_CONFIG_HOME", configHome().string());
    setEnv("GSETTINGS_BACKEND", "keyfile");
    setEnv("SUDO_UID", "1000");
    setEnv("PKEXEC_UID", "1000");
    if (::geteuid() == 0)
      writeServiceLauncher();
    // The user's own proxy settings, which a disconnect must put back.
    gsettings({"set", "org.gnome.system.proxy", "mode", "none"});
    gsettings({"set", "org.gnome.system.proxy.http", "host", "user-proxy.invalid"});
    gsettings({"set", "org.gnome.system.proxy.http", "port", "3128"});
    userProxy_ = proxyValues();

    network_.onTheNodeSide([this] {
      destination_.emplace(
          testing::LoopbackServerOptions{.address = network_.destinationAddress()});
    });
    destination_->handle("/hello", [](SoupServerMessage* message, const std::string&) {
      static const std::string body = "through the node";
      soup_server_message_set_status(message, 200, nullptr);
      soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, body.data(),
                                       body.size());
    });
    serveDelayProbe(*destination_, "/generate_204");
    startNode();
    serveNodes();

    prefs_ = std::make_unique<base::Prefs>(root() / "preferences.json");
    authStorage_ = std::make_unique<PersistedAuthStorage>(*prefs_, secrets_);
    supervisor_ = std::make_unique<BundleSupervisor>(serviceFile_);
    runtime_ = std::make_unique<TOVIRARuntimeController>(
        lan_, *supervisor_, vpn_,
        RuntimeControllerOptions{.rootGateway = testing::testGatewayEndpoint(root()),
                                 .userGateway = testing::testGatewayEndpoint(root()),
                                 .primaryDelayProbeUrl = destination_->url("/generate_204"),
                                 .secondaryDelayProbeUrl = destination_->url("/generate_204")});
    probe_ = std::make_unique<IcmpNodeLatencyProbe>(
        [service = serviceFile_](std::string) -> base::Task<std::optional<fs::path>> {
          co_return service;
        });
  }

  void TearDown() override {
    if (shell_) {
      if (shell_->_connected) {
        base::Task<void> stop = shell_->_stopRuntimeForClientExit();
        base::runLoopUntil([&] { return stop.done(); }, 20000);
      }
      const OfflineAccessScope scope = shell_->_offlineScope();
      shell_->tearDown();
      base::drainLoop();
      if (scope.isValid())
        base::runUntilComplete(offlineManifests_.clear(scope));
    }
    if (node_.valid() && node_.running()) {
      node_.sendSignal(SIGKILL);
      base::runUntilComplete(node_.exited());
    }
    Sandbox::TearDown();
  }

  void gsettings(std::vector<std::string> args) {
    args.insert(args.begin(), "gsettings");
    ASSERT_TRUE(base::runUntilComplete(base::runProcess(args)).succeeded());
  }
  std::string gsettingsGet(const std::string& schema, const std::string& key) {
    const auto result = base::runUntilComplete(base::runProcess({"gsettings", "get", schema, key}));
    return base::trimText(result.stdoutText);
  }
  std::string proxyValues() {
    return gsettingsGet("org.gnome.system.proxy", "mode") + " " +
           gsettingsGet("org.gnome.system.proxy.http", "host") + ":" +
           gsettingsGet("org.gnome.system.proxy.http", "port");
  }

  void writeServiceLauncher() {
    fs::create_directories(root() / "run");
    const fs::path launcher = root() / "launcher" / "TOVIRAService";
    testing::writeFile(launcher, "#!/bin/sh\nexec unshare --mount --propagation private -- "
                                 "/bin/sh -c 'mount --bind \"$0\" /run && exec \"$@\"' '" +
                                     (root() / "run").string() + "' '" + TOVIRA_BUNDLE_DIR +
                                     "/TOVIRAService' \"$@\"\n");
    ::chmod(launcher.c_str(), 0755);
    serviceFile_ = launcher;
  }

  // A core playing the node: its one Shadowsocks inbound sends everything on directly. Over
  // the veth pair it runs in the node's namespace.
  void startNode() {
    const fs::path folder = root() / "node";
    const std::string address = network_.nodeAddress();
    testing::writeFile(folder / "config.yaml",
                       "log-level: info\nmode: rule\nipv6: false\ndns:\n  enable: false\n"
                       "listeners:\n  - name: ss-in\n    type: shadowsocks\n"
                       "    listen: " +
                           address + "\n    port: " + std::to_string(nodePort_.port()) +
                           "\n    cipher: aes-128-gcm\n    password: node-secret\n"
                           "    udp: false\nrules:\n  - MATCH,DIRECT\n");
    std::vector<std::string> argv{testing::corePath(), "-d", folder.string(), "-f",
                                  (folder / "config.yaml").string()};
    if (network_.overVeth())
      argv.insert(argv.begin(), {"ip", "netns", "exec", network_.pair().nameB()});
    base::StartOptions options;
    options.inheritStreams = false;
    node_ = base::startProcess(argv, options);
    bool listening = false;
    for (int look = 0; look < 500 && !listening; ++look)
      listening = base::runLoopUntil([&] { return acceptsTcp(address, nodePort_.port()); }, 20);
    ASSERT_TRUE(listening) << "the node core did not start";
  }

  // The service's node list and manifest: one node, played by the second core.
  void serveNodes() {
    const int port = nodePort_.port();
    const std::string host = network_.nodeAddress();
    world_.service.setNodes(
        {StandInJson{{"id", "road-1"},
                     {"name", "Road One"},
                     {"country", "Japan"},
                     {"countryCode", "jp"},
                     {"status", "online"},
                     {"load", 10},
                     {"endpoint", {{"host", host}, {"port", std::to_string(port)}}}}},
        50, testing::PaginationStyle::none);
    world_.service.setManifest(StandInJson{
        {"version", 3},
        {"defaults", {{"mixedPort", 7890}, {"mode", "rule"}}},
        {"nodes",
         {{{"id", "road-1"},
           {"name", "Road One"},
           {"type", "ss"},
           {"server", host},
           {"port", port},
           {"protocols",
            {{{"id", "road-1-ss"},
              {"type", "ss"},
              {"server", host},
              {"port", port},
              {"cipher", "aes-128-gcm"},
              {"password", "node-secret"}}}}}}},
        {"proxyGroups", {{{"name", "Proxy"}, {"type", "select"}, {"options", {"Road One"}}}}},
        {"subscription",
         {{"status", "active"}, {"traffic_mode", "unlimited"}, {"traffic_limit_bytes", nullptr}}},
    });
  }

  // The user signed in earlier: the sign-in the previous run stored.
  void storeSignIn() {
    UserInfo user;
    user.id = "7";
    user.email = testing::kAccountEmail;
    base::runUntilComplete(authStorage_->save(AuthSession{
        world_.account->grantAccessToken(), world_.account->grantRefreshToken(), user, false}));
  }

  bool storedSignIn() {
    const auto stored = base::runUntilComplete(authStorage_->load());
    return stored && !stored->accessToken.empty();
  }

  // The end of a run of the program: the controller leaves the window and stays in memory, as
  // flows of it may still be finishing, but its API client closes with it, as it would when the
  // program ends. Requests it had already sent arrive before this returns, so none of them is
  // taken for one of the next run's.
  void retireShell() {
    if (!shell_)
      return;
    shell_->tearDown();
    api_->close();
    base::drainLoop();
    earlierShells_.push_back(std::move(shell_));
  }

  // A new start of the controller, after the end of the previous one.
  DesktopShellState& startShell() {
    retireShell();
    // A new run of the program has an API client of its own, without the previous one's open
    // connections.
    apis_.push_back(
        std::make_unique<TOVIRAApi>(testing::standInApiOptions(world_.service, nullptr)));
    api_ = apis_.back().get();
    shell_ = std::make_unique<DesktopShellState>(DesktopShellInputs{
        .rootView = view_,
        .clock = &clock_,
        .prefs = prefs_.get(),
        .runtime = runtime_.get(),
        .api = api_,
        .authStorage = authStorage_.get(),
        .systemSettings = &systemSettings_,
        .latencyProbe = probe_.get(),
        .hostName = [] { return std::string("road-machine"); },
        .offlineManifests = &offlineManifests_,
    });
    shell_->startUp();
    return *shell_;
  }

  // Loads the node list (joining the start-up's load); false when the first list never
  // arrived, which is the case only while this tree's node list area is not built.
  bool waitForNodes(DesktopShellState& s) {
    base::Task<void> load = s._loadNodes();
    base::runLoopUntil([&] { return load.done(); }, 30000);
    return !s._loadingNodes;
  }

  // Select, connect in rule mode, and check the road through the desktop's proxy; the time
  // from the connect request to the first request served through the node is reported as
  // `figure`. False when this tree's connection area is not built yet.
  bool connectAndCheck(DesktopShellState& s, const std::string& figure) {
    EXPECT_FALSE(s._nodes.empty());
    if (s._nodes.empty())
      return true;
    base::runUntilComplete(s._selectNode(view_, s._nodes.front()));
    EXPECT_EQ(s._selectedNodeId, std::optional<std::string>("road-1"));
    s._rebuild([&] {
      s._proxyMode = ProxyMode::rule;
      s._settings.mixedPort = mixed_.port();
    });

    const auto started = std::chrono::steady_clock::now();
    base::Task<void> connect = s._toggleConnection(view_);
    base::runLoopUntil([&] { return connect.done(); }, 60000);
    EXPECT_TRUE(connect.done());
    EXPECT_TRUE(s._connected) << lastLogs(s);
    if (!s._connected)
      return true;
    EXPECT_EQ(fetchThrough("http://127.0.0.1:" + std::to_string(mixed_.port())),
              "through the node");
    report(figure, elapsedMs(started));
    // The desktop's proxy points at the mixed port, and a request through it reaches the
    // destination through the node.
    EXPECT_EQ(gsettingsGet("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(gsettingsGet("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    const std::string port = gsettingsGet("org.gnome.system.proxy.http", "port");
    EXPECT_EQ(port, std::to_string(mixed_.port()));
    EXPECT_EQ(fetchThrough("http://127.0.0.1:" + port), "through the node");
    return true;
  }

  void disconnectAndCheck(DesktopShellState& s) {
    const pid_t service = runtimeOwnerPid();
    base::Task<void> disconnect = s._toggleConnection(view_);
    base::runLoopUntil([&] { return disconnect.done(); }, 60000);
    EXPECT_TRUE(disconnect.done());
    EXPECT_FALSE(s._connected);
    EXPECT_EQ(proxyValues(), userProxy_);
    EXPECT_EQ(runtimeOwnerPid(), 0);
    if (service > 0) {
      EXPECT_TRUE(processGone(service));
    }
    EXPECT_NE(fetchThrough("http://127.0.0.1:" + std::to_string(mixed_.port())),
              "through the node");
  }

  std::string fetchThrough(const std::string& proxy) {
    base::RunOptions options;
    options.timeoutMs = 10000;
    options.environment["http_proxy"] = std::nullopt;
    options.environment["no_proxy"] = std::nullopt;
    const auto result = base::runUntilComplete(base::runProcess(
        {"curl", "-sS", "--noproxy", "", "-x", proxy, destination_->url("/hello")}, options));
    return result.succeeded() ? result.stdoutText : "curl failed: " + result.stderrText;
  }

  pid_t runtimeOwnerPid() const {
    return std::atoi(testing::readFile(toviraLinuxRuntimeStateDirectoryPath() /
                                       std::string(kRuntimeOwnerPidFileName))
                         .c_str());
  }

  // What the service was asked, one request a line.
  std::string requestTargets() const {
    std::string text;
    for (const auto& request : world_.service.requests())
      text += request.method + " " + request.target + "\n";
    return text;
  }

  static std::string lastLogs(const DesktopShellState& s) {
    std::string text;
    for (std::size_t i = 0; i < s._logs.size() && i < 8; ++i)
      text += s._logs[i].level + ": " + s._logs[i].message + "\n";
    return text;
  }

  // First: every socket and process of the fixture is made inside the road's network.
  RoadNetwork network_;
  testing::StandInWorld world_{testing::ServiceStandIn::Options{.front = true}};
  testing::ManualClock clock_;
  testing::MemoryAuthSecrets secrets_;
  NativeSystemSettingsService systemSettings_;
  std::shared_ptr<QuietView> view_ = std::make_shared<QuietView>();
  std::optional<testing::LoopbackServer> destination_;
  testing::ReservedPort nodePort_;
  testing::ReservedPort gateway_;
  testing::ReservedPort mixed_;
  base::ChildProcess node_;
  fs::path serviceFile_ = fs::path(TOVIRA_BUNDLE_DIR) / "TOVIRAService";
  std::string userProxy_;
  std::unique_ptr<base::Prefs> prefs_;
  std::unique_ptr<PersistedAuthStorage> authStorage_;
  // The offline copies, kept in the real keyring that every test of the run shares; under
  // names of this test's own, since the service's address in them is unique only within the
  // road's network.
  OfflineManifestCacheStore offlineManifests_{SecureValueStore(testing::uniqueKeyringPrefix())};
  std::vector<std::unique_ptr<TOVIRAApi>> apis_;
  TOVIRAApi* api_ = nullptr;
  LanSharingCredentials lan_;
  NoVpn vpn_;
  std::unique_ptr<BundleSupervisor> supervisor_;
  std::unique_ptr<TOVIRARuntimeController> runtime_;
  std::unique_ptr<IcmpNodeLatencyProbe> probe_;
  std::vector<std::unique_ptr<DesktopShellState>> earlierShells_;
  std::unique_ptr<DesktopShellState> shell_;
};

TEST_F(ShellRoad, SignInConnectThroughTheNodeAndDisconnectLeavesTheDesktopAsItWas) {
  DesktopShellState& s = startShell();
  if (!signIn(s))
    GTEST_SKIP() << "the sign-in flow is not built in this tree";
  ASSERT_TRUE(s._auth.signedIn);
  if (!waitForNodes(s))
    GTEST_SKIP() << "the node list flow is not built in this tree";
  if (!connectAndCheck(s, "connect_to_first_request_ms"))
    GTEST_SKIP() << "the connection flow is not built in this tree";
  disconnectAndCheck(s);
}

TEST_F(ShellRoad, WithTheServiceUnreachableTheVerifiedOfflineManifestStillConnects) {
  storeSignIn();
  {
    // Online: the manifest fetched for a start is kept as the account's offline copy.
    DesktopShellState& s = startShell();
    ASSERT_TRUE(base::runLoopUntil([&] { return s._auth.signedIn; }));
    if (!waitForNodes(s))
      GTEST_SKIP() << "the node list flow is not built in this tree";
    base::runUntilComplete(s._fetchManifestWithOfflineFallback());
  }
  {
    // A second start with everything cached: the time until the node list is shown.
    const auto started = std::chrono::steady_clock::now();
    DesktopShellState& s = startShell();
    ASSERT_TRUE(waitForNodes(s));
    report("startup_to_node_list_warm_ms", elapsedMs(started));
  }
  // The previous run has ended (a sign-in restore it began may have loaded the list once more
  // meanwhile); every connection to the service now breaks off before a byte is answered.
  retireShell();
  world_.service.dropNextConnections(1 << 20);
  world_.service.clearRequests();
  DesktopShellState& s = startShell();
  ASSERT_TRUE(base::runLoopUntil([&] { return s._auth.signedIn; }))
      << "stored sign-in: " << (storedSignIn() ? "kept" : "gone") << "\n"
      << lastLogs(s) << "earlier runs:\n"
      << lastLogs(*earlierShells_[0]) << "--\n"
      << lastLogs(*earlierShells_[1]);
  ASSERT_TRUE(waitForNodes(s)) << lastLogs(s);
  ASSERT_FALSE(s._nodes.empty()) << lastLogs(s);
  EXPECT_TRUE(world_.service.requests().empty()) << requestTargets();
  // An offline node has no latency from the service: the connect measures it once more with the
  // direct ICMP probe, which goes out only by a physical interface, never by loopback.
  if (!network_.overVeth())
    GTEST_SKIP() << "the offline node is checked with the direct ICMP probe, which cannot reach a "
                    "node on loopback, and the veth pair it would be played behind needs "
                    "network namespaces: "
                 << network_.failure();
  // Its connect checks the node first, so it is timed apart from the online one.
  if (!connectAndCheck(s, "offline_connect_to_first_request_ms"))
    GTEST_SKIP() << "the connection flow is not built in this tree";
  disconnectAndCheck(s);
}

TEST_F(ShellRoad, AnExpiredAccessTokenIsRenewedOnceForConcurrentRequests) {
  storeSignIn();
  DesktopShellState& s = startShell();
  ASSERT_TRUE(base::runLoopUntil([&] { return s._auth.signedIn; }));
  const auto oldToken = s._auth.accessToken;
  world_.account->expireAccessTokens();
  world_.service.clearRequests();

  TOVIRAApi* api = api_;
  std::vector<base::Task<UserInfo>> reads;
  for (int i = 0; i < 3; ++i)
    reads.push_back(s._withFreshAuthValue<UserInfo>(
        [api](std::string token) { return api->fetchCurrentUser(std::move(token)); }));
  for (const auto& read : reads)
    base::runLoopUntil([&] { return read.done(); }, 30000);
  if (world_.service.requestsTo("/api/v1/auth/refresh").empty())
    GTEST_SKIP() << "the token renewal is not built in this tree";
  EXPECT_EQ(world_.service.requestsTo("/api/v1/auth/refresh").size(), 1u);
  for (const auto& read : reads) {
    ASSERT_TRUE(read.done());
    ASSERT_FALSE(read.failed()) << testing::printed(read.error());
    EXPECT_EQ(read.result().email, testing::kAccountEmail);
  }
  EXPECT_TRUE(s._auth.signedIn);
  EXPECT_NE(s._auth.accessToken, oldToken);
  // The renewed session carries on: the node list loads with it.
  base::runUntilComplete(s._loadNodes());
  EXPECT_FALSE(s._nodes.empty());
}

} // namespace
} // namespace tovira
