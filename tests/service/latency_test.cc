/*
 * Checks latency measurement from its input rules up to whole measurements. The parsers, the rate
 * limiter and the interface filter are called directly; measureDirectLatency runs on a scripted
 * network whose pings the test answers, fails or leaves open; DNS queries go to an HTTP server on
 * loopback. Failures are mostly compared by their text, through errorOf(). The loopback queries
 * bind a socket to an interface, and their tests skip when that is not permitted. The command line
 * entry is called inside the test process, with its output captured.
 */
#include <net/if.h>

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include "base/async.h"
#include "support/loopback_http.h"
#include "support/loopback_server.h"
#include "tovira-service/direct_interfaces.h"
#include "tovira-service/direct_latency.h"
#include "tovira-service/icmp_latency.h"
#include "tovira-service/latency_rate_limiter.h"
#include "tovira-service/messages.h"

namespace tovira::service {
namespace {

using namespace std::chrono_literals;
using base::runUntilComplete;

// Runs fn and turns its exception into text. The fixed text for a normal return makes a missing
// exception fail the comparison instead of passing unseen.
template <class F> std::string errorOf(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return errorText(e);
  }
  return "(no error)";
}

TEST(LatencyTarget, HostPortAndTimeoutFollowTheTargetRule) {
  // Blanks around the host and the scheme are removed, and a timeout of 0 stands for the default
  // of 3000 ms.
  auto target = normalizeLatencyTarget("  http://node.example  ", 443, 0);
  EXPECT_EQ(target.host, "node.example");
  EXPECT_EQ(target.port, 443);
  EXPECT_EQ(target.timeout, 3000ms);
  // The host keeps its letter case; folding it is left to the rate limiter.
  EXPECT_EQ(normalizeLatencyTarget("https://Node.Example", 1, 50).host, "Node.Example");
  // Both prefixes go, one after the other.
  EXPECT_EQ(normalizeLatencyTarget("http://https://h", 1, 1).host, "h");
  // Positive timeouts are held between 100 and 10000 ms, so 50 becomes 100 and 60000 becomes
  // 10000. A negative one gets the default, not the lower bound.
  EXPECT_EQ(normalizeLatencyTarget("h", 1, 50).timeout, 100ms);
  EXPECT_EQ(normalizeLatencyTarget("h", 1, 60000).timeout, 10000ms);
  EXPECT_EQ(normalizeLatencyTarget("h", 1, -5).timeout, 3000ms);
  EXPECT_EQ(normalizeLatencyTarget("h", 1, 1234).timeout, 1234ms);

  const struct {
    const char* host;
    long long port;
    const char* error;
  } refused[] = {
      {"   ", 1, "host is required"},
      {"HTTP://node", 1, "host must not include a path"},
      {"https://node/path", 1, "host must not include a path"},
      {"node", 0, "port must be between 1 and 65535"},
      {"node", 65536, "port must be between 1 and 65535"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(errorOf([&] { normalizeLatencyTarget(c.host, c.port, 0); }), c.error) << c.host;
  }
}

// The latency is written even when it is 0, while empty texts and a zero wait are left out. The
// line end is part of the result.
TEST(LatencyResponse, LeavesOutEmptyMembers) {
  LatencyResponse ok;
  ok.latencyMs = 12;
  EXPECT_EQ(ok.toJson(), "{\"latencyMs\":12}\n");
  LatencyResponse limited;
  limited.error = "RATE_LIMITED";
  limited.code = "RATE_LIMITED";
  limited.message = "测速过于频繁，请稍后再试";
  limited.retryAfterMs = 6800;
  EXPECT_EQ(limited.toJson(),
            "{\"latencyMs\":0,\"error\":\"RATE_LIMITED\",\"code\":\"RATE_LIMITED\","
            "\"message\":\"测速过于频繁，请稍后再试\",\"retryAfterMs\":6800}\n");
}

// allow() returns nothing when the measurement may go ahead and the remaining wait when it may
// not, so EXPECT_FALSE here means "allowed". The clock is passed in, which lets the test move time
// without sleeping.
TEST(LatencyRateLimiter, OneMeasurementPerTargetEveryTenSeconds) {
  auto now = LatencyRateLimiter::Clock::time_point{} + 1h;
  LatencyRateLimiter limiter([&] { return now; });
  EXPECT_FALSE(limiter.allow("Node.Example", 443));
  now += 3200ms;
  auto wait = limiter.allow("node.example", 443);
  ASSERT_TRUE(wait);
  // 3200 ms of the 10000 have passed, which leaves 6800. The different letter case did not make it
  // another target.
  EXPECT_EQ(*wait, 6800ms);
  // The port is part of the target, so another port has its own interval.
  EXPECT_FALSE(limiter.allow("node.example", 8443));
  now += 6800ms;
  // Exactly 10 seconds after the first measurement it is allowed again; the refused call in
  // between did not start the wait anew.
  EXPECT_FALSE(limiter.allow("node.example", 443));
  // Letter case beyond ASCII counts too.
  EXPECT_FALSE(limiter.allow("ÄRGER.example", 443));
  EXPECT_TRUE(limiter.allow("ärger.example", 443));
}

TEST(DirectInterfaces, VirtualLoopbackAndAddresslessInterfacesAreNeverUsed) {
  const std::vector<unsigned char> mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  const unsigned up = IFF_UP | IFF_RUNNING;
  EXPECT_TRUE(isDirectInterface("eth0", mac, up));
  // A veth end counts as direct, although it is virtual.
  EXPECT_TRUE(isDirectInterface("veth-a", mac, up));
  // These names come with a hardware address and running flags that pass for eth0, so the name
  // alone must cause the refusal. The telling part may stand inside the name or be in upper case.
  for (const char* name : {"tun0", "wg-tailscale", "docker0", "myvirtualnic", "Tovira1", "tap3",
                           "utun", "zerotier0", "vmnet8-vmware"}) {
    EXPECT_FALSE(isDirectInterface(name, mac, up)) << name;
  }
  // One condition is broken at a time from here: no hardware address, not up, and the loopback
  // flag.
  EXPECT_FALSE(isDirectInterface("ppp0", {}, up));
  EXPECT_FALSE(isDirectInterface("eth1", mac, 0));
  EXPECT_FALSE(isDirectInterface("lo", mac, up | IFF_LOOPBACK));
}

// Times are rounded to the nearest millisecond but never below 1: 12.5 gives 13, 12.49 gives 12
// and 0.046 gives 1. A result of 0 would look like a failed measurement. The reply line may lack
// its line end.
TEST(IcmpLatency, EchoTimeIsReadFromTheFirstReplyLine) {
  const struct {
    const char* output;
    int ms;
  } cases[] = {
      {"PING 10.0.0.2 (10.0.0.2) from 10.0.0.1 veth0: 56(84) bytes of data.\n"
       "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=0.046 ms\n",
       1},
      {"64 bytes from 1.2.3.4: icmp_seq=1 ttl=57 time=12.5 ms\n", 13},
      {"64 bytes from 1.2.3.4: icmp_seq=1 ttl=57 time=12.49 ms\n", 12},
      {"64 bytes from host (1.2.3.4): icmp_seq=1 ttl=57 time<1 ms\n", 1},
      {"64 bytes from ::1: icmp_seq=1 ttl=64 time=3 ms", 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseEchoReplyRTT(c.output), c.ms) << c.output;
  EXPECT_EQ(
      errorOf([] { parseEchoReplyRTT("1 packets transmitted, 0 received, 100% packet loss"); }),
      "no ICMP echo reply");
  // A reply that is there but out of range has its own error, apart from the one for no reply.
  EXPECT_EQ(errorOf([] { parseEchoReplyRTT("64 bytes from 1.2.3.4: icmp_seq=1 time=10001 ms\n"); }),
            "invalid ICMP RTT");
}

TEST(DirectDns, AnswersKeepAddressesOfTheWantedFamily) {
  // Type 1 is an IPv4 address, 28 an IPv6 address and 5 an alias. The alias, the unspecified
  // address and the multicast address must be dropped, and the member names may be in either case.
  const std::string answer = R"({"Status":0,"Answer":[
    {"name":"node.example.","type":5,"data":"edge.example."},
    {"name":"edge.example.","type":1,"data":"203.0.113.7"},
    {"name":"edge.example.","type":1,"data":"0.0.0.0"},
    {"name":"edge.example.","type":1,"data":"224.0.0.1"},
    {"name":"edge.example.","type":28,"data":"2001:db8::1"},
    {"name":"edge.example.","TYPE":1,"DATA":"203.0.113.8"}]})";
  EXPECT_EQ(parseDirectDNS(answer, false),
            (std::vector<std::string>{"203.0.113.7", "203.0.113.8"}));
  EXPECT_EQ(parseDirectDNS(answer, true), (std::vector<std::string>{"2001:db8::1"}));
  // An IPv4 address written in mapped IPv6 form comes out as plain IPv4.
  EXPECT_EQ(
      parseDirectDNS(R"({"status":0,"answer":[{"type":1,"data":"::ffff:198.51.100.1"}]})", false),
      (std::vector<std::string>{"198.51.100.1"}));

