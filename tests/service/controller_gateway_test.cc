/*
 * Runs the controller gateway between a client that holds one secret and a core that expects
 * another, all over Unix sockets in a sandbox directory. The first three tests call the routing,
 * authorization and patch functions directly. The others use the fixture, which builds a new core
 * and gateway for each test; a request goes from send(), raw() or a bare socket through the
 * gateway to CoreStandIn, whose records show what got through. Client, gateway and core share one
 * event loop, so a test has to run that loop while it waits, and a blocking call in the test would
 * stall the gateway too.
 */
#include "tovira-service/controller_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>
#include <list>
#include <nlohmann/json.hpp>

#include "support/loopback_http.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"
#include "tovira-service/config_patch.h"
#include "tovira-service/messages.h"

namespace tovira::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::GObjectRef;
using base::runUntilComplete;
using tovira::testing::httpRequest;
using tovira::testing::HttpStream;
using tovira::testing::rawSocketExchange;

// The secret the application presents to the gateway. A configuration file offered for reload has
// to carry it as well; the gateway swaps it for the core's own secret on the way through.
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The core's own secret, which only the gateway knows.
constexpr const char* kCoreSecret = "core-only-secret";

// Each row is one request line and the decision expected for it. The rows with odd spellings
// matter most: a path has to be resolved before it is matched, or "/x/../configs" would miss the
// checks made for "/configs".
TEST(ControllerRoutes, OnlyTheApplicationsRequestsReachTheCore) {
  const struct {
    const char* method;
    const char* path;
    // Whether the request asks for a WebSocket. It changes the route: "/logs" is relayed with it
    // and is NotFound without it.
    bool upgrade;
    RouteKind kind;
    // The resolved path that goes on to the core. Dot segments, doubled slashes and needless
    // escapes are gone, so "/config%73" becomes "/configs", but "%2F" stays encoded, because
    // decoding it would split one proxy name into two segments.
    const char* corePath;
  } cases[] = {
      {"GET", "/configs", false, RouteKind::Forward, "/configs"},
      {"PATCH", "/configs", false, RouteKind::ConfigPatch, "/configs"},
      {"PUT", "/configs", false, RouteKind::ConfigReload, "/configs"},
      {"GET", "/proxies/GLOBAL", false, RouteKind::Forward, "/proxies/GLOBAL"},
      {"PUT", "/proxies/%F0%9F%87%BA%F0%9F%87%B8%20US", false, RouteKind::Forward,
       "/proxies/%F0%9F%87%BA%F0%9F%87%B8%20US"},
      {"GET", "/proxies/a%2Fb/delay", false, RouteKind::Forward, "/proxies/a%2Fb/delay"},
      {"GET", "/connections", false, RouteKind::Forward, "/connections"},
      {"DELETE", "/connections", false, RouteKind::Forward, "/connections"},
      {"GET", "/traffic", false, RouteKind::Forward, "/traffic"},
      {"GET", "/logs", true, RouteKind::ForwardWebSocket, "/logs"},
      {"POST", "/latency/test", false, RouteKind::Latency, "/latency/test"},
      {"GET", "/latency/test", false, RouteKind::Latency, "/latency/test"},
      {"POST", "/runtime/shutdown", false, RouteKind::Shutdown, "/runtime/shutdown"},
      // Spellings of /configs that a server behind us could resolve the same way.
      {"PUT", "/configs/", false, RouteKind::ConfigReload, "/configs"},
      {"PUT", "//configs", false, RouteKind::ConfigReload, "/configs"},
      {"PUT", "/./configs", false, RouteKind::ConfigReload, "/configs"},
      {"PUT", "/x/../configs", false, RouteKind::ConfigReload, "/configs"},
      {"PUT", "/config%73", false, RouteKind::ConfigReload, "/configs"},
      {"PUT", "/%2e/configs", false, RouteKind::ConfigReload, "/configs"},
      {"GET", "/configs//", false, RouteKind::Forward, "/configs"},
      // The core's other routes are not ours to offer.
      {"POST", "/upgrade", false, RouteKind::NotFound, ""},
      {"POST", "/upgrade/ui", false, RouteKind::NotFound, ""},
      {"POST", "/restart", false, RouteKind::NotFound, ""},
      {"POST", "/configs/geo", false, RouteKind::NotFound, ""},
      {"GET", "/debug/pprof/", false, RouteKind::NotFound, ""},
      {"GET", "/providers/proxies", false, RouteKind::NotFound, ""},
      {"PUT", "/providers/rules/x", false, RouteKind::NotFound, ""},
      {"GET", "/version", false, RouteKind::NotFound, ""},
      {"GET", "/rules", false, RouteKind::NotFound, ""},
      {"GET", "/logs", false, RouteKind::NotFound, ""},
      {"DELETE", "/configs", false, RouteKind::NotFound, ""},
      {"POST", "/proxies/a", false, RouteKind::NotFound, ""},
      {"DELETE", "/connections/1", false, RouteKind::NotFound, ""},
      {"GET", "/", false, RouteKind::NotFound, ""},
      // The gateway's own endpoints have one spelling each.
      {"POST", "/latency/test/", false, RouteKind::NotFound, ""},
      {"POST", "//runtime/shutdown", false, RouteKind::NotFound, ""},
      {"POST", "/runtime/%73hutdown", false, RouteKind::NotFound, ""},
      {"GET", "/conf%ZZigs", false, RouteKind::NotFound, ""},
      {"GET", "/configs%00", false, RouteKind::NotFound, ""},
  };
  for (const auto& c : cases) {
    const auto route = routeControllerRequest(c.method, c.path, c.upgrade);
    EXPECT_EQ(route.kind, c.kind) << c.method << " " << c.path;
    // A NotFound route goes nowhere, so the empty corePath in those rows is only a filler and is
    // not compared.
    if (c.kind != RouteKind::NotFound) {
      EXPECT_EQ(route.corePath, c.corePath) << c.path;
    }
  }
}

// Surrounding spaces and tabs are tolerated, but the scheme is case-sensitive and the secret must
// match to the last character: one extra "0" is enough for a refusal.
TEST(ControllerRoutes, AuthorizationIsTheBearerSecretExactly) {
  const std::string bearer = std::string("Bearer ") + kSecret;
  EXPECT_TRUE(authorized(bearer.c_str(), kSecret));
  EXPECT_TRUE(authorized(("  " + bearer + " \t").c_str(), kSecret));
  EXPECT_FALSE(authorized(("bearer " + std::string(kSecret)).c_str(), kSecret));
  EXPECT_FALSE(authorized((bearer + "0").c_str(), kSecret));
  EXPECT_FALSE(authorized(kSecret, kSecret));
  EXPECT_FALSE(authorized(nullptr, kSecret));
  // An empty configured secret authorizes nobody, even though the text after "Bearer " would equal
  // it.
  EXPECT_FALSE(authorized("Bearer ", ""));
}

