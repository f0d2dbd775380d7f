/*
 * Checks the IP test from its pure parts up to whole queries: country codes, the three answer
 * parsers, the error summary and curl's time limit run on fixed input, then queryAll runs against
 * a loopback HTTPS server. Without a proxy port the queries use the service's own HTTP path, and
 * with one they start a curl program per source. The fixtures stack: the first serves the three
 * answers and records request headers, the second adds a running core whose mixed port is the
 * proxy. Results come back as IPinfo, IP.SB, Cloudflare, and a source that fails carries its error
 * in its own entry.
 */
#include "nodes/ip_test_service.h"

#include <signal.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/json.h"
#include "base/process.h"
#include "nodes/country_codes.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

// Generous for the direct queries: on a loaded machine under the sanitizers, loading the system
// trust store alone can take seconds, and these tests are not about the time limit.
constexpr std::chrono::milliseconds kDirectLimit = std::chrono::seconds(60);

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The three services' answers in their real formats.
constexpr const char* kIpInfoBody = R"({
  "ip": "203.0.113.7",
  "hostname": "host-7.example.net",
  "city": "Frankfurt am Main",
  "region": "Hesse",
  "country": "DE",
  "loc": "50.1155,8.6842",
  "org": "AS64500 Example Networks",
  "postal": "60311",
  "timezone": "Europe/Berlin",
  "readme": "https://ipinfo.io/missingauth"
})";
// The overlapping fields differ on purpose: asn_organization ends in "GmbH" while isp and
// organization do not, and both country and country_code are present, so the expected location
// shows which field wins.
constexpr const char* kIpSbBody =
    R"({"organization":"Example Networks","longitude":8.6842,"timezone":"Europe/Berlin",)"
    R"("isp":"Example Networks","offset":3600,"asn":64500,"asn_organization":"Example Networks GmbH",)"
    R"("country":"Germany","ip":"203.0.113.7","latitude":50.1155,"continent_code":"EU",)"
    R"("country_code":"DE","region":"Hesse","city":"Frankfurt am Main","region_code":"HE"})";
// One key=value pair per line. The parser test expects ip as the address and loc and colo joined
// as the location, "DE · FRA"; the remaining keys must not disturb the result.
constexpr const char* kTraceBody = "fl=123f45\nh=www.cloudflare.com\nip=203.0.113.7\n"
                                   "ts=1765930000.123\nvisit_scheme=https\nuag=curl/7.88.1\n"
                                   "colo=FRA\nsliver=none\nhttp=http/1.1\nloc=DE\ntls=TLSv1.3\n"
                                   "sni=plaintext\nwarp=off\ngateway=off\nrbi=off\nkex=X25519\n";

// Turns a refusal into a comparable string. A body that parses gives "(parsed)", which matches no
// expected message, so a parser that grows too lenient fails the test. An exception of another
// type passes through and fails it too.
std::string parseError(IpTestResult (*parse)(std::string_view, std::int64_t),
                       std::string_view body) {
  try {
    parse(body, 5);
  } catch (const base::FormatError& error) {
    return error.message();
  }
  return "(parsed)";
}

