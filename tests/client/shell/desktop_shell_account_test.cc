// The signed-in account as the controller keeps it: the subscription gate on connecting, the
// 60 s re-read that stops a connection whose plan expired or ran out of traffic, the expiry
// reminder, the account page's data and actions, and the sign-in flows the page starts
// (registration with an e-mail code, password reset and change, the device limit, deletion).
// Everything goes through the service stand-in on loopback, the real keyring of the test session
// and a runtime the test scripts; the clock is moved by hand.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_endpoints.h"
#include "api/tovira_api.h"
#include "base/date_time.h"
#include "base/errors.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "client/api/api_test_support.h"
#include "client/shell/guest_shell_world.h"
#include "client/shell/shell_test_world.h"
#include "models/account_rules.h"
#include "models/tovira_api_error.h"
#include "shell/desktop_shell_state.h"
#include "support/service_standin.h"
#include "support/standin_account.h"

namespace tovira {
namespace {

using base::runUntilComplete;
using testing::kAccountEmail;
using testing::kAccountPassword;
using testing::StandInFault;
using testing::StandInJson;

constexpr const char* kProfile = "/api/v1/me/profile";
constexpr const char* kStoppedForBlock = "Proxy stopped because subscription access is blocked";

// The account page's window: the website links open nowhere but are recorded, and the
// clipboard is a string.
class Account : public testing::GuestShell {
protected:
  void SetUp() override {
    GuestShell::SetUp();
    if (IsSkipped())
      return;
    // A plan that allows use: active, unlimited, ending in 30 days.
    account->subscription["status"] = "active";
    account->subscription["traffic_mode"] = "unlimited";
    account->subscription["traffic_limit_bytes"] = nullptr;
    account->subscription["end_at"] = inDays(30);
    account->subscription.erase("queued_plans");
    account->requireSentCodes();
  }

  static std::string inDays(int days) {
    return (base::DateTime::nowUtc() + std::chrono::hours(24 * days)).toIso8601String();
  }

  DesktopShellState& startAccountShell() {
    retire();
    state = std::make_unique<DesktopShellState>(DesktopShellInputs{
        .rootView = view,
        .clock = &clock,
        .prefs = prefs.get(),
        .runtime = &runtime,
        .api = api.get(),
        .authStorage = storage.get(),
        .systemSettings = &systemSettings,
        .latencyProbe = &probe,
        .hostName = [] { return std::string("desk"); },
        .offlineManifests = manifests.get(),
        .offlineUsageOutbox = outbox.get(),
        .links = &links,
        .copyToClipboard = [this](std::string text) { clipboard = std::move(text); },
    });
    state->startUp();
    return *state;
  }

  // Started as a guest, then signed in through the account page's sign-in; waits until the
  // account's node list and account data have arrived.
  DesktopShellState& signedIn() {
    startAccountShell();
    waitForGuest();
    runUntilComplete(state->_login(kAccountEmail, kAccountPassword, ""));
    EXPECT_TRUE(state->_auth.signedIn);
    waitFor([&] { return state->_deviceSessions.has_value() && !state->_loadingNodes; });
    return *state;
  }

  // What the sign-in started has ended: the account's rules are in step and the inbox is read.
  void settle() {
    waitFor([&] {
      return state->_routingStatus == "synced" &&
             !standIn.requestsTo("/api/v1/me/messages").empty();
    });
    base::drainLoop();
  }

  void waitFor(const std::function<bool()>& done) {
    ASSERT_TRUE(base::runLoopUntil(done, 10000)) << lastLog();
  }

  const testing::RecordedToast* toast(const std::string& id) const {
    for (const auto& shown : view->toasts)
      if (shown.id == id)
        return &shown;
    return nullptr;
  }

  // No log line or toast carries `secret`.
  void expectNowhere(const std::string& secret) const {
    for (const auto& entry : state->_logs)
      EXPECT_EQ(entry.message.find(secret), std::string::npos) << entry.message;
    for (const auto& shown : view->toasts)
      EXPECT_EQ(shown.text.find(secret), std::string::npos) << shown.text;
    EXPECT_EQ(clipboard.find(secret), std::string::npos);
  }

