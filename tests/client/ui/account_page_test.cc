// The account page under a real display: the password, e-mail and deletion rules; the sign-in
// card's validation, challenge, device-limit choice, registration check and code countdowns on
// the manual clock; the signed-in view's cards; the dialogs; and that typed passwords do not
// outlive the card or dialog they were typed into.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "base/date_time.h"
#include "base/errors.h"
#include "base/loop.h"
#include "base/task.h"
#include "l10n/translations.h"
#include "models/account_rules.h"
#include "models/tovira_api_error.h"
#include "support/manual_clock.h"
#include "support/test_display.h"
#include "ui/kit/mono_toast.h"
#include "ui/kit/theme_provider.h"
#include "ui/kit/widget_keys.h"
#include "ui/pages/account/account_dialogs.h"
#include "ui/pages/account/account_page.h"
#include "ui/pages/app_frame.h"

using namespace tovira;

namespace {

// --- rules and figures ---

TEST(AccountRules, PasswordRuleChecksLengthThenCommonThenClasses) {
  // One character of four UTF-8 bytes. Ten of them satisfy the minimum length but count as a
  // single character type.
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string tenEmoji;
  for (int i = 0; i < 10; ++i)
    tenEmoji += emoji;
  // The first entry has nine characters and the second 258. The padded PASSWORD123 is long enough
  // and mixes letters with digits, so only the list of common passwords can refuse it, compared
  // without regard to case or outer spaces. A trailing space counts as a second character type,
  // and so does a change of case.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"abcdefgh1", "Password must be at least 10 characters"},
      {std::string(257, 'a') + "1", "Password must be at most 256 characters"},
      {"  PASSWORD123  ", "Password is too common"},
      {"abcdefghij", "Password must use at least two character types"},
      {tenEmoji, "Password must use at least two character types"},
      {"abcdefghi1", std::nullopt},
      {"abcdefghi ", std::nullopt},
      {"ÄBCDEFGHIj", std::nullopt},
  };
  for (const auto& [password, expected] : cases)
    EXPECT_EQ(accountPasswordValidationError(password), expected) << password;
}

// The confirmation may have spaces around it but must be in capitals. The password only has to be
// non-empty, so three spaces are enough.
TEST(AccountRules, DeletionNeedsAnUntrimmedPasswordAndExactlyDelete) {
  EXPECT_FALSE(accountDeletionCanSubmit("delete", "pw"));
  EXPECT_FALSE(accountDeletionCanSubmit("Delete", "pw"));
  EXPECT_FALSE(accountDeletionCanSubmit("DELETE", ""));
  EXPECT_TRUE(accountDeletionCanSubmit(" DELETE ", "pw"));
  EXPECT_TRUE(accountDeletionCanSubmit("DELETE", "   "));
}

TEST(AccountRules, DeletionFailuresMapToTheirMessages) {
  const std::string tooMany = "Too many attempts. Wait a few minutes and try again.";
  const std::string generic =
      "The account could not be deleted. Try again later or contact support.";
  // Taking the error as auto keeps its concrete type, which make_exception_ptr copies; a parameter
  // of a base type would slice it.
  auto keyOf = [](auto error) {
    return accountDeletionErrorKeyFor(std::make_exception_ptr(error));
  };
  // Codes are compared without outer spaces or regard to case.
  EXPECT_EQ(keyOf(TOVIRAApiError(" me_too_many_attempts ", "slow down")), tooMany);
  // The HTTP status is enough by itself, even with an unrelated code, and the next case gives the
  // same number as the code.
  EXPECT_EQ(keyOf(TOVIRAApiError("OTHER", "", "", 429)), tooMany);
  EXPECT_EQ(keyOf(TOVIRAApiError("429", "")), tooMany);
  EXPECT_EQ(keyOf(TOVIRAApiError("ME_CURRENT_PASSWORD_INVALID", "")),
            "The current password is incorrect.");
  EXPECT_EQ(keyOf(TOVIRAApiError("ME_DELETE_CONFIRMATION_REQUIRED", "")),
            "Type DELETE exactly to confirm deletion.");
  // This failure already carries its message key, which is passed through unchanged.
  EXPECT_EQ(keyOf(AccountDeletionFailure("The current password is incorrect.")),
            "The current password is incorrect.");
  EXPECT_EQ(keyOf(std::runtime_error("boom")), generic);
}