TEST(ConfigPatch, OnlyTheApplicationsLiveSettingsPassRebuilt) {
  const struct {
    const char* body;
    const char* rebuilt; // null: refused
  } cases[] = {
      {R"({"mixed-port":7890})", R"({"mixed-port":7890})"},
      {R"({"mixed-port":1024})", R"({"mixed-port":1024})"},
      {R"({"mixed-port":65535})", R"({"mixed-port":65535})"},
      {R"({"allow-lan":true})", R"({"allow-lan":true})"},
      {R"({"mode":"direct","tun":{"enable":false}})",
       R"({"mode":"direct","tun":{"enable":false}})"},
      {R"({"mode":"global"})", R"({"mode":"global"})"},
      {R"({"mode":"rule"})", R"({"mode":"rule"})"},
      {R"({"tun":{"enable":true}})", R"({"tun":{"enable":true}})"},
      {R"({"\u006dode":"rule"})", R"({"mode":"rule"})"},
      {R"({})", R"({})"},
      // Wrong types and values.
      {R"({"mixed-port":0})", nullptr},
      {R"({"mixed-port":1})", nullptr},
      {R"({"mixed-port":80})", nullptr},
      {R"({"mixed-port":1023})", nullptr},
      {R"({"mixed-port":65536})", nullptr},
      {R"({"mixed-port":-1})", nullptr},
      {R"({"mixed-port":18446744073709551615})", nullptr},
      {R"({"mixed-port":7890.0})", nullptr},
      {R"({"mixed-port":"7890"})", nullptr},
      {R"({"mixed-port":null})", nullptr},
      {R"({"allow-lan":"true"})", nullptr},
      {R"({"allow-lan":1})", nullptr},
      {R"({"mode":"Global"})", nullptr},
      {R"({"mode":"script"})", nullptr},
      {R"({"tun":true})", nullptr},
      {R"({"tun":{"enable":"yes"}})", nullptr},
      {R"({"tun":{}})", nullptr},
      {R"({"tun":{"enable":true,"auto-route":true}})", nullptr},
      {R"({"tun":{"enable":true,"device":"x"}})", nullptr},
      {R"({"tun":{"Enable":true}})", nullptr},
      // Every other setting of the core, in any spelling it would read.
      {R"({"socks-port":22})", nullptr},
      {R"({"SOCKS-PORT":22})", nullptr},
      {R"({"redir-port":7892})", nullptr},
      {R"({"tproxy-port":7893})", nullptr},
      {R"({"port":7891})", nullptr},
      {R"({"bind-address":"*"})", nullptr},
      {R"({"skip-auth-prefixes":["0.0.0.0/0"]})", nullptr},
      {R"({"lan-allowed-ips":["0.0.0.0/0"]})", nullptr},
      {R"({"interface-name":"eth0"})", nullptr},
      {R"({"log-level":"debug"})", nullptr},
      {R"({"ipv6":true})", nullptr},
      {R"({"tuic-server":{"enable":true}})", nullptr},
      {R"({"ss-config":"x"})", nullptr},
      {R"({"Mode":"global"})", nullptr},
      {R"({"MIXED-PORT":1})", nullptr},
      {R"({"allow-lan":true,"socks-port":22})", nullptr},
      {R"({"mode":"rule","mode":"global"})", nullptr},
      // Not an object at all.
      {R"([])", nullptr},
      {R"(null)", nullptr},
      {R"("mode")", nullptr},
      {R"({"mode":"rule"} {"socks-port":22})", nullptr},
      {"", nullptr},
  };
  // The second argument says that the running configuration has LAN credentials. It is true for
  // the whole table, so a refusal here comes from the patch itself.
  for (const auto& c : cases) {
    if (c.rebuilt) {
      EXPECT_EQ(rebuildConfigPatch(c.body, true), c.rebuilt) << c.body;
    } else {
      EXPECT_THROW(rebuildConfigPatch(c.body, true), ServiceError) << c.body;
    }
  }
  // A running configuration without LAN credentials is never shared with the network.
  EXPECT_THROW(rebuildConfigPatch(R"({"allow-lan":true})", false), ServiceError);
  // One setting that is refused sinks the whole patch; the valid port is not passed on alone.
  EXPECT_THROW(rebuildConfigPatch(R"({"mixed-port":7890,"allow-lan":true})", false), ServiceError);
  // Turning LAN sharing off needs no credentials, so only the value true depends on the flag.
  EXPECT_EQ(rebuildConfigPatch(R"({"allow-lan":false})", false), R"({"allow-lan":false})");
}

// The core's controller as the gateway sees it: records every request and answers in ways the
// test chooses.
class CoreStandIn {
public:
  // One request as it arrived. Header names keep the spelling they came with and lookups are
  // case-sensitive; if a name is repeated, the last value wins.
  struct Request {
    std::string method;
    std::string path;
    std::string query;
    std::string body;
    std::map<std::string, std::string> headers;
  };

  // Listens on a Unix socket at `socketPath`, as the core does.
  explicit CoreStandIn(fs::path socketPath)
      : socketPath_(std::move(socketPath)), server_({.rawPaths = true, .unixSocket = socketPath_}) {
    // The handlers capture this, so the object must stay where it was built; the fixture holds it
    // through a unique_ptr.
    const auto answer = [this](SoupServerMessage* message, const std::string&) {
      onRequest(message);
    };
    server_.handle("", answer);
    // The same entry checks the credentials before the WebSocket handshake, as the core does.
    server_.handle("/logs", answer);
    // Runs only after the plain "/logs" handler has let the request through, so the handshake
    // request is already in requests when the socket opens.
    server_.handleWebSocket("/logs", [this](SoupServerMessage*, SoupWebsocketConnection* socket) {
      onWebSocket(socket);
    });
  }

  // Hands out kCoreSecret whatever requiredSecret says. A test that changes requiredSecret
  // therefore gets a gateway whose credentials the core rejects.
  CoreController controller() const { return {socketPath_, kCoreSecret}; }

  // Sends one more line on every open /traffic stream.
  void pushTraffic(const std::string& line) {
    // Entries are not removed when a client leaves, so a line is also written to streams whose
    // client has gone. One test relies on that to make the gateway notice a departure.
    for (auto& stream : traffic_) {
      // SOUP_MEMORY_COPY makes libsoup take its own copy, so the caller's string may end before
      // the bytes are sent.
      soup_message_body_append(soup_server_message_get_response_body(stream.get()),
                               SOUP_MEMORY_COPY, line.data(), line.size());
      // libsoup pauses a chunked answer when it has no more chunks to write; without the unpause
      // the new line would stay in the buffer.
      soup_server_message_unpause(stream.get());
    }
  }

