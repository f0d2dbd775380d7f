// The request pipeline against the service stand-in: the header set and verbs, the envelope and
// its errors, the time limit, the handshake retry, body caps and off-loop decoding.

#include <set>

#include "api/api_hosts.h"
#include "api/tovira_api.h"
#include "client/api/api_test_support.h"
#include "models/tovira_api_error.h"
#include "support/loopback_server.h"
#include "support/manual_clock.h"
#include "support/service_standin.h"

namespace tovira {
namespace {

using base::Json;
using base::runUntilComplete;
using namespace tovira::testing;

// What libsoup adds to every request by itself; everything else is ours.
const std::set<std::string> kTransportHeaders = {"host", "accept-encoding", "connection",
                                                 "content-length"};

std::map<std::string, std::string> ownHeaders(const StandInRequest& request) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : request.headers) {
    if (!kTransportHeaders.count(name))
      out[name] = value;
  }
  return out;
}

class TOVIRAApiTest : public ::testing::Test {
protected:
  // The clock and the load counter are handed over as bare pointers, so a test has to declare them
  // before the client, which is then destroyed first.
  TOVIRAApi makeApi(const std::string& base, testing::ManualClock* clock = nullptr,
                    int* loads = nullptr) {
    return TOVIRAApi({.settings = testApiSettings(),
                      .baseUrl = base,
                      .resolver = nullptr,
                      .loadDeviceIdentity = fixedIdentity(loads),
                      .clock = clock});
  }
  ServiceStandIn standIn;
};

TEST_F(TOVIRAApiTest, SendsExactlyTheFixedHeadersAndMapsVerbs) {
  // All five verbs get the same reply on the same path, so the cases differ only in what the
  // client sent.
  standIn.setRawReply("GET", "/api/v1/echo", 200, ServiceStandIn::okBody({{"ok", true}}));
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"})
    standIn.setRawReply(method, "/api/v1/echo", 200, ServiceStandIn::okBody({{"ok", true}}));
  TOVIRAApi api = makeApi(standIn.baseUrl());
  // The spaces around this id have to be gone when it appears in the x-device-id header.
  const std::string claimToken = tokenWithPayload(R"({"device_id":"  dev-from-token  "})");
  // The raw string passes \n on as a JSON escape, so the decoded id holds a line break, which a
  // header value can't carry. The stored id is sent in its place, while the token itself still
  // goes out unchanged.
  const std::string brokenClaim = tokenWithPayload(R"({"device_id":"dev\nsplit"})");

  struct Case {
    std::string method;
    std::optional<std::string> token;
    std::optional<Json> body;
    std::string sentMethod;
    std::string sentBody;
    std::map<std::string, std::string> headers;
  };
  const std::map<std::string, std::string> plain = {{"content-type", "application/json"},
                                                    {"x-device-id", kStoredDeviceId}};
  // Works on its own copy of the map, so "plain" stays as it is and calls can be nested to change
  // two headers, as the claim token's case does.
  auto with = [](std::map<std::string, std::string> headers, std::string name, std::string value) {
    headers[name] = value;
    return headers;
  };
  // An empty token counts as none: the second case expects no authorization header, just like the
  // first.
  const std::vector<Case> cases = {
      {"GET", std::nullopt, std::nullopt, "GET", "", plain},
      {"GET", "", std::nullopt, "GET", "", plain},
      {"GET", "opaque", std::nullopt, "GET", "", with(plain, "authorization", "Bearer opaque")},
      {"GET", claimToken, std::nullopt, "GET", "",
       with(with(plain, "authorization", "Bearer " + claimToken), "x-device-id", "dev-from-token")},
      {"GET", brokenClaim, std::nullopt, "GET", "",
       with(plain, "authorization", "Bearer " + brokenClaim)},
      // Only exact upper-case verbs carry a body; anything else is a bare GET.
      {"HEAD", std::nullopt, Json{{"x", 1}}, "GET", "", plain},
      {"post", std::nullopt, Json{{"x", 1}}, "GET", "", plain},
      {"POST", "t", Json{{"b", "é"}, {"n", 2}}, "POST", R"({"b":"é","n":2})",
       with(plain, "authorization", "Bearer t")},
      {"PUT", std::nullopt, Json{{"a", 1}}, "PUT", R"({"a":1})", plain},
      {"PATCH", std::nullopt, Json{{"a", 1}}, "PATCH", R"({"a":1})", plain},
      {"DELETE", std::nullopt, Json{{"expectedRevision", 4}}, "DELETE", R"({"expectedRevision":4})",
       plain},
      {"DELETE", std::nullopt, std::nullopt, "DELETE", "", plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.token.value_or("(none)"));
    standIn.clearRequests();
    Json data = runUntilComplete(
        api._request("/echo", {.method = c.method, .token = c.token, .body = c.body}));
    EXPECT_EQ(data, Json({{"ok", true}}));
    // Exactly one request per call, so a hidden repeat would fail here. It also makes index 0
    // valid.
    ASSERT_EQ(standIn.requests().size(), 1u);
    const auto& sent = standIn.requests()[0];
    EXPECT_EQ(sent.method, c.sentMethod);
    EXPECT_EQ(sent.body, c.sentBody);
    // Compares the whole map, so an additional header fails the case just as a missing or changed
    // one does.
    EXPECT_EQ(ownHeaders(sent), c.headers);
  }
}

