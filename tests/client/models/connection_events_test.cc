/*
 * Checks how log lines of the proxy core become connection events, and how network log entries are
 * keyed and copied. A table of lines and a set of small helper cases fix the parsing rules without
 * any process. The last test then starts two real cores on loopback, one as client and one as the
 * node behind it, sends connections through the client and parses what it logs. That test goes in
 * strict order: write the configurations, start both cores, wait until they listen, probe until
 * traffic flows, collect events, stop the cores, and only then judge the results.
 */
#include "models/connection_events.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gtest/gtest.h>

#include "client/fixtures/network_log_entry.h"
#include "models/json_readers.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"

using namespace tovira;

namespace {

using Strings = std::vector<std::string>;

// One log line and the event expected from it. A destination is either a name or an address, so in
// each row one of host and destinationIP is empty.
struct LineCase {
  const char* line;
  const char* host;
  const char* destinationIP;
  // 0 stands for a destination whose port is absent or cannot be read.
  std::int64_t port;
  // Runs from the node outwards: "Proxies[Node A]" gives {"Node A", "Proxies"}. Failed dials name
  // one outbound, so their chain has a single entry.
  Strings chains;
  const char* rule;
  const char* payload;
  const char* error;
};

// The first seven lines were written by the core (the message text of its log stream, as the
// controller's log socket delivers it); the others follow its formats for cases a loopback run
// does not produce (a user id beside the process, an unknown source, the core's own traffic).
const LineCase kLines[] = {
    {"[TCP] 127.0.0.1:34452(curl) --> media.test:27892 match DomainSuffix(media.test) using "
     "TOVIRA · [HK] 01 · 自动[[HK] 01 · VLESS]",
     "media.test",
     "",
     27892,
     {"[HK] 01 · VLESS", "TOVIRA · [HK] 01 · 自动"},
     "DomainSuffix",
     "media.test",
     ""},
    {"[TCP] dial TOVIRA · Dead · 自动 (match Domain/dead.test) 127.0.0.1:34462(curl) --> "
     "dead.test:27892 error: 127.0.0.1:1 connect error: dial tcp 127.0.0.1:1: connect: connection "
     "refused",
     "dead.test",
     "",
     27892,
     {"TOVIRA · Dead · 自动"},
     "Domain",
     "dead.test",
     "127.0.0.1:1 connect error: dial tcp 127.0.0.1:1: connect: connection refused"},
    {"[TCP] 127.0.0.1:34476(curl) --> 127.0.0.1:27892 match IPCIDR(127.0.0.1/32) using DIRECT",
     "",
     "127.0.0.1",
     27892,
     {"DIRECT"},
     "IPCIDR",
     "127.0.0.1/32",
     ""},
    {"[TCP] 127.0.0.1:34486(curl) --> 127.0.0.3:27893 doesn't match any rule using DIRECT",
     "",
     "127.0.0.3",
     27893,
     {"DIRECT"},
     "",
     "",
     ""},
    {"[TCP] dial DIRECT 127.0.0.1:34488(curl) --> 127.0.0.2:27894 error: dial tcp "
     "127.0.0.2:27894: connect: connection refused",
     "",
     "127.0.0.2",
     27894,
     {"DIRECT"},
     "",
     "",
     "dial tcp 127.0.0.2:27894: connect: connection refused"},
    {"[TCP] dial DIRECT 127.0.0.1:55750(curl) --> [::1]:27895 error: dns resolve failed: ip "
     "version error",
     "",
     "::1",
     27895,
     {"DIRECT"},
     "",
     "",
     "dns resolve failed: ip version error"},
    {"  [TCP] 127.0.0.1:50558 --> Media.TEST:27892 match Match using DIRECT  ",
     "media.test",
     "",
     27892,
     {"DIRECT"},
     "Match",
     "",
     ""},
    {"[UDP] 192.168.1.5:5353(Web Content, uid=1000) --> [2001:DB8::1]:8443 match GeoIP(cn) using "
     "Proxies[Node A]",
     "",
     "2001:db8::1",
     8443,
     {"Node A", "Proxies"},
     "GeoIP",
     "cn",
     ""},
    {"[TCP] dial TOVIRA · HK 01 · 游戏 192.168.1.5:40000(Web Content, uid=1000) --> "
     "example.com:443 error: i/o timeout",
     "example.com",
     "",
     443,
     {"TOVIRA · HK 01 · 游戏"},
     "",
     "",
     "i/o timeout"},
    {"[TCP] dial Node (x) 10.0.0.2:1(uid=1000) --> a.test:80 error: e",
     "a.test",
     "",
     80,
     {"Node (x)"},
     "",
     "",
     "e"},
    {"[TCP] dial REJECT Mihomo --> a.test:80 error: rejected",
     "a.test",
     "",
     80,
     {"REJECT"},
     "",
     "",
     "rejected"},
    {"[TCP] dial DIRECT invalid IP:0 --> a.test:80 error: x",
     "a.test",
     "",
     80,
     {"DIRECT"},
     "",
     "",
     "x"},
    {"[TCP] dial PROXY (match IPCIDR/10.0.0.0/8) 1.1.1.1:2 --> 10.1.2.3:22 error: refused",
     "",
     "10.1.2.3",
     22,
     {"PROXY"},
     "IPCIDR",
     "10.0.0.0/8",
     "refused"},
    {"[TCP] 127.0.0.1:1 --> a.test:80 error: boom", "a.test", "", 80, {}, "", "", "boom"},
    {"[TCP] 1.2.3.4:5 --> example.com:abc using GLOBAL",
     "example.com:abc",
     "",
     0,
     {"GLOBAL"},
     "",
     "",
     ""},
    {"[TCP] 1.2.3.4:5 --> 1.2.3.256:80 using DIRECT", "1.2.3.256", "", 80, {"DIRECT"}, "", "", ""},
    {"[TCP] 1.2.3.4:5 --> ::1 using DIRECT", "", "::1", 0, {"DIRECT"}, "", "", ""},
    {"[TCP] 1.2.3.4:5 --> a.test:80 match RuleSet(ads) using  TOVIRA · x ",
     "a.test",
     "",
     80,
     {"TOVIRA · x"},
     "RuleSet",
     "ads",
     ""},
};

// The id is handed in by the caller, while the other fields come from the line or are fixed, as
// the zero byte counts and the missing start time are.
TEST(RuntimeConnectionInfo, ReadsTheCoresConnectionLines) {
  for (const auto& c : kLines) {
    auto event = RuntimeConnectionInfo::fromMihomoLog(c.line, "event-1");
    ASSERT_TRUE(event.has_value()) << c.line;
    EXPECT_EQ(event->id, "event-1");
    // Names are lower-cased, "Media.TEST" to "media.test". When the port is not a number the whole
    // text stays as the host: "example.com:abc" with port 0.
    EXPECT_EQ(event->host, c.host) << c.line;
    EXPECT_EQ(event->destinationIP, c.destinationIP) << c.line;
    EXPECT_EQ(event->destinationPort, c.port) << c.line;
    EXPECT_EQ(event->chains, c.chains) << c.line;
    EXPECT_EQ(event->rule, c.rule) << c.line;
    EXPECT_EQ(event->rulePayload, c.payload) << c.line;
    EXPECT_EQ(event->error, c.error) << c.line;
    EXPECT_EQ(event->uploadBytes, 0);
    EXPECT_EQ(event->downloadBytes, 0);
    EXPECT_FALSE(event->start.has_value());
    // The metadata keeps the line itself, trimmed but otherwise unchanged, with its original
    // letter case.
    EXPECT_EQ(event->metadata.dump(), Json({{"runtimeLog", detail::trimText(c.line)}}).dump());
  }
}

// Each line lacks one thing an event needs: a [TCP] or [UDP] tag, the "-->" arrow, a destination,
// or an ending with "using" or "error:". The fourth differs from an accepted table row only in
// that it has no " error: boom".
TEST(RuntimeConnectionInfo, OtherLinesGiveNoEvent) {
  for (const char* line : {
           "Start initial compatible provider default",
           "[DNS] media.test --> 127.0.0.1",
           "[TCP] 127.0.0.1:1 -> a.test:80 using DIRECT",
           "[TCP] 127.0.0.1:1 --> a.test:80",
           "[TCP] 127.0.0.1:1 -->  using DIRECT",
           "[TCP] 127.0.0.1:1 -->  doesn't match any rule using DIRECT",
           "[Rule] use default rules --> x using y",
           "",
       }) {
    EXPECT_FALSE(RuntimeConnectionInfo::fromMihomoLog(line, "e").has_value()) << line;
  }
}

TEST(RuntimeConnectionInfo, HelperRulesForEndpointsRulesAndAddresses) {
  // Covers trimming, lower-casing, the zone after "%" and a hexadecimal port at once: 0x1F is 31.
  auto endpoint = detail::_parseMihomoEndpoint(" [FE80::1%ETH0]:0x1F ");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->host, "fe80::1%eth0");
  EXPECT_EQ(endpoint->port, 31);
  endpoint = detail::_parseMihomoEndpoint("[::1]");
  EXPECT_EQ(endpoint->host, "::1");
  EXPECT_EQ(endpoint->port, 0);
  endpoint = detail::_parseMihomoEndpoint("[]:80"); // the first "]" stands too early
  EXPECT_EQ(endpoint->host, "[]");
  EXPECT_EQ(endpoint->port, 80);