  // Filled before the credentials are checked, so an empty list means that nothing reached the
  // core at all, not merely that nothing was accepted.
  std::vector<Request> requests;
  // What a reload asked the core to load, as it stood while the request was answered.
  std::string reloadedFile;
  std::string reloadedText;
  // Text that arrived from the client's side of the relay, in order of arrival.
  std::vector<std::string> webSocketMessages;
  // Holds a reference to each connection so that it outlives the handler and a test can close it
  // from the core's side.
  std::vector<GObjectRef<SoupWebsocketConnection>> webSockets;
  // The secret demanded of each request. Changing it makes the core answer 401 to a gateway that
  // is otherwise working.
  std::string requiredSecret = kCoreSecret;

private:
  // Records the request first and then answers by path: 401 for a wrong secret, nothing for
  // "/logs", an open stream for "/traffic", 204 for a reload, and one fixed JSON object for
  // everything else.
  void onRequest(SoupServerMessage* message) {
    Request request;
    request.method = soup_server_message_get_method(message);
    GUri* uri = soup_server_message_get_uri(message);
    request.path = g_uri_get_path(uri);
    // GLib returns null for an address without a query. It is stored as an empty string, so a
    // missing query and an empty one look the same to a test.
    request.query = g_uri_get_query(uri) ? g_uri_get_query(uri) : "";
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    // A request without a body may have a null data pointer, which must not be handed to
    // std::string.
    request.body.assign(body->data ? body->data : "", body->length);
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(message));
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value))
      request.headers[name] = value;
    requests.push_back(request);

    const char* auth = soup_message_headers_get_one(
        soup_server_message_get_request_headers(message), "Authorization");
    // The comparison is exact, so the application's secret passed through by mistake would show up
    // as a 401 from the core.
    if (!auth || std::string(auth) != "Bearer " + requiredSecret) {
      soup_server_message_set_status(message, 401, nullptr);
      return;
    }
    if (request.path == "/logs")
      return; // the WebSocket handler takes over
    if (request.path == "/traffic") {
      soup_server_message_set_status(message, 200, nullptr);
      SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
      // The length of a stream is not known in advance. Chunked encoding lets the first line go
      // out at once while the answer stays open, since the body is never marked complete here.
      soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
      soup_message_headers_replace(headers, "Content-Type", "application/json");
      const std::string first = "{\"up\":1,\"down\":2}\n";
      soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_COPY,
                               first.data(), first.size());
      // Keeps the message alive after the handler returns; pushTraffic() writes to it later.
      traffic_.push_back(GObjectRef<SoupServerMessage>::share(message));
      return;
    }
    if (request.method == "PUT" && request.path == "/configs") {
      auto json = nlohmann::json::parse(request.body);
      reloadedFile = json.value("path", "");
      // The file has to be read before the answer goes out. The gateway removes its copy once the
      // reload is over, so a test looking afterwards would find nothing.
      reloadedText = tovira::testing::readFile(reloadedFile);
      soup_server_message_set_status(message, 204, nullptr);
      return;
    }
    // The same answer for GET and PATCH alike: a patch to "global" still reports "rule", because
    // no setting is really applied here.
    const std::string answer = "{\"mode\":\"rule\"}";
    soup_server_message_set_status(message, 200, nullptr);
    // A header that the gateway has no reason to add itself, so finding it at the client shows
    // that the core's headers are passed back.
    soup_message_headers_append(soup_server_message_get_response_headers(message), "X-Core", "yes");
    soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, answer.data(),
                                     answer.size());
  }

  // Greets as soon as the socket opens, which lets a test check the direction from core to client
  // without sending anything first.
  void onWebSocket(SoupWebsocketConnection* connection) {
    webSockets.push_back(GObjectRef<SoupWebsocketConnection>::share(connection));
    tovira::testing::collectMessages(connection, &webSocketMessages);
    soup_websocket_connection_send_text(connection, "{\"type\":\"info\",\"payload\":\"hello\"}");
  }

  // Must stay declared before server_: members are initialised in this order, and server_ takes
  // its socket path from this one.
  fs::path socketPath_;
  tovira::testing::LoopbackServer server_;
  std::vector<GObjectRef<SoupServerMessage>> traffic_;
};

// Owns both ends of the gateway. The core listens on "core.sock" and the gateway on
// "gateway.sock", both directly in the sandbox root; tests may call startGateway() again to
// replace the gateway under other settings.
class ControllerGatewayTest : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    // "state" is the directory that reload files may come from, and "core" is where the gateway
    // puts its rewritten copies. Both exist before the gateway starts.
    fs::create_directories(root() / "state");
    fs::create_directories(root() / "core");
    // The core comes first, because the gateway is given its socket path and secret through
    // controller().
    core_ = std::make_unique<CoreStandIn>(root() / "core.sock");
    startGateway(core_->controller());
  }
  void TearDown() override {
    // The gateway goes first, and the loop then runs what is still pending while the core, the
    // callbacks' targets and the sandbox directory still exist.
    gateway_.reset();
    base::drainLoop();
    Sandbox::TearDown();
  }

  // Short, so the deadline tests end soon; a test that sends much raises it first.
  unsigned requestLimitMs_ = 200;

  // Stops any gateway that is running and starts another on the same socket path. requestLimitMs_
  // is read here, so a test that changes it must call this again for the change to count.
  void startGateway(const CoreController& core, unsigned listenerCheckMs = 250) {
    gateway_.reset();
    GatewayOptions options;
    options.listenerCheckMs = listenerCheckMs;
    options.core = core;
    options.secret = kSecret;
    options.coreDirectory = root() / "core";
    options.allowedReloadDirectory = root() / "state";
    // The trigger only counts, so the test process survives a shutdown request and can check how
    // often it fired.
    options.shutdown = [this] { ++shutdowns_; };
    // Replaces real measurements, and the host name picks the outcome: "unreachable" fails, a name
    // starting with "slow" stays pending, and any other name gives 42 ms at once. The target is
    // noted first, so measured_ shows which requests got past the checks even when the measurement
    // fails.
    options.measure = [this](LatencyTarget target) -> base::Task<int> {
      measured_.push_back(target);
      if (target.host == "unreachable")
        return base::failedTask<int>(ServiceError("no direct ICMP reply"));
      // Tests for a prefix: "slow3" matches at position 0, while a name with "slow" further on
      // does not.
      if (target.host.rfind("slow", 0) == 0) {
        // Adding to a std::list does not move the elements already in it, so completions whose
        // tasks are still awaited stay in place as others join them.
        held_.emplace_back();
        return held_.back().task();
      }
      return base::completedTask(42);
    };
    // Time for the rate limiter stands still unless a test adds to now_, which makes the retry
    // times exact.
    options.clock = [this] { return now_; };
    options.requestLimitMs = requestLimitMs_;
    // Connections from this process's own user are accepted; one from another user is closed at
    // accept.
    options.peerUid = ::geteuid();
    gateway_ = std::make_unique<ControllerGateway>(std::move(options));
    socket_ = (root() / "gateway.sock").string();
    gateway_->listen(socket_);
    // A new session as well, so that no connection to the previous gateway is reused.
    session_ = tovira::testing::unixSocketSession(socket_);
  }

  // Sends one request and runs the loop until the whole answer is in. With withSecret left true it
  // overwrites any Authorization header that was passed, so a test that brings its own must set it
  // to false.
  tovira::testing::HttpReply send(const std::string& method, const std::string& path,
                                  const std::string& body = {}, bool withSecret = true,
                                  std::map<std::string, std::string> headers = {}) {
    if (withSecret)
      headers["Authorization"] = std::string("Bearer ") + kSecret;
    auto reply = httpRequest(session_.get(), method, base_ + path, body, headers);
    return runUntilComplete(reply);
  }

  // Writes the request line byte for byte, because an HTTP client library may tidy up a path such
  // as "//configs" before it is sent. "Connection: close" makes the gateway end the connection
  // after the answer, which also ends the exchange.
  std::string raw(const std::string& requestLine, const std::string& body = {}) {
    std::string request =
        requestLine + "\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kSecret +
        "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    auto exchange = rawSocketExchange(socket_, request);
    return runUntilComplete(exchange);
  }

  // Writes a candidate configuration below the permitted directory. The name may contain a
  // subdirectory, but that has to exist already.
  fs::path reloadFile(const std::string& name, const std::string& text) {
    const fs::path path = root() / "state" / name;
    tovira::testing::writeFile(path, text);
    return path;
  }

  // The core's socket lies beside this directory and not in it, so an empty list means that no
  // rewritten configuration was left behind.
  std::vector<std::string> coreDirectoryFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root() / "core")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::unique_ptr<CoreStandIn> core_;
  std::unique_ptr<ControllerGateway> gateway_;
  GObjectRef<SoupSession> session_;
  // Requests name this host; they go to the gateway's socket.
  std::string base_ = "http://localhost";
  std::string socket_;
  int shutdowns_ = 0;
  std::vector<LatencyTarget> measured_;
  // Measurements that end only when the test says so.
  std::list<base::Completion<int>> held_;
  // The rate limiter's present time, moved forward by hand.
  LatencyRateLimiter::Clock::time_point now_ = LatencyRateLimiter::Clock::time_point{} + 1h;
};

