// Every kind of node the importer takes must connect, not only import. For each scheme a second
// core serves the node through its `listeners:` inbound in a namespace of its own (playing the
// server's machine, with a destination on its own loopback that nothing else can reach); the
// share link or file is imported by the real importer, kept in the real keyring and read back,
// rendered by the configuration writer, and the client's core started on that document carries
// a request through its mixed port to the destination. A scheme the core cannot serve is taken
// as far as the core's own configuration test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "base/json.h"
#include "base/loop.h"
#include "base/process.h"
#include "nodes/import/own_node_import_cancellation.h"
#include "nodes/import/own_node_import_coordinator.h"
#include "nodes/import/own_node_importer.h"
#include "nodes/import/own_node_store.h"
#include "runtime/service_config_writer.h"
#include "support/core_check.h"
#include "support/loopback_server.h"
#include "support/network_namespace.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using base::runUntilComplete;

const std::string kTls = std::string(TOVIRA_SOURCE_DIR) + "/tests/support/tls/";
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Ports inside the test's own namespaces, which nobody else uses.
constexpr int kNodePort = 8443;
constexpr int kMixedPort = 20260;
constexpr const char* kBody = "through the node";

// A key pair made for these tests with the core's own generator (`generate reality-keypair`).
constexpr const char* kRealityPrivateKey = "mMok6fgPAhC680L-UFvjQDmIMlqFtJKOr_O901CXtkw";
constexpr const char* kRealityPublicKey = "5Cu3Nx3ZwTjfMRc0tbDnoSkXleS2cQlVv8fyPyo4hHQ";

// One scheme: the server core's inbound (empty when the core has no such inbound) and the text
// the user imports. In both, @SERVER@ and @PORT@ stand for the node's address and port, @DIR@ for
// the server core's folder (which holds the test certificate and key) and @DEST@ for the port of
// an HTTPS server beside the destination (REALITY borrows its handshake).
struct SchemeCase {
  const char* label;
  const char* listener;
  const char* import;
  // Fields the rendered proxy must carry ("key" or "map.key", and the value): where only the
  // core's test can be run, so that the document is the one that would reach the server; and
  // names and fields the server does not look at.
  std::vector<std::pair<std::string, std::string>> rendered = {};
};
void PrintTo(const SchemeCase& scheme, std::ostream* out) {
  *out << scheme.label;
}

// A vmess link carries its settings as Base64 of a JSON body: "vmess-json:" and the body stand
// for the link until the placeholders are filled in.
const std::string kVmessTcp =
    R"(vmess-json:{"v":"2","ps":"vmess tcp","add":"@SERVER@","port":"@PORT@",)"
    R"("id":"9d0cb9d0-964f-4ef6-897d-6c6b3ccf9e68","aid":"0","net":"tcp","type":"none"})";
const std::string kVmessWs =
    R"(vmess-json:{"v":"2","ps":"vmess ws","add":"@SERVER@","port":"@PORT@",)"
    R"("id":"9d0cb9d0-964f-4ef6-897d-6c6b3ccf9e68","aid":"0","net":"ws","host":"cdn.example.com",)"
    R"("path":"/vm-ws","tls":"tls","sni":"localhost"})";
const std::string kVmessGrpc =
    R"(vmess-json:{"v":"2","ps":"vmess grpc","add":"@SERVER@","port":"@PORT@",)"
    R"("id":"9d0cb9d0-964f-4ef6-897d-6c6b3ccf9e68","aid":"0","net":"grpc","path":"vm-grpc",)"
    R"("serviceName":"vm-grpc","tls":"tls","sni":"localhost"})";

const std::string kCertificate = "    certificate: @DIR@/server.pem\n"
                                 "    private-key: @DIR@/server-key.pem\n";
const std::string kVmessUser =
    "    users:\n      - username: u\n        uuid: 9d0cb9d0-964f-4ef6-897d-6c6b3ccf9e68\n"
    "        alterId: 0\n";
const std::string kVlessUser =
    "    users:\n      - username: u\n        uuid: 9d0cb9d0-964f-4ef6-897d-6c6b3ccf9e68\n";