  std::vector<std::string> opened;
  TOVIRALinks links{ApiEndpoints(testing::testApiSettings(), nullptr),
                    [this](const std::string& url) { opened.push_back(url); }};
  std::string clipboard;
};

// --- the subscription gate on connecting ---

// Before, such a connect did nothing and said nothing: the tray's Connect looked dead.
TEST_F(Account, AConnectWithABlockedSubscriptionTellsWhyAndStartsNothing) {
  struct Case {
    const char* status;
    StandInJson used;
    const char* toastId; // empty: the state shows no toast
  };
  const Case cases[] = {
      {"expired", 0, "subscription-access-expired::"},
      // An active plan whose traffic is used up.
      {"active", 5000, "subscription-access-quotaExceeded::"},
      {"inactive", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    account->subscription["status"] = c.status;
    account->subscription["traffic_mode"] = "limited";
    account->subscription["traffic_limit_bytes"] = 4096;
    account->subscription["used_bytes"] = c.used;
    account->subscription.erase("queued_plans");
    view->toasts.clear();
    DesktopShellState& s = signedIn();
    const std::size_t reads = standIn.requestsTo(kProfile).size();

    runUntilComplete(s._toggleConnection(view));
    // The plan may have been renewed meanwhile: the service is asked first.
    EXPECT_EQ(standIn.requestsTo(kProfile).size(), reads + 1);
    EXPECT_TRUE(runtime.starts.empty());
    EXPECT_FALSE(s._connected);
    EXPECT_FALSE(s._connectionBusy);
    if (*c.toastId) {
      const testing::RecordedToast* shown = toast(c.toastId);
      ASSERT_TRUE(shown) << "no toast";
      EXPECT_EQ(shown->tone, "warning");
      EXPECT_EQ(shown->actionLabel, "Purchase a plan now");
      ASSERT_TRUE(shown->action);
      shown->action();
      EXPECT_EQ(s._pageIndex, 2);
    } else {
      EXPECT_TRUE(std::none_of(view->toasts.begin(), view->toasts.end(), [](const auto& t) {
        return t.id.starts_with("subscription-access-");
      }));
    }
    runUntilComplete(s._logout());
  }
}

TEST_F(Account, ARestoredSubscriptionAwaitingVerificationRefusesWithoutAWord) {
  DesktopShellState& s = signedIn();
  s._restoredSubscriptionUnverified = true;
  view->toasts.clear();
  runUntilComplete(s._toggleConnection(view));
  EXPECT_TRUE(runtime.starts.empty());
  EXPECT_TRUE(view->toasts.empty());
}

TEST_F(Account, APlanRenewedSinceTheLastReadConnectsAtOnce) {
  account->subscription["status"] = "expired";
  DesktopShellState& s = signedIn();
  ASSERT_TRUE(s._subscriptionAccessBlocking());
  account->subscription["status"] = "active";

  runUntilComplete(s._toggleConnection(view));
  // The sync found the renewed plan and loaded the node list the block had emptied.
  EXPECT_EQ(nodeIds(), std::vector<std::string>{"node-1"});
  EXPECT_TRUE(s._connected) << lastLog();
  EXPECT_FALSE(toast("subscription-access-expired::"));
}

// A connect whose manifest says the plan expired: the account learns it, the user is told, the
// core never starts.
TEST_F(Account, AManifestThatSaysExpiredTellsTheUser) {
  DesktopShellState& s = signedIn();
  StandInJson manifest = testing::standInManifest(2);
  manifest["subscription"] = {{"status", "expired"}, {"expiresAt", "2026-01-01T00:00:00Z"}};
  standIn.setManifest(manifest);
  runUntilComplete(s._toggleConnection(view));
  EXPECT_TRUE(runtime.starts.empty());
  EXPECT_FALSE(s._connectionBusy);
  ASSERT_TRUE(s._auth.user);
  EXPECT_EQ(s._auth.user->subscription.kind, SubscriptionAccessKind::expired);
  EXPECT_TRUE(toast("subscription-access-expired::"));
  // The stored sign-in carries the new state, so the next start knows it.
  const auto stored = runUntilComplete(storage->load());
  ASSERT_TRUE(stored && stored->user);
  EXPECT_EQ(stored->user->subscription.kind, SubscriptionAccessKind::expired);
}

// --- the 60 s re-read ---

TEST_F(Account, APlanThatEndsWhileConnectedStopsTheConnectionAtTheNextRead) {
  struct Case {
    const char* name;
    std::function<void(StandInJson&)> end;
    SubscriptionAccessKind kind;
  };
  const Case cases[] = {
      {"expired",
       [](StandInJson& sub) {
         sub["status"] = "expired";
         sub["end_at"] = "2026-01-01T00:00:00Z";
       },
       SubscriptionAccessKind::expired},
      {"traffic used up",
       [](StandInJson& sub) {
         sub["traffic_mode"] = "limited";
         sub["traffic_limit_bytes"] = 4096;
         sub["used_bytes"] = 4096;
         sub["remaining_bytes"] = 0;
       },
       SubscriptionAccessKind::quotaExceeded},
  };
  const StandInJson allowing = account->subscription;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account->subscription = allowing;
    DesktopShellState& s = signedIn();
    connect();
    const int stops = runtime.stops;
    const std::size_t starts = runtime.starts.size();
    const std::size_t proxyRequests = systemSettings.proxyRequests.size();

    c.end(account->subscription);
    // Nothing happens before the minute is over.
    clock.advance(59000);
    base::drainLoop();
    EXPECT_TRUE(s._connected);
    clock.advance(1000);
    waitFor([&] {
      return !s._connected && runtime.stops == stops + 1 && !s._subscriptionSyncTask.running();
    });
    EXPECT_EQ(s._subscriptionAccess().kind, c.kind);
    EXPECT_TRUE(logged(kStoppedForBlock)) << lastLog();
    // The desktop's own proxy settings are back.
    ASSERT_GT(systemSettings.proxyRequests.size(), proxyRequests);
    EXPECT_FALSE(systemSettings.proxyRequests.back().enabled);
    // The plan's nodes are gone; only private nodes would stay, shown unavailable.
    EXPECT_TRUE(s._nodes.empty());
    EXPECT_FALSE(s._selectedNodeId);
    EXPECT_FALSE(s._autoReconnectArmed);
    // The verified offline copy of the manifest went with it.
    EXPECT_FALSE(runUntilComplete(manifests->load(s._offlineScope())));

    // Connecting again is refused with the reason.
    view->toasts.clear();
    runUntilComplete(s._toggleConnection(view));
    EXPECT_EQ(runtime.starts.size(), starts);
    EXPECT_TRUE(toast("subscription-access-" + std::string(name(c.kind)) + "::"));
    runUntilComplete(s._logout());
  }
}

TEST_F(Account, TheReadReloadsTheNodeListOnlyWhenThePlanChanged) {
  DesktopShellState& s = signedIn();
  const auto nodeReads = [&] { return standIn.requestsTo("/api/v1/client/nodes").size(); };
  const auto userReads = [&] { return standIn.requestsTo(kProfile).size(); };
  // One minute: the user is read again; an unchanged plan keeps its node list.
  const auto aMinute = [&] {
    const std::size_t reads = userReads();
    clock.advance(60000);
    waitFor([&] { return userReads() == reads + 1 && !s._subscriptionSyncTask.running(); });
  };
  const std::size_t before = nodeReads();
  aMinute();
  EXPECT_EQ(nodeReads(), before);

  // An upgrade reloads the list once.
  account->subscription["plan_id"] = "max";
  account->subscription["level"] = 3;
  aMinute();
  ASSERT_TRUE(s._auth.user);
  EXPECT_EQ(s._auth.user->planId, "max");
  EXPECT_EQ(nodeReads(), before + 1);
  aMinute();
  EXPECT_EQ(nodeReads(), before + 1);
}

TEST_F(Account, TwoReadsOfOneAccountShareOneRun) {
  DesktopShellState& s = signedIn();
  const std::size_t reads = standIn.requestsTo(kProfile).size();
  standIn.failNext(kProfile, {.kind = StandInFault::hold});
  base::Task<void> first = s._synchronizeSubscription();
  base::Task<void> second = s._synchronizeSubscription();
  waitFor([&] { return standIn.heldCount() == 1; });
  standIn.releaseHeld();
  runUntilComplete(first);
  runUntilComplete(second);
  EXPECT_EQ(standIn.requestsTo(kProfile).size(), reads + 1);
}

// --- the expiry reminder ---

TEST_F(Account, ThePlansEndIsRemindedOncePerDevice) {
  account->subscription.erase("queued_plans");
  account->subscription["end_at"] = inDays(2);
  account->subscription["days_left"] = 2;
  DesktopShellState& s = signedIn();
  const auto reminders = [&] {
    return std::count_if(view->toasts.begin(), view->toasts.end(), [](const auto& t) {
      return t.id.starts_with(DesktopShellState::kExpiryReminderKey);
    });
  };
  waitFor([&] { return reminders() == 1; });
  const testing::RecordedToast* shown = nullptr;
  for (const auto& t : view->toasts)
    if (t.id.starts_with(DesktopShellState::kExpiryReminderKey))
      shown = &t;
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->tone, "warning");
  EXPECT_TRUE(shown->text.starts_with("Expires soon · ")) << shown->text;
  EXPECT_EQ(prefs->getBool(shown->id), true);