TEST(AccountFigures, EmailRuleNeedsACharacterBeforeTheAtAndBetweenItAndTheDot) {
  EXPECT_TRUE(detail::_looksLikeEmail("a@b.c"));
  // Nothing is required after the dot.
  EXPECT_TRUE(detail::_looksLikeEmail("a@b."));
  EXPECT_FALSE(detail::_looksLikeEmail("@b.c"));
  EXPECT_FALSE(detail::_looksLikeEmail("a@.c"));
  // The only dot stands before the at sign, so it does not count.
  EXPECT_FALSE(detail::_looksLikeEmail("a.b@c"));
  EXPECT_FALSE(detail::_looksLikeEmail("abc"));
}

TEST(AccountFigures, MoneyRatesCodesAndDays) {
  // Amounts are in hundredths, 1250 being 12.50. CNY and RMB share the yen sign, another code is
  // shown in capitals, and a blank one leaves the bare number.
  EXPECT_EQ(formatAccountMoney(" cny ", 1250), "¥ 12.50");
  EXPECT_EQ(formatAccountMoney("RMB", 0), "¥ 0.00");
  EXPECT_EQ(formatAccountMoney("", 1250), "12.50");
  EXPECT_EQ(formatAccountMoney("usd", 1250), "USD 12.50");
  EXPECT_EQ(detail::_percentText(10.0), "10%");
  EXPECT_EQ(detail::_percentText(12.5), "12.5%");
  EXPECT_EQ(detail::_percentText(std::nullopt), "--");
  InviteInfo info;
  // The invite parameter is percent-decoded and then trimmed, so the encoded spaces around ABC
  // disappear.
  info.inviteUrl = "https://example.com/r?x=1&invite=%20ABC%20";
  EXPECT_EQ(detail::_inviteCode(info), "ABC");
  info.inviteUrl.clear();
  EXPECT_EQ(detail::_inviteCode(info), "--");
  // The second total has a blank currency, so its amount is withheld and a note takes its place.
  info.rewardTotals = {{.currency = "CNY", .settledCents = 1250, .pendingCents = 0},
                       {.currency = " ", .settledCents = 1, .pendingCents = 0}};
  EXPECT_EQ(detail::_rewardSummary("en", info),
            "Settled ¥ 12.50 / Awaiting settlement ¥ 0.00 · Currency under review");
  const base::DateTime now = base::DateTime::parse("2026-12-18T12:00:00Z");
  // From 14 December 14:24 to 18 December 12:00 is 3 days, 21 hours and 36 minutes, and only whole
  // days count. A date in the future gives 0.
  EXPECT_EQ(detail::_registeredDaysText("en", "2026-12-14T14:24:00Z", now), "Registered 3 days");
  EXPECT_EQ(detail::_registeredDaysText("en", "2027-01-01T00:00:00Z", now), "Registered 0 days");
  EXPECT_EQ(detail::_registeredDaysText("en", "soon", now), "Registration date unavailable");
}

// --- the page under a display ---

base::Task<void> succeed() {
  // Makes this a coroutine whose task finishes without help from the test.
  co_return;
}

// A call the test completes by hand.
struct Pending {
  // The arguments of each call in order, so a test can check both what was sent and that nothing
  // was sent.
  std::vector<std::vector<std::string>> calls;
  std::optional<base::Completion<void>> completion;
  base::Task<void> call(std::vector<std::string> args) {
    calls.push_back(std::move(args));
    // A new call replaces the previous completion, so only the latest one can be finished. Before
    // the first call there is none.
    completion.emplace();
    return completion->task();
  }
};