  // With the bracket at the very start there is no type before it, so the whole text is taken as
  // the type. "/x" below follows the same rule for the slash.
  auto rule = detail::_parseMihomoRule(" (odd) ");
  EXPECT_EQ(rule.type, "(odd)");
  rule = detail::_parseMihomoRule("ProcessName( Web Content )");
  EXPECT_EQ(rule.payload, "Web Content");
  rule = detail::_parseMihomoRule("/x");
  EXPECT_EQ(rule.type, "/x");

  EXPECT_TRUE(detail::_runtimeConnectionIPAddress("0.0.0.0"));
  EXPECT_TRUE(detail::_runtimeConnectionIPAddress("fe80::1"));
  EXPECT_TRUE(detail::_runtimeConnectionIPAddress("fe80::1%eth0"));
  EXPECT_TRUE(detail::_runtimeConnectionIPAddress("::ffff:10.0.0.1"));
  // "a.test:abc" and ":80" show that a colon alone does not make an address, and "1.2.3.-1" that
  // each part must consist of digits.
  for (const char* host :
       {"1.2.3", "1.2.3.4.5", "1.2.3.x", "1.2.3.-1", "1..3.4", "a.test", "a.test:abc", ":80"}) {
    EXPECT_FALSE(detail::_runtimeConnectionIPAddress(host)) << host;
  }
  // Names of nodes and groups may hold brackets; the node is the last bracketed group.
  EXPECT_EQ(detail::_parseMihomoChains("A [1] · x[B [2]]"), (Strings{"B [2]", "A [1] · x"}));
  // Brackets mark a node only at the end of the text and after a group name. Here they open the
  // name, and in the next case nothing stands before them, so both texts stay whole.
  EXPECT_EQ(detail::_parseMihomoChains("[VIP] HK"), (Strings{"[VIP] HK"}));
  EXPECT_EQ(detail::_parseMihomoChains("[only]"), (Strings{"[only]"}));
  // A blank node name is left out of the chain; it does not add an empty entry.
  EXPECT_EQ(detail::_parseMihomoChains("Group[ ]"), (Strings{"Group"}));
  EXPECT_EQ(detail::_parseMihomoChains("broken]"), (Strings{"broken]"}));
}