const std::string kTrojanUser = "    users:\n      - username: u\n        password: trojan-pw\n";

const std::string kVmessTcpIn = "    type: vmess\n" + kVmessUser;
const std::string kVmessWsIn = "    type: vmess\n    ws-path: /vm-ws\n" + kVmessUser + kCertificate;
const std::string kVmessGrpcIn =
    "    type: vmess\n    grpc-service-name: vm-grpc\n" + kVmessUser + kCertificate;
const std::string kVlessRealityIn =
    "    type: vless\n" + kVlessUser + "        flow: xtls-rprx-vision\n" +
    "    reality-config:\n      dest: 127.0.0.1:@DEST@\n      private-key: " + kRealityPrivateKey +
    "\n      short-id: [6ba85179e30d4fc2]\n      server-names: [localhost]\n";
const std::string kVlessWsIn = "    type: vless\n    ws-path: /vl-ws\n" + kVlessUser + kCertificate;
const std::string kTrojanTcpIn = "    type: trojan\n" + kTrojanUser + kCertificate;
const std::string kTrojanWsIn =
    "    type: trojan\n    ws-path: /tj-ws\n" + kTrojanUser + kCertificate;
const std::string kSsIn = "    type: shadowsocks\n    cipher: aes-128-gcm\n    password: ss-pw\n";
const std::string kSs2022In = "    type: shadowsocks\n    cipher: 2022-blake3-aes-128-gcm\n"
                              "    password: LVnQ/IbVTnlUHgjgFBB/WQ==\n";
const std::string kSsObfsIn = kSsIn + "    simple-obfs:\n      enable: true\n      mode: http\n";
const std::string kHysteria2In = "    type: hysteria2\n    users:\n      u: hy2-pw\n"
                                 "    obfs: salamander\n    obfs-password: hy2-obfs\n" +
                                 kCertificate;

const std::string kVlessReality =
    std::string("vless://9d0cb9d0-964f-4ef6-897d-6c6b3ccf9e68@@SERVER@:@PORT@?security=reality"
                "&flow=xtls-rprx-vision&sni=localhost&fp=chrome&sid=6ba85179e30d4fc2&pbk=") +
    kRealityPublicKey + "&type=tcp#vless%20reality";
// An Xray outbound names the REALITY server in the REALITY settings, not in TLS settings.
const std::string kVlessRealityXray =
    std::string(R"({"outbounds":[{"protocol":"vless","tag":"xray reality","settings":{"vnext":)"
                R"([{"address":"@SERVER@","port":@PORT@,"users":[{"id":)"
                R"("9d0cb9d0-964f-4ef6-897d-6c6b3ccf9e68","flow":"xtls-rprx-vision",)"
                R"("encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":)"
                R"("reality","realitySettings":{"serverName":"localhost","fingerprint":)"
                R"("chrome","shortId":"6ba85179e30d4fc2","publicKey":")") +
    kRealityPublicKey + R"("}}}]})";
const std::string kSsLink = "ss://YWVzLTEyOC1nY206c3MtcHc@@SERVER@:@PORT@#ss%20plain";

