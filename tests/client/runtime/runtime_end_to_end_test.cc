// The runtime controller against the real service and the real core on loopback: a second core
// plays the node through its `listeners:` inbound, a loopback HTTP server is the destination,
// and requests go through the mixed port with curl.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "base/http.h"
#include "base/json.h"
#include "base/loop.h"
#include "base/process.h"
#include "client/fixtures/runtime_parts.h"
#include "runtime/runtime_controller.h"
#include "runtime/service_config_writer.h"
#include "support/loopback_server.h"
#include "support/manual_clock.h"
#include "support/network_namespace.h"
#include "support/process_gone.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

using tovira::testing::acceptsTcp;
using tovira::testing::processGone;

using tovira::testing::BundleSupervisor;
using tovira::testing::NoVpn;

namespace fs = std::filesystem;
using base::Json;

const std::string kTls = std::string(TOVIRA_SOURCE_DIR) + "/tests/support/tls/";

// A core that refuses the configuration it is handed: the file the controller wrote gets a
// listener the core cannot parse just before the service starts and reads it.
class RefusedConfigurationSupervisor : public BundleSupervisor {
public:
  using BundleSupervisor::BundleSupervisor;
  base::Task<base::ChildProcess> startService(fs::path serviceFile, fs::path configPath,
                                              bool elevated) override {
    std::ofstream(configPath, std::ios::app) << "listeners:\n  - name: broken\n    type: nope\n";
    return BundleSupervisor::startService(std::move(serviceFile), std::move(configPath), elevated);
  }
};