// Hosts the page in an offscreen window and hands it callbacks that record their arguments.
// Sign-in, registration, password change and deletion stay pending until the test completes or
// fails them, which lets it look at the busy state in between.
class AccountPageTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tovira::testing::openTestDisplay()) << "no display";
    // Registers gtkmm's wrapper types, which a Gtk::Main object would otherwise do.
    Gtk::Main::init_gtkmm_internals();
  }
  void SetUp() override {
    theme_ = detail::_buildTOVIRATheme(Brightness::light, 0xFF2563EB);
    provider_.apply(theme_);
    frame_ = std::make_unique<AppFrame>(clock_);
    frame_->setTheme(theme_);
    window_.add(*frame_);
    frame_->set_size_request(1280, 1000);
    // The frame owns the page and this pointer only borrows it. The cast holds because the factory
    // passed here creates an AccountPage.
    page_ = &static_cast<AccountPage&>(
        frame_->showPage(3, [this] { return std::make_unique<AccountPage>(clock_); }));
    window_.show_all();
    settle();
  }
  void TearDown() override {
    // The window lets go of the frame before the frame is destroyed.
    window_.remove();
    frame_.reset();
  }
  static void settle() {
    auto context = Glib::MainContext::get_default();
    // Handles what is ready without blocking. Further rounds catch events that become ready after
    // a round ran dry. The manual clock does not move here; tests advance it themselves.
    for (int round = 0; round < 6; ++round)
      while (context->pending())
        context->iteration(false);
  }
  AccountCallbacks callbacks() {
    AccountCallbacks c;
    c.signIn = [this](std::string a, std::string p, std::string code) {
      return signIn_.call({a, p, code});
    };
    c.signInRevokingDevice = [this](std::string a, std::string p, std::string code,
                                    DeviceSessionInfo device) {
      // Only the device id is recorded, as the fourth argument.
      return revoking_.call({a, p, code, device.deviceId});
    };
    c.sendCode = [this](std::string email, std::string purpose) {
      sent_.push_back(email + "|" + purpose);
      return succeed();
    };
    c.checkRegistrationEmail = [](std::string email) -> base::Task<RegistrationEmailStatus> {
      // Every address is valid, and a single one is already taken.
      co_return RegistrationEmailStatus{.valid = true, .available = email != "taken@example.com"};
    };
    c.registerAccount = [this](std::string e, std::string p, std::string code, std::string i) {
      return register_.call({e, p, code, i});
    };
    c.loadLastLoginAccount = [] { return std::string("remembered@example.com"); };
    c.saveLastLoginAccount = [this](std::string account) {
      saved_.push_back(account);
      return succeed();
    };
    c.activeDevices = [](const TOVIRAApiError& error) {
      std::vector<DeviceSessionInfo> devices;
      // The tests choose the device list through the error's detail: "two" gives two devices and
      // anything else gives none.
      if (error.detail() == "two") {
        DeviceSessionInfo a;
        a.id = 11;
        a.deviceId = "dev-a";
        a.platform = "linux";
        DeviceSessionInfo b;
        b.id = 12;
        // A blank id cannot name a device to sign out, so the dialog must disable that button.
        b.deviceId = " ";
        b.platform = "windows";
        devices = {a, b};
      }
      return devices;
    };
    c.signOut = [this] { ++signOuts_; };
    c.changePassword = [this](std::string current, std::string next) {
      return change_.call({current, next});
    };
    c.deleteAccount = [this](std::string password, std::string confirmation) {
      return delete_.call({password, confirmation});
    };
    c.revokeDevice = [this](DeviceSessionInfo device) { revoked_.push_back(device.id); };
    return c;
  }
  void applySignedOut() {
    // A default record is not signed in, which brings up the sign-in card.
    page_->apply(AccountVm{}, callbacks());
    settle();
  }
  AccountVm signedInRecord(int devices) {
    AccountVm vm;
    vm.auth.signedIn = true;
    vm.auth.accessToken = "token";
    UserInfo user;
    user.id = "7";
    user.email = "me@example.com";
    vm.auth.user = user;
    DeviceSessionsInfo sessions;
    sessions.deviceCount = devices;
    sessions.deviceLimit = 8;
    for (int i = 0; i < devices; ++i) {
      DeviceSessionInfo d;
      // Ids start at 1 and device ids at d0, so the two cannot be confused. The first device is
      // the current one.
      d.id = i + 1;
      d.deviceId = "d" + std::to_string(i);
      d.platform = "linux";
      d.isCurrent = i == 0;
      sessions.items.push_back(d);
    }
    vm.deviceSessions = sessions;
    return vm;
  }
  Gtk::Widget* keyed(const std::string& key) { return findByKey(*frame_, key); }
  Gtk::Button& button(const std::string& key) {
    auto* found = dynamic_cast<Gtk::Button*>(keyed(key));
    EXPECT_NE(found, nullptr) << key;
    return *found;
  }
  // Asked of the page each time, because a change of view can replace the card.
  AccountSignInCard& card() { return *page_->signInCard(); }
  std::string toastText() {
    ToastView* toast = frame_->toasts().current();
    // No toast reads as empty text.
    return toast ? toast->message() : "";
  }
  void fail(Pending& pending, std::exception_ptr error) {
    // Needs a call to have been made first. Settling afterwards lets the waiting code resume and
    // update the widgets before the test looks.
    pending.completion->fail(std::move(error));
    settle();
  }
  void complete(Pending& pending) {
    pending.completion->complete();
    settle();
  }

  // Declared before the frame, which is built with a reference to it, and therefore destroyed
  // after it.
  tovira::testing::ManualClock clock_;
  TOVIRATheme theme_;
  ThemeProvider provider_;
  Gtk::OffscreenWindow window_;
  std::unique_ptr<AppFrame> frame_;
  AccountPage* page_ = nullptr;
  Pending signIn_, revoking_, register_, change_, delete_;
  std::vector<std::string> sent_, saved_;
  std::vector<std::int64_t> revoked_;
  int signOuts_ = 0;
};

