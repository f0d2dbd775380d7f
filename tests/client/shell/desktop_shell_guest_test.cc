// Guest access through the controller, against the service stand-in's guest routes (grants signed
// with the stand-in's own key, proofs checked with its own verifier) and the real keyring of the
// test session: the grant's nodes and the device's routing rules, its renewal, its loss, the
// daily toast and the events the service hears of.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/shell/guest_shell_world.h"
#include "stores/guest_routing_rules_store.h"

namespace tovira {
namespace {

using base::runUntilComplete;
using testing::GuestShell;
using testing::kGuestUnavailableToast;
using testing::RecordedToast;
using testing::StandInGrantParts;

TEST_F(GuestShell, AVerifiedGrantGivesItsNodesAndTheDevicesRoutingRules) {
  // Rules a guest kept on this device before.
  GuestRoutingRulesStore rules(*prefs);
  const AccountRoutingSnapshot kept =
      rules.upsertRule(AccountRoutingSnapshot{}, "example.org", RoutingAction::direct);
  runUntilComplete(rules.save(kept, [] { return true; }));

  DesktopShellState& s = start();
  waitForGuest();
  EXPECT_FALSE(s._auth.signedIn);
  EXPECT_EQ(authorizations(), 1u);
  EXPECT_TRUE(guestRoutes->proofProblems().empty());
  // The grant's nodes, the locked one unavailable and without a server.
  ASSERT_EQ(nodeIds(), (std::vector<std::string>{"node-0", "node-1", "locked-1"}));
  EXPECT_FALSE(s._nodes[2].available);
  EXPECT_EQ(s._nodes[2].tags, std::vector<std::string>{"guest-locked"});
  ASSERT_TRUE(s._manifest);
  EXPECT_EQ(s._manifest->rawJson, s._guestAuthorization->manifest.rawJson);
  ASSERT_TRUE(s._selectedNodeId);
  EXPECT_NE(*s._selectedNodeId, "locked-1");
  EXPECT_FALSE(s._loadingNodes);
  // The device's rules are the ones in effect.
  EXPECT_EQ(s._routingSnapshot, kept);
  EXPECT_EQ(s._accountRoutingSnapshot, AccountRoutingSnapshot{});
  // The grant is kept for the next start.
  EXPECT_TRUE(cachedGrant());
  // The grant's untested nodes are measured once in this guest stay; the locked one never.
  ASSERT_TRUE(base::runLoopUntil([&] { return probe.hosts.size() == 2; }, 5000));
  EXPECT_TRUE(s._guestNodeLatencyRefreshStarted);
  EXPECT_EQ(s._nodes[0].latencyMs, 30);
  // A guest may connect but not use account-only actions.
  EXPECT_TRUE(s._requireProxyAccess(view));
  EXPECT_FALSE(s._requireLogin(view, "Please sign in first"));

  // The core starts on the grant's manifest with the device's rules.
  connect();
  ASSERT_EQ(runtime.starts.size(), 1u);
  EXPECT_EQ(runtime.starts[0].rules.rules, kept.rules);
  EXPECT_EQ(runtime.starts[0].rules.defaultAction, kept.defaultAction);
  EXPECT_EQ(runtime.starts[0].manifest.rawJson, s._guestAuthorization->manifest.rawJson);
}

TEST_F(GuestShell, RenewalsKeepMeasuredLatenciesAndARestartUsesTheCachedGrant) {
  DesktopShellState& first = start();
  waitForGuest();
  ASSERT_TRUE(base::runLoopUntil([&] { return probe.hosts.size() == 2; }, 5000));

  // The next renewal comes after the metering interval, carrying the grant's version; node-1's
  // endpoint moves, so only it shows as untested afterwards.
  guestRoutes->tamper = [](StandInGrantParts& parts) {
    parts.response["manifest"]["nodes"][1]["server"] = "moved.example.net";
    usableGrant(parts);
  };
  renew();
  ASSERT_TRUE(first._guestAuthorization) << lastLog();
  EXPECT_EQ(guestRoutes->authorizeBodies().back()["local_cache_version"], 7);
  ASSERT_EQ(nodeIds(), (std::vector<std::string>{"node-0", "node-1", "locked-1"}));
  EXPECT_EQ(first._nodes[0].latencyMs, 30);
  EXPECT_EQ(first._nodes[1].latencyMs, 0);
  // The one-time refresh of this guest stay has run already.
  EXPECT_EQ(probe.hosts.size(), 2u);

  // A restart while the cached grant is still usable asks the service nothing until the next
  // renewal.
  guestRoutes->tamper = usableGrant;
  const std::size_t asked = authorizations();
  DesktopShellState& second = start();
  waitForGuest();
  EXPECT_EQ(authorizations(), asked);
  EXPECT_EQ(second._nodes[1].server, "moved.example.net");
  renew();
  EXPECT_EQ(authorizations(), asked + 1);
  EXPECT_TRUE(second._guestAuthorization);
  // The nodes page's refresh renews the grant too.
  runUntilComplete(second._refreshNodes());
  EXPECT_EQ(authorizations(), asked + 2);
  EXPECT_FALSE(second._refreshingNodes);
  EXPECT_TRUE(second._guestAuthorization);
}

// The renewal comes every metering interval, or 10 s before the capability ends when that is
// sooner, never sooner than 1 s.
TEST_F(GuestShell, TheRenewalIsArmedByTheMeteringIntervalAndTheCapabilitysEnd) {
  struct Case {
    std::int64_t capabilitySeconds;
    std::int64_t meteringSeconds;
    std::int64_t delaySeconds;
  };
  for (const Case& c : {Case{300, 45, 45}, Case{25, 60, 15}, Case{5, 60, 1}, Case{-30, 30, 1}}) {
    SCOPED_TRACE(c.capabilitySeconds);
    testing::ManualClock own;
    DesktopShellState s(DesktopShellInputs{.clock = &own});
    GuestAuthorization grant;
    grant.meteringIntervalSeconds = c.meteringSeconds;
    // Half a second more, so the whole seconds left are the case's.
    grant.capabilityExpiresAt =
        base::DateTime::nowUtc() + std::chrono::milliseconds(c.capabilitySeconds * 1000 + 500);
    s._scheduleGuestRefresh(grant, 0);
    ASSERT_TRUE(own.nextDueMs());
    EXPECT_EQ(*own.nextDueMs() - own.nowMs(), c.delaySeconds * 1000);
  }
}

// A renewal whose grant fails verification, has expired, or does not come at all ends guest
// access: the connection stops, the desktop gets its proxy back, the cache is gone and the user
// is told.
TEST_F(GuestShell, ARenewalThatFailsEndsGuestAccessAndTellsTheUser) {
  struct Case {
    const char* name;
    std::function<void()> breakRenewal;
  };
  const Case cases[] = {
      {"bad signature",
       [this] {
         guestRoutes->tamper = [](StandInGrantParts& p) {
           usableGrant(p);
           p.signature = std::string(86, 'A');
         };
       }},
      {"expired capability",
       [this] {
         guestRoutes->tamper = [](StandInGrantParts& p) {
           const std::int64_t past = p.claims["iat"].get<std::int64_t>() - 10;
           p.claims["exp"] = past;
           p.response["capability_expires_at"] = past;
           usableGrant(p);
         };
       }},
      {"manifest changed after signing",
       [this] {
         guestRoutes->tamper = [](StandInGrantParts& p) {
           usableGrant(p);
           p.response["manifest"]["nodes"][0]["server"] = "elsewhere.example.net";
         };
       }},
      {"refused",
       [this] {
         standIn.failNext("/api/v1/guest-access/authorize",
                          {.kind = testing::StandInFault::status, .status = 403});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    guestRoutes->tamper = usableGrant;
    view->toasts.clear();
    systemSettings.proxyRequests.clear();
    DesktopShellState& s = start();
    waitForGuest();
    connect();
    const int stops = runtime.stops;
    c.breakRenewal();
    renew();
    ASSERT_TRUE(base::runLoopUntil([&] { return logged("Guest access stopped: ", true); }, 10000))
        << lastLog();
    EXPECT_FALSE(s._guestAuthorization);
    EXPECT_FALSE(s._connected);
    EXPECT_GT(runtime.stops, stops);
    ASSERT_FALSE(systemSettings.proxyRequests.empty());
    EXPECT_FALSE(systemSettings.proxyRequests.back().enabled);
    EXPECT_TRUE(s._nodes.empty());
    EXPECT_FALSE(s._selectedNodeId);
    EXPECT_FALSE(s._manifest);
    EXPECT_EQ(s._pageIndex, 3);
    EXPECT_EQ(s._routingStatus, "idle");
    EXPECT_EQ(s._routingSnapshot, AccountRoutingSnapshot{});
    EXPECT_FALSE(s._guestRefreshTimer.active());
    EXPECT_FALSE(s._guestToastTimer.active());
    EXPECT_FALSE(cachedGrant());
    ASSERT_FALSE(view->toasts.empty());
    EXPECT_EQ(view->toasts.back().text, kGuestUnavailableToast);
    EXPECT_EQ(view->toasts.back().tone, "warning");
    // Nothing renews a grant that is gone, and nothing connects without one.
    const std::size_t asked = authorizations();
    clock.advance(60000);
    base::drainLoop();
    EXPECT_EQ(authorizations(), asked);
    EXPECT_FALSE(s._requireProxyAccess(view));
  }
}

// A renewal that does not answer within its limit counts as failed too.
TEST_F(GuestShell, ARenewalThatTimesOutEndsGuestAccess) {
  DesktopShellState& s = start();
  waitForGuest();
  standIn.failNext("/api/v1/guest-access/authorize", {.kind = testing::StandInFault::hold});
  clock.advance(45000);
  ASSERT_TRUE(base::runLoopUntil([&] { return standIn.heldCount() == 1; }, 10000));
  clock.advance(TOVIRAApi::kGuestRequestTimeoutMs);
  ASSERT_TRUE(base::runLoopUntil([&] { return !s._guestAuthorization; }, 10000));
  EXPECT_TRUE(logged("Guest access stopped: Request timed out")) << lastLog();
  standIn.releaseHeld();
}

// A grant that fails the device's checks at start-up is never installed, kept or connected
// with: the client stays signed out on the account page, and the log names the check that
// failed; no toast, as the user lost nothing they had.
TEST_F(GuestShell, AGrantThatFailsItsChecksAtStartUpIsDroppedAndLogged) {
  const testing::StandInGuestKey untrusted;
  struct Case {
    const char* name;
    std::function<void(StandInGrantParts&)> tamper;
    std::string failure;
  };
  const Case cases[] = {
      {"signed with another key",
       [&untrusted](StandInGrantParts& p) {
         usableGrant(p);
         p.signature = untrusted.signUrl(testing::standInBase64Url(p.header.dump()) + "." +
                                         testing::standInBase64Url(p.claims.dump()));
       },
       "invalid guest capability signature"},
      {"manifest changed after signing",
       [](StandInGrantParts& p) {
         usableGrant(p);
         p.response["manifest"]["nodes"][0]["server"] = "elsewhere.example.net";
       },
       "guest manifest integrity check failed"},
      {"expired",
       [](StandInGrantParts& p) {
         const std::int64_t past = p.claims["iat"].get<std::int64_t>() - 10;
         p.claims["exp"] = past;
         p.response["capability_expires_at"] = past;
         usableGrant(p);
       },
       "guest authorization has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    guestRoutes->tamper = c.tamper;
    view->toasts.clear();
    const std::size_t starts = runtime.starts.size();
    const std::size_t asked = authorizations();
    DesktopShellState& s = start();
    waitForNoGuest();
    EXPECT_EQ(authorizations(), asked + 1);
    EXPECT_TRUE(guestRoutes->proofProblems().empty());
    const auto entry = std::find_if(s._logs.begin(), s._logs.end(), [](const auto& e) {
      return e.message.rfind("Guest access unavailable: ", 0) == 0;
    });
    ASSERT_NE(entry, s._logs.end());
    EXPECT_EQ(entry->level, "Warning");
    EXPECT_EQ(entry->message, "Guest access unavailable: " + c.failure);
    EXPECT_FALSE(s._guestAuthorization);
    EXPECT_TRUE(s._nodes.empty());
    EXPECT_FALSE(s._selectedNodeId);
    EXPECT_FALSE(s._manifest);
    EXPECT_EQ(s._pageIndex, 3);
    EXPECT_EQ(s._routingStatus, "idle");
    EXPECT_FALSE(s._guestRefreshTimer.active());
    EXPECT_FALSE(s._guestToastTimer.active());
    // Not even the refused grant is kept for the next start.
    EXPECT_FALSE(runUntilComplete(api->guestSecrets().read(GuestAccessCache::kEntry)));
    // Nothing retries, connects or speaks up later.
    clock.advance(60000);
    base::drainLoop();
    EXPECT_EQ(authorizations(), asked + 1);
    EXPECT_FALSE(s._connected);
    EXPECT_EQ(runtime.starts.size(), starts);
    EXPECT_TRUE(view->toasts.empty());
  }
}

TEST_F(GuestShell, WithoutAGrantAtStartUpTheClientStaysSignedOutWithoutAToast) {
  standIn.failNext("/api/v1/guest-access/authorize",
                   {.kind = testing::StandInFault::status, .status = 503});
  DesktopShellState& s = start();
  waitForNoGuest();
  base::drainLoop();
  EXPECT_FALSE(s._guestAuthorization);
  EXPECT_FALSE(s._auth.signedIn);
  EXPECT_TRUE(s._nodes.empty());
  EXPECT_EQ(s._pageIndex, 3);
  EXPECT_EQ(s._routingStatus, "idle");
  EXPECT_FALSE(cachedGrant());
  EXPECT_TRUE(view->toasts.empty());
  EXPECT_FALSE(s._guestRefreshTimer.active());
}

// A sign-in while a renewal waits for the service: the renewal's late answer changes nothing.
TEST_F(GuestShell, ASignInOvertakesARenewalInFlight) {
  DesktopShellState& s = start();
  waitForGuest();
  standIn.failNext("/api/v1/guest-access/authorize", {.kind = testing::StandInFault::hold});
  clock.advance(45000);
  ASSERT_TRUE(base::runLoopUntil([&] { return standIn.heldCount() == 1; }, 10000));

  runUntilComplete(s._login(testing::kAccountEmail, testing::kAccountPassword, ""));
  ASSERT_TRUE(s._auth.signedIn);
  EXPECT_FALSE(s._guestAuthorization);
  EXPECT_FALSE(cachedGrant());
  EXPECT_EQ(prefs->getBool(DesktopShellState::kGuestConversionPendingKey), true);
  // The renewal ends now, at its time limit, and finds a sign-in in its place.
  clock.advance(TOVIRAApi::kGuestRequestTimeoutMs);
  base::drainLoop();
  EXPECT_TRUE(s._auth.signedIn);
  EXPECT_FALSE(s._guestAuthorization);
  EXPECT_FALSE(logged("Guest access stopped: ", true));
  for (const auto& toast : view->toasts)
    EXPECT_NE(toast.text, kGuestUnavailableToast);
  standIn.releaseHeld();
}

// The guest toast comes 5 s after an installed grant, once per local day, and offers the sign-in.
TEST_F(GuestShell, TheGuestToastShowsTheGrantOncePerDay) {
  DesktopShellState& s = start();
  waitForGuest();
  clock.advance(DesktopShellState::kGuestToastDelayMs);
  ASSERT_TRUE(base::runLoopUntil([&] { return !view->toasts.empty(); }, 5000));
  const std::string today = base::DateTime::now().toLocal().toIso8601String().substr(0, 10);
  const RecordedToast& toast = view->toasts.back();
  const base::CivilTime until = s._guestAuthorization->entitlementExpiresAt.toLocal().civil();
  char date[40];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d.%03d", until.year, until.month,
                until.day, until.hour, until.minute, until.second, until.millisecond);
  // 10^9 bytes of traffic and 10^7 bits (1.25 * 10^6 bytes) a second.
  EXPECT_EQ(toast.text, "Guest access is active until " + std::string(date) +
                            ". Traffic limit: 954 MB, Bandwidth limit: 1.2 MB/s.");
  EXPECT_EQ(toast.id, "guest-access-" + today);
  EXPECT_EQ(toast.tone, "info");
  EXPECT_EQ(toast.actionLabel, "Sign in");
  ASSERT_TRUE(toast.action);
  toast.action();
  EXPECT_EQ(prefs->getString(DesktopShellState::kGuestToastDayKey), today);

  // Later renewals of the same day show nothing.
  renew();
  clock.advance(DesktopShellState::kGuestToastDelayMs);
  base::drainLoop();
  EXPECT_EQ(view->toasts.size(), 1u);

  // Across midnight (the day last shown is another): the next renewal shows it again, here for
  // a grant without limits, in the window's language.
  runUntilComplete(prefs->setString(DesktopShellState::kGuestToastDayKey, "2000-01-01"));
  guestRoutes->tamper = [](StandInGrantParts& parts) {
    for (auto* part : {&parts.response, &parts.claims}) {
      (*part)["traffic_mode"] = "unlimited";
      (*part)["traffic_limit_bytes"] = nullptr;
      (*part)["bandwidth_limit_bps"] = 0;
    }
    usableGrant(parts);
  };
  renew();
  clock.advance(DesktopShellState::kGuestToastDelayMs);
  ASSERT_TRUE(base::runLoopUntil([&] { return view->toasts.size() == 2; }, 5000));
  const std::string& text = view->toasts.back().text;
  EXPECT_NE(text.find(". Unlimited traffic, Unlimited bandwidth."), std::string::npos) << text;
}

// The service hears a guest's lifecycle events while a grant is held, and the conversion once
// the former guest has connected with an account; an event that could not be sent stays owed.
TEST_F(GuestShell, LifecycleEventsAndTheConversionReachTheService) {
  DesktopShellState& s = start();
  waitForGuest();
  auto eventsOf = [&](const std::string& type) {
    int count = 0;
    for (const auto& body : guestRoutes->acceptedEvents())
      if (body.value("event_type", "") == type)
        ++count;
    return count;
  };
  s._recordGuestLifecycleEvent(
      GuestLifecycleEventType::registrationStarted,
      {{"entry_point", "registration_tab"}, {"registration_method", "email"}});
  ASSERT_TRUE(base::runLoopUntil([&] { return eventsOf("registration_started") == 1; }, 5000));

  runUntilComplete(s._login(testing::kAccountEmail, testing::kAccountPassword, ""));
  ASSERT_TRUE(s._auth.signedIn);
  // The sign-in itself was recorded while still a guest.
  ASSERT_TRUE(base::runLoopUntil([&] { return eventsOf("login_entry_view") == 1; }, 5000));
  const std::size_t sent = guestRoutes->eventBodies().size();
  // Signed in, nothing more is recorded as a guest event.
  s._recordGuestLifecycleEvent(GuestLifecycleEventType::registrationStarted, {});
  base::drainLoop();
  EXPECT_EQ(guestRoutes->eventBodies().size(), sent);

  // The first connection as the account sends the conversion; the service refuses it once.
  ASSERT_TRUE(
      base::runLoopUntil([&] { return nodeIds() == std::vector<std::string>{"node-1"}; }, 5000));
  guestRoutes->eventStatuses = {500};
  connect();
  ASSERT_TRUE(
      base::runLoopUntil([&] { return guestRoutes->eventBodies().size() == sent + 1; }, 5000));
  base::drainLoop();
  EXPECT_EQ(prefs->getBool(DesktopShellState::kGuestConversionPendingKey), true);
  runUntilComplete(s._toggleConnection(view));
  connect();
  ASSERT_TRUE(
      base::runLoopUntil([&] { return eventsOf("authenticated_connection_success") == 1; }, 5000));
  ASSERT_TRUE(base::runLoopUntil(
      [&] { return !prefs->getBool(DesktopShellState::kGuestConversionPendingKey); }, 5000));
  const auto& conversion = guestRoutes->acceptedEvents().back();
  EXPECT_EQ(conversion["metadata"]["source"], "guest_conversion") << conversion.dump();
  // Later connections send nothing.
  runUntilComplete(s._toggleConnection(view));
  connect();
  base::drainLoop();
  EXPECT_EQ(eventsOf("authenticated_connection_success"), 1);
}

// A guest's connection that is lost comes back on its own, as a signed-in user's does: the held
// grant is what lets the automatic reconnect through.
TEST_F(GuestShell, ALostGuestConnectionIsReconnectedAutomatically) {
  DesktopShellState& s = start();
  waitForGuest();
  connect();
  ASSERT_EQ(runtime.starts.size(), 1u);
  runtime.die();
  ASSERT_TRUE(base::runLoopUntil([&] { return !s._connected && !s._connectionBusy; }, 5000));
  EXPECT_TRUE(s._autoReconnectArmed);

  clock.advance(1000);
  ASSERT_TRUE(base::runLoopUntil([&] { return s._connected; }, 5000)) << lastLog();
  EXPECT_EQ(runtime.starts.size(), 2u);
  EXPECT_TRUE(logged("Proxy reconnected automatically"));
  EXPECT_EQ(runtime.starts[1].manifest.rawJson, s._guestAuthorization->manifest.rawJson);
}

} // namespace
} // namespace tovira