// The table holds officially assigned codes only. XK is in wide use but user-assigned, and UK and
// EU are merely reserved, so none of them counts, while AX is assigned. Values are JSON because
// the field comes from an answer: null and 42 give an empty code instead of throwing.
TEST(IpTestCountryCodes, AssignedCodesComeFromIsoCodes) {
  EXPECT_EQ(assignedCountryCodeCount(), 249u);
  EXPECT_EQ(countryName("DE"), "Germany");
  EXPECT_EQ(countryName("XK"), std::nullopt);
  struct Case {
    base::Json value;
    const char* code;
  };
  const std::vector<Case> cases = {
      {" de ", "DE"}, {"DE", "DE"}, {"jp", "JP"}, {"uk", ""},      {"XK", ""},
      {"EU", ""},     {"AA", ""},   {"ZZ", ""},   {"DEU", ""},     {"", ""},
      {nullptr, ""},  {42, ""},     {"d", ""},    {"Germany", ""}, {"AX", "AX"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalizeIpTestCountryCode(c.value), c.code) << c.value.dump();
}

TEST(IpTestParsers, CloudflareTrace) {
  const auto result = parseCloudflareResult(kTraceBody, 31);
  EXPECT_EQ(result,
            (IpTestResult{"Cloudflare", "203.0.113.7", "DE · FRA", 31, std::nullopt, "DE"}));
  EXPECT_TRUE(result.succeeded());
  // Covers loose input: CRLF ends, a line with an empty key, blanks around the equals sign, and ip
  // given twice, where the later one wins. EU stays visible as the location but gives no country
  // code, as it is not an assigned one.
  const auto later = parseCloudflareResult("ip=1.1.1.1\r\n=skip\r\nip = 203.0.113.9 \r\nloc=EU", 1);
  EXPECT_EQ(later.ip, "203.0.113.9");
  EXPECT_EQ(later.location, "EU");
  EXPECT_EQ(later.countryCode, "");
  EXPECT_EQ(parseError(parseCloudflareResult, "loc=DE\ncolo=FRA\n"), "Missing IP address");
  // An ip key with nothing after it counts as missing, the same as no key at all.
  EXPECT_EQ(parseError(parseCloudflareResult, "ip=\nloc=DE"), "Missing IP address");
}

TEST(IpTestParsers, GeoIpService) {
  const auto result = parseIpSbResult(kIpSbBody, 12);
  EXPECT_EQ(result.source, "IP.SB");
  EXPECT_EQ(result.ip, "203.0.113.7");
  // The parts run country, region, city, network. The country code is preferred to the name, and
  // the numeric asn 64500 becomes "AS64500" in front of asn_organization.
  EXPECT_EQ(result.location, "DE · Hesse · Frankfurt am Main · AS64500 Example Networks GmbH");
  EXPECT_EQ(result.countryCode, "DE");
  struct Case {
    const char* body;
    const char* location;
  };
  // Each body lacks some parts, and the separators must close up around them. An asn already
  // written "AS64501" gets no second prefix, the address may be padded, and the country's name
  // stands in when there is no code.
  const std::vector<Case> cases = {
      {R"({"ip":"2001:db8::1","asn":64500,"isp":"Carrier"})", "AS64500 Carrier"},
      {R"({"ip":" 198.51.100.4 ","asn":"AS64501","organization":"Org"})", "AS64501 Org"},
      {R"({"ip":"198.51.100.4","country":"Japan","city":"Osaka"})", "Japan · Osaka"},
      {R"({"ip":"198.51.100.4","isp":"Only"})", "Only"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseIpSbResult(c.body, 1).location, c.location) << c.body;
  // A country's name alone is shown in the location but is not looked up to find a code.
  EXPECT_EQ(parseIpSbResult(R"({"ip":"198.51.100.4","country":"Japan"})", 1).countryCode, "");
  // The address must be a string holding one plain address: a number, an absent field and a prefix
  // such as /32 are all refused with the same message.
  for (const char* bad : {R"({"ip":"not an address"})", R"({"ip":3405803786})", R"({})",
                          R"({"ip":"203.0.113.7/32"})"}) {
    EXPECT_EQ(parseError(parseIpSbResult, bad), "Missing or invalid IP address") << bad;
  }
  // Valid JSON that is not an object and text that is not JSON at all give the same error.
  EXPECT_EQ(parseError(parseIpSbResult, "[]"), "Invalid IP.SB response");
  EXPECT_EQ(parseError(parseIpSbResult, "<html>"), "Invalid IP.SB response");
}

TEST(IpTestParsers, IpInfo) {
  const auto result = parseIpInfoResult(kIpInfoBody, 40);
  EXPECT_EQ(result, (IpTestResult{"IPinfo", "203.0.113.7",
                                  "DE · Hesse · Frankfurt am Main · AS64500 Example Networks", 40,
                                  std::nullopt, "DE"}));
  EXPECT_EQ(parseError(parseIpInfoResult, R"({"city":"x"})"), "Missing IP address");
  EXPECT_EQ(parseError(parseIpInfoResult, R"("203.0.113.7")"), "Invalid IPinfo response");
}

TEST(IpTestProcessErrors, SummaryAndCurlSeconds) {
  // Lines are trimmed, blank ones dropped and the first three joined, so d and e are lost here.
  EXPECT_EQ(detail::_ipTestProcessErrorSummary("\r\n a \r\n\nb\nc\r\nd\ne\n"), "a | b | c");
  EXPECT_EQ(detail::_ipTestProcessErrorSummary("  \n"), "");
  // The limit is 240 characters with the dots included: 300 become 237 plus "...", while exactly
  // 240 stay whole.
  const std::string longLine(300, 'x');
  EXPECT_EQ(detail::_ipTestProcessErrorSummary(longLine), std::string(237, 'x') + "...");
  EXPECT_EQ(detail::_ipTestProcessErrorSummary(std::string(240, 'y')), std::string(240, 'y'));
  // Milliseconds round up to whole seconds, so 10001 gives 11 and 2500 gives 3. The least is 1,
  // also for zero and negative limits, because curl reads a limit of 0 as none.
  const std::vector<std::pair<int, std::int64_t>> seconds = {{10000, 10}, {10001, 11}, {1, 1},
                                                             {0, 1},      {-5, 1},     {2500, 3}};
  for (const auto& [ms, s] : seconds)
    EXPECT_EQ(detail::_timeoutSecondsForCurl(milliseconds(ms)), s) << ms;
}

// Three loopback HTTPS services in the real formats, each of which can be told to fail.
class IpTestServices : public testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    certificate_ = testing::testServerCertificate();
    // The options take a bare pointer to the certificate, so certificate_ has to be filled before
    // the server is made.
    server_.emplace(testing::LoopbackServerOptions{certificate_.get(), false});
    serve("/json", "application/json", kIpInfoBody);
    serve("/geoip", "application/json", kIpSbBody);
    serve("/cdn-cgi/trace", "text/plain", kTraceBody);
    caPath_ = std::string(TOVIRA_SOURCE_DIR) + "/tests/support/tls/test-ca.pem";
  }
  void TearDown() override {
    // The handlers write to seen_, which is declared after server_ and would be destroyed before
    // it. Dropping the server here ends them while seen_ still exists.
    server_.reset();
    Sandbox::TearDown();
  }

  // Sets the answer for one path. Calling it again for a path replaces what SetUp registered,
  // which is how a test makes a single source fail.
  void serve(const std::string& path, const std::string& type, std::string body,
             unsigned status = 200) {
    server_->handle(
        path, [this, path, type, body, status](SoupServerMessage* message, const std::string&) {
          auto* headers = soup_server_message_get_request_headers(message);
          auto header = [headers](const char* name) {
            const char* value = soup_message_headers_get_one(headers, name);
            return std::string(value ? value : "");
          };
          // Keeps the latest request per path, in the order Cache-Control, Accept, User-Agent,
          // with an empty string for a header that was not sent.
          seen_[path] = {header("Cache-Control"), header("Accept"), header("User-Agent")};
          soup_server_message_set_status(message, status, nullptr);
          soup_server_message_set_response(message, type.c_str(), SOUP_MEMORY_COPY, body.data(),
                                           body.size());
        });
  }

  // Builds a new value on each call, so a test can alter its copy, for example to drop the test
  // authority, without touching the fixture.
  IpTestEndpoints endpoints() const {
    return {server_->url("/json"),
            server_->url("/geoip"),
            server_->url("/cdn-cgi/trace"),
            {testing::readFile(caPath_)},
            false};
  }

  void expectAllSucceeded(const std::vector<IpTestResult>& results) {
    // An ASSERT leaves only this helper, not the calling test; it is here to keep the indexing
    // below in range.
    ASSERT_EQ(results.size(), 3u);
    const char* sources[] = {"IPinfo", "IP.SB", "Cloudflare"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(results[i].source, sources[i]);
      EXPECT_TRUE(results[i].succeeded()) << results[i].error.value_or("");
      EXPECT_EQ(results[i].ip, "203.0.113.7");
      EXPECT_EQ(results[i].countryCode, "DE");
      EXPECT_GE(results[i].elapsedMs, 0);
    }
    // Reading seen_ for a path never requested creates an empty entry, so the size is checked
    // before the first header is read. Cache-Control is required of all three sources, the other
    // two headers only of /geoip.
    ASSERT_EQ(seen_["/json"].size(), 3u);
    EXPECT_EQ(seen_["/json"][0], "no-cache");
    EXPECT_EQ(seen_["/geoip"],
              (std::vector<std::string>{"no-cache", "application/json", "TOVIRA/1.0"}));
    ASSERT_EQ(seen_["/cdn-cgi/trace"].size(), 3u);
    EXPECT_EQ(seen_["/cdn-cgi/trace"][0], "no-cache");
  }

  base::GObjectRef<GTlsCertificate> certificate_;
  std::optional<testing::LoopbackServer> server_;
  std::map<std::string, std::vector<std::string>> seen_;
  fs::path caPath_;
};

