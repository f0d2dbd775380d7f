// The account as a person meets it in the window: a new user registers with the code the service
// e-mails, connects and signs out (the account's offline copy leaves the keyring with it); an
// account whose devices are all taken makes room by signing one out; the invite card copies to
// the desktop's clipboard and the website opens in the desktop's browser; the password changes
// and only the new one signs in; the account is deleted. And an account whose plan has expired
// is told why when it connects, and nothing starts; the demo's account signs in and connects.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/guest_program_test.h"

using namespace tovira::testing;

namespace {

constexpr const char* kNewUser = "new.user@tovira.test";
constexpr const char* kNewUserPassword = "Fresh-password-1";
constexpr const char* kFullAccount = "full@tovira.test";
constexpr const char* kFullPassword = "Full-password-1";
constexpr const char* kChangedPassword = "Changed-password-2";
constexpr const char* kExpiredAccount = "expired@tovira.test";
constexpr const char* kExpiredPassword = "Expired-password-1";
// The account scripts/demo offers.
constexpr const char* kDemoAccount = "demo@tovira.test";
constexpr const char* kDemoPassword = "demo-password";

// Keyring entries of a signed-in account: its tokens and its offline copy of the manifest.
constexpr const char* kAccessTokenKey = "tovira.auth.access_token";
constexpr const char* kRefreshTokenKey = "tovira.auth.refresh_token";
constexpr const char* kOfflineManifestPrefix = "tovira.offline.manifest.v1.";

class AccountFlows : public GuestProgramTest {
protected:
  void SetUp() override {
    GuestProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    // The desktop's browser: a handler on the program's PATH that notes what it was asked to
    // open.
    const auto bin = root() / "bin";
    writeFile(bin / "xdg-open",
              "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (root() / "opened.txt").string() + "'\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    setEnv("PATH", bin.string() + ":" + g_getenv("PATH"));
  }

  std::vector<std::string> standInArguments() const override {
    std::vector<std::string> arguments = GuestProgramTest::standInArguments();
    // The demo's account beside the two of these flows, as scripts/demo serves it.
    arguments.insert(arguments.end(),
                     {"--account", kDemoAccount, kDemoPassword, "--full-account", kFullAccount,
                      kFullPassword, "--expired-account", kExpiredAccount, kExpiredPassword});
    return arguments;
  }

  // What the desktop's browser was asked to open, in order.
  std::vector<std::string> opened() {
    std::ifstream file(root() / "opened.txt");
    std::vector<std::string> out;
    for (std::string line; std::getline(file, line);)
      out.push_back(line);
    return out;
  }

  // Clicks the control with the id `id`, as a person does.
  void press(const std::string& id) {
    Accessible control = findById(id);
    ASSERT_TRUE(control) << id << " is not shown; the window shows: " << shownTexts() << "\n"
                         << programLog();
    click(control.get());
  }

  // Clicks into the field `id` and types `text` over what it holds.
  void fill(const std::string& id, const std::string& text) {
    Accessible field = findById(id);
    ASSERT_TRUE(field) << id << " is not shown; the window shows: " << shownTexts();
    click(field.get());
    ASSERT_TRUE(eventually([&] { return focusedId() == id; }))
        << id << " did not take the focus; it is on " << focusedId();
    pressKeys({"ctrl+a"});
    typeText(text);
  }

  // Waits for the toast that reads `text`.
  void expectToast(const std::string& text) {
    EXPECT_TRUE(findWhere([&](AtspiAccessible* object) {
      return idOf(object) == "mono-toast" && nameOf(object) == text;
    })) << "no toast \""
        << text << "\"; the window shows: " << shownTexts() << "\n"
        << programLog();
  }

  // Waits until the sign-in card shows the error `text`.
  void expectSignInError(const std::string& text) {
    EXPECT_TRUE(findWhere([&](AtspiAccessible* object) {
      return idOf(object) == "account-error" && nameOf(object) == text;
    })) << "the card does not show \""
        << text << "\"; the window shows: " << shownTexts();
  }

  // The last code the service e-mailed to `email` for `purpose`, as the stand-in printed it.
  std::string sentCode(const std::string& email, const std::string& purpose) {
    const std::string prefix = "e-mail code for " + email + " (" + purpose + "): ";
    std::string code;
    eventually([&] {
      const std::string text = standInOutput();
      const auto at = text.rfind(prefix);
      const auto end = at == std::string::npos ? at : text.find('\n', at);
      if (end == std::string::npos)
        return false;
      code = text.substr(at + prefix.size(), end - at - prefix.size());
      return true;
    });
    return code;
  }

  void openAccountPage() { press("mono-nav-Account"); }

  // Signs in from the sign-in card; a sign-in that succeeds leaves for the overview.
  void signIn(const std::string& account, const std::string& password) {
    ASSERT_TRUE(findById("account-sign-in-card")) << shownTexts();
    fill("account-email", account);
    fill("account-password", password);
    press("account-submit");
  }

  // The account page shows the signed-in view of `email`.
  void expectSignedInAs(const std::string& email) {
    openAccountPage();
    Accessible shown = findById("account-email-text");
    ASSERT_TRUE(shown) << "not signed in; the window shows: " << shownTexts() << "\n"
                       << programLog();
    EXPECT_TRUE(eventually([&] { return nameOf(shown.get()) == email; }))
        << "signed in as " << nameOf(shown.get());
  }

  bool keyringHolds(const std::string& prefix) {
    for (const std::string& key : keyringKeys())
      if (key.rfind(prefix, 0) == 0)
        return true;
    return false;
  }

  // What the power button tells a screen reader about the connection.
  std::string powerState() {
    Accessible power = findById("mono-power-toggle");
    return power ? descriptionOf(power.get()) : "";
  }

  // Connected once the desktop's proxy points at the program and the power button says so (a
  // press before then finds it busy); a request through the proxy is answered.
  void expectConnected() {
    ASSERT_TRUE(eventually([&] { return proxiedThroughProgram(); }, 60000))
        << "power button: " << powerState() << "\nthe window shows: " << shownTexts() << "\n"
        << programLog();
    ASSERT_TRUE(eventually([&] { return powerState() == "connected"; }))
        << "power button: " << powerState() << "\n"
        << programLog();
    EXPECT_EQ(requestThroughDesktopProxy(), "204");
  }

  // The service or core processes the program started (latency probes are neither).
  std::vector<std::string> runningServiceOrCore() {
    std::vector<std::string> out;
    for (pid_t pid : startedByProgram()) {
      std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
      std::string commandLine((std::istreambuf_iterator<char>(file)), {});
      std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
      if (commandLine.find("TOVIRACore") != std::string::npos ||
          (commandLine.find("TOVIRAService") != std::string::npos &&
           commandLine.find("--icmp-latency") == std::string::npos))
        out.push_back(commandLine);
    }
    return out;
  }
};

TEST_F(AccountFlows, ANewUserRegistersConnectsSignsOutAndAFullAccountMakesRoomAndIsDeleted) {
  startProgram();
  openAccountPage();

  // Registration: the e-mail is checked when the field is left, the code comes by e-mail.
  press("account-auth-mode-Register");
  fill("account-email", kNewUser);
  pressKeys({"Tab"});
  ASSERT_TRUE(findById("register-email-available"))
      << "the e-mail was not confirmed; the window shows: " << shownTexts() << "\n"
      << programLog();
  fill("account-password", kNewUserPassword);
  fill("register-confirm-password", kNewUserPassword);
  press("account-send-code");
  const std::string code = sentCode(kNewUser, "register");
  ASSERT_EQ(code.size(), 6u) << standInOutput();
  fill("account-code", code);
  press("account-submit");
  // Signed in, the window goes to the overview.
  ASSERT_TRUE(findById("overview-page")) << shownTexts() << "\n" << programLog();
  expectSignedInAs(kNewUser);
  EXPECT_TRUE(keyringHolds(kAccessTokenKey));

  // A connect keeps an offline copy of the account's manifest in the keyring.
  press("mono-nav-Overview");
  ASSERT_TRUE(findById("node-tile-", true)) << shownTexts() << "\n" << programLog();
  press("mono-power-toggle");
  expectConnected();
  EXPECT_TRUE(keyringHolds(kOfflineManifestPrefix));
  press("mono-power-toggle");
  ASSERT_TRUE(eventually([&] { return powerState() == "disconnected"; }, 60000)) << programLog();

  // Signing out takes the tokens and the offline copy out of the keyring.
  openAccountPage();
  press("account-logout-action");
  ASSERT_TRUE(findById("account-sign-in-card")) << shownTexts() << "\n" << programLog();
  EXPECT_TRUE(eventually([&] {
    return !keyringHolds(kOfflineManifestPrefix) && !keyringHolds(kAccessTokenKey) &&
           !keyringHolds(kRefreshTokenKey);
  })) << "left in the keyring: "
      << ::testing::PrintToString(keyringKeys());

  // An account whose two devices are both signed in elsewhere: the dialog lists them, and
  // signing out the Windows one lets this device in.
  signIn(kFullAccount, kFullPassword);
  ASSERT_TRUE(findById("device-limit-message")) << shownTexts() << "\n" << programLog();
  Accessible windows = findWhere([](AtspiAccessible* object) {
    const std::string name = nameOf(object);
    return name.rfind("Sign out: ", 0) == 0 && name.find("Windows") != std::string::npos;
  });
  ASSERT_TRUE(windows) << shownTexts();
  click(windows.get());
  ASSERT_TRUE(findById("overview-page")) << shownTexts() << "\n" << programLog();
  expectSignedInAs(kFullAccount);
  // The phone and this device remain; the Windows device is gone.
  Accessible count = findById("account-devices-count");
  ASSERT_TRUE(count);
  EXPECT_TRUE(eventually([&] { return nameOf(count.get()) == "2 / 2"; })) << nameOf(count.get());
  EXPECT_TRUE(findById("account-session-2"));
  EXPECT_FALSE(shows("account-session-1"));

  // The invite card copies its code and link to the desktop's clipboard.
  Accessible chip = findById("invite-code-copy");
  ASSERT_TRUE(chip);
  const std::string chipName = nameOf(chip.get());
  const std::string inviteCode = chipName.substr(chipName.rfind(": ") + 2);
  click(chip.get());
  expectToast("Invite code copied");
  EXPECT_EQ(clipboardText().value_or("(none)"), inviteCode);
  Accessible copyLink = find("Copy link");
  ASSERT_TRUE(copyLink);
  click(copyLink.get());
  expectToast("Invite link copied");
  EXPECT_EQ(clipboardText().value_or("(none)"), "https://tovira.test/invite/" + inviteCode);

  // The website opens signed in through a one-time ticket, the privacy policy as a page, both
  // in the desktop's browser.
  press("account-open-website-action");
  press("account-privacy-policy-action");
  ASSERT_TRUE(eventually([&] { return opened().size() == 2; })) << programLog();
  EXPECT_NE(opened()[0].find("/app/#/auth/handoff?ticket=handoff-ticket-"), std::string::npos)
      << opened()[0];
  EXPECT_TRUE(opened()[1].ends_with("/privacy/")) << opened()[1];

  // A new password: the old one no longer signs in, the new one does.
  press("account-change-password-action");
  fill("change-password-current", kFullPassword);
  fill("change-password-new", kChangedPassword);
  fill("change-password-confirm", kChangedPassword);
  press("change-password-submit");
  expectToast("Password changed");
  press("account-logout-action");
  signIn(kFullAccount, kFullPassword);
  expectSignInError("Invalid email or password");
  signIn(kFullAccount, kChangedPassword);
  ASSERT_TRUE(findById("overview-page")) << shownTexts() << "\n" << programLog();
  expectSignedInAs(kFullAccount);

  // Deleting the account signs out, and the account no longer signs in.
  press("account-delete-account-action");
  fill("delete-account-password", kChangedPassword);
  fill("delete-account-confirmation", "DELETE");
  press("delete-account-submit");
  expectToast("Your account has been deleted.");
  signIn(kFullAccount, kChangedPassword);
  expectSignInError("Invalid email or password");
}

TEST_F(AccountFlows, AnExpiredPlanIsToldWhyAndStartsNothingAndTheDemoAccountConnects) {
  startProgram();
  openAccountPage();
  signIn(kExpiredAccount, kExpiredPassword);
  ASSERT_TRUE(findById("overview-page")) << shownTexts() << "\n" << programLog();
  expectSignedInAs(kExpiredAccount);

  press("mono-nav-Overview");
  press("mono-power-toggle");
  expectToast("Your plan has expired. Proxy service is paused.");
  // The refusal comes before any start: no service, no core, and the desktop's proxy is the
  // user's own.
  EXPECT_EQ(::testing::PrintToString(runningServiceOrCore()), "{}");
  EXPECT_EQ(powerState(), "disconnected");
  EXPECT_FALSE(proxiedThroughProgram());

  // The demo's account signs in through the same page and connects.
  openAccountPage();
  press("account-logout-action");
  signIn(kDemoAccount, kDemoPassword);
  ASSERT_TRUE(findById("overview-page")) << shownTexts() << "\n" << programLog();
  expectSignedInAs(kDemoAccount);
  press("mono-nav-Overview");
  ASSERT_TRUE(findById("node-tile-", true)) << shownTexts() << "\n" << programLog();
  press("mono-power-toggle");
  expectConnected();
  press("mono-power-toggle");
  EXPECT_TRUE(eventually([&] { return powerState() == "disconnected"; }, 60000)) << programLog();
}

} // namespace