// Returns a fresh copy each time, so a test can change its entry without affecting a later one.
NetworkLogEntry row() {
  return tovira::testing::sampleNetworkLogEntry();
}

TEST(NetworkLogEntry, MergeKeyAndCopyWith) {
  NetworkLogEntry entry = row();
  // Seven parts joined by "|". The spaces around "hk 01" remain, so the key does not trim its
  // parts.
  EXPECT_EQ(entry.mergeKey(), "media.test|proxy| hk 01 |domain-suffix|media.test|rule|success");
  entry.nodeName.reset();
  entry.rulePayload.reset();
  // Missing optional parts leave their place empty, which keeps the other parts in position and
  // the number of separators the same.
  EXPECT_EQ(entry.mergeKey(), "media.test|proxy||domain-suffix||rule|success");

  entry = row();
  entry.detail = "old";
  // Only the named fields change. Designated initializers must follow the declaration order of the
  // struct, so this list cannot be rearranged freely.
  NetworkLogEntry copy =
      entry.copyWith({.detail = "new", .timestamp = 5, .downloadBytes = 99, .repeatCount = 2});
  EXPECT_EQ(copy.detail, "new");
  EXPECT_EQ(copy.timestamp, 5);
  EXPECT_EQ(copy.uploadBytes, 10);
  EXPECT_EQ(copy.downloadBytes, 99);
  EXPECT_EQ(copy.repeatCount, 2);
  // Puts the four changed fields back, so that the comparison proves the remaining fields were
  // copied untouched.
  copy.detail = entry.detail;
  copy.timestamp = entry.timestamp;
  copy.downloadBytes = entry.downloadBytes;
  copy.repeatCount = entry.repeatCount;
  EXPECT_EQ(copy, entry);
  // detail is the exception: when it is not given, the copy has none, although entry holds "old".
  // A caller that wants to keep it has to pass it again.
  EXPECT_FALSE(entry.copyWith({}).detail.has_value());
}