  // Ten usable addresses go in and only eight may come out, which bounds the number of pings that
  // follow.
  std::string many = R"({"Status":0,"Answer":[)";
  for (int i = 1; i <= 10; ++i) {
    many += std::string(i > 1 ? "," : "") + R"({"type":1,"data":"198.51.100.)" + std::to_string(i) +
            "\"}";
  }
  EXPECT_EQ(parseDirectDNS(many + "]}", false).size(), 8u);

  EXPECT_EQ(errorOf([] { parseDirectDNS(R"({"Status":3})", false); }), "direct DNS status 3");
  // The first call must succeed; the error comes from the second, whose answer holds no address
  // list at all.
  EXPECT_EQ(
      errorOf([&] { parseDirectDNS(answer, false), parseDirectDNS(R"({"Status":0})", true); }),
      "direct DNS returned no compatible address");
  // The status has to be a number; "0" as a string is refused, not converted.
  EXPECT_EQ(errorOf([] { parseDirectDNS(R"({"Status":"0"})", false); }),
            "invalid direct DNS answer");
  // Here the text is the JSON parser's own, so any error will do.
  EXPECT_NE(errorOf([] { parseDirectDNS("<html>", false); }), "(no error)");
}

// A measurement whose network is scripted: each interface's pings are answered by the test.
struct ScriptedNetwork {
  std::vector<DirectInterface> entries;
  // What resolving gives for each interface name; an interface not listed gets an empty list.
  std::map<std::string, std::vector<std::string>> addresses;
  // Per interface: a result in milliseconds, an error text, or (neither) an echo that never
  // comes and only ends when the measurement cancels it.
  struct Reply {
    int ms = 0;
    std::string error;
    // The failure arrives only when the test sends it with `failLate`.
    bool late = false;
  };
  // Pings held back by `late`, in the order they were asked for, each with the error that will end
  // it.
  std::vector<std::pair<base::Completion<int>, std::string>> lateFailures;
  void failLate() {
    for (auto& [echo, error] : lateFailures)
      echo.fail(ServiceError(error));
  }
  std::map<std::string, std::optional<Reply>> replies;
  std::vector<std::string> cancelled;
  // One entry for each ping started, whatever its outcome, so the size also counts the pings.
  std::vector<Deadline> pingDeadlines;