class RuntimeEndToEnd : public testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    std::string reason;
    if (!enterNetwork(&reason))
      GTEST_SKIP() << reason;
    destination_.emplace();
    if (testing::corePath(&reason).empty())
      GTEST_SKIP() << reason;
    if (!fs::exists(fs::path(TOVIRA_BUNDLE_DIR) / "TOVIRAService"))
      GTEST_SKIP() << "the service program is not built";
    setEnv("XDG_CONFIG_HOME", configHome().string());
    // An application started through sudo or pkexec runs as root with the invoking user's ids in
    // its environment; the service it starts must still accept the files it writes.
    setEnv("SUDO_UID", "1000");
    setEnv("PKEXEC_UID", "1000");
    destination_->handle("/hello", [](SoupServerMessage* message, const std::string&) {
      static const std::string body = "through the node";
      soup_server_message_set_status(message, 200, nullptr);
      soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, body.data(),
                                       body.size());
    });
    destination_->handle("/big", [](SoupServerMessage* message, const std::string&) {
      static const std::string body(4 << 20, 'x');
      soup_server_message_set_status(message, 200, nullptr);
      soup_server_message_set_response(message, "application/octet-stream", SOUP_MEMORY_STATIC,
                                       body.data(), body.size());
    });
    if (::geteuid() == 0)
      writeServiceLauncher();
    startNode();
  }
  // Where the test runs: a subclass moves it into a network namespace of its own first.
  virtual bool enterNetwork(std::string* /*reason*/) { return true; }

  void TearDown() override {
    for (auto* node : {&node_, &hysteriaNode_}) {
      if (node->valid() && node->running()) {
        node->sendSignal(SIGKILL);
        base::runUntilComplete(node->exited());
      }
    }
    Sandbox::TearDown();
  }

  // A core playing a node: its one inbound (under `listeners:`) sends everything on directly.
  base::ChildProcess startCore(const std::string& name, const std::string& listener) {
    const fs::path folder = root() / name;
    testing::writeFile(folder / "config.yaml",
                       "log-level: info\nmode: rule\nipv6: false\ndns:\n  enable: false\n"
                       "listeners:\n" +
                           listener + "rules:\n  - MATCH,DIRECT\n");
    base::StartOptions options;
    options.inheritStreams = false;
    return base::startProcess(
        {testing::corePath(), "-d", folder.string(), "-f", (folder / "config.yaml").string()},
        options);
  }
  // Waits until `listening` holds (a started node has bound its port), looking every 20 ms; the
  // real-time bound only guards against a hang.
  static bool waitForNode(const std::function<bool()>& listening) {
    for (int look = 0; look < 500; ++look) {
      if (base::runLoopUntil(listening, 20))
        return true;
    }
    return false;
  }
  static bool boundUdp(int port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    return testing::readFile("/proc/net/udp").find(hex) != std::string::npos;
  }

  // The Shadowsocks node every test uses.
  void startNode() {
    node_ = startCore("node", "  - name: ss-in\n    type: shadowsocks\n    listen: 127.0.0.1\n"
                              "    port: " +
                                  std::to_string(nodePort_.port()) +
                                  "\n    cipher: aes-128-gcm\n    password: node-secret\n"
                                  "    udp: false\n");
    ASSERT_TRUE(waitForNode([this] { return acceptsTcp(nodePort_.port()); }));
  }
  // A Hysteria2 node (QUIC) with a self-signed certificate that the manifest pins. The core
  // reads certificates only from inside its home folder.
  void startHysteriaNode() {
    const fs::path folder = root() / "hysteria-node";
    fs::create_directories(folder);
    for (const char* name : {"untrusted-server.pem", "untrusted-server-key.pem"})
      fs::copy_file(kTls + name, folder / name);
    hysteriaNode_ = startCore(
        "hysteria-node", "  - name: hy2-in\n    type: hysteria2\n"
                         "    listen: 127.0.0.1\n    port: " +
                             std::to_string(hysteriaPort_.port()) +
                             "\n    users:\n      node: hy2-secret\n"
                             "    certificate: " +
                             (folder / "untrusted-server.pem").string() + "\n    private-key: " +
                             (folder / "untrusted-server-key.pem").string() + "\n");
    ASSERT_TRUE(waitForNode([this] { return boundUdp(hysteriaPort_.port()); }));
  }
  // The SHA-256 of the Hysteria2 node's certificate, in hexadecimal.
  static std::string hysteriaCertificateDigest() {
    GError* error = nullptr;
    GTlsCertificate* certificate =
        g_tls_certificate_new_from_file((kTls + "untrusted-server.pem").c_str(), &error);
    if (certificate == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return {};
    }
    GByteArray* der = nullptr;
    g_object_get(certificate, "certificate", &der, nullptr);
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, der->data, der->len);
    std::string text(digest);
    g_free(digest);
    g_byte_array_unref(der);
    g_object_unref(certificate);
    return text;
  }

  ClientManifest manifest() const {
    return ClientManifest::fromJson(Json::parse(
        R"({"nodes": [{"id": "local", "name": "Local", "type": "ss", "server": "127.0.0.1",
        "port": )" +
        std::to_string(nodePort_.port()) +
        R"(, "protocols": [{"id": "local-ss", "type": "ss", "server": "127.0.0.1", "port": )" +
        std::to_string(nodePort_.port()) +
        R"(, "cipher": "aes-128-gcm", "password": "node-secret"}]},
        {"id": "local-h2", "name": "Local H2", "type": "hysteria2", "server": "127.0.0.1",
        "port": )" +
        std::to_string(hysteriaPort_.port()) +
        R"(, "protocols": [{"id": "local-hy2", "type": "hysteria2", "server": "127.0.0.1",
        "port": )" +
        std::to_string(hysteriaPort_.port()) +
        R"(, "password": "hy2-secret", "sni": "localhost", "certificateSHA256": ")" +
        hysteriaCertificateDigest() + R"("}]}]})"));
  }

  RuntimeStartOptions startOptions(ProxyMode mode, int mixedPort) const {
    RuntimeStartOptions options;
    options.isAdministrator = ::geteuid() == 0;
    options.manifest = manifest();
    options.mixedPort = mixedPort;
    options.mode = mode;
    options.node.name = "Local";
    return options;
  }

  // The body curl gets for the destination through the mixed port, or curl's failure.
  std::string fetchThrough(int mixedPort, const std::string& path = "/hello") {
    base::RunOptions options;
    options.timeoutMs = 10000;
    options.environment["http_proxy"] = std::nullopt;
    options.environment["no_proxy"] = std::nullopt;
    const auto result = base::runUntilComplete(
        base::runProcess({"curl", "-sS", "--noproxy", "", "-x",
                          "http://127.0.0.1:" + std::to_string(mixedPort), destination_->url(path)},
                         options));
    return result.succeeded()
               ? result.stdoutText
               : "curl failed " + std::to_string(result.exitCode) + ": " + result.stderrText;
  }

  // The core's running settings read through the gateway with this run's secret.
  Json coreConfigs() {
    base::HttpClientOptions options;
    options.unixSocketPath = gatewayEndpoint().socket.string();
    base::HttpClient client(options);
    base::HttpRequest request;
    request.url = "http://localhost/configs";
    request.headers = {{"Authorization", "Bearer " + runtimeControllerSecret()}};
    const auto response = base::runUntilComplete(client.send(request));
    EXPECT_EQ(response.status, 200) << response.body;
    return Json::parse(response.body);
  }

  // As root the service keeps the core's files in its root-only runtime folder, /run/tovira.
  // The service then starts through a launcher that gives it a mount namespace whose /run is a
  // folder of this test, so that folder is the test's alone and can be checked after the end.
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
  fs::path serviceFile() const { return serviceFile_; }
  // The folder where the service writes the core's temporary configurations.
  fs::path coreFolder() const {
    return ::geteuid() == 0 ? root() / "run" / "tovira" : toviraLinuxRuntimeStateDirectoryPath();
  }
  std::vector<std::string> coreCopies() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(coreFolder(), error)) {
      const std::string name = entry.path().filename().string();
      // The core's configuration copies and the folder of its controller socket.
      if (name.rfind(".tovira-core-", 0) == 0 || name.rfind("tovira-core-", 0) == 0)
        names.push_back(name);
    }
    return names;
  }
  // The recorded service and the core it started.
  pid_t servicePid() const {
    return std::atoi(testing::readFile(toviraLinuxRuntimeStateDirectoryPath() /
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

  // Where each test's service listens: as root inside the test's own /run, otherwise in the
  // test's own runtime folder, so tests run side by side.
  GatewayEndpoint gatewayEndpoint() const { return testing::testGatewayEndpoint(root()); }
  RuntimeControllerOptions controllerOptions(base::Clock* clock = nullptr) const {
    return {.rootGateway = gatewayEndpoint(), .userGateway = gatewayEndpoint(), .clock = clock};
  }

  fs::path serviceFile_ = fs::path(TOVIRA_BUNDLE_DIR) / "TOVIRAService";
  std::optional<testing::LoopbackServer> destination_;
  testing::ReservedPort nodePort_;
  base::ChildProcess node_;
  // The QUIC node's port: free for UDP as the reservation holds it for TCP.
  testing::ReservedPort hysteriaPort_;
  base::ChildProcess hysteriaNode_;
  LanSharingCredentials lan_;
  NoVpn vpn_;
};

TEST_F(RuntimeEndToEnd, StartServesRequestsThroughTheNodeAndStopLeavesNothing) {
  for (const ProxyMode mode : {ProxyMode::rule, ProxyMode::global}) {
    SCOPED_TRACE(std::string(name(mode)));
    BundleSupervisor supervisor(serviceFile());
    TOVIRARuntimeController controller(lan_, supervisor, vpn_, controllerOptions());
    testing::ReservedPort mixed;
    base::runUntilComplete(controller.start(startOptions(mode, mixed.port())));
    EXPECT_EQ(fetchThrough(mixed.port()), "through the node");
    EXPECT_EQ(coreConfigs()["mode"], mode == ProxyMode::global ? "global" : "rule");

    // The live settings take effect in the running core.
    base::runUntilComplete(controller.selectNode(startOptions(mode, 0).node));
    base::runUntilComplete(controller.setProxyMode(
        mode == ProxyMode::global ? ProxyMode::rule : ProxyMode::global, false));
    EXPECT_EQ(coreConfigs()["mode"], mode == ProxyMode::global ? "rule" : "global");
    testing::ReservedPort moved;
    base::runUntilComplete(controller.applyMixedPort(moved.port()));
    EXPECT_EQ(coreConfigs()["mixed-port"], moved.port());
    EXPECT_EQ(fetchThrough(moved.port()), "through the node");
    // The core works from the service's temporary copy of the configuration (as root its
    // controller folder lies beside it).
    EXPECT_EQ(coreCopies().size(), ::geteuid() == 0 ? 2u : 1u);
    const pid_t service = servicePid();
    const pid_t core = corePid();
    ASSERT_GT(core, 0);

    base::runUntilComplete(controller.stop());
    EXPECT_FALSE(controller.running());
    EXPECT_FALSE(fs::exists(toviraLinuxRuntimeStateDirectoryPath() / "runtime-owner.pid"));
    EXPECT_TRUE(processGone(service));
    EXPECT_TRUE(processGone(core));
    EXPECT_EQ(coreCopies(), std::vector<std::string>{});
    EXPECT_NE(fetchThrough(moved.port()), "through the node");
  }
}

TEST_F(RuntimeEndToEnd, RequestsTravelThroughTheNodeAndAreObserved) {
  BundleSupervisor supervisor(serviceFile());
  TOVIRARuntimeController controller(lan_, supervisor, vpn_, controllerOptions());
  testing::ReservedPort mixed;
  base::runUntilComplete(controller.start(startOptions(ProxyMode::global, mixed.port())));
  std::vector<RuntimeConnectionInfo> events;
  auto watch = controller.watchConnectionEvents(
      [&](RuntimeConnectionInfo event) { events.push_back(std::move(event)); });
  const auto before = base::runUntilComplete(controller.fetchUsageCounters());
  EXPECT_EQ(fetchThrough(mixed.port()), "through the node");
  // The log stream may open after the first request: ask again until an event arrives (the
  // real-time bound is a guard against a hang, not a wait for time).
  for (int attempt = 0; attempt < 10 && events.empty(); ++attempt) {
    base::runLoopUntil([&] { return !events.empty(); }, 1000);
    if (events.empty())
      fetchThrough(mixed.port());
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().id.rfind("event-", 0), 0u);

  EXPECT_EQ(fetchThrough(mixed.port(), "/big").size(), 4u << 20);
  const auto after = base::runUntilComplete(controller.fetchUsageCounters());
  EXPECT_GE(after.since(before).downloadTotal, 4 << 20);
  // The traffic stream's samples show a download. The core takes one a second, so the download
  // is slowed to span more than one whole sample, and the stream is read while it runs.
  base::RunOptions slow;
  slow.timeoutMs = 30000;
  slow.environment["http_proxy"] = std::nullopt;
  base::Task<base::ProcessResult> downloading = base::runProcess(
      {"curl", "-sS", "--noproxy", "", "--limit-rate", "1500K", "-o", "/dev/null", "-x",
       "http://127.0.0.1:" + std::to_string(mixed.port()), destination_->url("/big")},
      slow);
  bool moved = false;
  while (!moved && !downloading.done()) {
    const auto snapshot = base::runUntilComplete(controller.fetchTrafficSnapshot());
    ASSERT_TRUE(snapshot.has_value());
    moved = snapshot->down > 0;
    if (!moved)
      base::runLoopUntil([&] { return downloading.done(); }, 100);
  }
  EXPECT_TRUE(moved);
  EXPECT_TRUE(base::runUntilComplete(downloading).succeeded());
  EXPECT_TRUE(controller.trafficStreamOpen());

  // A live reload through the real service: the core runs the new configuration, and only the
  // active file remains.
  base::runUntilComplete(
      controller.applyRoutingSnapshot(startOptions(ProxyMode::rule, mixed.port())));
  EXPECT_EQ(coreConfigs()["mode"], "rule");
  const fs::path active = TOVIRARuntimeController::configFile();
  EXPECT_FALSE(fs::exists(active.string() + ".candidate"));
  EXPECT_FALSE(fs::exists(active.string() + ".previous"));
  EXPECT_EQ(fetchThrough(mixed.port()), "through the node");
  base::runUntilComplete(
      controller.applyRoutingSnapshot(startOptions(ProxyMode::global, mixed.port())));
  EXPECT_EQ(coreConfigs()["mode"], "global");
  base::runUntilComplete(watch->cancel());
  base::runUntilComplete(watch->ended());
  // Without the node the destination is out of reach.
  node_.sendSignal(SIGKILL);
  base::runUntilComplete(node_.exited());
  EXPECT_NE(fetchThrough(mixed.port()), "through the node");
  base::runUntilComplete(controller.stop());
  EXPECT_FALSE(controller.trafficStreamOpen());
  // Neither the start's copy nor the reloads' copies stay behind.
  EXPECT_EQ(coreCopies(), std::vector<std::string>{});
}

// The runtime dies while connected: the controller notices by itself, gives the runtime up and
// says so; nothing of it stays, and a later stop has nothing to do.
TEST_F(RuntimeEndToEnd, ARuntimeKilledUnderUsIsNoticedAndLeavesNothingBehind) {
  for (const bool killService : {false, true}) {
    SCOPED_TRACE(killService ? "the service killed" : "the core killed");
    BundleSupervisor supervisor(serviceFile());
    TOVIRARuntimeController controller(lan_, supervisor, vpn_, controllerOptions());
    std::vector<std::string> lost;
    controller.setRuntimeLostHandler(
        [&](const RoutingRuntimeUnhealthyException& error) { lost.push_back(error.message()); });
    testing::ReservedPort mixed;
    base::runUntilComplete(controller.start(startOptions(ProxyMode::rule, mixed.port())));
    ASSERT_EQ(fetchThrough(mixed.port()), "through the node");
    const std::int64_t generation = controller.generation();
    const pid_t service = servicePid();
    const pid_t core = corePid();
    ASSERT_GT(core, 0);
    ASSERT_EQ(::kill(killService ? service : core, SIGKILL), 0);

    // The real-time bound only guards against a hang.
    ASSERT_TRUE(base::runLoopUntil([&] { return !lost.empty(); }, 20000));
    EXPECT_EQ(lost, std::vector<std::string>{"TOVIRAService is not running"});
    EXPECT_FALSE(controller.running());
    EXPECT_GT(controller.generation(), generation);
    EXPECT_FALSE(fs::exists(toviraLinuxRuntimeStateDirectoryPath() / "runtime-owner.pid"));
    EXPECT_TRUE(processGone(service));
    EXPECT_TRUE(base::runLoopUntil([&] { return processGone(core); }, 5000));
    // A service that ends because its core died still removes the core's files; a killed one
    // cannot, and the next start removes what it left.
    if (killService) {
      base::runUntilComplete(controller.start(startOptions(ProxyMode::rule, mixed.port())));
      EXPECT_EQ(fetchThrough(mixed.port()), "through the node");
      EXPECT_EQ(coreCopies().size(), ::geteuid() == 0 ? 2u : 1u);
      base::runUntilComplete(controller.stop());
    }
    EXPECT_EQ(coreCopies(), std::vector<std::string>{});
    EXPECT_NE(fetchThrough(mixed.port()), "through the node");
    try {
      base::runUntilComplete(controller.selectNode(startOptions(ProxyMode::rule, 0).node));
      ADD_FAILURE() << "selected";
    } catch (const base::StateError& error) {
      EXPECT_EQ(error.message(), "TOVIRAService controller is not ready");
    }
    base::runUntilComplete(controller.stop());
    EXPECT_EQ(lost.size(), 1u);
    EXPECT_EQ(coreCopies(), std::vector<std::string>{});
  }
}

// A configuration the core refuses: the service ends, and the start gives up at its next
// readiness test instead of waiting out all 100, leaving nothing running.
TEST_F(RuntimeEndToEnd, AConfigurationTheCoreRefusesFailsTheStartAndLeavesNothing) {
  RefusedConfigurationSupervisor supervisor(serviceFile());
  testing::ManualClock clock;
  TOVIRARuntimeController controller(lan_, supervisor, vpn_, controllerOptions(&clock));
  testing::ReservedPort mixed;
  auto started = controller.start(startOptions(ProxyMode::rule, mixed.port()));
  // Time moves on only once the service has ended (and been reaped) by itself; the real-time
  // bound only guards against a hang.
  const auto serviceEnded = [&] {
    const pid_t pid = servicePid();
    return pid > 0 && !fs::exists("/proc/" + std::to_string(pid));
  };
  ASSERT_TRUE(
      base::runLoopUntil([&] { return serviceEnded() && clock.pendingTimers() > 0; }, 20000));
  while (!started.done()) {
    clock.advance(TOVIRARuntimeController::kReadinessPollMs);
    ASSERT_TRUE(
        base::runLoopUntil([&] { return started.done() || clock.pendingTimers() > 0; }, 20000));
  }
  try {
    started.result();
    ADD_FAILURE() << "started";
  } catch (const base::StateError& error) {
    EXPECT_EQ(error.message(), "TOVIRAService controller is not ready");
  }
  EXPECT_EQ(clock.nowMs(), TOVIRARuntimeController::kReadinessPollMs);
  EXPECT_FALSE(controller.running());
  EXPECT_FALSE(fs::exists(toviraLinuxRuntimeStateDirectoryPath() / "runtime-owner.pid"));
  EXPECT_EQ(coreCopies(), std::vector<std::string>{});
  EXPECT_NE(fetchThrough(mixed.port()), "through the node");
}

// A Hysteria2 node beside the Shadowsocks one: selected while connected, it carries the
// requests alone once the Shadowsocks node is gone; its certificate, signed by nobody, is
// accepted because the manifest pins it.
TEST_F(RuntimeEndToEnd, AHysteria2NodeWithAPinnedSelfSignedCertificateCarriesTheRequests) {
  startHysteriaNode();
  BundleSupervisor supervisor(serviceFile());
  TOVIRARuntimeController controller(lan_, supervisor, vpn_, controllerOptions());
  testing::ReservedPort mixed;
  base::runUntilComplete(controller.start(startOptions(ProxyMode::global, mixed.port())));
  ASSERT_EQ(fetchThrough(mixed.port()), "through the node");

  node_.sendSignal(SIGKILL);
  base::runUntilComplete(node_.exited());
  EXPECT_NE(fetchThrough(mixed.port()), "through the node");
  NodeInfo hysteria;
  hysteria.name = "Local H2";
  base::runUntilComplete(controller.selectNode(hysteria));
  EXPECT_EQ(fetchThrough(mixed.port()), "through the node");
  EXPECT_EQ(fetchThrough(mixed.port(), "/big").size(), 4u << 20);
  base::runUntilComplete(controller.stop());
}

// The same runtime inside a network namespace of the test's own, joined by a veth pair to a
// second namespace that plays another machine on the local network.
class RuntimeEndToEndOnTheLan : public RuntimeEndToEnd {
protected:
  bool enterNetwork(std::string* reason) override {
    if (::geteuid() != 0) {
      *reason = "needs root (network namespaces); CI runs as root";
      return false;
    }
    pair_.emplace();
    if (!pair_->ready() || !pair_->enterA()) {
      *reason = pair_->failure();
      return false;
    }
    return true;
  }

  // The HTTP status the other machine gets for the destination through the shared mixed port
  // (logging in with `login` when given), or 0 when it cannot reach the port.
  int statusFromTheLan(int mixedPort, const std::string& login = {}) {
    std::vector<std::string> argv{
        "ip",        "netns",
        "exec",      pair_->nameB(),
        "curl",      "-sS",
        "--noproxy", "",
        "-o",        "/dev/null",
        "-w",        "%{http_code}",
        "-x",        "http://" + pair_->addressA() + ":" + std::to_string(mixedPort)};
    if (!login.empty()) {
      argv.push_back("--proxy-user");
      argv.push_back(login);
    }
    argv.push_back(destination_->url("/hello"));
    base::RunOptions options;
    options.timeoutMs = 10000;
    const auto result = base::runUntilComplete(base::runProcess(argv, options));
    return result.succeeded() ? std::atoi(result.stdoutText.c_str()) : 0;
  }

  std::optional<testing::NamespacePair> pair_;
};

TEST_F(RuntimeEndToEndOnTheLan, SharingAsksOtherMachinesForTheLoginAndLeavesLoopbackFree) {
  BundleSupervisor supervisor(serviceFile());
  TOVIRARuntimeController controller(lan_, supervisor, vpn_, controllerOptions());
  // The namespace's ports are the test's own.
  constexpr int kMixedPort = 20260;
  auto options = startOptions(ProxyMode::rule, kMixedPort);
  base::runUntilComplete(controller.start(options));
  EXPECT_EQ(fetchThrough(kMixedPort), "through the node");
  // Not shared: the other machine cannot reach the port.
  EXPECT_EQ(statusFromTheLan(kMixedPort), 0);

  // Sharing needs the login lines in the running configuration first.
  try {
    base::runUntilComplete(controller.applyLanSharing(true));
    ADD_FAILURE() << "shared";
  } catch (const base::StateError& error) {
    EXPECT_EQ(error.message(), "LAN sharing requires an authenticated configuration reload");
  }
  EXPECT_EQ(statusFromTheLan(kMixedPort), 0);
  options.lanSharing = true;
  base::runUntilComplete(controller.applyRoutingSnapshot(options));
  base::runUntilComplete(controller.applyLanSharing(true));
  const std::string password = base::runUntilComplete(lan_.ensureLoaded());
  EXPECT_EQ(statusFromTheLan(kMixedPort), 407);
  EXPECT_EQ(statusFromTheLan(kMixedPort, "tovira:not-" + password), 403);
  EXPECT_EQ(statusFromTheLan(kMixedPort, "tovira:" + password), 200);
  // Loopback needs no login.
  EXPECT_EQ(fetchThrough(kMixedPort), "through the node");

  // Off again: the port is the machine's own once more.
  base::runUntilComplete(controller.applyLanSharing(false));
  EXPECT_EQ(statusFromTheLan(kMixedPort, "tovira:" + password), 0);
  EXPECT_EQ(fetchThrough(kMixedPort), "through the node");
  base::runUntilComplete(controller.stop());
}

} // namespace
} // namespace tovira