TEST_F(TOVIRAApiTest, TurnsTheEnvelopeIntoDataOrAnApiError) {
  struct Case {
    std::string name;
    int status;
    std::string contentType;
    std::string body;
    // Data expected, else the error's code, message, detail.
    std::optional<Json> data{};
    // These stay empty in the cases that expect data, where they are not compared.
    std::string code{}, message{}, detail{};
  };
  // The expected values show the fallbacks. A body that isn't a JSON object gives "HTTP 404",
  // while an object without a usable message gives just the status, as in "403". A numeric code
  // becomes text, 4031 to "4031", and without a code the status takes its place. Data needs both a
  // success status and the boolean true: the text "true" fails even with 200, and true fails with
  // 404.
  const std::vector<Case> cases = {
      {"data", 200, "application/json", R"({"success":true,"data":{"n":1}})", Json{{"n", 1}}},
      {"null data", 201, "application/json", R"({"success":true})", Json()},
      {"html 404", 404, "text/html", "<html>Not found</html>", {}, "404", "HTTP 404", ""},
      {"json list 502", 502, "application/json", "[1]", {}, "502", "HTTP 502", ""},
      {"error object",
       200,
       "application/json",
       R"({"success":false,"error":{"code":"NODE_FORBIDDEN","message":" Not yours "}})",
       {},
       "NODE_FORBIDDEN",
       "Not yours",
       ""},
      {"error object numbers",
       403,
       "application/json",
       R"({"success":false,"error":{"code":4031,"detail":{"a":1}}})",
       {},
       "4031",
       "403",
       "{a: 1}"},
      {"plain error text",
       500,
       "application/json",
       R"({"error":"database down"})",
       {},
       "500",
       "database down",
       ""},
      {"blank message", 500, "application/json", R"({"message":"   "})", {}, "500", "500", ""},
      {"top-level message and detail",
       429,
       "application/json",
       R"({"success":false,"message":"Slow down","detail":" retry later "})",
       {},
       "429",
       "Slow down",
       "retry later"},
      {"success as text",
       200,
       "application/json",
       R"({"success":"true","data":1})",
       {},
       "200",
       "200",
       ""},
      {"success on 4xx",
       404,
       "application/json",
       R"({"success":true,"data":1})",
       {},
       "404",
       "404",
       ""},
      {"latin-1 body",
       400,
       "text/plain; charset=iso-8859-1",
       "{\"error\":\"caf\xe9\"}",
       {},
       "400",
       "café",
       ""},
  };
  TOVIRAApi api = makeApi(standIn.baseUrl());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standIn.setRawReply("GET", "/api/v1/case", c.status, c.body, c.contentType);
    auto task = api._request("/case");
    auto failure = failureOf(task);
    // Asks whether data is expected, not whether it is null. The "null data" case holds a Json
    // null and belongs here, while {} in the table leaves the optional empty and means an error.
    if (c.data) {
      ASSERT_EQ(failure, nullptr) << printed(failure);
      EXPECT_EQ(task.result(), *c.data);
      continue;
    }
    const auto* error = failureAs<TOVIRAApiError>(failure);
    ASSERT_NE(error, nullptr) << printed(failure);
    EXPECT_EQ(error->code(), c.code);
    EXPECT_EQ(error->message(), c.message);
    EXPECT_EQ(error->detail(), c.detail);
    // The HTTP status is kept apart from the code, so NODE_FORBIDDEN still reports 200.
    EXPECT_EQ(error->statusCode(), c.status);
  }
}