TEST_F(AccountPageTest, SignInValidatesThenSendsTrimmedAccountAndForgetsThePassword) {
  applySignedOut();
  // The remembered account is filled in without any action by the user.
  EXPECT_EQ(card().accountField().text(), "remembered@example.com");
  // An account of spaces counts as missing.
  card().accountField().setText("   ");
  card().submitButton().clicked();
  settle();
  EXPECT_EQ(card().error(), "Please enter account");
  card().accountField().setText("  user  ");
  card().submitButton().clicked();
  settle();
  EXPECT_EQ(card().error(), "Please enter password");
  EXPECT_TRUE(signIn_.calls.empty());

  card().passwordField().setText(" secret ");
  // Pressing Enter in the password field submits just as the button does.
  card().passwordField().entry().activate();
  settle();
  ASSERT_EQ(signIn_.calls.size(), 1u);
  // The account is trimmed but the password goes out as typed. The code is empty because no
  // challenge was shown.
  EXPECT_EQ(signIn_.calls[0], (std::vector<std::string>{"user", " secret ", ""}));
  EXPECT_TRUE(card().busy());
  EXPECT_FALSE(card().submitButton().get_sensitive());
  EXPECT_EQ(card().submitButton().get_label(), "Signing in...");
  complete(signIn_);
  // The account is remembered once the sign-in has succeeded, in its trimmed form.
  EXPECT_EQ(saved_, std::vector<std::string>{"user"});
  EXPECT_EQ(card().passwordField().text(), "");
  EXPECT_FALSE(card().busy());
}

TEST_F(AccountPageTest, AChallengeShowsTheCodeRowAndAnAccountEditHidesItAgain) {
  applySignedOut();
  // The account is already filled in, so a password is all that is needed to submit.
  card().passwordField().setText("secret");
  card()._submit();
  settle();
  fail(signIn_, std::make_exception_ptr(
                    TOVIRAApiError("AUTH_LOGIN_CAPTCHA_REQUIRED", "Enter the code we sent")));
  EXPECT_TRUE(card().loginChallenge());
  EXPECT_TRUE(card().loginCodeField().get_visible());
  EXPECT_EQ(card().error(), "Enter the code we sent");
  // Only digits reach the code field.
  card().loginCodeField().entry().set_text("12a45");
  EXPECT_EQ(card().loginCodeField().text(), "1245");
  // Five digits are too few, and the card refuses them itself: the number of calls stays at one.
  card().loginCodeField().entry().set_text("12345");
  card()._submit();
  settle();
  EXPECT_EQ(card().error(), "Please enter verification code");
  EXPECT_EQ(signIn_.calls.size(), 1u);
  // The challenge belongs to the account that triggered it, so another account drops both the row
  // and the digits typed into it.
  card().accountField().entry().set_text("someone");
  EXPECT_FALSE(card().loginChallenge());
  EXPECT_FALSE(card().loginCodeField().get_visible());
  EXPECT_EQ(card().loginCodeField().text(), "");
}

