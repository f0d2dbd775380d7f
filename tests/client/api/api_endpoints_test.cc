// The endpoint facade and the website links, with and without a resolver.

#include "api/api_endpoint_resolver.h"
#include "api/api_endpoints.h"
#include "base/prefs.h"
#include "client/api/api_test_support.h"

namespace tovira {
namespace {

using base::Json;
using base::runUntilComplete;
using namespace tovira::testing;

// Exercises the facade without any server: resolverWith() writes a signed list, and optionally a
// last good host, into the preferences, and the resolver reads them back as it would after a
// restart. Facade and links are then checked against that loaded state.
class ApiEndpointsTest : public Sandbox {
protected:
  // Probes started in the background refer to the resolver: they end before it goes.
  void TearDown() override {
    if (resolver)
      base::runLoopUntil([&] { return !resolver->busy(); });
    // Goes before the sandbox is torn down, since it points to `prefs` and its callbacks capture
    // the fixture.
    resolver.reset();
    Sandbox::TearDown();
  }

  void SetUp() override {
    Sandbox::SetUp();
    prefs = std::make_unique<base::Prefs>(configHome() / "preferences.json");
  }

  ApiSettings settings() {
    ApiSettings s = testApiSettings();
    s.trustedEndpointKeys = {{key.id, key.publicKeyBase64()}};
    return s;
  }

  // A resolver whose signed list names `apiHosts` and `websiteHosts` (and a region CN), with the
  // given host made active as a probe would.
  ApiEndpointResolver& resolverWith(std::vector<std::string> apiHosts,
                                    std::vector<std::string> websiteHosts,
                                    std::optional<std::string> lastGood = std::nullopt) {
    // Valid from a minute before `now` to an hour after it, so the list loads as current.
    Json payload = endpointPayload(3, apiHosts, now / 1000 - 60, now / 1000 + 3600);
    payload["website_hosts"] = websiteHosts;
    payload["regions"] = {
        {"CN", {{"api_hosts", {"api.cn.test"}}, {"website_hosts", {"web.cn.test"}}}}};
    // Stored before the resolver exists, because ensureLoaded() below is the step that reads it.
    runUntilComplete(prefs->setString(ApiEndpointResolver::kSignedListKey,
                                      signEndpointDocument(key, base::encodeJson(payload))));
    // Leaving `lastGood` out does not clear a host stored by an earlier call in the same test.
    if (lastGood)
      runUntilComplete(prefs->setString(ApiEndpointResolver::kLastGoodHostKey, *lastGood));
    // Replaces the resolver of an earlier call, so a reference returned by that call must no
    // longer be used.
    resolver = std::make_unique<ApiEndpointResolver>(
        ApiEndpointResolverOptions{.settings = settings(),
                                   .prefs = prefs.get(),
                                   .nowMs = [this] { return now; },
                                   .detectCountry = [this] { return country; }});
    runUntilComplete(resolver->ensureLoaded());
    return *resolver;
  }