  // The functions keep a pointer to this network, so it must outlive the measurement that uses
  // them.
  DirectLatencyProbe probe() {
    DirectLatencyProbe probe;
    probe.interfaces = [this] { return entries; };
    probe.resolve = [this](Deadline, DirectInterface entry, std::string, GCancellable*) {
      return base::completedTask(addresses[entry.name]);
    };
    probe.ping = [this](Deadline deadline, std::string name, std::string, bool,
                        GCancellable* cancellable) -> base::Task<int> {
      pingDeadlines.push_back(deadline);
      // Looking up an interface without a scripted reply adds an empty entry, which selects the
      // echo that never comes.
      const auto& reply = replies[name];
      // An empty error text marks success, so `late` has an effect only on a reply that carries an
      // error.
      if (reply && reply->error.empty())
        return base::completedTask(reply->ms);
      if (reply && reply->late) {
        lateFailures.emplace_back(base::Completion<int>(), reply->error);
        return lateFailures.back().first.task();
      }
      if (reply)
        return base::failedTask<int>(ServiceError(reply->error));
      base::Completion<int> echo;
      // Carries what the cancel handler needs after this call has returned. Its copy of the
      // completion ends the same task that is returned below, and GLib deletes it through the
      // destroy function.
      struct Pending {
        ScriptedNetwork* network;
        std::string name;
        base::Completion<int> echo;
      };
      g_cancellable_connect(cancellable, G_CALLBACK(+[](GCancellable*, gpointer data) {
                              auto* pending = static_cast<Pending*>(data);
                              pending->network->cancelled.push_back(pending->name);
                              pending->echo.fail(ServiceError("ping was cancelled"));
                            }),
                            new Pending{this, name, echo},
                            [](gpointer data) { delete static_cast<Pending*>(data); });
      return echo.task();
    };
    return probe;
  }
};