TEST_F(IpTestServices, DirectQueriesReadAllThreeFormats) {
  DefaultIpTestService service("curl", kDirectLimit, endpoints());
  const auto results = base::runUntilComplete(service.queryAll(std::nullopt));
  expectAllSucceeded(results);
  EXPECT_EQ(results[0].location, "DE · Hesse · Frankfurt am Main · AS64500 Example Networks");
  EXPECT_EQ(results[2].location, "DE · FRA");
}

TEST_F(IpTestServices, DirectFailureOfOneSourceLeavesTheOthers) {
  serve("/geoip", "text/plain", "busy", 503);
  serve("/cdn-cgi/trace", "text/plain", "loc=DE\n");
  DefaultIpTestService service("curl", kDirectLimit, endpoints());
  const auto results = base::runUntilComplete(service.queryAll(std::nullopt));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].succeeded());
  EXPECT_EQ(results[0].ip, "203.0.113.7");
  // The elapsed time varies from run to run, so it is taken from the result itself and every other
  // field is compared exactly.
  EXPECT_EQ(results[1], (IpTestResult{"IP.SB", "", "", results[1].elapsedMs, "HTTP 503", ""}));
  EXPECT_EQ(results[2].error, "FormatException: Missing IP address");
  EXPECT_FALSE(results[2].succeeded());
  EXPECT_EQ(results[2].ip, "");
}