  // Read again, and on a new start with the stored sign-in: not again.
  runUntilComplete(s._refreshCurrentUser());
  base::drainLoop();
  startAccountShell();
  waitFor([&] { return state->_auth.signedIn && state->_deviceSessions.has_value(); });
  base::drainLoop();
  EXPECT_EQ(reminders(), 1);

  // A new end time is reminded again.
  account->subscription["end_at"] = inDays(1);
  runUntilComplete(state->_refreshCurrentUser());
  waitFor([&] { return reminders() == 2; });
}

// --- the account page's data and cards ---

TEST_F(Account, TheAccountDataArriveAfterSignInAndAFailedPartLeavesTheOthers) {
  DesktopShellState& s = signedIn();
  ASSERT_TRUE(s._wallet);
  ASSERT_TRUE(s._invite);
  EXPECT_EQ(s._invite->inviteCode, "ALICE7");
  ASSERT_TRUE(s._invite->records);
  EXPECT_EQ(s._invite->records->size(), 2u);
  ASSERT_TRUE(s._deviceSessions);
  ASSERT_EQ(s._deviceSessions->items.size(), 1u);
  EXPECT_TRUE(s._deviceSessions->items[0].isCurrent);

  standIn.failNext("/api/v1/me/invite", {.kind = StandInFault::status, .status = 500});
  account->sessions.push_back({.id = 9, .deviceId = "phone-1", .name = "Phone"});
  EXPECT_THROW(runUntilComplete(s._loadAccountData(s._auth.accessToken, true)), TOVIRAApiError);
  EXPECT_TRUE(logged("Load invite failed: ", true));
  // The invite keeps what it had; the devices after it were still read.
  EXPECT_EQ(s._invite->inviteCode, "ALICE7");
  EXPECT_EQ(s._deviceSessions->items.size(), 2u);

  // A card that fails to refresh says so and keeps its data.
  standIn.failNext("/api/v1/me/sessions", {.kind = StandInFault::status, .status = 500});
  runUntilComplete(s._refreshDeviceSessionsCard());
  EXPECT_TRUE(toast("Refresh failed"));
  EXPECT_TRUE(logged("Refresh device sessions failed: ", true));
  EXPECT_EQ(s._deviceSessions->items.size(), 2u);

  runUntilComplete(s._logout());
  EXPECT_FALSE(s._wallet);
  EXPECT_FALSE(s._invite);
  EXPECT_FALSE(s._deviceSessions);
}

TEST_F(Account, SigningOutAnotherDeviceReloadsTheListAndTheCurrentOneSignsOut) {
  account->sessions.push_back({.id = 9, .deviceId = "phone-1", .name = "Phone"});
  DesktopShellState& s = signedIn();
  ASSERT_EQ(s._deviceSessions->items.size(), 2u);
  const auto device = [&](bool current) {
    for (const auto& item : s._deviceSessions->items)
      if (item.isCurrent == current)
        return item;
    return DeviceSessionInfo{};
  };

  runUntilComplete(s._revokeDeviceSession(view, device(false)));
  ASSERT_EQ(account->sessionBodies.size(), 1u);
  EXPECT_EQ(account->sessionBodies[0]["device_id"], "phone-1");
  EXPECT_EQ(s._deviceSessions->items.size(), 1u);
  EXPECT_TRUE(toast("Device signed out"));
  EXPECT_TRUE(logged("Device signed out: ", true));
  EXPECT_TRUE(s._auth.signedIn);

  view->toasts.clear();
  const DeviceSessionInfo current = device(true);
  runUntilComplete(s._revokeDeviceSession(view, current));
  EXPECT_FALSE(s._auth.signedIn);
  EXPECT_FALSE(s._deviceSessions);
  EXPECT_FALSE(runUntilComplete(storage->load()));
  EXPECT_TRUE(toast("Device signed out"));

  // Signed out, the action asks for a sign-in first.
  view->toasts.clear();
  runUntilComplete(s._revokeDeviceSession(view, current));
  EXPECT_TRUE(toast("Please sign in"));
  EXPECT_EQ(s._pageIndex, 3);
}

TEST_F(Account, TheInviteCodeAndLinkGoToTheClipboard) {
  DesktopShellState& s = signedIn();
  s._copyInviteCode(view, "  ALICE7 ");
  EXPECT_EQ(clipboard, "ALICE7");
  EXPECT_TRUE(toast("Invite code copied"));
  s._copyInviteLink(view);
  EXPECT_EQ(clipboard, "https://tovira.test/invite/ALICE7");
  EXPECT_TRUE(toast("Invite link copied"));

  s._invite->inviteUrl.clear();
  clipboard.clear();
  s._copyInviteLink(view);
  EXPECT_TRUE(toast("No invite link"));
  EXPECT_EQ(clipboard, "");
}

TEST_F(Account, TheWebsiteOpensSignedInThroughAOneTimeTicket) {
  DesktopShellState& s = signedIn();
  runUntilComplete(s._openWebsite(view, "/shop/orders"));
  EXPECT_EQ(account->handoffTargets, std::vector<std::string>{"/shop/orders"});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find("handoff-ticket-1"), std::string::npos) << opened[0];
  // The ticket is for the browser only.
  expectNowhere("handoff-ticket-1");