TEST_F(ControllerGatewayTest, EveryRequestNeedsTheSecretAndNoneReachesTheCoreWithout) {
  const std::string good = std::string("Bearer ") + kSecret;
  EXPECT_EQ(send("GET", "/configs", {}, false).status, 401u);
  EXPECT_EQ(send("GET", "/configs", {}, false).body, "unauthorized\n");
  EXPECT_EQ(send("GET", "/configs", {}, false, {{"Authorization", "Bearer wrong"}}).status, 401u);
  EXPECT_EQ(
      send("GET", "/configs", {}, false, {{"Authorization", "bearer " + std::string(kSecret)}})
          .status,
      401u);
  // A route the gateway does not offer still answers 401 without the secret, not 404, so a
  // stranger cannot find out which routes exist.
  EXPECT_EQ(send("POST", "/upgrade", {}, false).status, 401u);
  EXPECT_EQ(send("PUT", "/configs", "{\"path\":\"/x\"}", false).status, 401u);
  // Covers all the requests above, including the reload, whose body was therefore not acted on
  // either.
  EXPECT_TRUE(core_->requests.empty());

  // Two Authorization headers on one request: refused, whichever is right.
  const std::string twice = "GET /configs HTTP/1.1\r\nHost: x\r\nAuthorization: " + good +
                            "\r\nAuthorization: Bearer wrong\r\nConnection: close\r\n\r\n";
  auto exchange = rawSocketExchange(socket_, twice);
  // rfind with position 0 checks only the start of the answer, which is the status line.
  EXPECT_EQ(runUntilComplete(exchange).rfind("HTTP/1.1 401", 0), 0u);

  // On one kept-alive connection each request is judged on its own; a refusal ends the
  // connection, so nothing after it is read.
  const std::string pipelined = "GET /configs HTTP/1.1\r\nHost: x\r\nAuthorization: " + good +
                                "\r\n\r\nGET /configs HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /configs HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                                good + "\r\nConnection: close\r\n\r\n";
  // Three requests in a single write: the first has the secret, the second has none, and the third
  // has it again and must stay unanswered.
  auto kept = rawSocketExchange(socket_, pipelined);
  const std::string answers = runUntilComplete(kept);
  EXPECT_EQ(answers.rfind("HTTP/1.1 200", 0), 0u) << answers;
  const auto refusal = answers.find("HTTP/1.1 401");
  ASSERT_NE(refusal, std::string::npos) << answers;
  EXPECT_NE(answers.find("Connection: close", refusal), std::string::npos);
  // No further status line after the 401, although the third request was valid and had already
  // been sent.
  EXPECT_EQ(answers.find("HTTP/1.1", refusal + 1), std::string::npos) << answers;
  // Just the first of the three. Every earlier request in this test was refused, so the count
  // starts from zero here.
  EXPECT_EQ(core_->requests.size(), 1u);
}

TEST_F(ControllerGatewayTest, ForwardedRequestsPassUnchangedExceptConnectionHeadersAndSecret) {
  // "Connection: X-Hop" declares X-Hop to be meant for this one connection, so a proxy has to drop
  // it. X-Kept is not named there and has to arrive.
  auto reply = send("PATCH", "/configs?x=1", "{\"mode\":\"global\"}", true,
                    {{"Connection", "X-Hop"}, {"X-Hop", "1"}, {"X-Kept", "2"}});
  EXPECT_EQ(reply.status, 200u);
  // The fixed answer of the test's core; it does not reflect the mode that was sent.
  EXPECT_EQ(reply.body, "{\"mode\":\"rule\"}");
  EXPECT_EQ(reply.header("X-Core"), "yes");
  ASSERT_EQ(core_->requests.size(), 1u);
  const auto& request = core_->requests[0];
  EXPECT_EQ(request.method, "PATCH");
  EXPECT_EQ(request.path, "/configs");
  EXPECT_EQ(request.query, "x=1");
  EXPECT_EQ(request.body, "{\"mode\":\"global\"}");
  // The application's secret ends at the gateway; the core gets its own.
  EXPECT_EQ(request.headers.at("Authorization"), std::string("Bearer ") + kCoreSecret);
  EXPECT_EQ(request.headers.at("X-Kept"), "2");
  EXPECT_EQ(request.headers.count("X-Hop"), 0u);

  // The core gets the path that was checked, resolved and encoded again.
  raw("GET //proxies/./a%2Fb/delay?timeout=5000 HTTP/1.1");
  // "//proxies/./a%2Fb/delay" loses its empty and dot segments, while the escaped slash stays part
  // of the proxy's name. The query is passed on separately and unchanged.
  EXPECT_EQ(core_->requests.back().path, "/proxies/a%2Fb/delay");
  EXPECT_EQ(core_->requests.back().query, "timeout=5000");
}

// Checks over the wire what the ConfigPatch table checks on the function alone: that the rebuilt
// text is really what gets sent, and that a refusal stops the request.
TEST_F(ControllerGatewayTest, SettingsChangesReachTheCoreRebuiltOrNotAtAll) {
  auto reply = send("PATCH", "/configs", "{\"tun\":{\"enable\":true},   \"mixed-port\":7890}");
  EXPECT_EQ(reply.status, 200u);
  ASSERT_EQ(core_->requests.size(), 1u);
  // The keys come out in a different order and without the spaces, so this cannot be the client's
  // body passed along.
  EXPECT_EQ(core_->requests[0].body, "{\"mixed-port\":7890,\"tun\":{\"enable\":true}}");

  // "mode" alone would be accepted; the unknown key beside it refuses the whole patch, and the
  // message names that key as the client spelled it.
  reply = send("PATCH", "/configs", "{\"mode\":\"rule\",\"Socks-Port\":22}");
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, "invalid config patch: \"Socks-Port\" cannot be changed\n");
  EXPECT_EQ(core_->requests.size(), 1u);
}

TEST_F(ControllerGatewayTest, CoreRoutesWeDoNotUseAnswer404) {
  // These requests carry the right secret, so the 404 comes from the routing and not from the
  // authorization.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/upgrade"},
                                                        {"POST", "/restart"},
                                                        {"POST", "/configs/geo"},
                                                        {"GET", "/debug/pprof/heap"},
                                                        {"GET", "/providers/proxies"},
                                                        {"DELETE", "/configs"},
                                                        {"GET", "/version"}}) {
    auto reply = send(method, path);
    EXPECT_EQ(reply.status, 404u) << method << " " << path;
  }
  EXPECT_TRUE(core_->requests.empty());
}

// The body is one byte longer than kMaxBody, the smallest size that has to be refused.
TEST_F(ControllerGatewayTest, OversizedBodiesAreRefusedWithoutBeingKept) {
  // Sending a megabyte may outlast the short deadline on a busy machine.
  requestLimitMs_ = 30000;
  // The deadline is handed over when a gateway is built, so the one from SetUp() would still have
  // the short limit.
  startGateway(core_->controller());
  // The client waits for the gateway's word before sending the body, as a careful client does:
  // the refusal comes from the headers alone, and a client racing its body into a connection
  // that was already answered and closed would see a reset instead of the answer.
  auto reply = send("PATCH", "/configs", std::string(GatewayServer::kMaxBody + 1, 'x'), true,
                    {{"Expect", "100-continue"}});
  EXPECT_EQ(reply.status, 413u);
  EXPECT_TRUE(core_->requests.empty());
}

TEST_F(ControllerGatewayTest, StreamedAnswersArriveAsTheCoreProducesThem) {
  auto opening = HttpStream::open(session_.get(), base_ + "/traffic",
                                  {{"Authorization", std::string("Bearer ") + kSecret}});
  auto stream = runUntilComplete(opening);
  EXPECT_EQ(stream->status(), 200u);
  auto first = stream->nextLine();
  EXPECT_EQ(runUntilComplete(first), "{\"up\":1,\"down\":2}");
  // Asked for before the core has produced it. The task must stay open after the loop has run dry,
  // which shows that the first line was delivered on its own while the answer was still
  // unfinished.
  auto second = stream->nextLine();
  base::drainLoop();
  EXPECT_FALSE(second.done());
  core_->pushTraffic("{\"up\":3,\"down\":4}\n");
  // pushTraffic() sent a closing newline; nextLine() gives the line without it.
  EXPECT_EQ(runUntilComplete(second), "{\"up\":3,\"down\":4}");
  stream->close();
}