  TestSigningKey key{"k"};
  std::int64_t now = 1'800'000'000'000;
  // Read through the resolver's callback; a test sets it before resolverWith(), which loads the
  // state at once.
  std::optional<std::string> country;
  std::unique_ptr<base::Prefs> prefs;
  std::unique_ptr<ApiEndpointResolver> resolver;
};

TEST_F(ApiEndpointsTest, WithoutAResolverAnswersFromTheBuiltInSettings) {
  const ApiEndpoints endpoints(settings(), nullptr);
  EXPECT_EQ(endpoints.activeApiHost(), "api.one.test");
  EXPECT_EQ(endpoints.candidateApiHosts(),
            (std::vector<std::string>{"api.one.test", "api.two.test", "api.three.test"}));
  EXPECT_TRUE(endpoints.signedApiHosts().empty());
  EXPECT_TRUE(endpoints.signedWebsiteHosts().empty());
  EXPECT_TRUE(endpoints.failoverAllowed());
  EXPECT_EQ(endpoints.websiteBaseUrl(), "https://www.one.test");

  // The release build's own value: placeholders under .example, two trusted keys.
  const ApiSettings& release = builtInApiSettings();
  EXPECT_EQ(release.endpointListFormat.size(), 19u);
  EXPECT_EQ(release.trustedEndpointKeys.size(), 2u);
  EXPECT_EQ(release.endpointListMirrors.size(), 4u);
  for (const auto& domain : release.serviceDomains)
    EXPECT_TRUE(domain.ends_with(".example")) << domain;
  // Address overrides and extra roots are there for tests to fill; in the built-in settings they
  // must stay empty, so that no host is redirected and no further root accepted.
  EXPECT_TRUE(release.hostAddresses.empty());
  EXPECT_TRUE(release.extraRootCertificates.empty());
}

TEST_F(ApiEndpointsTest, TheWebsiteFollowsTheApiHostInUse) {
  struct Case {
    std::string lastGood;
    std::vector<std::string> websites;
    std::optional<std::string> country;
    std::string website;
  };
  // The cases in order: a built-in API host leads to its own domain's website, even if the list
  // names another; a host known only from the list takes the listed website of the same domain,
  // although it stands second; with no such match the first listed website is used; and for CN the
  // region's website replaces the global ones.
  const std::vector<Case> cases = {
      {"api.two.test", {"www.other.test"}, std::nullopt, "https://www.two.test"},
      {"api.signed.test",
       {"web.global.test", "www.signed.test"},
       std::nullopt,
       "https://www.signed.test"},
      {"api.signed.test", {"web.global.test"}, std::nullopt, "https://web.global.test"},
      {"api.signed.test", {"web.global.test"}, "CN", "https://web.cn.test"},
  };
  for (const auto& c : cases) {
    country = c.country;
    auto& r = resolverWith({"api.signed.test"}, c.websites, c.lastGood);
    // The website is derived from the active host, so a case means nothing unless the stored host
    // was really taken up.
    ASSERT_EQ(r.activeHost(), c.lastGood);
    const ApiEndpoints endpoints(settings(), &r);
    EXPECT_EQ(endpoints.websiteBaseUrl(), c.website) << c.lastGood;
    const TOVIRALinks links(endpoints, [](const std::string&) {});
    EXPECT_EQ(links.downloadCenterUri(), c.website + "/downloads");
  }
}

TEST_F(ApiEndpointsTest, OfficialDownloadHosts) {
  auto& r = resolverWith({"api.signed.test"}, {"dl.signed.test"});
  const ApiEndpoints endpoints(settings(), &r);
  // Built-in domains cover subdomains at any depth, but need a dot at the border, so
  // "evilone.test" does not pass for "one.test". Hosts from the signed list count by exact name
  // only, which rules out "x.dl.signed.test". The CN region's host counts even though no country
  // is set.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.b.c.two.test", true}, {"ONE.test.", true},
      {"evilone.test", false},  {"api.signed.test", true},
      {"dl.signed.test", true}, {"x.dl.signed.test", false},
      {"api.cn.test", true},    {"", false},
      {"   ", false},
  };
  for (const auto& [host, official] : cases)
    EXPECT_EQ(endpoints.isOfficialDownloadHost(host), official) << host;
  EXPECT_EQ(toviraBuiltInFamilyOf("cdn.Three.test", settings()), "three.test");
  // The built-in domain has to end the name; at its start it proves nothing.
  EXPECT_EQ(toviraBuiltInFamilyOf("three.test.evil", settings()), std::nullopt);
}

TEST_F(ApiEndpointsTest, LinksCheckTheirInputsAndOpenTheBrowser) {
  std::vector<std::string> opened;
  TOVIRALinks links(ApiEndpoints(settings(), nullptr),
                    [&](const std::string& url) { opened.push_back(url); });
  // A ticket has exactly 43 characters of the URL-safe base64 alphabet. The one opened below is 41
  // letters plus "-_", padded with spaces that must not reach the link.
  const std::string ticket(43, 'A');
  runUntilComplete(links.openBrowserHandoff(" " + ticket.substr(0, 41) + "-_ "));
  runUntilComplete(links.openReleaseNotes());
  runUntilComplete(links.openPrivacyPolicy());
  runUntilComplete(links.openAccountDeletionInfo());
  runUntilComplete(links.openDownloadCenter());
  EXPECT_EQ(opened,
            (std::vector<std::string>{
                "https://www.one.test/app/#/auth/handoff?ticket=" + ticket.substr(0, 41) + "-_",
                "https://www.one.test/downloads?view=versions", "https://www.one.test/privacy/",
                "https://www.one.test/delete-account/", "https://www.one.test/downloads"}));

  // One character too few, one too many, and two of the right length that use "+" and "/", which
  // belong to the standard base64 alphabet but not to the URL-safe one.
  for (const std::string& bad : {std::string(42, 'A'), std::string(44, 'A'),
                                 std::string(42, 'A') + "+", std::string(42, 'A') + "/"}) {
    EXPECT_EQ(printed(failureOf(links.openBrowserHandoff(bad))),
              "Bad state: invalid browser handoff ticket");
  }
  // A path is completed with the website in use, whereas a full HTTPS address on another host, as
  // below, passes through unchanged.
  EXPECT_EQ(links.webUriFromUrl(" /downloads "), "https://www.one.test/downloads");
  EXPECT_EQ(links.webUriFromUrl("https://pay.example.net/checkout?o=1"),
            "https://pay.example.net/checkout?o=1");
  // Another scheme, an empty host, plain text, and an address form without a host: all of them
  // throw rather than yield a link.
  for (const char* bad : {"ftp://pay.example.net/x", "https:///nohost", "not a url", "mailto:x@y"})
    EXPECT_THROW(links.webUriFromUrl(bad), base::StateError) << bad;
  // Emptied so that the last check shows that the refused payment address never reached the
  // browser callback.
  opened.clear();
  EXPECT_EQ(printed(failureOf(links.openPaymentPage("javascript:alert(1)"))),
            "Bad state: invalid web url");
  EXPECT_TRUE(opened.empty());
}

} // namespace
} // namespace tovira