TEST_F(IpTestServices, DirectUntrustedCertificateIsThatSourcesFailure) {
  auto untrusted = endpoints();
  // The two sources still on the loopback server now fail because no root vouches for its
  // certificate. Only the presence of an error is checked, not its wording.
  untrusted.extraRootCertificates.clear();
  untrusted.ipInfoUrl = "https://127.0.0.1:1/json"; // nobody listens on port 1
  DefaultIpTestService service("curl", kDirectLimit, untrusted);
  const auto results = base::runUntilComplete(service.queryAll(std::nullopt));
  for (const auto& result : results) {
    EXPECT_FALSE(result.succeeded());
    EXPECT_FALSE(result.error.value_or("").empty());
  }
}

TEST_F(IpTestServices, ProxiedQueryRunsCurlWithTheExactArgumentsAndReportsItsExit) {
  const fs::path args = root() / "args";
  const fs::path curl = root() / "curl-stand-in";
  // The script appends, since three runs share one file, and prints each argument on its own line,
  // so an empty argument shows up as an empty line. Its stderr text and exit code 7 must reappear
  // in every source's error.
  testing::writeFile(curl, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + args.string() +
                               "'\necho 'curl: (7) Failed to connect' >&2\nexit 7\n");
  fs::permissions(curl, fs::perms::owner_all);
  DefaultIpTestService service(curl.string(), std::chrono::seconds(10), endpoints());
  const auto results = base::runUntilComplete(service.queryAll(7890));
  ASSERT_EQ(results.size(), 3u);
  for (const auto& result : results) {
    EXPECT_EQ(result.error, curl.string() + " exit 7: curl: (7) Failed to connect");
    EXPECT_EQ(result.ip, "");
  }
  const std::string recorded = testing::readFile(args);
  // The empty --noproxy list overrides a NO_PROXY setting in the environment, which could
  // otherwise let curl go round the proxy. The ten-second limit appears both as the connect and as
  // the total time. The block is searched for within the file, so the order of the three runs does
  // not matter.
  const std::string geo = "--noproxy\n\n--proxy\nhttp://127.0.0.1:7890\n--silent\n--show-error\n"
                          "--fail\n--connect-timeout\n10\n--max-time\n10\n--header\n"
                          "Cache-Control: no-cache\n--header\nAccept: application/json\n"
                          "--header\nUser-Agent: TOVIRA/1.0\n" +
                          server_->url("/geoip") + "\n";
  EXPECT_NE(recorded.find(geo), std::string::npos) << recorded;
  // With no extra headers passed, Cache-Control is still sent and the URL comes last.
  EXPECT_EQ(detail::curlArguments("curl", 7890, 10, "https://x/json", {}),
            (std::vector<std::string>{"curl", "--noproxy", "", "--proxy", "http://127.0.0.1:7890",
                                      "--silent", "--show-error", "--fail", "--connect-timeout",
                                      "10", "--max-time", "10", "--header",
                                      "Cache-Control: no-cache", "https://x/json"}));
}