TEST_F(ControllerGatewayTest, AnUnreachableCoreAnswers502) {
  // Nothing listens on this path, so connecting to the core fails. The client gets the gateway's
  // own 502 rather than a dropped connection.
  startGateway({root() / "nobody-listens.sock", kCoreSecret});
  auto reply = send("GET", "/configs");
  EXPECT_EQ(reply.status, 502u);
  EXPECT_EQ(reply.body, "TOVIRACore controller is not ready\n");
}

TEST_F(ControllerGatewayTest, LogWebSocketIsRelayedBothWays) {
  auto opening =
      tovira::testing::openWebSocket(session_.get(), "ws://localhost/logs?level=info",
                                     {{"Authorization", std::string("Bearer ") + kSecret}});
  auto client = runUntilComplete(opening);
  std::vector<std::string> received;
  tovira::testing::collectMessages(client.get(), &received);
  // The greeting comes from the core, so its arrival proves the relay in that direction.
  ASSERT_TRUE(base::runLoopUntil([&] { return !received.empty(); }));
  EXPECT_EQ(received[0], "{\"type\":\"info\",\"payload\":\"hello\"}");
  ASSERT_EQ(core_->requests.size(), 1u);
  // The query of the handshake request has to survive the upgrade, since it chooses the log level.
  EXPECT_EQ(core_->requests[0].query, "level=info");

  soup_websocket_connection_send_text(client.get(), "from the client");
  // The opposite direction. Both ends run on the same loop, so the message arrives only while the
  // loop is being run.
  ASSERT_TRUE(base::runLoopUntil([&] { return !core_->webSocketMessages.empty(); }));
  EXPECT_EQ(core_->webSocketMessages[0], "from the client");

  // The core ending its side ends the client's with the same code.
  soup_websocket_connection_close(core_->webSockets[0].get(), 4000, "bye");
  ASSERT_TRUE(base::runLoopUntil([&] {
    return soup_websocket_connection_get_state(client.get()) == SOUP_WEBSOCKET_STATE_CLOSED;
  }));
  EXPECT_EQ(soup_websocket_connection_get_close_code(client.get()), 4000);
  // A relay counts as a request in progress, so the gateway becomes idle only once both sides are
  // done.
  EXPECT_TRUE(base::runLoopUntil([&] { return gateway_->idle(); }));
}

TEST_F(ControllerGatewayTest, WebSocketRefusedByTheCoreIsAnOrdinaryAnswer) {
  // The client's secret is still the right one for the gateway; it is the gateway's own request to
  // the core that fails.
  core_->requiredSecret = "something else";
  auto opening =
      tovira::testing::openWebSocket(session_.get(), "ws://localhost/logs?level=info",
                                     {{"Authorization", std::string("Bearer ") + kSecret}});
  try {
    runUntilComplete(opening);
    FAIL() << "the WebSocket opened";
  } catch (const base::StateError& e) {
    // The core's 401 reaches the client as an HTTP status, so the handshake fails with a reason
    // instead of a connection that just ends.
    EXPECT_NE(std::string(e.what()).find("status 401"), std::string::npos) << e.what();
  }
}

TEST_F(ControllerGatewayTest, ReloadGivesTheCoreAPrivateRewrittenCopyAndRemovesIt) {
  // Besides the secret, the file names a TCP controller address. It must not survive the
  // rewriting, or the core would open a controller that clients could reach without the gateway.
  const auto file = reloadFile("candidate.yaml", "mode: global\n"
                                                 "external-controller: 127.0.0.1:19090\n"
                                                 "secret: \"" +
                                                     std::string(kSecret) + "\"\n");
  // The spaces around the path are deliberate: the gateway trims them before it looks for the
  // file.
  auto reply = send("PUT", "/configs?force=true", "{\"path\":\" " + file.string() + " \"}");
  EXPECT_EQ(reply.status, 204u);
  ASSERT_EQ(core_->requests.size(), 1u);
  const auto& request = core_->requests[0];
  EXPECT_EQ(request.query, "force=true");
  // The core is pointed at the copy in its own directory, not at the file in "state", so later
  // changes to that file cannot affect what the core loads.
  EXPECT_EQ(fs::path(core_->reloadedFile).parent_path(), root() / "core");
  EXPECT_EQ(request.body, "{\"path\":\"" + core_->reloadedFile + "\"}");
  // The body was replaced by one of a different length. With the client's Content-Length kept, the
  // core would cut the JSON short or wait for bytes that never come.
  EXPECT_EQ(request.headers.at("Content-Length"), std::to_string(request.body.size()));
  // The mode is kept, though written again in quotes. The TCP address has become the core's Unix
  // socket, and the application's secret has become the core's, so the gateway can still reach the
  // core after the reload.
  EXPECT_EQ(core_->reloadedText, "mode: \"global\"\nexternal-controller-unix: \"" +
                                     (root() / "core.sock").string() + "\"\nsecret: \"" +
                                     kCoreSecret + "\"\n");
  // The copy holds the core's secret, so it must be gone once the reload has been answered.
  EXPECT_TRUE(coreDirectoryFiles().empty());
}