// wlan0 answers at once with 7. The other two have no scripted reply and could end only by being
// cancelled, so the list proves that the measurement stopped them and did not wait.
TEST(DirectLatency, FirstReplyWinsAndTheRestIsStopped) {
  ScriptedNetwork network;
  network.entries = {{2, "eth0", "192.0.2.10", false},
                     {3, "wlan0", "192.0.2.11", false},
                     {4, "eth1", "192.0.2.12", false}};
  for (const auto& entry : network.entries)
    network.addresses[entry.name] = {"198.51.100.1"};
  network.replies["wlan0"] = ScriptedNetwork::Reply{7, ""};
  auto measurement = measureDirectLatency({"node", 1, 3000ms}, network.probe());
  EXPECT_EQ(runUntilComplete(measurement), 7);
  EXPECT_EQ(network.cancelled, (std::vector<std::string>{"eth0", "eth1"}));
}

TEST(DirectLatency, WithoutAReplyTheLastFailureIsTheAnswer) {
  ScriptedNetwork network;
  network.entries = {{2, "eth0", "192.0.2.10", false}, {3, "wlan0", "192.0.2.11", false}};
  network.addresses["eth0"] = {"198.51.100.1", "198.51.100.2"};
  network.addresses["wlan0"] = {"198.51.100.1"};
  network.replies["eth0"] = ScriptedNetwork::Reply{0, "exit status 1", true};
  network.replies["wlan0"] = ScriptedNetwork::Reply{0, "no ICMP echo reply"};
  auto measurement = measureDirectLatency({"node", 1, 3000ms}, network.probe());
  // By now wlan0 has failed, but the first ping of eth0 is still open, so there must be no result
  // yet.
  base::drainLoop();
  ASSERT_FALSE(measurement.done());
  network.failLate();
  base::drainLoop();
  // eth0 goes on to its second address, which fails late as well.
  network.failLate();
  // The error of eth0 came last and replaces the earlier one of wlan0. Three pings were made: two
  // addresses on eth0 and one on wlan0.
  EXPECT_EQ(errorOf([&] { runUntilComplete(measurement); }), "exit status 1");
  EXPECT_EQ(network.pingDeadlines.size(), 3u);

  // With no address there is no ping and so no failure to report; a general text takes its place.
  ScriptedNetwork empty;
  empty.entries = {{2, "eth0", "192.0.2.10", false}};
  auto nothing = measureDirectLatency({"node", 1, 3000ms}, empty.probe());
  EXPECT_EQ(errorOf([&] { runUntilComplete(nothing); }), "no direct ICMP reply");
}