TEST_F(AccountPageTest, DeviceLimitLetsTheUserSignOutADeviceOrShowsTheRefusal) {
  applySignedOut();
  card().passwordField().setText("secret");
  card()._submit();
  settle();
  fail(signIn_, std::make_exception_ptr(
                    TOVIRAApiError("AUTH_DEVICE_LIMIT", "Too many devices", "two", 403)));
  auto* dialog = dynamic_cast<DeviceLimitDialog*>(page_->dialogs().current());
  ASSERT_NE(dialog, nullptr);
  ASSERT_EQ(dialog->deviceButtons().size(), 2u);
  EXPECT_TRUE(dialog->deviceButtons()[0]->get_sensitive());
  EXPECT_FALSE(dialog->deviceButtons()[1]->get_sensitive()) << "a blank device id";
  dialog->deviceButtons()[0]->clicked();
  settle();
  // Choosing a device repeats the sign-in with the same credentials through the other callback.
  ASSERT_EQ(revoking_.calls.size(), 1u);
  EXPECT_EQ(revoking_.calls[0][3], "dev-a");
  complete(revoking_);
  // From here on it ends like an ordinary sign-in: account saved, password cleared.
  EXPECT_EQ(saved_, std::vector<std::string>{"remembered@example.com"});
  EXPECT_EQ(card().passwordField().text(), "");

  // Cancelled: the refusal's own text; without devices: no dialog at all.
  card().passwordField().setText("secret");
  card()._submit();
  settle();
  fail(signIn_, std::make_exception_ptr(
                    TOVIRAApiError("AUTH_DEVICE_LIMIT", "Too many devices", "two", 403)));
  dynamic_cast<DeviceLimitDialog*>(page_->dialogs().current())->cancelButton().clicked();
  settle();
  EXPECT_EQ(card().error(), "Too many devices");
  // Submits again without retyping, which works because a refused attempt keeps the password.
  card()._submit();
  settle();
  fail(signIn_,
       std::make_exception_ptr(TOVIRAApiError("AUTH_DEVICE_LIMIT", "Limit reached", "none", 403)));
  EXPECT_EQ(page_->dialogs().current(), nullptr);
  EXPECT_EQ(card().error(), "Limit reached");
}