TEST_F(ControllerGatewayTest, ARefusedReloadOfManyMegabytesLeavesTheGatewayAnswering) {
  // A flow list the checks refuse only once they have read all of it, which takes seconds.
  std::string text = "secret: \"" + std::string(kSecret) + "\"\nrules: [";
  // Each round adds two bytes, so the list ends up with nearly a million entries.
  while (text.size() < 2 * 1000 * 1000)
    text += "a,";
  text += "a]\n";
  const auto file = reloadFile("large.yaml", text);
  const std::string body = "{\"path\":\"" + file.string() + "\"}";
  // Written at once, so the gateway reads the whole request in one go and starts the checks
  // within that read.
  auto reload = rawSocketExchange(
      socket_, "PUT /configs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kSecret) +
                   "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body);
  // Runs the loop just until the gateway has taken up the reload. The second condition ends the
  // wait if the reload was finished in one go, which the next line reports as a failure.
  ASSERT_TRUE(base::runLoopUntil([&] { return !gateway_->idle() || reload.done(); }));
  ASSERT_FALSE(reload.done()) << "the checks held the gateway until they were done";
  // Meanwhile, on another connection.
  EXPECT_EQ(send("GET", "/configs").status, 200u);
  // The reload is still open after the other request has been answered, so the two really
  // overlapped.
  EXPECT_FALSE(reload.done());
  const std::string refused = runUntilComplete(reload);
  EXPECT_EQ(refused.rfind("HTTP/1.1 400", 0), 0u) << refused;
  EXPECT_NE(refused.find("config reload file is invalid: "), std::string::npos) << refused;
  // Only the GET arrived; the refused file caused no request to the core.
  ASSERT_EQ(core_->requests.size(), 1u);
  EXPECT_EQ(core_->requests[0].method, "GET");
}

TEST_F(ControllerGatewayTest, ReloadsThatCouldBypassTheChecksAreRefused) {
  const std::string secretLine = "secret: " + std::string(kSecret) + "\n";
  const auto good = reloadFile("good.yaml", secretLine);
  fs::create_directories(root() / "state" / "sub");
  // Carries the right secret but lies one level below "state". Only files directly in that
  // directory are accepted, so this one counts as outside.
  const auto nested = reloadFile("sub/nested.yaml", secretLine);
  const auto otherSecret = reloadFile("other.yaml", "secret: other\n");
  const auto noSecret = reloadFile("none.yaml", "mode: rule\n");
  // This file and the next two carry the right secret, so each is refused for its content: an
  // unclosed list, a merge key that pulls in "external-ui" through an alias, and a controller
  // socket of its own.
  const auto broken = reloadFile("broken.yaml", secretLine + "rules: [\n");
  const auto merged = reloadFile("merged.yaml", secretLine + "b: &b {external-ui: x}\n<<: *b\n");
  const auto unixController =
      reloadFile("unix.yaml", secretLine + "external-controller-unix: /tmp/x.sock\n");
  // A request body and the complete answer expected for it. The exact text matters, since it shows
  // which check refused the request and not just that one did.
  const struct {
    std::string body;
    const char* answer;
  } cases[] = {
      {"{\"payload\":\"external-controller: 0.0.0.0:1\"}",
       "config reload payload is not accepted\n"},
      {"{\"path\":\"" + good.string() + "\",\"payload\":\"x\"}",
       "config reload payload is not accepted\n"},
      // The core reads member names in any letter case.
      {"{\"path\":\"" + good.string() + "\",\"Payload\":\"x\"}",
       "config reload payload is not accepted\n"},
      {"{\"PAYLOAD\":\"x\",\"path\":\"" + good.string() + "\"}",
       "config reload payload is not accepted\n"},
      {"{\"path\":\"" + good.string() + "\",\"pAyLoAd\":\"x\"}",
       "config reload payload is not accepted\n"},
      {"{\"path\":\"" + good.string() + "\",\"other\":1}", "invalid config reload request\n"},
      {"{\"PATH\":\"" + good.string() + "\"}", "invalid config reload request\n"},
      {"{}", "config reload requires a path\n"},
      {"null", "config reload requires a path\n"},
      {"{\"path\":\"  \"}", "config reload requires a path\n"},
      {"{\"path\":7}", "config reload requires a path\n"},
      {"[1]", "invalid config reload request\n"},
      {"not json", "invalid config reload request\n"},
      {"{\"path\":\"" + nested.string() + "\"}",
       "config reload file is outside the runtime state directory\n"},
      {"{\"path\":\"/etc/hostname\"}",
       "config reload file is outside the runtime state directory\n"},
      {"{\"path\":\"" + (root() / "state" / "missing.yaml").string() + "\"}",
       "config reload file is unavailable\n"},
      {"{\"path\":\"" + otherSecret.string() + "\"}",
       "config reload file does not carry the controller secret\n"},
      {"{\"path\":\"" + noSecret.string() + "\"}",
       "config reload file does not carry the controller secret\n"},
  };
  for (const auto& c : cases) {
    auto reply = send("PUT", "/configs", c.body);
    EXPECT_EQ(reply.status, 400u) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
  }
  // The wording after the prefix depends on the fault found in the file, so only the start of the
  // answer is compared.
  for (const auto& file : {broken, merged, unixController}) {
    auto reply = send("PUT", "/configs", "{\"path\":\"" + file.string() + "\"}");
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body.rfind("config reload file is invalid: ", 0), 0u) << reply.body;
  }
  // Other spellings of the path are reloads too, never an inline payload for the core.
  for (const char* line : {"PUT /configs/ HTTP/1.1", "PUT //configs HTTP/1.1",
                           "PUT /./configs HTTP/1.1", "PUT /config%73 HTTP/1.1"}) {
    // If one of these spellings were forwarded as an ordinary request, the core would load the
    // inline configuration without any check.
    const std::string answer = raw(line, "{\"payload\":\"mode: global\"}");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << line;
    EXPECT_NE(answer.find("config reload payload is not accepted"), std::string::npos) << line;
  }
  EXPECT_TRUE(core_->requests.empty());
  // A refused reload leaves no copy behind, whichever check stopped it.
  EXPECT_TRUE(coreDirectoryFiles().empty());
}

TEST_F(ControllerGatewayTest, ShutdownAnswers204AndFiresTheTrigger) {
  // The path is known but the method is wrong, so the answer is 405 and not 404.
  EXPECT_EQ(send("GET", "/runtime/shutdown").status, 405u);
  EXPECT_EQ(send("GET", "/runtime/shutdown").body, "method not allowed\n");
  EXPECT_EQ(send("POST", "/runtime/shutdown", {}, false).status, 401u);
  // Neither the wrong method nor the missing secret has fired the trigger.
  EXPECT_EQ(shutdowns_, 0);
  auto reply = send("POST", "/runtime/shutdown");
  EXPECT_EQ(reply.status, 204u);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(shutdowns_, 1);
}

TEST_F(ControllerGatewayTest, LatencyRequestsAreCheckedLimitedAndMeasured) {
  EXPECT_EQ(send("GET", "/latency/test").status, 405u);
  EXPECT_EQ(send("POST", "/latency/test", "{\"host\":\"a\",\"port\":1}", false).status, 401u);

  // Requests refused before any measurement starts. The row with "HOST" and "Port" gets a
  // complaint about the port's range, not about a missing host, which shows that member names are
  // read in any letter case here.
  const struct {
    std::string body;
    std::string error;
  } bad[] = {
      {"{\"host\":\"https://node/x\",\"port\":443}", "host must not include a path"},
      {"{\"HOST\":\"node\",\"Port\":0}", "port must be between 1 and 65535"},
      {"{\"port\":443}", "host is required"},
      {"{\"host\":\"node\",\"port\":\"443\"}",
       "invalid latency request: \"port\" must be a whole number"},
      {"{\"host\":\"node\",\"port\":443,\"timeoutMs\":1.5}",
       "invalid latency request: \"timeoutMs\" must be a whole number"},
  };
  for (const auto& c : bad) {
    auto reply = send("POST", "/latency/test", c.body);
    EXPECT_EQ(reply.status, 400u) << c.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    // dump() escapes the quotation marks inside the message, such as those around "port", just as
    // the answer has to.
    EXPECT_EQ(reply.body, "{\"latencyMs\":0,\"error\":" + nlohmann::json(c.error).dump() + "}\n");
  }
  EXPECT_EQ(send("POST", "/latency/test", "{oops").status, 400u);
  // None of the refused requests got as far as measuring.
  EXPECT_TRUE(measured_.empty());

  // The capitals matter for the second request further down: the same host in lower case has to
  // count as the same target.
  auto reply = send("POST", "/latency/test", "{\"host\":\"Node.Example\",\"port\":443}");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "{\"latencyMs\":42}\n");
  ASSERT_EQ(measured_.size(), 1u);
  // The default when the request names no timeoutMs.
  EXPECT_EQ(measured_[0].timeout, 3000ms);

  // 3200 ms have passed of an interval of 10000 ms, so the answer below must ask for a wait of the
  // remaining 6800 ms. A different timeoutMs does not make it a new target.
  now_ += 3200ms;
  reply =
      send("POST", "/latency/test", "{\"host\":\"node.example\",\"port\":443,\"timeoutMs\":50}");
  EXPECT_EQ(reply.status, 429u);
  EXPECT_EQ(reply.body, "{\"latencyMs\":0,\"error\":\"RATE_LIMITED\",\"code\":\"RATE_LIMITED\","
                        "\"message\":\"测速过于频繁，请稍后再试\",\"retryAfterMs\":6800}\n");
  // Still the one from before: the limit applies before the measurement, not after it.
  EXPECT_EQ(measured_.size(), 1u);

  // Another host is not held back by the first one's limit. A failed measurement is still a valid
  // result, so the status is 200 and the reason is in the body.
  reply = send("POST", "/latency/test", "{\"host\":\"unreachable\",\"port\":443}");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "{\"latencyMs\":0,\"error\":\"no direct ICMP reply\"}\n");

  // The request is the body's first JSON value; what follows it is not read.
  reply = send("POST", "/latency/test", "{\"host\":\"next\",\"port\":443}{\"cut off");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "{\"latencyMs\":42}\n");
}