TEST(DirectLatency, EachAddressGetsAShareOfTheTimeLeft) {
  ScriptedNetwork network;
  network.entries = {{2, "eth0", "192.0.2.10", false}};
  network.addresses["eth0"] = {"198.51.100.1", "198.51.100.2", "198.51.100.3"};
  network.replies["eth0"] = ScriptedNetwork::Reply{0, "exit status 1"};
  // Taken before the measurement starts; the extra 50 ms below cover the time between the two.
  const auto start = Clock::now();
  auto measurement = measureDirectLatency({"node", 1, 3000ms}, network.probe());
  EXPECT_THROW(runUntilComplete(measurement), ServiceError);
  ASSERT_EQ(network.pingDeadlines.size(), 3u);
  // With 3000 ms for three addresses, the deadlines may lie at most 1000, 2000 and 3000 ms after
  // the start. A silent first address can therefore not use up the time of the others.
  EXPECT_LE(network.pingDeadlines[0] - start, 1000ms + 50ms);
  EXPECT_LE(network.pingDeadlines[1] - start, 2000ms + 50ms);
  EXPECT_LE(network.pingDeadlines[2] - start, 3000ms + 50ms);
}

TEST(DirectLatency, LiteralHostsMustMatchTheInterfaceFamily) {
  const Deadline deadline = Clock::now() + 1s;
  // The server list is empty, so a literal has to be settled without DNS. The mapped form counts
  // as IPv4 and fits the IPv4 interface.
  auto v4 = resolveDirectLatency(deadline, {2, "eth0", "192.0.2.10", false}, "::ffff:198.51.100.4",
                                 nullptr, {});
  EXPECT_EQ(runUntilComplete(v4), (std::vector<std::string>{"198.51.100.4"}));
  auto mismatch =
      resolveDirectLatency(deadline, {2, "eth0", "192.0.2.10", false}, "2001:db8::5", nullptr, {});
  EXPECT_EQ(errorOf([&] { runUntilComplete(mismatch); }), "incompatible address family");
}

// A resolver on loopback answering the DNS JSON format the way the test says.
class DnsStandIn {
public:
  explicit DnsStandIn(std::function<void(SoupServerMessage*)> answer) {
    // The request is recorded before it is answered, so refused and failed ones are counted as
    // well. The handler keeps `this`, which ties it to the object's address.
    server_.handle("", [this, answer = std::move(answer)](SoupServerMessage* message,
                                                          const std::string& path) {
      GUri* uri = soup_server_message_get_uri(message);
      requests.push_back(path + "?" + (g_uri_get_query(uri) ? g_uri_get_query(uri) : ""));
      const char* accept =
          soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Accept");
      // A missing header is stored as an empty text, which keeps the positions equal to those in
      // requests.
      accepts.push_back(accept ? accept : "");
      answer(message);
    });
  }
  // Only the port differs from run to run; the last value turns TLS off.
  DirectDnsServer server(const std::string& path = "/resolve") const {
    return DirectDnsServer{"127.0.0.1", "::1", "doh.test", path, server_.port(), false};
  }
  std::vector<std::string> requests;
  std::vector<std::string> accepts;

private:
  tovira::testing::LoopbackServer server_;
};