// --- The real core ---------------------------------------------------------------------------

// Asks the core's mixed port to open a tunnel and sends a few bytes through it; the connection
// is left open so the core keeps working on it while the test reads the log.
int sendConnect(int mixedPort, const std::string& target) {
  // The caller owns the returned descriptor and must close it; a failure closes it here and
  // returns -1. SOCK_CLOEXEC keeps it out of programs started later.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(mixedPort));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The core dials once the tunnel carries its first bytes, so a few follow the request.
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\nping\r\n";
  // The core may already have dropped the connection. MSG_NOSIGNAL turns that into an error return
  // where SIGPIPE would end the whole test program.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return -1;
  }
  // The reply to CONNECT is not read, since the test only looks at what the core logs.
  return fd;
}

// Reads the core's output line by line until `done` holds or the core has been quiet for
// `quietMs` (a guard against a hung test, never a wait for time to pass).
class CoreOutput {
public:
  // The descriptor is borrowed from the process's stdout pipe, so the GSubprocess must live as
  // long as this object and must have been started with a stdout pipe.
  explicit CoreOutput(GSubprocess* process)
      : fd_(g_unix_input_stream_get_fd(
            G_UNIX_INPUT_STREAM(g_subprocess_get_stdout_pipe(process)))) {}

  // Asks `done` before reading, so lines gathered earlier can satisfy it at once, and then again
  // after each chunk, not each line. New lines are appended to `lines`, so one list can serve
  // several calls.
  template <class Done>
  bool readUntil(Done&& done, std::vector<std::string>& lines, int quietMs = 20000) {
    while (!done(lines)) {
      pollfd p{fd_, POLLIN, 0};
      // 0 means the quiet time ran out and -1 a failed poll. The time starts anew after each read,
      // so it limits silence, not the total duration.
      if (::poll(&p, 1, quietMs) <= 0)
        return false;
      char buffer[4096];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // A read of 0 bytes means the other end closed the pipe, usually because the core has
      // exited, so more waiting would bring nothing.
      if (n <= 0)
        return false;
      pending_.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      // One chunk may hold several lines and end in the middle of one: "a\nb\nc" adds "a" and "b",
      // while "c" waits in pending_ for the next chunk.
      while ((newline = pending_.find('\n')) != std::string::npos) {
        lines.push_back(pending_.substr(0, newline));
        pending_.erase(0, newline + 1);
      }
    }
    return true;
  }

private:
  int fd_;
  // The unfinished last line. It is a member so that it survives from one readUntil call to the
  // next.
  std::string pending_;
};

// The message of a line of the core's text log: `time="..." level=info msg="..."`.
std::string messageOf(const std::string& line) {
  // The search text is five characters long, hence start + 5 below. A line without a message gives
  // an empty string, from which no event is made.
  std::size_t start = line.find("msg=\"");
  if (start == std::string::npos)
    return {};
  std::string message;
  for (std::size_t i = start + 5; i < line.size() && line[i] != '"'; ++i) {
    // Skips the backslash and keeps the character after it, so an escaped quote is copied into the
    // message and does not end the loop.
    if (line[i] == '\\' && i + 1 < line.size())
      ++i;
    message.push_back(line[i]);
  }
  return message;
}

using CoreConnectionEvents = tovira::testing::Sandbox;
using tovira::testing::LoopbackPeer;
using tovira::testing::ReservedPort;