TEST_F(TOVIRAApiTest, SuccessfulRepliesThatAreNotEnvelopesFailWithTheirDecodingError) {
  TOVIRAApi api = makeApi(standIn.baseUrl());
  // Arms one fault for the next request on this path. Here the status reports success, so an
  // unreadable body surfaces as a decoding error and not as the API error that the HTML 404 gave
  // above.
  standIn.failNext("/api/v1/x", {.kind = StandInFault::notJson});
  auto notJson = failureOf(api._request("/x"));
  EXPECT_NE(failureAs<base::FormatError>(notJson), nullptr) << printed(notJson);

  standIn.failNext("/api/v1/x", {.kind = StandInFault::notObject});
  auto list = failureOf(api._request("/x"));
  EXPECT_EQ(printed(list), "Bad state: invalid API response");

  // The byte 0xff can't occur in valid UTF-8, so the reply fails although its JSON structure is
  // complete.
  standIn.setRawReply("GET", "/api/v1/bad-utf8", 200, "{\"success\":true,\"data\":\"\xff\"}");
  EXPECT_NE(failureAs<base::FormatError>(failureOf(api._request("/bad-utf8"))), nullptr);
}

TEST_F(TOVIRAApiTest, ARequestGivesUpAfterFifteenSecondsOfTheClock) {
  testing::ManualClock clock;
  TOVIRAApi api = makeApi(standIn.baseUrl(), &clock);
  standIn.failNext("/api/v1/slow", {.kind = StandInFault::hold});
  auto task = api._request("/slow");
  ASSERT_TRUE(base::runLoopUntil([&] { return standIn.heldCount() == 1; }));
  clock.advance(TOVIRAApi::kRequestTimeoutMs - 1);
  // Lets any timeout that fired too early reach the task, so that the check below can catch it at
  // 14999 ms. One more millisecond then has to end the request.
  base::drainLoop();
  EXPECT_FALSE(task.done());
  clock.advance(1);
  auto failure = failureOf(task);
  const auto* timeout = failureAs<base::TimeoutError>(failure);
  ASSERT_NE(timeout, nullptr) << printed(failure);
  EXPECT_EQ(timeout->milliseconds(), 15000);
  // The abandoned request's late answer changes nothing.
  standIn.releaseHeld();
  base::drainLoop();
}

TEST_F(TOVIRAApiTest, ABrokenHandshakeIsTriedOnceMoreAfterAQuarterSecond) {
  ServiceStandIn secure(ServiceStandIn::Options{.https = true, .front = true});
  secure.setRawReply("GET", "/api/v1/ping", 200, ServiceStandIn::okBody("pong"));
  testing::ManualClock clock;
  TOVIRAApi api = makeApi(secure.baseUrl(), &clock);

  // Pending timers: the request's limit, then also the pause before the second attempt.
  secure.dropNextConnections(1);
  auto task = api._request("/ping");
  // Two pending timers mean that the first handshake has failed and the pause has begun. Waiting
  // on this count avoids guessing how long the real connection takes.
  ASSERT_TRUE(base::runLoopUntil([&] { return clock.pendingTimers() == 2; }));
  clock.advance(TOVIRAApi::kHandshakeRetryDelayMs - 1);
  base::drainLoop();
  // One millisecond before the pause ends there must still be only the dropped connection.
  EXPECT_EQ(secure.frontConnections(), 1);
  clock.advance(1);
  EXPECT_EQ(runUntilComplete(task), Json("pong"));
  EXPECT_EQ(secure.frontConnections(), 2);

  // A second broken handshake is final (a new client: the first keeps its connection).
  TOVIRAApi fresh = makeApi(secure.baseUrl(), &clock);
  secure.dropNextConnections(2);
  auto twice = fresh._request("/ping");
  // Counts on the finished request having cleared its timers. One left over would bring the count
  // to 2 before the new pause had started.
  ASSERT_TRUE(base::runLoopUntil([&] { return clock.pendingTimers() == 2; }));
  // The count runs on across both clients: two connections from the first, then this client's
  // dropped one. Its last attempt makes four.
  EXPECT_EQ(secure.frontConnections(), 3);
  clock.advance(TOVIRAApi::kHandshakeRetryDelayMs);
  auto failure = failureOf(twice);
  EXPECT_NE(failureAs<base::HandshakeException>(failure), nullptr) << printed(failure);
  EXPECT_EQ(secure.frontConnections(), 4);
}

