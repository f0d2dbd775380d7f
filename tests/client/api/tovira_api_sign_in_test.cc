// Sign-in and registration against the account stand-in,
// with a real guest identity (keyring and machine id of the sandbox).

#include "api/tovira_api.h"
#include "client/api/api_test_support.h"
#include "client/api/guest_test_support.h"
#include "models/tovira_api_error.h"
#include "support/standin_account.h"

namespace tovira {
namespace {

using base::Json;
using base::runUntilComplete;
using namespace tovira::testing;

constexpr const char* kEmail = "alice@example.com";
// The word "Secret" in this password acts as a marker: SignInRefusals searches every printed
// failure for it, so a new value has to keep that word or the search proves nothing.
constexpr const char* kPassword = "pw-Secret-1";

class TOVIRAApiSignInTest : public GuestSandbox {
protected:
  void SetUp() override {
    GuestSandbox::SetUp();
    // A skip raised in the base SetUp only returns from that function, so this one has to look for
    // it and stop before it builds anything on a sandbox that isn't there.
    if (IsSkipped())
      return;
    standIn.addRoutes(account);
    account->addAccount(kEmail, kPassword);
    api = makeApi();
  }

  // Made with the fixture, before SetUp runs, so the routes exist when they are registered. The
  // api pointer stays null until the last step of SetUp.
  std::shared_ptr<StandInAccountRoutes> account = std::make_shared<StandInAccountRoutes>();
  std::unique_ptr<TOVIRAApi> api;
};

// Returns the names in the object's own iteration order. The expected lists below aren't
// alphabetical, so comparing with them checks the order in which keys were sent as well as which
// keys there are.
std::vector<std::string> keysOf(const StandInJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items())
    keys.push_back(key);
  return keys;
}

TEST_F(TOVIRAApiSignInTest, SignInDescribesTheDeviceAndReadsTheUser) {
  auto session = runUntilComplete(api->login(kEmail, kPassword, "  123456 "));
  // Stops the test unless one login made exactly one request, which also makes index 0 valid for
  // the lines below.
  ASSERT_EQ(account->authBodies.size(), 1u);
  const StandInJson& body = account->authBodies[0];
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"email", "password", "code", "device"}));
  EXPECT_EQ(body["code"], "123456");
  EXPECT_EQ(body["password"], kPassword);
  const StandInJson& device = body["device"];
  EXPECT_EQ(keysOf(device), (std::vector<std::string>{"device_id", "device_name", "platform",
                                                      "os_version", "app_version", "guest_proof"}));
  EXPECT_EQ(device["device_id"], kStoredDeviceId);
  EXPECT_EQ(device["platform"], "linux");
  EXPECT_EQ(device["app_version"], "1.3.35");
  EXPECT_TRUE(device["guest_proof"].is_object());
  // The check answers with a description of what is wrong, so empty text means that the proof was
  // accepted for this tag.
  EXPECT_EQ(standInProofProblem(device["guest_proof"], kTestProofTag), "");

  EXPECT_EQ(session.accessToken, account->lastIssuedAccessToken());
  EXPECT_TRUE(session.refreshToken.has_value());
  EXPECT_FALSE(session.userIsPartial);
  EXPECT_EQ(session.user.id, "7");
  EXPECT_EQ(session.user.nickname, "Alice");
  EXPECT_EQ(session.user.subscriptionLinkLimit, 4);
  // The profile was read with the new token.
  EXPECT_EQ(standIn.requestsTo("/api/v1/me/profile").back().headers.at("authorization"),
            "Bearer " + session.accessToken);
  // Sign-in sends no token of its own.
  EXPECT_FALSE(standIn.requestsTo("/api/v1/auth/login").back().hasHeader("authorization"));

  // A blank code sends no "code" key; each body carries a new proof.
  runUntilComplete(api->login(kEmail, kPassword, "   "));
  // The blank code leaves no gap or empty value: "device" follows "password" directly.
  EXPECT_EQ(keysOf(account->authBodies[1]),
            (std::vector<std::string>{"email", "password", "device"}));
  EXPECT_NE(account->authBodies[1]["device"]["guest_proof"], device["guest_proof"]);
}