  standIn.failNext("/api/v1/client/browser-handoff", {.kind = StandInFault::status, .status = 503});
  runUntilComplete(s._openWebsite(view));
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(std::any_of(view->toasts.begin(), view->toasts.end(), [](const auto& t) {
    return t.tone == "error" && t.text.starts_with("Unable to open TOVIRA website: ");
  }));

  runUntilComplete(s._openPrivacyPolicy());
  runUntilComplete(s._openAccountDeletionInfo());
  EXPECT_EQ(opened.size(), 3u);
}

// --- the sign-in flows the account page starts ---

TEST_F(Account, RegistrationNeedsTheCodeSentByEmail) {
  startAccountShell();
  waitForGuest();
  DesktopShellState& s = *state;
  const std::string email = "newcomer@example.com";
  const std::string password = "fresh secret 9";

  // A code never sent is refused, and nothing changes.
  try {
    runUntilComplete(s._register(email, password, "000000", ""));
    FAIL() << "registered without a code";
  } catch (const TOVIRAApiError& error) {
    EXPECT_EQ(error.code(), "AUTH_CODE_INVALID");
  }
  EXPECT_FALSE(s._auth.signedIn);

  runUntilComplete(s._sendAuthCode(email, "register"));
  const std::string code = account->sentCode(email, "register");
  ASSERT_EQ(code.size(), 6u);
  runUntilComplete(s._register(email, password, code, ""));
  ASSERT_TRUE(s._auth.signedIn);
  ASSERT_TRUE(s._auth.user);
  EXPECT_EQ(s._auth.user->email, email);
  EXPECT_EQ(s._pageIndex, 0);
  waitFor([&] { return s._deviceSessions.has_value(); });
  expectNowhere(password);
  expectNowhere(code);

  // Signing out forgets the stored sign-in.
  runUntilComplete(s._logout());
  EXPECT_FALSE(runUntilComplete(storage->load()));
}