const std::vector<SchemeCase>& cases() {
  static const std::vector<SchemeCase> all = {
      // The remark inside the link names the node.
      {"VmessTcp", kVmessTcpIn.c_str(), kVmessTcp.c_str(), {{"name", "Own \xC2\xB7 vmess tcp"}}},
      {"VmessWs",
       kVmessWsIn.c_str(),
       kVmessWs.c_str(),
       {{"ws-opts.headers.Host", "cdn.example.com"}}},
      {"VmessGrpc", kVmessGrpcIn.c_str(), kVmessGrpc.c_str()},
      {"VlessReality", kVlessRealityIn.c_str(), kVlessReality.c_str()},
      {"VlessRealityXrayOutbound",
       kVlessRealityIn.c_str(),
       kVlessRealityXray.c_str(),
       {{"name", "Own \xC2\xB7 xray reality \xC2\xB7 VLESS"},
        {"servername", "localhost"},
        {"flow", "xtls-rprx-vision"}}},
      {"VlessTlsWs", kVlessWsIn.c_str(),
       "vless://9d0cb9d0-964f-4ef6-897d-6c6b3ccf9e68@@SERVER@:@PORT@?security=tls&type=ws"
       "&sni=localhost&host=cdn.example.com&path=%2Fvl-ws#vless%20ws"},
      {"TrojanTcp", kTrojanTcpIn.c_str(),
       "trojan://trojan-pw@@SERVER@:@PORT@?sni=localhost#trojan"},
      {"TrojanWs", kTrojanWsIn.c_str(),
       "trojan://trojan-pw@@SERVER@:@PORT@?sni=localhost&type=ws&host=cdn.example.com"
       "&path=%2Ftj-ws#trojan%20ws"},
      {"TrojanClashWs",
       kTrojanWsIn.c_str(),
       "proxies:\n  - name: trojan clash ws\n    type: trojan\n    server: @SERVER@\n"
       "    port: @PORT@\n    password: trojan-pw\n    sni: localhost\n    network: ws\n"
       "    ws-opts:\n      path: /tj-ws\n      headers:\n        Host: cdn.example.com\n",
       {{"ws-opts.headers.Host", "cdn.example.com"}}},
      {"Shadowsocks", kSsIn.c_str(), kSsLink.c_str()},
      {"Shadowsocks2022", kSs2022In.c_str(),
       "ss://2022-blake3-aes-128-gcm:LVnQ%2FIbVTnlUHgjgFBB%2FWQ%3D%3D@@SERVER@:@PORT@#ss%202022"},
      // The common form of the obfs plugin, as simple-obfs' own client names it.
      {"ShadowsocksObfs", kSsObfsIn.c_str(),
       "ss://YWVzLTEyOC1nY206c3MtcHc@@SERVER@:@PORT@/?plugin=obfs-local%3Bobfs%3Dhttp"
       "%3Bobfs-host%3Dcdn.example.com#ss%20obfs"},
      {"Hysteria2Obfs", kHysteria2In.c_str(),
       "hysteria2://hy2-pw@@SERVER@:@PORT@?sni=localhost&obfs=salamander"
       "&obfs-password=hy2-obfs#hysteria2%20obfs"},
      // The core serves none of these as an inbound: they are taken as far as its test.
      // The plugin's own option form: a bare "tls", no "mode" (WebSocket is its only one).
      {"ShadowsocksV2rayPlugin",
       "",
       "ss://YWVzLTEyOC1nY206c3MtcHc@@SERVER@:@PORT@/?plugin=v2ray-plugin%3Btls%3Bhost%3D"
       "cdn.example.com%3Bpath%3D%2Fss-ws#ss%20v2ray",
       {{"plugin", "v2ray-plugin"},
        {"plugin-opts.mode", "websocket"},
        {"plugin-opts.tls", "true"},
        {"plugin-opts.host", "cdn.example.com"},
        {"plugin-opts.path", "/ss-ws"}}},
      // Made up when the address is filled in (the whole link is Base64).
      {"ShadowsocksR",
       "",
       "ssr://@SSR@",
       {{"name", "Own \xC2\xB7 ssr node"},
        {"protocol", "auth_aes128_md5"},
        {"cipher", "aes-128-cfb"},
        {"obfs", "tls1.2_ticket_auth"},
        {"obfs-param", "cdn.example.com"},
        {"password", "ssr-pw"}}},
      {"WireGuardLink",
       "",
       "wireguard://qDDXc6sEylbWc%2F3UW4jXMPsr3CNQliI390ZQd%2BERsVk%3D@@SERVER@:@PORT@"
       // A raw "+" in a key, as links carry them.
       "?publickey=eRwPl5RlUfxtS4KDMMYyDdx3gK2NnuiKXewjp+wJrlc%3D"
       "&address=172.16.0.2%2F32%2C2606%3A4700%3A110%3A8a36%3A%3A2%2F128&mtu=1280#wg%20link",
       {{"public-key", "eRwPl5RlUfxtS4KDMMYyDdx3gK2NnuiKXewjp+wJrlc="},
        {"private-key", "qDDXc6sEylbWc/3UW4jXMPsr3CNQliI390ZQd+ERsVk="},
        {"ip", "172.16.0.2"},
        {"ipv6", "2606:4700:110:8a36::2"}}},
      {"WireGuardFile",
       "",
       "[Interface]\nPrivateKey = qDDXc6sEylbWc/3UW4jXMPsr3CNQliI390ZQd+ERsVk=\n"
       "Address = 172.16.0.2/32\nAddress = 2606:4700:110:8a36::2/128\nDNS = 1.1.1.1\n\n"
       "[Peer]\nPublicKey = eRwPl5RlUfxtS4KDMMYyDdx3gK2NnuiKXewjp+wJrlc=\n"
       "AllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = @SERVER@:@PORT@\n",
       {{"ip", "172.16.0.2"}, {"ipv6", "2606:4700:110:8a36::2"}}},
  };
  return all;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Whether something accepts TCP connections at `address`:`port` from this thread's namespace.
bool acceptsTcpAt(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
  ::close(fd);
  return connected;
}

std::string base64Url(const std::string& text) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string out = encoded;
  g_free(encoded);
  replaceAll(out, "+", "-");
  replaceAll(out, "/", "_");
  replaceAll(out, "=", "");
  return out;
}

