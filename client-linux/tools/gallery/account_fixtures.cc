// The account page in each view (sign in, register with its code countdown, reset with its
// countdown, restored session, signed in with devices and invite records) and its dialogs
// (change password, delete account, device limit), inside the window's frame.

#include <glibmm/main.h>

#include "gallery_fixtures.h"
#include "l10n/translations.h"
#include "ui/kit/root_overlay.h"
#include "ui/pages/account/account_dialogs.h"
#include "ui/pages/account/account_page.h"
#include "ui/pages/app_frame.h"

namespace {

using namespace tovira;
using gallery::Context;
using gallery::Registrar;

// Each value picks the sign-in state that `accountWindow` builds and, for some, a hook that drives
// the page once it is on screen. `signIn`, `restored` and `signedIn` have no hook and show the
// page just as its record was applied.
enum class AccountState {
  signIn,
  signInError,
  registerCode,
  resetCountdown,
  restored,
  signedIn,
  changePassword,
  deleteAccount,
  deviceLimit,
};

UserInfo fixtureUser() {
  UserInfo user;
  user.id = "10482";
  user.email = "mia.chen@example.com";
  user.planName = "Pro 12 months";
  user.registeredAt = "2026-03-02T08:00:00Z";
  user.subscriptionLinkLimit = 5;
  return user;
}

// The device id is derived from the number, so id 3 becomes "device-3". `current` defaults to
// false, so a list marks its own machine explicitly.
DeviceSessionInfo device(std::int64_t id, std::string platform, std::string os, std::string ip,
                         std::string seen, bool current = false) {
  DeviceSessionInfo d;
  d.id = id;
  d.deviceId = "device-" + std::to_string(id);
  d.platform = std::move(platform);
  d.osVersion = std::move(os);
  d.ipAddress = std::move(ip);
  d.lastSeenAt = std::move(seen);
  d.isCurrent = current;
  return d;
}

// Seven sessions, matching the `deviceCount` of 7 given to the page. Only the first is current.
// The third has no IP address and the fourth no last-seen time, so rows with missing values are
// drawn too. Order matters: the device limit dialog keeps just the first three.
std::vector<DeviceSessionInfo> fixtureDevices() {
  return {device(1, "linux", "6.8", "203.0.113.24", "2026-12-18T07:40:00Z", true),
          device(2, "windows", "11", "198.51.100.7", "2026-12-17T21:05:00Z"),
          device(3, "android", "15", "", "2026-12-16T12:30:00Z"),
          device(4, "macos", "15.1", "192.0.2.41", ""),
          device(5, "ios", "18.2", "198.51.100.80", "2026-12-10T09:15:00Z"),
          device(6, "linux", "6.1", "203.0.113.9", "2026-12-02T18:45:00Z"),
          device(7, "windows", "10", "192.0.2.77", "2026-11-28T06:20:00Z")};
}

// The summary figures are set by hand, not summed from the records: four referrals split into two
// settled and two unsettled, while three records are listed.
InviteInfo fixtureInvite() {
  InviteInfo info;
  info.totalReferrals = 4;
  info.totalRewardsCents = 1250;
  info.inviteUrl = "https://tovira.example/register?invite=MIA2026";
  info.currency = "CNY";
  info.settledReferrals = 2;
  info.unsettledReferrals = 2;
  info.rewardRatePercent = 12.5;
  // Amounts are in cents, so 1250 settled is 12.50 and 800 pending is 8.00 in the given currency.
  info.rewardTotals = {
      InviteRewardTotal{.currency = "CNY", .settledCents = 1250, .pendingCents = 800}};
  InviteRecordInfo settled{.invitee = "li***@example.com",
                           .createdAt = "2026-11-02T10:00:00Z",
                           .orderReference = "A1001",
                           .rewardCents = 850,
                           .currency = "CNY",
                           .rewardStatus = "settled"};
  // The sparse record: no invitee, order reference "0", no reward amount and no currency. It shows
  // how a row looks when these values are absent, unlike `awaiting`, which is also pending but has
  // them all.
  InviteRecordInfo pending{.invitee = "",
                           .createdAt = "2026-12-12T10:00:00Z",
                           .orderReference = "0",
                           .rewardCents = std::nullopt,
                           .currency = "",
                           .rewardStatus = "pending"};
  InviteRecordInfo awaiting{.invitee = "sam***@example.com",
                            .createdAt = "2026-12-01T10:00:00Z",
                            .orderReference = "A1044",
                            .rewardCents = 800,
                            .currency = "CNY",
                            .rewardStatus = "pending"};
  info.records = std::vector<InviteRecordInfo>{settled, awaiting, pending};
  return info;
}

// The `co_return` makes this a coroutine, so it yields a task that ends without waiting on
// anything.
base::Task<void> done() {
  co_return;
}

// Ignores the address and reports it as valid and free, so the register fixture can go on to send
// its code.
base::Task<RegistrationEmailStatus> available(std::string) {
  co_return RegistrationEmailStatus{.valid = true, .available = true};
}

// Callbacks that succeed at once, so the gallery can press the code buttons.
AccountCallbacks fixtureCallbacks() {
  AccountCallbacks c;
  c.sendCode = [](std::string, std::string) { return done(); };
  c.checkRegistrationEmail = [](std::string email) { return available(email); };
  c.signOut = [] {};
  c.openWebsite = [] {};
  c.openPrivacyPolicy = [] {};
  c.copyInviteLink = [] {};
  c.copyInviteCode = [](std::string) {};
  c.revokeDevice = [](DeviceSessionInfo) {};
  c.refreshDevices = [] { return done(); };
  c.refreshInvite = [] { return done(); };
  c.loadLastLoginAccount = [] { return std::string("mia.chen@example.com"); };
  return c;
}

// Builds the frame and page and leaves any interaction to `c.afterShown`, which `main` runs after
// the window is shown and has settled. The hooks outlive this call, so they capture the page
// pointer and the language by value, never this function's locals by reference.
Gtk::Widget* accountWindow(Context& c, AccountState state) {
  // A positive height makes `main` use it as it is instead of measuring the widget's natural
  // height.
  c.height = 1000;
  const std::string language = c.language;
  auto* frame = Gtk::manage(new AppFrame(*c.clock));
  frame->setTheme(c.theme);
  // The device limit state is left out, so its dialog appears over a signed-out page.
  const bool signedIn = state == AccountState::signedIn || state == AccountState::restored ||
                        state == AccountState::changePassword ||
                        state == AccountState::deleteAccount;
  AuthState auth;
  if (signedIn) {
    auth.signedIn = true;
    auth.accessToken = "token";
    // A restored session has a token but no user yet. The `auth.user` test further down then also
    // leaves out devices and invites.
    if (state != AccountState::restored)
      auth.user = fixtureUser();
  }
  AppFrameVm frameVm;
  frameVm.language = language;
  frameVm.nav = MonoTopNavVm{.selectedPage = 3,
                             .language = language,
                             .themeMode = AppThemeMode::system,
                             .auth = auth,
                             .logsVisible = false,
                             .versionText = "v1.3.35"};
  // The page number 3 must agree here, in `selectedPage` and in `showPage`, or the navigation and
  // bar would describe another page.
  frameVm.bar = MonoTopBarVm{.page = 3, .connected = false, .language = language, .unread = 0};
  frame->apply(frameVm, {});
  // The cast is unchecked: it holds because the factory passed here makes an `AccountPage`.
  auto& page = static_cast<AccountPage&>(
      frame->showPage(3, [&c] { return std::make_unique<AccountPage>(*c.clock); }));
  AccountVm vm{.language = language, .auth = auth};
  if (auth.user) {
    vm.deviceSessions =
        DeviceSessionsInfo{.deviceCount = 7, .deviceLimit = 8, .items = fixtureDevices()};
    vm.invite = fixtureInvite();
  }
  page.apply(vm, fixtureCallbacks());
  frame->show_all();
  AccountPage* shown = &page;
  switch (state) {
  case AccountState::signInError:
    // Reaches the error through the card's own submit path, with the password emptied first,
    // instead of setting an error text.
    c.afterShown = [shown] {
      AccountSignInCard* card = shown->signInCard();
      card->passwordField().setText("");
      card->_submit();
    };
    break;
  case AccountState::registerCode:
    c.afterShown = [shown] {
      AccountSignInCard* card = shown->signInCard();
      card->_setAuthMode(AccountSignInCard::kRegister);
      card->accountField().setText("new.user@example.com");
      card->passwordField().setText("Harbour-Lights-9");
      card->confirmField().setText("Harbour-Lights-9");
      base::detach(card->_checkRegistrationEmail(), "gallery");
      // The 50 ms delay lets the detached email check finish before the code is requested. It fits
      // within the 500 ms that `main` keeps the loop running before taking the picture. The card
      // is looked up again when the timer fires.
      Glib::signal_timeout().connect_once(
          [shown] { base::detach(shown->signInCard()->_sendAuthCode(), "gallery"); }, 50);
    };
    break;
  // Unlike registration, this requests the code straight away, with no email check before it.
  case AccountState::resetCountdown:
    c.afterShown = [shown] {
      AccountSignInCard* card = shown->signInCard();
      card->_setAuthMode(AccountSignInCard::kReset);
      card->passwordField().setText("Harbour-Lights-9");
      base::detach(card->_sendAuthCode(), "gallery");
    };
    break;
  case AccountState::changePassword:
    // The dialog's task is detached so the hook returns and the picture is taken while the dialog
    // is still open.
    c.afterShown = [shown, language] {
      base::detach(shown->dialogs().show(std::make_unique<ChangePasswordDialog>(
                       language, [](std::string, std::string) { return done(); })),
                   "gallery");
    };
    break;
  case AccountState::deleteAccount:
    c.afterShown = [shown, language] {
      auto dialog = std::make_unique<DeleteAccountDialog>(
          language, [](std::string, std::string) { return done(); }, [] {});
      // The pointer is taken before the move, which leaves `dialog` empty. It is valid only as
      // long as the shown dialog lives.
      DeleteAccountDialog* raw = dialog.get();
      base::detach(shown->dialogs().show(std::move(dialog)), "gallery");
      raw->passwordField().setText("secret-password");
      raw->confirmationField().setText("DELETE");
    };
    break;
  case AccountState::deviceLimit:
    c.afterShown = [shown, language] {
      auto devices = fixtureDevices();
      // Three rows match the limit of 3 passed to the dialog, and index 2 below is the last of
      // them.
      devices.resize(3);
      // A device id of one space gives the dialog a row whose id is blank but not empty.
      devices[2].deviceId = " ";
      base::detach(
          shown->dialogs().show(std::make_unique<DeviceLimitDialog>(language, "", 3, devices)),
          "gallery");
    };
    break;
  default:
    break;
  }
  return frame;
}

// These constants are constructed at start-up, before `main` looks up a fixture by name. Names are
// map keys, so each must be unique.
const Registrar signIn("account-sign-in",
                       [](Context& c) { return accountWindow(c, AccountState::signIn); });
const Registrar signInError("account-sign-in-error",
                            [](Context& c) { return accountWindow(c, AccountState::signInError); });
const Registrar registerCode("account-register", [](Context& c) {
  return accountWindow(c, AccountState::registerCode);
});
const Registrar resetCountdown("account-reset", [](Context& c) {
  return accountWindow(c, AccountState::resetCountdown);
});
const Registrar restored("account-restored-session",
                         [](Context& c) { return accountWindow(c, AccountState::restored); });
const Registrar signedIn("account-signed-in",
                         [](Context& c) { return accountWindow(c, AccountState::signedIn); });
const Registrar changePassword("account-change-password", [](Context& c) {
  return accountWindow(c, AccountState::changePassword);
});
const Registrar deleteAccount("account-delete-account", [](Context& c) {
  return accountWindow(c, AccountState::deleteAccount);
});
const Registrar deviceLimit("account-device-limit",
                            [](Context& c) { return accountWindow(c, AccountState::deviceLimit); });

} // namespace