TEST_F(TOVIRAApiTest, ARejectedCertificateIsNotRetried) {
  ServiceStandIn untrusted(
      ServiceStandIn::Options{.https = true, .untrustedCertificate = true, .front = true});
  TOVIRAApi api = makeApi(untrusted.baseUrl());
  auto failure = failureOf(api._request("/ping"));
  ASSERT_NE(failureAs<base::TlsException>(failure), nullptr) << printed(failure);
  // The two failures are told apart by type: a broken handshake is repeated, a refused certificate
  // is not, since it would be refused again.
  EXPECT_EQ(failureAs<base::HandshakeException>(failure), nullptr);
  // The certificate is refused before any request leaves, which the empty request list below
  // confirms, so the call can't have had an effect on the server.
  EXPECT_EQ(classifyApiTransportFailure(failure), ApiTransportFailure::beforeSend);
  EXPECT_EQ(untrusted.frontConnections(), 1);
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(TOVIRAApiTest, BodiesAreCappedAndLargeOnesDecodeOffTheLoop) {
  TOVIRAApi api = makeApi(standIn.baseUrl());
  Json big = Json::array();
  for (int i = 0; i < 4000; ++i)
    big.push_back({{"id", i}, {"name", "node " + std::to_string(i)}});
  const std::string body = ServiceStandIn::okBody(big);
  // Guards the premise of the test. If the threshold were raised above this body's size, the
  // comparison below would still pass but would no longer cover decoding off the loop.
  ASSERT_GT(body.size(), TOVIRAApi::kOffLoopDecodeBytes);
  standIn.setRawReply("GET", "/api/v1/big", 200, body);
  EXPECT_EQ(runUntilComplete(api._request("/big")), big);

  // The cap is one byte below the size of the body that was just accepted, so only the cap can
  // cause this failure.
  auto failure = failureOf(api._request("/big", {.maxBodyBytes = body.size() - 1}));
  EXPECT_NE(failureAs<ApiResponseTooLargeError>(failure), nullptr) << printed(failure);
  // The server did answer, so an oversized reply doesn't count as a transport failure and gives no
  // reason to try another host.
  EXPECT_EQ(classifyApiTransportFailure(failure), ApiTransportFailure::none);
}

TEST_F(TOVIRAApiTest, LoadsTheStoredDeviceIdentityOnceForOverlappingRequests) {
  standIn.setRawReply("GET", "/api/v1/a", 200, ServiceStandIn::okBody(1));
  int loads = 0;
  TOVIRAApi api = makeApi(standIn.baseUrl(), nullptr, &loads);
  std::vector<base::Task<Json>> tasks;
  // All three calls start before any of them is waited for, so they overlap while the identity is
  // still being loaded.
  for (int i = 0; i < 3; ++i)
    tasks.push_back(api._request("/a"));
  for (auto& task : tasks)
    runUntilComplete(task);
  EXPECT_EQ(loads, 1);

  // A failed load stays: every later request without a claim fails the same way.
  TOVIRAApi failing(
      {.settings = testApiSettings(), .baseUrl = standIn.baseUrl(), .loadDeviceIdentity = [] {
         // Fails through the returned task and not by throwing from the loader itself.
         return base::failedTask<ClientDeviceIdentity>(base::StateError("invalid device identity"));
       }});
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(printed(failureOf(failing._request("/a"))), "Bad state: invalid device identity");
  // A token that carries its own device id doesn't need the stored identity, so this request
  // succeeds on the same client whose load has failed.
  const std::string claim = tokenWithPayload(R"({"device_id":"d1"})");
  EXPECT_EQ(runUntilComplete(failing._request("/a", {.token = claim})), Json(1));
}

TEST_F(TOVIRAApiTest, ClosingFailsRequestsInFlightAndLater) {
  TOVIRAApi api = makeApi(standIn.baseUrl());
  standIn.failNext("/api/v1/slow", {.kind = StandInFault::hold});
  auto inFlight = api._request("/slow");
  // Makes sure that the first request is under way before close(). Otherwise both checks would
  // cover a request on an already closed client.
  ASSERT_TRUE(base::runLoopUntil([&] { return standIn.heldCount() == 1; }));
  api.close();
  EXPECT_NE(failureAs<base::ClientException>(failureOf(inFlight)), nullptr);
  EXPECT_NE(failureAs<base::ClientException>(failureOf(api._request("/slow"))), nullptr);
}

TEST(ApiTransportFailureTest, ClassifiesRealFailures) {
  ServiceStandIn standIn;
  TOVIRAApi api({.settings = testApiSettings(),
                 .baseUrl = standIn.baseUrl(),
                 .loadDeviceIdentity = fixedIdentity()});
  // Holds a port where connections are refused, so the request below can't have reached a server
  // and is classed as beforeSend.
  ReservedPort refused;
  TOVIRAApi refusedApi({.settings = testApiSettings(),
                        .baseUrl = "http://127.0.0.1:" + std::to_string(refused.port()) + "/api/v1",
                        .loadDeviceIdentity = fixedIdentity()});
  EXPECT_EQ(classifyApiTransportFailure(failureOf(refusedApi._request("/x"))),
            ApiTransportFailure::beforeSend);

  standIn.failNext("/api/v1/x", {.kind = StandInFault::dropMidBody});
  auto dropped = failureOf(api._request("/x"));
  EXPECT_NE(failureAs<base::ClientException>(dropped), nullptr) << printed(dropped);
  EXPECT_EQ(classifyApiTransportFailure(dropped), ApiTransportFailure::ambiguous)
      << printed(dropped);

  struct Case {
    std::exception_ptr error;
    ApiTransportFailure kind;
  };
  // The same type can fall on either side: a ClientException built with true as its second
  // argument is beforeSend, while "closed", built without it, is ambiguous. A cancelled call and a
  // StateError are not transport failures and give none.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(base::CancelledError()), ApiTransportFailure::none},
      {std::make_exception_ptr(base::HandshakeException("eof")), ApiTransportFailure::beforeSend},
      {std::make_exception_ptr(base::TlsException("bad cert")), ApiTransportFailure::beforeSend},
      {std::make_exception_ptr(base::ClientException("Failed host lookup: 'x'", true)),
       ApiTransportFailure::beforeSend},
      {std::make_exception_ptr(base::ClientException("odd", true, 113)),
       ApiTransportFailure::beforeSend},
      {std::make_exception_ptr(base::SocketException("reset by peer", 104)),
       ApiTransportFailure::ambiguous},
      {std::make_exception_ptr(base::TimeoutError(15000)), ApiTransportFailure::ambiguous},
      {std::make_exception_ptr(base::ClientException("closed")), ApiTransportFailure::ambiguous},
      {std::make_exception_ptr(base::StateError("x")), ApiTransportFailure::none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classifyApiTransportFailure(c.error), c.kind) << printed(c.error);
  EXPECT_EQ(toString(ApiTransportFailure::beforeSend), "ApiTransportFailure.beforeSend");
}

TEST(ApiTransportFailureTest, OnlyIdempotentCallsMoveAfterAnAmbiguousFailure) {
  using F = ApiTransportFailure;
  // The lower-case names show that case doesn't matter here, unlike in _request, where "post" is
  // sent as a GET.
  for (const char* method : {"GET", "head", "get"}) {
    EXPECT_TRUE(mayRetryApiCallAfterFailover(method, F::ambiguous));
    EXPECT_TRUE(mayRetryApiCallAfterFailover(method, F::beforeSend));
    EXPECT_FALSE(mayRetryApiCallAfterFailover(method, F::none));
  }
  // A write may already have been carried out when its reply is lost, and sending it to another
  // host could do it twice. It may move only if it never left.
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    EXPECT_FALSE(mayRetryApiCallAfterFailover(method, F::ambiguous));
    EXPECT_TRUE(mayRetryApiCallAfterFailover(method, F::beforeSend));
  }
}