// A field of a rendered proxy ("key" or "map.key"), "(none)" when it is not there.
std::string renderedField(const YAML::Node& map, const std::string& key) {
  if (!map.IsDefined() || !map.IsMap())
    return "(none)";
  const auto dot = key.find('.');
  if (dot != std::string::npos)
    return renderedField(map[key.substr(0, dot)], key.substr(dot + 1));
  const YAML::Node field = map[key];
  return field.IsDefined() && field.IsScalar() ? field.as<std::string>() : "(none)";
}

class OwnNodeConnect : public testing::Sandbox, public ::testing::WithParamInterface<SchemeCase> {
protected:
  void TearDown() override {
    for (auto* core : {&server_, &client_}) {
      if (core->valid() && core->running()) {
        core->sendSignal(SIGKILL);
        runUntilComplete(core->exited());
      }
    }
    destination_.reset();
    handshake_.reset();
    pair_.reset();
    Sandbox::TearDown();
  }

  std::string fill(std::string text, const std::string& server) const {
    if (text.find("@SSR@") != std::string::npos) {
      const std::string body =
          server + ":" + std::to_string(kNodePort) +
          ":auth_aes128_md5:aes-128-cfb:tls1.2_ticket_auth:" + base64Url("ssr-pw") +
          "/?obfsparam=" + base64Url("cdn.example.com") + "&remarks=" + base64Url("ssr node");
      replaceAll(text, "@SSR@", base64Url(body));
    }
    replaceAll(text, "@SERVER@", server);
    replaceAll(text, "@PORT@", std::to_string(kNodePort));
    replaceAll(text, "@DIR@", (root() / "server").string());
    replaceAll(text, "@DEST@", handshake_ ? std::to_string(handshake_->port()) : "0");
    if (text.starts_with("vmess-json:")) {
      const std::string json = text.substr(std::strlen("vmess-json:"));
      gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(json.data()), json.size());
      text = std::string("vmess://") + encoded;
      g_free(encoded);
    }
    return text;
  }

  // The imported nodes after their trip through the keyring.
  OwnNodeImportState importAndStore(const std::string& text) {
    OwnNodeImporter importer(std::make_shared<base::HttpClient>());
    auto imported =
        runUntilComplete(importer.importRequest({OwnNodeImportSourceType::configuration, text, ""},
                                                std::make_shared<OwnNodeImportCancellation>()));
    for (const auto& reason : imported.leftOut)
      ADD_FAILURE() << "left out: " << reason;
    SecureOwnNodeStore store;
    const std::string user =
        std::string("connect-") + GetParam().label + "-" + std::to_string(::getpid());
    runUntilComplete(store.save(user, imported));
    auto stored = runUntilComplete(store.load(user));
    runUntilComplete(store.clear(user));
    if (!stored) {
      ADD_FAILURE() << "the stored state does not read back";
      return imported;
    }
    EXPECT_EQ(stored->nodes, imported.nodes) << "the keyring changed the nodes";
    return *stored;
  }

  // The client's configuration with the own nodes as the only nodes, the first one selected.
  std::string render(const OwnNodeImportState& state) {
    UserInfo user;
    user.id = "u";
    user.allowImportOwnNodes = true;
    user.subscription.kind = SubscriptionAccessKind::available;
    const auto manifest = mergeOwnNodesIntoManifest(
        ClientManifest::fromJson(base::parseJson(R"({"mixedPort": 20260, "mode": "global"})")),
        state, user);
    const auto rendering = renderTOVIRAServiceConfigReport(
        "127.0.0.1:19090", false, "", manifest, kMixedPort, ProxyMode::global, {},
        ProtocolScene::automatic, state.nodes.front().name, false, kSecret);
    for (const auto& reason : rendering.leftOut)
      ADD_FAILURE() << "the writer left out: " << reason;
    return rendering.text;
  }

  // The fields the case names, in the rendered node.
  void expectRendered(const std::string& config) {
    const auto proxy = YAML::Load(config)["proxies"][0];
    for (const auto& [key, value] : GetParam().rendered)
      EXPECT_EQ(renderedField(proxy, key), value) << key << "\n" << config;
  }

  // A core started in the calling thread's namespace, its output kept in its folder's log.
  base::ChildProcess startCore(const fs::path& folder,
                               std::map<std::string, std::optional<std::string>> environment) {
    base::StartOptions options;
    options.environment = std::move(environment);
    options.inheritStreams = false;
    return base::startProcess({"/bin/sh", "-c",
                               "exec \"$0\" -d \"$1\" -f \"$1/config.yaml\" >\"$1/log\" 2>&1",
                               testing::corePath(), folder.string()},
                              options);
  }

  // Waits until `ready` holds, looking every 20 ms; the real-time bound only guards a hang.
  static bool waitFor(const std::function<bool()>& ready) {
    for (int look = 0; look < 500; ++look) {
      if (base::runLoopUntil(ready, 20))
        return true;
    }
    return false;
  }
  // Whether a UDP socket of this thread's namespace is bound to `port`.
  static bool boundUdp(int port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    return testing::readFile("/proc/thread-self/net/udp").find(hex) != std::string::npos;
  }

  // The core listens before it routes: until its start has applied the whole configuration it
  // drops what the mixed port accepts. A reload through its controller answers only once a
  // configuration is applied, and applying waits for the start's, so after the answer the core
  // routes.
  bool reloadThroughController() {
    base::RunOptions options;
    options.timeoutMs = 15000;
    const auto result =
        runUntilComplete(base::runProcess({"curl", "-sS", "-f", "--noproxy", "*", "-X", "PUT", "-H",
                                           std::string("Authorization: Bearer ") + kSecret, "-d",
                                           R"({"path": ""})", "http://127.0.0.1:19090/configs"},
                                          options));
    EXPECT_TRUE(result.succeeded()) << result.stderrText;
    return result.succeeded();
  }

  std::string fetchThroughMixedPort() {
    base::RunOptions options;
    options.timeoutMs = 15000;
    options.environment["http_proxy"] = std::nullopt;
    options.environment["no_proxy"] = std::nullopt;
    const auto result = runUntilComplete(base::runProcess(
        {"curl", "-sS", "-f", "--noproxy", "", "-x",
         "http://127.0.0.1:" + std::to_string(kMixedPort), destination_->url("/hello")},
        options));
    return result.succeeded()
               ? result.stdoutText
               : "curl failed " + std::to_string(result.exitCode) + ": " + result.stderrText;
  }

  std::string logs() const {
    return "\n--- server core ---\n" + testing::readFile(root() / "server" / "log") +
           "\n--- client core ---\n" + testing::readFile(root() / "client" / "log") +
           "\n--- client configuration ---\n" +
           testing::readFile(root() / "client" / "config.yaml");
  }

  std::optional<testing::NamespacePair> pair_;
  std::optional<testing::LoopbackServer> destination_;
  std::optional<testing::LoopbackServer> handshake_;
  base::ChildProcess server_;
  base::ChildProcess client_;
};