TEST_F(ControllerGatewayTest, OnlyAFewLatencyMeasurementsRunAtOnce) {
  const std::map<std::string, std::string> headers = {
      {"Authorization", std::string("Bearer ") + kSecret}};
  std::vector<base::Task<tovira::testing::HttpReply>> running;
  // Starts a request without waiting for it. Each number gives a different host, so the limit per
  // target does not interfere with the limit on simultaneous measurements.
  const auto measure = [&](int i) {
    return httpRequest(session_.get(), "POST", base_ + "/latency/test",
                       "{\"host\":\"slow" + std::to_string(i) + "\",\"port\":443}", headers);
  };
  // Up to 64 connections at once.
  session_ = tovira::testing::unixSocketSession(socket_);
  for (int i = 0; i < 8; ++i)
    running.push_back(measure(i));
  // All eight must really be running before the ninth is sent, or it could still find a free
  // place.
  ASSERT_TRUE(base::runLoopUntil([&] { return held_.size() == 8; }));
  // A ninth target is turned away while eight run, and measured once one has ended.
  auto refused = runUntilComplete(measure(8));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body,
            "{\"latencyMs\":0,\"error\":\"too many latency measurements at once\"}\n");
  // Completing a measurement frees its place; the clients get their answers as the loop runs
  // below.
  for (auto& held : held_)
    held.complete(7);
  for (auto& task : running)
    EXPECT_EQ(runUntilComplete(task).body, "{\"latencyMs\":7}\n");
  auto ninth = measure(9);
  // Finished entries stay in held_, so a size of nine means that exactly one new measurement has
  // begun, and back() is that one.
  ASSERT_TRUE(base::runLoopUntil([&] { return held_.size() == 9; }));
  held_.back().complete(5);
  EXPECT_EQ(runUntilComplete(ninth).body, "{\"latencyMs\":5}\n");
}