TEST(ApiHostsTest, ProductionBasesAndPathRules) {
  const ApiSettings settings = testApiSettings();
  // Outer spaces, letter case, a dot after the host, a trailing slash and the explicit port 443
  // are all tolerated. Another port, a query, a fragment, user info, another path, plain http or
  // an unknown host each rule the address out.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.one.test/api/v1", true},       {"  https://API.Two.TEST./api/v1/  ", true},
      {"HTTPS://api.three.test:443/api/v1", true}, {"https://api.one.test:8443/api/v1", false},
      {"https://api.one.test/api/v1?x=1", false},  {"https://api.one.test/api/v1#f", false},
      {"https://user@api.one.test/api/v1", false}, {"https://api.one.test/api/v2", false},
      {"http://api.one.test/api/v1", false},       {"https://api.other.test/api/v1", false},
  };
  for (const auto& [text, production] : cases)
    EXPECT_EQ(isProductionApiBaseUrl(text, settings), production) << text;
  // The third argument adds hosts to those in the settings, and its entries are cleaned up in the
  // same way: " API.signed.test. " matches api.signed.test.
  EXPECT_TRUE(
      isProductionApiBaseUrl("https://api.signed.test/api/v1", settings, {" API.signed.test. "}));
  // Production hosts share one scope, here that of api.one.test, so data stored under it is still
  // found after a move to another host. An address outside production keeps its own.
  EXPECT_EQ(normalizeApiPersistenceScope("https://API.two.test/api/v1/", settings, {}),
            "https://api.one.test/api/v1");
  EXPECT_EQ(normalizeApiPersistenceScope("http://127.0.0.1:9/api/v1", settings, {}),
            "http://127.0.0.1:9/api/v1");
  EXPECT_EQ(apiBaseUrlForHost(" Api.Two.Test. "), "https://api.two.test/api/v1");

  for (const char* base : {"https://api.one.test/api/v1", "https://api.one.test/api/v1/"}) {
    TOVIRAApi api({.settings = settings, .baseUrl = base, .loadDeviceIdentity = fixedIdentity()});
    // This path sits beside v1 and not below it: the base loses its "/v1" before
    // "/releases/check-update" is added. The space in "1 2" has to become %20, not a plus sign.
    EXPECT_EQ(api._apiRootUri({{"platform", "linux"}, {"v", "1 2"}}),
              "https://api.one.test/api/releases/check-update?platform=linux&v=1%202");
    EXPECT_EQ(api.nodeCacheScope(), "https://api.one.test/api/v1");
  }
  TOVIRAApi api({.settings = settings,
                 .baseUrl = "http://127.0.0.1:9/api/v1/",
                 .loadDeviceIdentity = fixedIdentity()});
  // The base ends in a slash and the path starts with one, yet only one may remain. The query
  // passes through as part of the path text.
  EXPECT_EQ(api._uri("/client/nodes?page=2"), "http://127.0.0.1:9/api/v1/client/nodes?page=2");
  EXPECT_EQ(api.nodeCacheScope(), "http://127.0.0.1:9/api/v1");
  EXPECT_TRUE(api.guestSessionId().starts_with("gss_"));
  // Four characters of prefix leave 36 for the id itself.
  EXPECT_EQ(api.guestSessionId().size(), 40u);
}

} // namespace
} // namespace tovira