// Four connections cover the kinds of line: a direct dial with a rule, one without a matching
// rule, one through a group and its node, and one refused by a dead proxy.
TEST_F(CoreConnectionEvents, EventsFromTheRealCoresLog) {
  TOVIRA_REQUIRE_CORE();
  // Targets the core dials: the kernel completes each connection, which is all a dial needs.
  LoopbackPeer direct, unmatched(std::nullopt, "127.0.0.3"), behindNode(std::nullopt, "127.0.0.4");
  // A port for the dead proxy to be refused at, and ports the two cores listen on.
  ReservedPort deadProxy, nodePort, mixedPort;
  ASSERT_TRUE(direct.port() && unmatched.port() && behindNode.port() && deadProxy.port() &&
              nodePort.port() && mixedPort.port());

  // The node side is a SOCKS listener that sends whatever it gets directly on, so the client's
  // dials to it can really succeed.
  const std::string node = "log-level: info\nmode: rule\nipv6: false\ndns:\n  enable: false\n"
                           "listeners:\n  - name: socks-in\n    type: socks\n"
                           "    listen: 127.0.0.1\n    port: " +
                           std::to_string(nodePort.port()) +
                           "\n    udp: false\nrules:\n  - MATCH,DIRECT\n";
  const std::string client =
      "mixed-port: " + std::to_string(mixedPort.port()) +
      "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nipv6: false\n"
      "log-level: info\ndns:\n  enable: false\nproxies:\n"
      "  - name: \"[HK] 01 · VLESS\"\n    type: socks5\n    server: 127.0.0.1\n    port: " +
      std::to_string(nodePort.port()) +
      "\n  - name: \"Dead [x] · VLESS\"\n    type: socks5\n    server: 127.0.0.1\n    port: " +
      std::to_string(deadProxy.port()) +
      "\nproxy-groups:\n"
      "  - name: \"TOVIRA · [HK] 01 · 自动\"\n    type: select\n    proxies: [\"[HK] 01 · "
      "VLESS\"]\n"
      "  - name: \"TOVIRA · Dead [x] · 自动\"\n    type: select\n"
      "    proxies: [\"Dead [x] · VLESS\"]\n"
      "rules:\n"
      "  - \"DOMAIN,dead.test,TOVIRA · Dead [x] · 自动\"\n"
      "  - \"IP-CIDR,127.0.0.4/32,TOVIRA · [HK] 01 · 自动,no-resolve\"\n"
      "  - IP-CIDR,127.0.0.1/32,DIRECT,no-resolve\n";
  tovira::testing::writeFile(root() / "node" / "config.yaml", node);
  tovira::testing::writeFile(root() / "client" / "config.yaml", client);

  const std::string core = tovira::testing::corePath();
  // Each core gets its own directory. Stderr is merged into stdout, so one reader sees all output,
  // and the argument list must end with nullptr.
  auto start = [&](const char* name) {
    const std::string home = (root() / name).string();
    const std::string config = (root() / name / "config.yaml").string();
    GError* error = nullptr;
    GSubprocess* process =
        g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                       G_SUBPROCESS_FLAGS_STDERR_MERGE),
                         &error, core.c_str(), "-d", home.c_str(), "-f", config.c_str(), nullptr);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    return process;
  };
  GSubprocess* nodeCore = start("node");
  GSubprocess* clientCore = start("client");
  ASSERT_TRUE(nodeCore && clientCore);
  CoreOutput nodeOutput(nodeCore), clientOutput(clientCore);
  // Two phrases are accepted because the cores announce a listener in different words.
  auto listening = [](const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      if (line.find("listening at") != std::string::npos ||
          line.find("proxy listening") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  // Both lists grow over the whole test. The final wait therefore also sees the lines that the
  // probes produced.
  std::vector<std::string> nodeLines, clientLines;
  ASSERT_TRUE(nodeOutput.readUntil(listening, nodeLines));
  ASSERT_TRUE(clientOutput.readUntil(listening, clientLines));

  // The core accepts connections a moment before its tunnel runs and drops them until then:
  // probe with the direct target until the core logs it.
  const std::string directTarget = "127.0.0.1:" + std::to_string(direct.port());
  std::vector<int> sockets;
  bool tunnelRunning = false;
  // At most 50 probes, each followed by up to 200 ms of silence, so a quiet core is given up after
  // about 10 seconds.
  for (int attempt = 0; attempt < 50 && !tunnelRunning; ++attempt) {
    int fd = sendConnect(mixedPort.port(), directTarget);
    ASSERT_GE(fd, 0);
    // Kept open until the events are in; they are closed together further down.
    sockets.push_back(fd);
    tunnelRunning = clientOutput.readUntil(
        [](const std::vector<std::string>& lines) {
          // Looks at the newest line only; the lines from the start phase are already in the list.
          return !lines.empty() && lines.back().find("[TCP]") != std::string::npos;
        },
        clientLines, 200);
  }
  ASSERT_TRUE(tunnelRunning) << "the core never routed a connection";
  for (const std::string& target :
       {std::string("dead.test:80"), "127.0.0.3:" + std::to_string(unmatched.port()),
        "127.0.0.4:" + std::to_string(behindNode.port())}) {
    int fd = sendConnect(mixedPort.port(), target);
    ASSERT_GE(fd, 0) << target;
    sockets.push_back(fd);
  }

  std::vector<RuntimeConnectionInfo> events;
  // Runs after each chunk and parses all lines from the beginning, so events is cleared first;
  // otherwise earlier connections would be added again and again.
  auto collect = [&](const std::vector<std::string>& lines) {
    events.clear();
    int counter = 0;
    for (const auto& line : lines) {
      // The counter also advances for lines that give no event, so an id tells the position of its
      // line in the log.
      auto event = RuntimeConnectionInfo::fromMihomoLog(messageOf(line),
                                                        "event-" + std::to_string(counter++));
      if (event)
        events.push_back(*event);
    }
    auto seen = [&](auto&& predicate) {
      for (const auto& e : events) {
        if (predicate(e))
          return true;
      }
      return false;
    };
    // Done once all four destinations have appeared, in whatever order. The direct one may occur
    // several times because of the probes.
    return seen([](const RuntimeConnectionInfo& e) { return e.host == "dead.test"; }) &&
           seen([&](const RuntimeConnectionInfo& e) { return e.destinationIP == "127.0.0.1"; }) &&
           seen([&](const RuntimeConnectionInfo& e) { return e.destinationIP == "127.0.0.3"; }) &&
           seen([&](const RuntimeConnectionInfo& e) { return e.destinationIP == "127.0.0.4"; });
  };
  // The result is only stored here. Asserting at once would leave the test before the sockets are
  // closed and the cores stopped.
  const bool complete = clientOutput.readUntil(collect, clientLines);
  for (int fd : sockets)
    ::close(fd);
  g_subprocess_send_signal(clientCore, SIGTERM);
  g_subprocess_send_signal(nodeCore, SIGTERM);
  // Waiting after the signal makes sure both processes have ended before their objects are
  // released.
  g_subprocess_wait(clientCore, nullptr, nullptr);
  g_subprocess_wait(nodeCore, nullptr, nullptr);
  g_object_unref(clientCore);
  g_object_unref(nodeCore);
  ASSERT_TRUE(complete) << "the core did not log all four connections:\n"
                        << [&] {
                             std::string all;
                             for (const auto& line : clientLines)
                               all += line + "\n";
                             return all;
                           }();

  for (const auto& e : events) {
    SCOPED_TRACE(e.metadata["runtimeLog"].get<std::string>());
    if (e.host == "dead.test") {
      // The error's wording includes a port that changes from run to run, so only its presence is
      // checked.
      EXPECT_FALSE(e.error.empty());
      EXPECT_EQ(e.destinationPort, 80);
      // The dial failed, so the log names the group and not the node inside it.
      EXPECT_EQ(e.chains, (Strings{"TOVIRA · Dead [x] · 自动"}));
      EXPECT_EQ(e.rule, "Domain");
      EXPECT_EQ(e.rulePayload, "dead.test");
    } else if (e.destinationIP == "127.0.0.1") {
      EXPECT_EQ(e.destinationPort, direct.port());
      EXPECT_EQ(e.chains, (Strings{"DIRECT"}));
      // The configuration says "IP-CIDR", while the log, and with it the event, says "IPCIDR".
      EXPECT_EQ(e.rule, "IPCIDR");
      EXPECT_EQ(e.rulePayload, "127.0.0.1/32");
    } else if (e.destinationIP == "127.0.0.3") {
      EXPECT_EQ(e.chains, (Strings{"DIRECT"}));
      EXPECT_EQ(e.rule, "");
    } else {
      // Also guards this last branch: an event for some other destination would end up here and
      // fail.
      EXPECT_EQ(e.destinationIP, "127.0.0.4");
      // On a busy machine the node's own core may still drop what reaches it before its tunnel
      // runs: the failed dial names the group alone.
      if (e.error.empty())
        EXPECT_EQ(e.chains, (Strings{"[HK] 01 · VLESS", "TOVIRA · [HK] 01 · 自动"}));
      else
        EXPECT_EQ(e.chains, (Strings{"TOVIRA · [HK] 01 · 自动"}));
      EXPECT_EQ(e.rule, "IPCIDR");
    }
  }
}

} // namespace