TEST_F(Account, APasswordResetAndAChangeEachTakeEffectAtTheNextSignIn) {
  startAccountShell();
  waitForGuest();
  DesktopShellState& s = *state;
  runUntilComplete(s._sendAuthCode(kAccountEmail, "password_reset"));
  const std::string code = account->sentCode(kAccountEmail, "password_reset");
  EXPECT_THROW(runUntilComplete(s._resetPassword(kAccountEmail, "reset pass 1", "123")),
               TOVIRAApiError);
  runUntilComplete(s._resetPassword(kAccountEmail, "reset pass 1", code));
  EXPECT_FALSE(s._auth.signedIn);
  EXPECT_THROW(runUntilComplete(s._login(kAccountEmail, kAccountPassword, "")), TOVIRAApiError);
  runUntilComplete(s._login(kAccountEmail, "reset pass 1", ""));
  ASSERT_TRUE(s._auth.signedIn);

  try {
    runUntilComplete(s._changePassword("wrong one", "changed pass 2"));
    FAIL() << "changed with a wrong password";
  } catch (const TOVIRAApiError& error) {
    EXPECT_EQ(error.code(), "ME_CURRENT_PASSWORD_INVALID");
  }
  runUntilComplete(s._changePassword("reset pass 1", "changed pass 2"));
  EXPECT_TRUE(logged("Account password changed"));
  // The session stays.
  EXPECT_TRUE(s._auth.signedIn);
  EXPECT_EQ(account->passwordOf(kAccountEmail), "changed pass 2");
  runUntilComplete(s._logout());
  runUntilComplete(s._login(kAccountEmail, "changed pass 2", ""));
  EXPECT_TRUE(s._auth.signedIn);
  for (const char* secret : {"reset pass 1", "changed pass 2", "wrong one"})
    expectNowhere(secret);
  expectNowhere(code);
}