TEST_F(IpTestServices, ProxiedQueryWithoutACurlProgramIsAFailurePerSource) {
  // A program that cannot be started must end up as an error in each entry, not as an exception
  // out of queryAll.
  DefaultIpTestService service((root() / "no-such-curl").string(), std::chrono::seconds(10),
                               endpoints());
  const auto results = base::runUntilComplete(service.queryAll(7890));
  ASSERT_EQ(results.size(), 3u);
  for (const auto& result : results)
    EXPECT_FALSE(result.error.value_or("").empty());
}

// The real curl through the real core's mixed port, whose only rule is DIRECT.
class IpTestThroughCore : public IpTestServices {
protected:
  void SetUp() override {
    IpTestServices::SetUp();
    std::string reason;
    const std::string core = testing::corePath(&reason);
    // A skip returns from SetUp at once and the test body does not run, but TearDown still does,
    // with core_ never started.
    if (core.empty())
      GTEST_SKIP() << reason;
    if (base::runUntilComplete(base::runProcess({"curl", "--version"})).exitCode != 0)
      GTEST_SKIP() << "curl is not installed";
    // Every curl run trusts the test authority through its environment, as a user's
    // configured bundle would be; the arguments stay exactly the application's.
    setEnv("CURL_CA_BUNDLE", caPath_.string());
    mixedPort_.emplace();
    const fs::path dir = root() / "core";
    fs::create_directories(dir);
    // The DIRECT rule makes the core connect to the loopback server itself, so these tests need no
    // outside network.
    testing::writeFile(dir / "config.yaml",
                       "mixed-port: " + std::to_string(mixedPort_->port()) +
                           "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\n"
                           "log-level: warning\nipv6: false\nproxies: []\nrules:\n"
                           "  - MATCH,DIRECT\n");
    base::StartOptions options;
    options.inheritStreams = false;
    core_ = base::startProcess({core, "-d", dir.string(), "-f", (dir / "config.yaml").string()},
                               options);
    ASSERT_TRUE(waitForProxy()) << "the core's mixed port did not answer";
  }
  void TearDown() override {
    // valid() covers a SetUp that skipped before starting the core, running() a core that has
    // already exited. The exit is awaited before the base TearDown, as the core's folder lies
    // under the sandbox root.
    if (core_.valid() && core_.running()) {
      core_.sendSignal(SIGTERM);
      base::runUntilComplete(core_.exited());
    }
    IpTestServices::TearDown();
  }