// A client socket that has sent `request`; its answer is read without the loop's help.
class RawClient {
public:
  // Connects and sends without the loop running: the kernel queues the connection until the
  // gateway accepts it. connected_ is true only if the whole request was sent. The socket is made
  // non-blocking afterwards, so that reading cannot hold up the loop the gateway needs for its
  // answer.
  RawClient(const std::string& path, const std::string& request) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(request.size());
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // True only if everything was taken at once. MSG_NOSIGNAL turns a connection the gateway has
  // closed into an error; otherwise SIGPIPE would end the test process.
  bool send(const std::string& more) {
    return ::send(fd_, more.data(), more.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(more.size());
  }
  // What has arrived so far.
  const std::string& received() {
    char buffer[4096];
    ssize_t got;
    // Stops when nothing more is waiting as well as when the connection has ended. The text adds
    // up across calls, so a test can call this again and again as its waiting condition.
    while ((got = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
      received_.append(buffer, static_cast<std::size_t>(got));
    return received_;
  }

private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

TEST_F(ControllerGatewayTest, RefusalsComeAsSoonAsTheHeadersAreInWithoutTheBody) {
  // Announces 100 MB, of which the cases send a single byte. A gateway that waited for the body
  // would not answer before its deadline.
  const std::string headers = "POST /configs HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n";
  // The last case has no secret either, yet expects 405: on this route the method is judged before
  // the secret.
  const struct {
    std::string request;
    const char* status;
  } cases[] = {
      {headers + "\r\nx", "HTTP/1.1 401 Unauthorized"},
      {headers + "Authorization: Bearer wrong\r\n\r\nx", "HTTP/1.1 401 Unauthorized"},
      {"GET /runtime/shutdown HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\nx",
       "HTTP/1.1 405 Method Not Allowed"},
  };
  for (const auto& c : cases) {
    RawClient client(socket_, c.request);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(base::runLoopUntil([&] {
      return client.received().find("\r\n\r\n") != std::string::npos;
    })) << c.request;
    EXPECT_EQ(client.received().rfind(c.status, 0), 0u) << client.received();
    // The rest of the announced body never came. On a connection kept open, whatever followed
    // would be taken for that body.
    EXPECT_NE(client.received().find("Connection: close"), std::string::npos);
  }
  EXPECT_TRUE(core_->requests.empty());
}

TEST_F(ControllerGatewayTest, AcceptingResumesAfterTheProcessRanOutOfDescriptors) {
  // The listener is checked every 20 ms instead of every 250, so accepting resumes soon after
  // descriptors are free again.
  startGateway(core_->controller(), 20);
  const std::string request = "GET /configs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                              std::string(kSecret) + "\r\nConnection: close\r\n\r\n";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> filler;
  // One request is answered while descriptors remain. The undefined-behaviour sanitizer checks
  // the type behind a virtual call through a pipe the first time it meets that call (the
  // gateway's timers reach their clock so): in a process without a descriptor left that check
  // fails and reports a live object, the loop's clock, as one of the wrong type.
  ASSERT_EQ(send("GET", "/configs").status, 200u);
  {
    // The client is connected before the descriptors run out; the gateway's accept then fails.
    RawClient client(socket_, request);
    ASSERT_TRUE(client.connected());
    rlimit low = saved;
    // Only the soft limit is lowered. The hard limit stays, so the saved value can be restored,
    // and filling 512 descriptors is quick.
    low.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Opens descriptors until the process has none left; the failed open ends the loop.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
      filler.push_back(fd);
    // Read directly after the failed open, before another call can change errno. It confirms that
    // the process limit was reached and nothing else went wrong.
    ASSERT_EQ(errno, EMFILE);
    // Now the gateway sees the waiting client and cannot accept it, as the new connection would
    // need a descriptor.
    base::drainLoop();
    for (int fd : filler)
      ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // No new client arrives here, so the gateway has to come back to the waiting connection by
    // itself.
    EXPECT_TRUE(base::runLoopUntil([&] {
      return client.received().find("{\"mode\":\"rule\"}") != std::string::npos;
    })) << client.received();
  }
  // And keeps accepting afterwards.
  EXPECT_EQ(send("GET", "/configs").status, 200u);
}

TEST_F(ControllerGatewayTest, ClientsThatDoNotFinishTheirHeadersLoseTheConnection) {
  // The blank line that ends the headers is missing. After the fixture's 200 ms the connection is
  // closed without an answer, hence the empty text.
  auto slow = rawSocketExchange(socket_, "GET /configs HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_EQ(runUntilComplete(slow), "");
  // A connection that never says anything is not kept open either.
  auto silent = rawSocketExchange(socket_, "");
  EXPECT_EQ(runUntilComplete(silent), "");
  EXPECT_TRUE(core_->requests.empty());
}

TEST_F(ControllerGatewayTest, OnlyRequestsInProgressHoldUpAnOrderlyStop) {
  // A connection waiting for its next request is not a request in progress.
  auto waiting = rawSocketExchange(socket_, "");
  // The condition never holds, so this simply runs the loop for 50 ms: long enough for the gateway
  // to accept the connection and well within the 200 ms after which it would be closed.
  base::runLoopUntil([] { return false; }, 50);
  EXPECT_TRUE(gateway_->idle());

  auto opening = HttpStream::open(session_.get(), base_ + "/traffic",
                                  {{"Authorization", std::string("Bearer ") + kSecret}});
  auto stream = runUntilComplete(opening);
  // The stream has no end of its own, so it stays a request in progress until the client leaves.
  EXPECT_FALSE(gateway_->idle());
  stream->close();
  // The client's departure shows at the stream's next line.
  core_->pushTraffic("{\"up\":5,\"down\":6}\n");
  EXPECT_TRUE(base::runLoopUntil([&] { return gateway_->idle(); }));
  // Ends when the gateway closes the silent connection at its deadline, so the exchange is not
  // left open at the end of the test.
  runUntilComplete(waiting);
}

TEST_F(ControllerGatewayTest, EveryConnectionLeavesTheCountsWhenItEnds) {
  // More connections one after another than the gateway keeps at once, each ending after its
  // answer: none may stay counted.
  const std::string request = "GET /configs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                              std::string(kSecret) + "\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 300; ++i) {
    auto exchange = rawSocketExchange(socket_, request);
    ASSERT_EQ(runUntilComplete(exchange).rfind("HTTP/1.1 200", 0), 0u) << i;
  }
  // The client can see its answer before the gateway has finished with the connection, so the
  // count may need a few more turns of the loop to reach zero.
  EXPECT_TRUE(base::runLoopUntil([&] { return gateway_->connections() == 0; }));
  // And more streams one after another than may be open at once.
  for (int i = 0; i < 40; ++i) {
    auto opening = HttpStream::open(session_.get(), base_ + "/traffic",
                                    {{"Authorization", std::string("Bearer ") + kSecret}});
    auto stream = runUntilComplete(opening);
    ASSERT_EQ(stream->status(), 200u) << i;
    stream->close();
    // Replacing the session drops its connections, so each round uses a new one.
    session_ = tovira::testing::unixSocketSession(socket_);
  }
  EXPECT_TRUE(base::runLoopUntil([&] { return gateway_->connections() == 0; }));
  // After all these connections the gateway still has room for another request.
  EXPECT_EQ(send("POST", "/runtime/shutdown").status, 204u);
}

TEST_F(ControllerGatewayTest, AnsweredRequestsAreNotKeptForTheOrderlyStop) {
  // The application asks every second for as long as it runs: what the gateway keeps for its
  // orderly stop must not grow with that.
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(send("GET", "/configs").status, 200u) << i;
  // 300 requests were answered, so a list that kept each of them would fail here. The bound allows
  // for finished entries that have not been cleared yet.
  EXPECT_LE(gateway_->tracked(), 128u);
  EXPECT_TRUE(gateway_->idle());
}

TEST_F(ControllerGatewayTest, ThreePipelinedRequestsGetThreeAnswersInOrder) {
  const std::string auth = "Authorization: Bearer " + std::string(kSecret) + "\r\n";
  // The length of 17 is exactly that of {"mode":"global"}. If it were wrong, the gateway would
  // look for the third request in the wrong place.
  const std::string requests = "GET /configs HTTP/1.1\r\nHost: x\r\n" + auth +
                               "\r\nPATCH /configs HTTP/1.1\r\nHost: x\r\n" + auth +
                               "Content-Length: 17\r\n\r\n{\"mode\":\"global\"}"
                               "GET /version HTTP/1.1\r\nHost: x\r\n" +
                               auth + "Connection: close\r\n\r\n";
  auto exchange = rawSocketExchange(socket_, requests);
  const std::string answers = runUntilComplete(exchange);
  std::size_t count = 0;
  // Moving on by one after each hit keeps find() from returning the same status line again.
  for (std::size_t at = 0; (at = answers.find("HTTP/1.1 ", at)) != std::string::npos; ++at)
    ++count;
  EXPECT_EQ(count, 3u) << answers;
  EXPECT_EQ(answers.rfind("HTTP/1.1 200", 0), 0u) << answers;
  // The unused route answers last, after the two the core answered in order.
  EXPECT_NE(answers.find("404 page not found"), std::string::npos) << answers;
  // The third request was answered by the gateway itself, so the core saw two, in the order they
  // were sent.
  ASSERT_EQ(core_->requests.size(), 2u);
  EXPECT_EQ(core_->requests[0].method, "GET");
  EXPECT_EQ(core_->requests[1].method, "PATCH");
}

TEST_F(ControllerGatewayTest, ARequestSentAsSoonAsTheLastAnswerArrivedIsAnswered) {
  // The next request may arrive before the gateway has taken up reading again.
  const std::string auth = "Authorization: Bearer " + std::string(kSecret) + "\r\n";
  // Without "Connection: close" the connection stays open for the second request.
  RawClient client(socket_, "GET /configs HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n");
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(base::runLoopUntil([&] {
    return client.received().find("{\"mode\":\"rule\"}") != std::string::npos;
  })) << client.received();
  // This path gives a 404, whose text differs from the first answer. That matters because
  // received() still contains the first one.
  ASSERT_TRUE(client.send("GET /nothing HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n"));
  EXPECT_TRUE(base::runLoopUntil([&] {
    return client.received().find("404 page not found") != std::string::npos;
  })) << client.received();
}

TEST_F(ControllerGatewayTest, AnotherUsersConnectionsAreClosedAtAcceptEvenInAFlood) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root (another user); CI runs as root";
  // Opened to everyone on purpose: here only the check at accept stands between "nobody" and
  // the gateway.
  ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
  // The user "nobody" also needs to pass through the directory to reach the socket in it.
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  // Closing the parent's write end is the signal to stop. The child has to close its own copy of
  // that end, or the pipe would never count as closed.
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  // The child gives up the group before the user, since without root it could no longer change the
  // group. Its exit code carries the result: 101 if it could not change user, 102 if it received
  // any bytes, 103 if it never connected, and 0 if it connected and got nothing.
  if (child == 0) {
    ::close(stop[1]);
    // "nobody" connects again and again, sending the right secret, and counts every byte it
    // gets back; only system calls from here on.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(101);
    const std::string request = "GET /configs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                std::string(kSecret) + "\r\n\r\n";
    long received = 0;
    int connected = 0;
    pollfd done{stop[0], POLLIN, 0};
    // With a timeout of 0, poll() returns 0 while the pipe is open and 1 once the parent has
    // closed its end.
    while (::poll(&done, 1, 0) == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ++connected;
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[256];
        // Blocks until the gateway closes the connection, so the child's loop moves on only as
        // fast as the gateway refuses it.
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
          received += got;
      }
      ::close(fd);
    }
    ::_exit(received > 0 ? 102 : connected == 0 ? 103 : 0);
  }
  ::close(stop[0]);
  // The application's requests are answered all along.
  for (int i = 0; i < 100; ++i) {
    // A new connection for every request, so that each has to be accepted in the middle of the
    // flood.
    session_ = tovira::testing::unixSocketSession(socket_);
    ASSERT_EQ(send("GET", "/configs").status, 200u) << i;
  }
  // Makes sure the flood did reach the gateway before it is stopped; otherwise the test could pass
  // with no refusal at all.
  EXPECT_TRUE(base::runLoopUntil([&] { return gateway_->refusedAtAccept() > 0; }));
  ::close(stop[1]);
  // Every connection of "nobody" is closed as it is accepted; each blocked read then ends.
  int status = 0;
  // WNOHANG keeps the parent from blocking. The child may be waiting for the gateway to close its
  // connection, which happens only while this loop runs.
  EXPECT_TRUE(base::runLoopUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const auto& request : core_->requests)
    EXPECT_EQ(request.method, "GET");
  // Exactly the 100 requests sent above. The child sends GET with the right secret too, so a
  // request of its own that got through would show up in this number.
  EXPECT_EQ(core_->requests.size(), 100u);
}

TEST_F(ControllerGatewayTest, DuringShutdownNewRequestsAreTurnedAway) {
  gateway_->beginShutdown();
  // The secret is right and the core is running, so the 503 comes from the shutdown alone.
  auto reply = send("GET", "/configs");
  EXPECT_EQ(reply.status, 503u);
  EXPECT_TRUE(core_->requests.empty());
  // Turning a request away must not leave it counted as in progress, or the orderly stop would
  // wait for it.
  EXPECT_TRUE(base::runLoopUntil([&] { return gateway_->idle(); }));
}

} // namespace
} // namespace tovira::service