TEST_F(AccountPageTest, RegistrationCodeWaitsForTheCheckAndCountsDownOnTheClock) {
  applySignedOut();
  card()._setAuthMode(AccountSignInCard::kRegister);
  // Registration starts with an empty field, unlike sign-in.
  EXPECT_EQ(card().accountField().text(), "");
  card().accountField().entry().set_text("New@Example.com ");
  EXPECT_FALSE(card().codeButton().get_sensitive());
  // Emits the signal even though the button is disabled, so the handler itself must hold back
  // while the address is unconfirmed.
  card().codeButton().clicked();
  settle();
  EXPECT_TRUE(sent_.empty());
  // Runs the check directly so that the test can wait for its end.
  base::runUntilComplete(card()._checkRegistrationEmail());
  settle();
  // The confirmed address is trimmed and lower-cased, and the code goes to that form.
  EXPECT_EQ(card().confirmedEmail(), "new@example.com");
  EXPECT_TRUE(card().codeButton().get_sensitive());
  card().codeButton().clicked();
  settle();
  EXPECT_EQ(sent_, std::vector<std::string>{"new@example.com|register"});
  EXPECT_EQ(card().codeButton().get_label(), "60s");
  EXPECT_FALSE(card().codeButton().get_sensitive());
  // 59 of the 60 seconds pass, leaving 1; the last second brings the original label back.
  clock_.advance(59'000);
  settle();
  EXPECT_EQ(card().codeButton().get_label(), "1s");
  clock_.advance(1'000);
  settle();
  EXPECT_EQ(card().codeButton().get_label(), "Send code");

  // One edited character disables the button again until the next check.
  card().accountField().entry().set_text("new@example.co");
  EXPECT_FALSE(card().codeButton().get_sensitive());
  card().accountField().entry().set_text("taken@example.com");
  base::runUntilComplete(card()._checkRegistrationEmail());
  settle();
  EXPECT_EQ(card().emailMessage(), "Email is already registered");

  // Submitting an unconfirmed e-mail asks for the check first.
  card().passwordField().setText("abcdefghi1");
  card()._submit();
  settle();
  EXPECT_EQ(card().emailMessage(), "Check email availability first");
  EXPECT_TRUE(register_.calls.empty());
}

TEST_F(AccountPageTest, SwitchingModesStopsTheCountdownAndLeavingForgetsTheCard) {
  applySignedOut();
  card()._setAuthMode(AccountSignInCard::kReset);
  card().accountField().setText("me@example.com");
  // Resetting a password needs no availability check, so the code can be sent at once.
  card().codeButton().clicked();
  settle();
  EXPECT_EQ(card().codeCountdown(), 60);
  card()._setAuthMode(AccountSignInCard::kSignIn);
  EXPECT_EQ(card().codeCountdown(), 0);
  // The timer itself must be gone, not just its label, or it would go on ticking behind the new
  // mode.
  EXPECT_EQ(clock_.pendingTimers(), 0u);
  EXPECT_EQ(card().accountField().text(), "remembered@example.com");

  // The typed password's buffer is emptied when the view goes.
  card().passwordField().entry().set_text("typed secret");
  GtkEntryBuffer* buffer = gtk_entry_get_buffer(card().passwordField().entry().gobj());
  // The extra reference keeps the buffer alive after its entry is gone, so its contents can still
  // be read.
  g_object_ref(buffer);
  AccountVm restored;
  // Signed in but without user data, which selects the restored-session view.
  restored.auth.signedIn = true;
  page_->apply(restored, callbacks());
  settle();
  EXPECT_EQ(page_->view(), AccountPage::View::restoredSession);
  EXPECT_STREQ(gtk_entry_buffer_get_text(buffer), "");
  g_object_unref(buffer);
  button("account-restored-logout").clicked();
  EXPECT_EQ(signOuts_, 1);
  applySignedOut();
  // Coming back gives an empty card in sign-in mode.
  EXPECT_EQ(card().mode(), AccountSignInCard::kSignIn);
  EXPECT_EQ(card().passwordField().text(), "");
}

TEST_F(AccountPageTest, ChangePasswordWarnsWithoutCallingAndToastsOnSuccess) {
  page_->apply(signedInRecord(1), callbacks());
  settle();
  button("account-change-password-action").clicked();
  settle();
  auto* dialog = dynamic_cast<ChangePasswordDialog*>(page_->dialogs().current());
  ASSERT_NE(dialog, nullptr);
  // The new password is valid and confirmed, so the warning can only concern the missing current
  // one.
  dialog->newField().setText("abcdefghi1");
  dialog->confirmField().setText("abcdefghi1");
  dialog->submitButton().clicked();
  EXPECT_EQ(toastText(), "Please enter current password");
  dialog->currentField().setText("old");
  // The confirmation differs now too, yet the password rule is reported first; a mismatch comes up
  // only once the new password is acceptable.
  dialog->newField().setText("short");
  dialog->submitButton().clicked();
  EXPECT_EQ(toastText(), "Password must be at least 10 characters");
  dialog->newField().setText("abcdefghi1");
  dialog->confirmField().setText("abcdefghi2");
  dialog->submitButton().clicked();
  EXPECT_EQ(toastText(), "Passwords do not match");
  EXPECT_TRUE(change_.calls.empty());

  dialog->confirmField().setText("abcdefghi1");
  dialog->submitButton().clicked();
  settle();
  ASSERT_EQ(change_.calls.size(), 1u);
  // While the call is pending the dialog cannot be dismissed, so its result still has somewhere to
  // go.
  EXPECT_FALSE(dialog->dismissible());
  fail(change_, std::make_exception_ptr(TOVIRAApiError("X", "Wrong password")));
  EXPECT_EQ(toastText(), "Change password failed: Wrong password");
  EXPECT_EQ(page_->dialogs().current(), dialog) << "the dialog stays open";
  EXPECT_EQ(dialog->currentField().text(), "old");

  GtkEntryBuffer* buffer = gtk_entry_get_buffer(dialog->currentField().entry().gobj());
  g_object_ref(buffer);
  // The fields survived the failure, so a second attempt needs no typing.
  dialog->submitButton().clicked();
  settle();
  complete(change_);
  EXPECT_EQ(page_->dialogs().current(), nullptr);
  EXPECT_EQ(toastText(), "Password changed");
  // The buffer held since before the retry shows that closing the dialog emptied it and did not
  // merely drop it.
  EXPECT_STREQ(gtk_entry_buffer_get_text(buffer), "");
  g_object_unref(buffer);
}

TEST_F(AccountPageTest, DeleteAccountEnablesOnDeleteAndShowsFailuresInside) {
  page_->apply(signedInRecord(1), callbacks());
  settle();
  button("account-delete-account-action").clicked();
  settle();
  auto* dialog = dynamic_cast<DeleteAccountDialog*>(page_->dialogs().current());
  ASSERT_NE(dialog, nullptr);
  dialog->passwordField().entry().set_text("pw");
  dialog->confirmationField().entry().set_text("Delete");
  EXPECT_FALSE(dialog->submitButton().get_sensitive());
  dialog->confirmationField().entry().set_text(" DELETE ");
  EXPECT_TRUE(dialog->submitButton().get_sensitive());
  dialog->submitButton().clicked();
  settle();
  ASSERT_EQ(delete_.calls.size(), 1u);
  // Spaces are ignored only when deciding whether the button is enabled; the confirmation is sent
  // as typed.
  EXPECT_EQ(delete_.calls[0], (std::vector<std::string>{"pw", " DELETE "}));
  // A code in small letters, which must still find its message.
  fail(delete_, std::make_exception_ptr(TOVIRAApiError("me_too_many_attempts", "")));
  EXPECT_EQ(dialog->error(), "Too many attempts. Wait a few minutes and try again.");
  EXPECT_TRUE(dialog->errorLabel().get_visible());
  EXPECT_EQ(dialog->passwordField().text(), "pw");

  dialog->submitButton().clicked();
  settle();
  complete(delete_);
  EXPECT_EQ(page_->dialogs().current(), nullptr);
  EXPECT_EQ(toastText(), "Your account has been deleted.");
}

// The controller signs out before the deletion completes, and the page turns into the sign-in
// card meanwhile: the toast still tells what happened.
TEST_F(AccountPageTest, ADeletionThatSignedOutFirstStillEndsWithItsToast) {
  page_->apply(signedInRecord(1), callbacks());
  settle();
  button("account-delete-account-action").clicked();
  settle();
  auto* dialog = dynamic_cast<DeleteAccountDialog*>(page_->dialogs().current());
  ASSERT_NE(dialog, nullptr);
  dialog->passwordField().entry().set_text("pw");
  dialog->confirmationField().entry().set_text("DELETE");
  dialog->submitButton().clicked();
  settle();
  ASSERT_EQ(delete_.calls.size(), 1u);
  // Swaps the view while the deletion is pending, so the completion below reaches a page that no
  // longer shows the account.
  page_->apply(AccountVm{}, callbacks());
  settle();
  complete(delete_);
  EXPECT_EQ(page_->view(), AccountPage::View::signIn);
  EXPECT_EQ(page_->dialogs().current(), nullptr);
  EXPECT_EQ(toastText(), "Your account has been deleted.");
}

TEST_F(AccountPageTest, DevicesPageThroughSixAtATimeAndOnlyOtherDevicesCanBeSignedOut) {
  page_->apply(signedInRecord(7), callbacks());
  settle();
  // Seven devices at six to a page need two pages.
  EXPECT_EQ(static_cast<Gtk::Label*>(keyed("account-devices-page-indicator"))->get_text(), "1 / 2");
  EXPECT_EQ(keyed("account-revoke-session-1"), nullptr) << "this device";
  // Keys carry the numeric id, so this is the second device, d1.
  button("account-revoke-session-2").clicked();
  EXPECT_EQ(revoked_, std::vector<std::int64_t>{2});
  button("account-devices-page-next").clicked();
  settle();
  EXPECT_EQ(static_cast<Gtk::Label*>(keyed("account-devices-page-indicator"))->get_text(), "2 / 2");
  EXPECT_NE(keyed("account-revoke-session-7"), nullptr);
  // The list shrinks while its second page is open. Six devices fit on one page, so the indicator
  // goes and the view must fall back to the page that still exists.
  page_->apply(signedInRecord(6), callbacks());
  settle();
  EXPECT_EQ(keyed("account-devices-page-indicator"), nullptr);
  EXPECT_NE(keyed("account-revoke-session-6"), nullptr);
  // The width breakpoint reports after the next layout, which the frame clock runs when it is
  // due rather than when the loop is idle.
  base::runLoopUntil([&] { return keyed("account-cards-wide") != nullptr; }, 5000);
  // The wait above is bounded and may simply run out, so the result is checked again here.
  EXPECT_NE(keyed("account-cards-wide"), nullptr);
}

TEST_F(AccountPageTest, TheIdentityStartsAtTheCardsPaddingBesideTheActions) {
  page_->apply(signedInRecord(2), callbacks());
  settle();
  Gtk::Widget* hero = keyed("account-hero");
  Gtk::Widget* mark = keyed("account-brand-mark");
  Gtk::Widget* devices = keyed("account-devices-card");
  ASSERT_TRUE(hero && mark && devices);
  int markX = 0, markY = 0, titleX = 0, titleY = 0;
  // Translates the mark's own origin into the hero's coordinates, which gives its distance from
  // the card's left edge.
  ASSERT_TRUE(mark->translate_coordinates(*hero, 0, 0, markX, markY));
  // The login devices card's title row starts at the same padding inside its card.
  Gtk::Widget* title = keyed("account-devices-count")->get_parent();
  ASSERT_TRUE(title->translate_coordinates(*devices, 0, 0, titleX, titleY));
  // Only the horizontal offsets have to agree; the vertical ones are by-products of the
  // translation.
  EXPECT_EQ(markX, titleX);
}

TEST_F(AccountPageTest, EveryButtonAndFieldHasAnAccessibleNameAndId) {
  // The first round covers the signed-out card. The second uses seven devices, so that the paging
  // buttons are included.
  for (int view = 0; view < 2; ++view) {
    if (view == 0)
      applySignedOut();
    else
      page_->apply(signedInRecord(7), callbacks());
    settle();
    std::vector<std::string> unnamed;
    // A std::function, because the lambda has to call itself by name.
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& widget) {
      // Hidden widgets are not judged themselves, but the walk still goes on into their children.
      if ((dynamic_cast<Gtk::Button*>(&widget) || dynamic_cast<Gtk::Entry*>(&widget)) &&
          widget.get_visible()) {
        AtkObject* accessible = gtk_widget_get_accessible(widget.gobj());
        const char* id = accessible ? atk_object_get_accessible_id(accessible) : nullptr;
        if (accessibleName(widget).empty() || !id || !*id)
          unnamed.push_back(keyOf(widget) + "|" + accessibleName(widget));
      }
      if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
        for (Gtk::Widget* child : container->get_children())
          walk(*child);
    };
    walk(*page_);
    // Offenders are collected first, so one failure lists them all with their keys.
    EXPECT_TRUE(unnamed.empty()) << view << ::testing::PrintToString(unnamed);
  }
}

} // namespace