TEST_F(Account, AFullAccountSignsInByRevokingADeviceItNames) {
  account->setDeviceLimit(1);
  account->sessions.push_back({.id = 4, .deviceId = "office-pc", .name = "Office PC"});
  startAccountShell();
  waitForGuest();
  DesktopShellState& s = *state;
  std::vector<DeviceSessionInfo> active;
  try {
    runUntilComplete(s._login(kAccountEmail, kAccountPassword, ""));
    FAIL() << "signed in beyond the device limit";
  } catch (const TOVIRAApiError& error) {
    ASSERT_TRUE(error.isDeviceLimit());
    EXPECT_EQ(error.deviceLimit(), 1);
    active = TOVIRAApi::activeDevices(error);
  }
  EXPECT_FALSE(s._auth.signedIn);
  ASSERT_FALSE(active.empty());
  EXPECT_EQ(active[0].deviceId, "office-pc");

  runUntilComplete(s._loginRevokingDevice(kAccountEmail, kAccountPassword, "", active[0]));
  ASSERT_TRUE(s._auth.signedIn);
  EXPECT_TRUE(logged("Device signed out: ", true));
  waitFor([&] { return s._deviceSessions.has_value(); });
  ASSERT_EQ(s._deviceSessions->items.size(), 1u);
  EXPECT_EQ(s._deviceSessions->items[0].deviceId, testing::kStoredDeviceId);
}

TEST_F(Account, DeletingTheAccountChecksLocallyThenAsksTheServiceAndSignsOut) {
  DesktopShellState& s = signedIn();
  const std::size_t requests = standIn.requestsTo("/api/v1/me/account/delete").size();
  struct Case {
    const char* password;
    const char* confirmation;
    const char* key;
  };
  const Case local[] = {
      {"", "DELETE", "The current password is incorrect."},
      {kAccountPassword.c_str(), "delete", "Type DELETE exactly to confirm deletion."},
      {kAccountPassword.c_str(), "DELETE!", "Type DELETE exactly to confirm deletion."},
  };
  for (const Case& c : local) {
    try {
      runUntilComplete(s._deleteAccount(c.password, c.confirmation));
      FAIL() << "deleted";
    } catch (const AccountDeletionFailure& failure) {
      EXPECT_EQ(failure.key(), c.key);
    }
  }
  EXPECT_EQ(standIn.requestsTo("/api/v1/me/account/delete").size(), requests);

  // The service refuses a wrong password; the page shows its own text for it.
  try {
    runUntilComplete(s._deleteAccount("not it", " DELETE "));
    FAIL() << "deleted with a wrong password";
  } catch (const AccountDeletionFailure& failure) {
    EXPECT_EQ(failure.key(), "The current password is incorrect.");
  }
  EXPECT_TRUE(logged("Account deletion failed: ", true));
  EXPECT_TRUE(s._auth.signedIn);

  // Blanks around the word pass.
  runUntilComplete(s._deleteAccount(kAccountPassword, "  DELETE  "));
  EXPECT_EQ(account->deletedAccounts, std::vector<std::string>{kAccountEmail});
  EXPECT_FALSE(s._auth.signedIn);
  EXPECT_FALSE(runUntilComplete(storage->load()));
  EXPECT_TRUE(logged("Account deleted"));
  // The account is gone at the service: no sign-out was sent for it.
  EXPECT_TRUE(standIn.requestsTo("/api/v1/auth/logout").empty());
  expectNowhere(kAccountPassword);
  expectNowhere("not it");

  // Signed out, nothing is asked.
  try {
    runUntilComplete(s._deleteAccount(kAccountPassword, "DELETE"));
    FAIL() << "deleted while signed out";
  } catch (const AccountDeletionFailure& failure) {
    EXPECT_EQ(failure.key(),
              "The account could not be deleted. Try again later or contact support.");
  }
}