void answerJson(SoupServerMessage* message, const std::string& body, bool chunked = false) {
  soup_server_message_set_status(message, 200, nullptr);
  if (!chunked) {
    // The body is copied because the caller's string may be gone before the server sends it.
    soup_server_message_set_response(message, "application/dns-json", SOUP_MEMORY_COPY, body.data(),
                                     body.size());
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  SoupMessageBody* responseBody = soup_server_message_get_response_body(message);
  // Cut in the middle, so neither chunk is valid JSON alone and the reader has to join them.
  const std::size_t half = body.size() / 2;
  soup_message_body_append(responseBody, SOUP_MEMORY_COPY, body.data(), half);
  soup_message_body_append(responseBody, SOUP_MEMORY_COPY, body.data() + half, body.size() - half);
  soup_message_body_complete(responseBody);
}

class DirectDnsQuery : public ::testing::Test {
protected:
  void SetUp() override {
    // The lookup gives 0 when there is no such interface, which SetUp() takes as the reason to
    // skip.
    loopback_ = DirectInterface{static_cast<int>(if_nametoindex("lo")), "lo", "127.0.0.1", false};
    if (loopback_.index == 0)
      GTEST_SKIP() << "no loopback interface";
  }
  // Runs one query on the loopback interface. A failure to bind is noted in skipped_ and thrown
  // on, because GTEST_SKIP returns from the function it stands in and works only in one that
  // returns nothing; the test itself has to skip.
  std::vector<std::string> query(const DirectDnsServer& server) {
    auto task = queryDirectDNS(Clock::now() + 2s, loopback_, "node.example", server, nullptr);
    try {
      return runUntilComplete(task);
    } catch (const ServiceError& e) {
      if (std::string(e.what()).find("SO_BINDTODEVICE") != std::string::npos) {
        skipped_ = e.what();
      }
      throw;
    }
  }
  DirectInterface loopback_;
  std::string skipped_;
};

TEST_F(DirectDnsQuery, AsksOverTheBoundSocketAndReadsTheAnswer) {
  const std::string answer =
      R"({"Status":0,"Answer":[{"type":5,"data":"edge."},{"type":1,"data":"198.51.100.9"}]})";
  DnsStandIn standIn([&](SoupServerMessage* message) { answerJson(message, answer); });
  std::vector<std::string> addresses;
  try {
    addresses = query(standIn.server());
  } catch (const ServiceError& e) {
    if (!skipped_.empty())
      GTEST_SKIP() << "binding to an interface needs privileges: " << skipped_;
    FAIL() << e.what();
  }
  EXPECT_EQ(addresses, (std::vector<std::string>{"198.51.100.9"}));
  ASSERT_EQ(standIn.requests.size(), 1u);
  // The loopback entry is an IPv4 one, hence type A.
  EXPECT_EQ(standIn.requests[0], "/resolve?name=node.example&type=A");
  EXPECT_EQ(standIn.accepts[0], "application/dns-json");

  // The same answer in chunks and under another path. No skip is needed here, since the query
  // above has shown that binding works.
  DnsStandIn chunked([&](SoupServerMessage* message) { answerJson(message, answer, true); });
  EXPECT_EQ(query(chunked.server("/dns-query")), (std::vector<std::string>{"198.51.100.9"}));
}

TEST_F(DirectDnsQuery, RedirectsAndFailedAnswersAreRefused) {
  DnsStandIn redirect([](SoupServerMessage* message) {
    soup_server_message_set_redirect(message, 302, "http://127.0.0.1:1/elsewhere");
  });
  DnsStandIn broken(
      [](SoupServerMessage* message) { soup_server_message_set_status(message, 500, nullptr); });
  try {
    query(redirect.server());
    // Reached only when the query returns normally, which would mean the redirect was not refused.
    FAIL() << "redirect followed";
  } catch (const ServiceError& e) {
    if (!skipped_.empty())
      GTEST_SKIP() << "binding to an interface needs privileges: " << skipped_;
    EXPECT_STREQ(e.what(), "direct DNS redirect rejected");
  }
  EXPECT_EQ(errorOf([&] { query(broken.server()); }), "direct DNS HTTP 500");

  // Asked together: one good answer is enough; when both fail, the later failure counts.
  DnsStandIn good([](SoupServerMessage* message) {
    answerJson(message, R"({"Status":0,"Answer":[{"type":1,"data":"198.51.100.10"}]})");
  });
  // The broken server's failure must not end the race while the good one can still answer.
  auto raced = resolveDirectLatency(Clock::now() + 2s, loopback_, "node.example", nullptr,
                                    {broken.server(), good.server()});
  EXPECT_EQ(runUntilComplete(raced), (std::vector<std::string>{"198.51.100.10"}));
  auto bothFail = resolveDirectLatency(Clock::now() + 2s, loopback_, "node.example", nullptr,
                                       {broken.server(), redirect.server()});
  // Both requests run at the same time, so either failure may be the later one.
  const std::string failure = errorOf([&] { runUntilComplete(bothFail); });
  EXPECT_TRUE(failure == "direct DNS HTTP 500" || failure == "direct DNS redirect rejected")
      << failure;
}

TEST_F(DirectDnsQuery, TlsNamesTheResolversHostWhileConnectingToItsAddress) {
  const std::string tls = std::string(TOVIRA_SOURCE_DIR) + "/tests/support/tls/";
  GError* error = nullptr;
  auto trust = base::GObjectRef<GTlsDatabase>::adopt(
      g_tls_file_database_new((tls + "test-ca.pem").c_str(), &error));
  ASSERT_TRUE(trust) << error->message;
  GTlsBackend* backend = g_tls_backend_get_default();
  // This changes the default for the whole process, so it has to be put back before other tests
  // run.
  g_tls_backend_set_default_database(backend, trust.get());

  const auto certificate = tovira::testing::testServerCertificate();
  ASSERT_TRUE(certificate);
  tovira::testing::LoopbackServer server({.certificate = certificate.get()});
  server.handle("", [](SoupServerMessage* message, const std::string&) {
    answerJson(message, R"({"Status":0,"Answer":[{"type":1,"data":"198.51.100.11"}]})");
  });
  DirectDnsServer resolver{"127.0.0.1", "::1", "localhost", "/resolve", server.port(), true};
  // Holds the address or the error text, so that the checks can wait until the default database is
  // back and a mismatch shows its cause.
  std::string outcome;
  try {
    outcome = query(resolver).at(0);
  } catch (const ServiceError& e) {
    outcome = e.what();
  }
  // The certificate names "localhost": another name must not pass.
  resolver.tlsHost = "resolver.invalid";
  std::string wrongName;
  try {
    query(resolver);
  } catch (const ServiceError& e) {
    wrongName = e.what();
  }
  // Null brings back the system's default. It comes before the skip and the checks.
  g_tls_backend_set_default_database(backend, nullptr);
  if (!skipped_.empty())
    GTEST_SKIP() << "binding to an interface needs privileges: " << skipped_;
  EXPECT_EQ(outcome, "198.51.100.11");
  // If the wrong name were accepted, this text would be empty and the check would fail.
  EXPECT_NE(wrongName.find("certificate"), std::string::npos) << wrongName;
}

// The whole text must be the number, with at most one sign. Leading zeros do not make it octal,
// and a value one above the largest is refused, not cut down. Negative numbers pass here; the
// target rule later gives them the default timeout.
TEST(LatencyCli, TimeOutIsAnyDecimalWholeNumberOf64Bits) {
  const struct {
    const char* text;
    std::optional<long long> value;
  } cases[] = {
      {"500", 500},
      {"+500", 500},
      {"-5", -5},
      {"0007", 7},
      {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"5ms", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseWholeNumber(c.text), c.value) << c.text;
}

// The list starts with the option itself, without a program name. A wrong count, a bad number and
// a host the target rule refuses all end with the same code.
TEST(LatencyCli, UnusableArgumentsExitTwoWithNothingPrinted) {
  const std::vector<std::vector<std::string>> cases = {
      {"--icmp-latency"},
      {"--icmp-latency", "node"},
      {"--icmp-latency", "node", "500", "extra"},
      {"--icmp-latency", "node", "5x"},
      {"--icmp-latency", "node", ""},
      {"--icmp-latency", "node/path", "500"},
      {"--icmp-latency", " ", "500"},
  };
  for (const auto& args : cases) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(runLatencyCLI(args), 2) << args.size();
    // Fetching the text also ends the capture, which must happen before the next round starts
    // another.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
}

} // namespace
} // namespace tovira::service