TEST_F(TOVIRAApiSignInTest, SignInRefusals) {
  // Wrong password, missing code, and the device limit with the devices that hold the places.
  auto wrong = failureOf(api->login(kEmail, "nope", ""));
  // The cast gives null for any other kind of failure, so this has to stop the test before the
  // next lines dereference it.
  ASSERT_NE(failureAs<TOVIRAApiError>(wrong), nullptr) << printed(wrong);
  EXPECT_EQ(failureAs<TOVIRAApiError>(wrong)->code(), "AUTH_INVALID_CREDENTIALS");
  EXPECT_EQ(failureAs<TOVIRAApiError>(wrong)->statusCode(), 401);

  // Set only after the wrong-password case, so that case is refused for its password alone. From
  // here on a login needs this code.
  account->requireCode("654321");
  auto needsCode = failureOf(api->login(kEmail, kPassword, ""));
  EXPECT_EQ(failureAs<TOVIRAApiError>(needsCode)->code(), "AUTH_CODE_REQUIRED");

  account->setDeviceLimit(2);
  // Two sessions fill the limit of 2, so the next login is refused although its password and code
  // are right.
  account->sessions = {{1, "laptop-id", "Laptop", "windows"}, {2, "phone-id", "Phone", "android"}};
  auto limited = failureOf(api->login(kEmail, kPassword, "654321"));
  const TOVIRAApiError* refusal = failureAs<TOVIRAApiError>(limited);
  ASSERT_NE(refusal, nullptr) << printed(limited);
  EXPECT_TRUE(refusal->isDeviceLimit());
  EXPECT_EQ(refusal->deviceLimit(), 2);
  const auto devices = TOVIRAApi::activeDevices(*refusal);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].deviceId, "phone-id");
  EXPECT_EQ(devices[1].platform, "android");

  // Signing out the phone while signing in.
  auto session =
      runUntilComplete(api->loginRevokingDevice(kEmail, kPassword, "654321", devices[1].deviceId));
  // The limit of 2 is still in force here, so the token shows that naming phone-id in the request
  // made room for this device.
  EXPECT_FALSE(session.accessToken.empty());
  EXPECT_EQ(keysOf(account->authBodies.back()).back(), "revoke_device_id");
  EXPECT_EQ(account->authBodies.back()["revoke_device_id"], "phone-id");

  // Neither a password nor a token appears in any failure's text.
  for (const auto& failure : {wrong, needsCode, limited})
    EXPECT_EQ(printed(failure).find("Secret"), std::string::npos) << printed(failure);
}

TEST_F(TOVIRAApiSignInTest, OlderServiceGetsTheSignInOnceMoreWithoutMonitoringFields) {
  account->refuseGuestProofFields({"guest_session_id", "installation_id", "os_name"});
  runUntilComplete(api->login(kEmail, kPassword, ""));
  ASSERT_EQ(account->authBodies.size(), 2u);
  const StandInJson first = account->authBodies[0]["device"]["guest_proof"];
  const StandInJson second = account->authBodies[1]["device"]["guest_proof"];
  EXPECT_NE(first.dump().find("guest_session_id"), std::string::npos) << first.dump();
  EXPECT_EQ(second.dump().find("guest_session_id"), std::string::npos) << second.dump();
  EXPECT_NE(first, second);
  // The shorter proof has to pass the full check by itself. Cutting the field out of the first
  // proof is not enough if the rest no longer fits together.
  EXPECT_EQ(standInProofProblem(second, kTestProofTag), "");

  // Registration follows the same rule and always sends all five keys.
  runUntilComplete(api->registerAccount(
      {.code = " 11 ", .email = " bob@example.com ", .invite = "", .password = " p "}));
  // Taking the last body reads the one that was finally accepted, whether or not registration
  // needed a second attempt.
  const StandInJson& registration = account->authBodies.back();
  EXPECT_EQ(keysOf(registration),
            (std::vector<std::string>{"email", "password", "code", "invite", "device"}));
  EXPECT_EQ(registration["email"], "bob@example.com");
  // The password keeps its outer spaces, since they may be part of it, while email and code are
  // trimmed: " 11 " is sent as "11".
  EXPECT_EQ(registration["password"], " p ");
  EXPECT_EQ(registration["code"], "11");
  EXPECT_EQ(registration["invite"], "");
}

TEST_F(TOVIRAApiSignInTest, SignInRepliesWithoutUsableTokens) {
  struct Case {
    std::string data;
    std::string failure; // empty: succeeds without a refresh token
  };
  const std::string granted = account->grantAccessToken();
  const Case cases[] = {
      {R"({"access_token":")" + granted + R"(","refresh_token":""})", ""},
      {R"({"access_token":")" + granted + R"(","refresh_token":null})", ""},
      {R"({"refresh_token":"r1"})", "Bad state: missing access token"},
      {R"({"access_token":null,"refresh_token":"r1"})", "Bad state: missing access token"},
      {R"("a1")", "Bad state: invalid auth response"},
      // Cut inside the token: the decoder's failure must not carry its bytes.
      {R"({"access_token":"at-Secret-9\u00"})", "FormatException: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    standIn.setRawReply("POST", "/api/v1/auth/login", 200,
                        R"({"success":true,"data":)" + c.data + "}");
    // Forgets the requests of earlier cases. Without this, the profile reads of the two successful
    // cases would break the check at the end of the loop for the failing ones.
    standIn.clearRequests();
    auto run = api->login(kEmail, kPassword, "");
    auto failure = failureOf(run);
    if (c.failure.empty()) {
      ASSERT_EQ(failure, nullptr) << printed(failure);
      // The task has already finished, so this only fetches its result. An empty and a null
      // refresh token both have to come out as no token.
      EXPECT_EQ(runUntilComplete(run).refreshToken, std::nullopt);
      continue;
    }
    // A reverse search limited to position 0 tests for a prefix. The decoder's own wording after
    // "FormatException: " is left open.
    EXPECT_EQ(printed(failure).rfind(c.failure, 0), 0u) << printed(failure);
    EXPECT_EQ(printed(failure).find("Secret"), std::string::npos);
    // An unusable reply has to fail before the profile is requested, so nothing may have reached
    // that path.
    EXPECT_TRUE(standIn.requestsTo("/api/v1/me/profile").empty());
  }
}

} // namespace
} // namespace tovira