TEST(AccountDeletionErrorKey, TheServicesCodesMapToThePagesTexts) {
  const struct {
    TOVIRAApiError error;
    std::string key;
  } cases[] = {
      {TOVIRAApiError(" me_current_password_invalid ", "x"), "The current password is incorrect."},
      {TOVIRAApiError("ME_DELETE_CONFIRMATION_REQUIRED", "x"),
       "Type DELETE exactly to confirm deletion."},
      {TOVIRAApiError("ME_PASSWORD_NOT_SET", "x"),
       "Your account does not have a password yet. Set one with \"Forgot password? Reset now\" "
       "on the sign-in screen, then try again."},
      {TOVIRAApiError("ME_TOO_MANY_ATTEMPTS", "x"),
       "Too many attempts. Wait a few minutes and try again."},
      {TOVIRAApiError("RATE", "x", "", 429),
       "Too many attempts. Wait a few minutes and try again."},
      {TOVIRAApiError("429", "x"), "Too many attempts. Wait a few minutes and try again."},
      {TOVIRAApiError("INTERNAL", "x", "", 500),
       "The account could not be deleted. Try again later or contact support."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accountDeletionErrorKeyFor(std::make_exception_ptr(c.error)), c.key)
        << c.error.code();
  EXPECT_EQ(accountDeletionErrorKeyFor(std::make_exception_ptr(base::StateError("offline"))),
            "The account could not be deleted. Try again later or contact support.");
}

// --- a controller that goes while the service answers ---

// The window's controller can go while a request of the account page is on its way; the late
// answer touches nothing of it.
TEST_F(Account, AnAnswerThatArrivesAfterTheControllerIsGoneTouchesNothing) {
  const struct {
    const char* path;
    std::function<base::Task<void>(DesktopShellState&)> start;
  } cases[] = {
      {"/api/v1/me/sessions", [](DesktopShellState& s) { return s._refreshDeviceSessionsCard(); }},
      {"/api/v1/me/invite",
       [](DesktopShellState& s) { return s._loadAccountData(s._auth.accessToken); }},
      {kProfile, [](DesktopShellState& s) { return s._synchronizeSubscription(); }},
      {"/api/v1/me/security/password",
       [](DesktopShellState& s) { return s._changePassword(kAccountPassword, "next one 3"); }},
      {"/api/v1/client/browser-handoff",
       [this](DesktopShellState& s) { return s._openWebsite(view); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case starts as a guest with the account as it was.
    runUntilComplete(storage->clear());
    account->addAccount(kAccountEmail, kAccountPassword);
    signedIn();
    settle();
    standIn.failNext(c.path, {.kind = StandInFault::hold});
    base::Task<void> running = c.start(*state);
    waitFor([&] { return standIn.heldCount() == 1; });
    state->tearDown();
    state.reset();
    standIn.releaseHeld();
    try {
      runUntilComplete(running);
    } catch (const std::exception&) {
    }
    base::drainLoop();
    EXPECT_TRUE(opened.empty());
  }
}

} // namespace
} // namespace tovira
