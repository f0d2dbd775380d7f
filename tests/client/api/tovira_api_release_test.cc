// The release check against the account stand-in.

#include "api/tovira_api.h"
#include "client/api/api_test_support.h"
#include "support/service_standin.h"
#include "support/standin_account.h"

namespace tovira {
namespace {

using base::runUntilComplete;
using namespace tovira::testing;

// Checks the release lookup of TOVIRAApi: the exact request it sends, how the reply becomes an
// update level, and how refusals become failures. This helper makes an identity loader with a
// chosen OS version, and the fixture builds a client around it for each test. Replies come from
// the routes object, either as data in release or as a raw status, body and content type in
// rawRelease, and must be set before the call.
DeviceIdentityLoader identityWithOs(std::string osVersion) {
  // The version is captured by value, because the loader runs after this function has returned.
  return [osVersion]() -> base::Task<ClientDeviceIdentity> {
    ClientDeviceIdentity identity = ClientDeviceIdentity::current(kStoredDeviceId);
    identity.osVersion = osVersion;
    return base::completedTask(identity);
  };
}

class TOVIRAApiReleaseTest : public ::testing::Test {
protected:
  TOVIRAApiReleaseTest() { standIn.addRoutes(routes); }
  // Makes a new client per call, since the OS version is part of the identity loader given at
  // construction. The client uses the URL of standIn and must not outlive the fixture.
  TOVIRAApi apiWithOs(std::string osVersion) {
    return TOVIRAApi({.settings = testApiSettings(),
                      .baseUrl = standIn.baseUrl(),
                      .loadDeviceIdentity = identityWithOs(std::move(osVersion))});
  }