TEST_P(OwnNodeConnect, AnImportedNodeCarriesRequestsToTheServer) {
  const SchemeCase& scheme = GetParam();
  TOVIRA_REQUIRE_CORE();
  const std::string listener = scheme.listener;
  if (listener.empty()) {
    // Only the configuration: the server's address is any address.
    const auto state = importAndStore(fill(scheme.import, "192.0.2.10"));
    ASSERT_EQ(state.nodes.size(), 1u);
    const std::string config = render(state);
    expectRendered(config);
    const auto check = testing::checkWithCore(config);
    EXPECT_EQ(check.exitStatus, 0) << check.output << "\n" << config;
    return;
  }
  TOVIRA_REQUIRE_ROOT();
  pair_.emplace();
  ASSERT_TRUE(pair_->ready()) << pair_->failure();

  // The server's machine: the destination on its loopback, and the node.
  ASSERT_TRUE(pair_->enterB()) << pair_->failure();
  destination_.emplace();
  destination_->handle("/hello", [](SoupServerMessage* message, const std::string&) {
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, kBody,
                                     std::strlen(kBody));
  });
  auto certificate = testing::testServerCertificate();
  handshake_.emplace(testing::LoopbackServerOptions{.certificate = certificate.get()});
  const fs::path serverFolder = root() / "server";
  fs::create_directories(serverFolder);
  for (const char* name : {"server.pem", "server-key.pem"})
    fs::copy_file(kTls + name, serverFolder / name);
  testing::writeFile(serverFolder / "config.yaml",
                     "log-level: debug\nmode: rule\nipv6: false\ndns:\n  enable: false\n"
                     "listeners:\n  - name: node-in\n    listen: " +
                         pair_->addressB() + "\n    port: " + std::to_string(kNodePort) + "\n" +
                         fill(listener, pair_->addressB()) + "rules:\n  - MATCH,DIRECT\n");
  server_ = startCore(serverFolder, {});
  const bool quic = listener.find("type: hysteria2") != std::string::npos;
  ASSERT_TRUE(waitFor([&] {
    return !server_.running() ||
           (quic ? boundUdp(kNodePort) : acceptsTcpAt(pair_->addressB(), kNodePort));
  }));
  ASSERT_TRUE(server_.running()) << logs();

  // The user's machine: the imported node, and the client's core trusting the test CA.
  ASSERT_TRUE(pair_->enterA()) << pair_->failure();
  const auto state = importAndStore(fill(scheme.import, pair_->addressB()));
  ASSERT_EQ(state.nodes.size(), 1u);
  const fs::path clientFolder = root() / "client";
  fs::create_directories(clientFolder);
  const std::string config = render(state);
  expectRendered(config);
  testing::writeFile(clientFolder / "config.yaml", config);
  client_ = startCore(clientFolder, {{"SSL_CERT_FILE", kTls + "test-ca.pem"}});
  ASSERT_TRUE(waitFor([&] { return !client_.running() || testing::acceptsTcp(kMixedPort); }));
  ASSERT_TRUE(client_.running()) << logs();
  ASSERT_TRUE(reloadThroughController()) << logs();

  const std::string fetched = fetchThroughMixedPort();
  if (fetched != kBody) {
    // The core logs why a request failed after it has answered it: give the line time to come.
    base::runLoopUntil(
        [&] { return testing::readFile(clientFolder / "log").find("[TCP]") != std::string::npos; },
        3000);
  }
  EXPECT_EQ(fetched, kBody) << logs();
}

INSTANTIATE_TEST_SUITE_P(EveryScheme, OwnNodeConnect, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<SchemeCase>& info) {
                           return std::string(info.param.label);
                         });

} // namespace
} // namespace tovira