  // The core opens its port some time after it starts, so this sends real requests through it
  // until one returns 200. It gives up after 200 tries with 50 ms between them, at least ten
  // seconds, or as soon as the core has exited.
  bool waitForProxy() {
    auto poll = [this]() -> base::Task<bool> {
      base::HttpClientOptions options;
      options.proxyUrl = "http://127.0.0.1:" + std::to_string(mixedPort_->port());
      options.extraRootCertificates = {testing::readFile(caPath_)};
      options.trustSystemRoots = false;
      base::HttpClient client(options);
      for (int attempt = 0; attempt < 200 && core_.running(); ++attempt) {
        try {
          base::HttpRequest request;
          // These probes are recorded in seen_ under /json as well; the query under test
          // overwrites that entry later.
          request.url = server_->url("/json");
          if ((co_await client.send(request)).status == 200)
            co_return true;
        } catch (const std::exception&) {
        }
        // The wait stands after the try block because C++ does not allow co_await inside a catch
        // handler. It also follows an answer other than 200.
        co_await base::sleep(50);
      }
      co_return false;
    };
    // The coroutine reads its captured this from the closure, so the lambda needs a name that
    // outlives the task; a lambda called as a temporary would be gone once the coroutine resumes.
    auto ready = poll();
    return base::runUntilComplete(ready);
  }

  std::optional<testing::ReservedPort> mixedPort_;
  base::ChildProcess core_;
};

TEST_F(IpTestThroughCore, ProxiedQueriesReadAllThreeFormats) {
  DefaultIpTestService service("curl", std::chrono::seconds(10), endpoints());
  const auto results = base::runUntilComplete(service.queryAll(mixedPort_->port()));
  expectAllSucceeded(results);
}

TEST_F(IpTestThroughCore, ProxiedFailureOfOneSourceLeavesTheOthers) {
  // With --fail, curl turns an HTTP status of 400 or above into exit code 22, which is what the
  // error below starts with.
  serve("/json", "text/plain", "down", 500);
  DefaultIpTestService service("curl", std::chrono::seconds(10), endpoints());
  const auto results = base::runUntilComplete(service.queryAll(mixedPort_->port()));
  ASSERT_EQ(results.size(), 3u);
  // Only the start is compared, because the rest of the message is curl's own wording and can
  // differ between its versions.
  EXPECT_EQ(results[0].error.value_or("").rfind("curl exit 22: curl: (22)", 0), 0u)
      << results[0].error.value_or("");
  EXPECT_TRUE(results[1].succeeded());
  EXPECT_TRUE(results[2].succeeded());
  EXPECT_EQ(results[2].location, "DE · FRA");
}

TEST_F(IpTestThroughCore, ClosedProxyPortIsCurlsConnectFailure) {
  // This is a different port from the core's, with no listener started on it, so each curl run
  // ends with code 7, its failure to connect.
  testing::ReservedPort closed;
  DefaultIpTestService service("curl", std::chrono::seconds(10), endpoints());
  const auto results = base::runUntilComplete(service.queryAll(closed.port()));
  for (const auto& result : results) {
    EXPECT_EQ(result.error.value_or("").rfind("curl exit 7: curl: (7)", 0), 0u)
        << result.error.value_or("");
  }
}

} // namespace
} // namespace tovira