  ServiceStandIn standIn;
  std::shared_ptr<StandInAccountRoutes> routes = std::make_shared<StandInAccountRoutes>();
};

TEST_F(TOVIRAApiReleaseTest, AsksAtTheApiRootWithTheQueryInOrder) {
  // The first value must be trimmed to 6.8; the empty one must drop the osVersion parameter
  // altogether.
  for (const char* os : {" 6.8 ", ""}) {
    SCOPED_TRACE(os);
    standIn.clearRequests();
    TOVIRAApi api = apiWithOs(os);
    runUntilComplete(api.checkReleaseUpdate(2026111001));
    ASSERT_EQ(standIn.requests().size(), 1u);
    const StandInRequest& request = standIn.requests()[0];
    const std::string target = request.target;
    // The path has no /v1, unlike the account routes, and the parameter order is part of the
    // check.
    const std::string prefix = "/api/releases/check-update?app=tovira&platform=linux&arch=";
    ASSERT_EQ(target.rfind(prefix, 0), 0u) << target;
    const std::string rest = target.substr(prefix.size());
    const std::string arch = rest.substr(0, rest.find('&'));
    // The architecture depends on the machine that runs the test, so any of the known names is
    // accepted and then cut off before the rest is compared.
    EXPECT_TRUE(arch == "x64" || arch == "arm64" || arch == "arm" || arch == "x86" ||
                arch == "unknown")
        << arch;
    EXPECT_EQ(rest.substr(arch.size()),
              "&channel=stable&currentVersion=1.3.35&currentBuild=2026111001&clientId=" +
                  kStoredDeviceId + (*os ? "&osVersion=6.8" : ""));
    EXPECT_EQ(request.method, "GET");
    // The check works without signing in: it sends the device id but no token.
    EXPECT_FALSE(request.hasHeader("authorization"));
    EXPECT_EQ(request.headers.at("x-device-id"), kStoredDeviceId);
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
  }
}

TEST_F(TOVIRAApiReleaseTest, ReadsTheReplyAndRefusesInvalidAnswers) {
  struct Case {
    const char* name;
    StandInJson data;
    // One column serves both outcomes. A level and a failure text cannot be equal, so a row cannot
    // pass with the wrong kind of result.
    const char* level; // or the failure
  };
  // Deliberately loose types: hasUpdate is a word and latestBuild is text, and both must still be
  // understood.
  const StandInJson update = {{"hasUpdate", "yes"},
                              {"latestVersion", "1.4.0"},
                              {"latestBuild", "2026120101"},
                              {"downloadUrl", "https://dl.example.net/tovira.deb"},
                              {"reason", "Fixes"}};
  // Returns a changed copy of update; a null value removes the key, as in the row without a
  // download address.
  auto with = [&](StandInJson extra) {
    StandInJson data = update;
    for (const auto& [key, value] : extra.items()) {
      if (value.is_null())
        data.erase(key);
      else
        data[key] = value;
    }
    return data;
  };
  // The level is read without regard to case, and a true force_exit also makes the update
  // required, while a mandatory of "no" leaves it recommended. An answer that is neither yes nor
  // no is refused instead of being taken as no update.
  const Case cases[] = {
      {"no update", {{"hasUpdate", false}}, "none"},
      {"recommended", update, "recommended"},
      {"update_level Required", with({{"update_level", "Required"}}), "required"},
      {"force_exit 1", with({{"force_exit", 1}}), "required"},
      {"mandatory no", with({{"mandatory", "no"}}), "recommended"},
      {"no download address", with({{"downloadUrl", nullptr}}),
       "Bad state: invalid release update response"},
      {"build 0", with({{"latestBuild", 0}}), "Bad state: invalid release update response"},
      {"maybe", {{"hasUpdate", "maybe"}}, "Bad state: invalid release update response"},
      {"missing", StandInJson::object(), "Bad state: invalid release update response"},
      {"data not an object", "yes", "Bad state: invalid release update response"},
  };
  TOVIRAApi api = apiWithOs("6.8");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routes->release = c.data;
    // The task is kept in a variable so that the failure check and the later read of the result
    // use the same call.
    auto check = api.checkReleaseUpdate(1);
    auto failure = failureOf(check);
    if (failure) {
      EXPECT_EQ(printed(failure), c.level);
      continue;
    }
    const ReleaseUpdateInfo info = runUntilComplete(check);
    EXPECT_EQ(info.updateLevel, c.level);
    if (info.hasUpdate) {
      EXPECT_EQ(info.version, "1.4.0");
      EXPECT_EQ(info.build, 2026120101);
      EXPECT_EQ(info.releaseNotes, "Fixes");
    } else {
      // Without an update the record stays empty.
      EXPECT_EQ(info.version, "");
      EXPECT_EQ(info.build, 0);
    }
  }
}

TEST_F(TOVIRAApiReleaseTest, RefusalsBecomeTheServiceMessageOrTheStatus) {
  struct Case {
    int status;
    std::string body;
    std::string contentType;
    std::string printed; // prefix of the printed failure
  };
  // The service's own message is preferred, then the status number. A success of "true" as text is
  // not accepted, so even a 200 ends as "Bad state: 200". The HTML page fails while it is being
  // decoded, before its 503 is used.
  const Case cases[] = {
      {503, R"({"success":false,"error":{"message":"maintenance"}})", "application/json",
       "Bad state: maintenance"},
      {503, R"({"success":false})", "application/json", "Bad state: 503"},
      {200, R"({"success":"true","data":{"hasUpdate":false}})", "application/json",
       "Bad state: 200"},
      {503, "<html>down</html>", "text/html", "FormatException: "},
      {200, "[1]", "application/json", "Bad state: invalid API response"},
  };
  TOVIRAApi api = apiWithOs("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    routes->rawRelease = StandInAccountRoutes::RawRelease{c.status, c.body, c.contentType};
    const std::string failure = printed(failureOf(api.checkReleaseUpdate(1)));
    // Compares the start alone, since the decoder adds its own wording after "FormatException: ".
    EXPECT_EQ(failure.rfind(c.printed, 0), 0u) << failure;
  }
}

} // namespace
} // namespace tovira
