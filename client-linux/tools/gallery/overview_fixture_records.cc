/*
 * Composes complete records for the window and its overview page, one set per state. A signed-in,
 * disconnected record is built first, the switch then overrides what the state changes, and the
 * frame is derived last from the finished overview. That order keeps the navigation, the page bar
 * and the page in agreement about the user and the connection. Node data is fixed by index, while
 * subscription ends and traffic points are mostly relative to the current time.
 */
#include "overview_fixture_records.h"

#include <chrono>
#include <memory>

#include "base/date_time.h"
#include "l10n/translations.h"

namespace tovira::gallery {

namespace {

struct City {
  const char* name;
  const char* region;
  const char* country;
  int latency;
};

// Order matters: the overview fixture selects index 0 and lists indexes 0 and 2 as frequent.
// Amsterdam with 0 and Paris with -1 have no positive latency, which puts them behind the others
// when nodes are ranked.
constexpr City kCities[] = {
    {"Tokyo 01", "Japan", "JP", 42},
    {"Singapore 02", "Singapore", "SG", 58},
    {"Hong Kong 03", "Hong Kong", "HK", 31},
    {"Frankfurt 01", "Germany", "DE", 188},
    {"London 02", "United Kingdom", "GB", 201},
    {"Los Angeles 01", "United States", "US", 143},
    {"Seoul 01", "South Korea", "KR", 64},
    {"Sydney 01", "Australia", "AU", 232},
    {"Toronto 01", "Canada", "CA", 176},
    {"Amsterdam 01", "Netherlands", "NL", 0},
    {"Taipei 01", "Taiwan", "TW", 38},
    {"Paris 01", "France", "FR", -1},
};

// A user 512 MiB over a 100 GiB quota. The subscription repeats the user's total and used bytes by
// copying them, so the two sets of figures cannot drift apart.
UserInfo blockedUser() {
  UserInfo user;
  user.id = "u-1001";
  user.email = "demo@tovira.test";
  user.nickname = "Demo";
  user.planName = "Pro";
  user.planId = "pro";
  user.totalTrafficBytes = 100LL << 30;
  user.usedTrafficBytes = (100LL << 30) + (512LL << 20);
  user.hasTotalTrafficData = true;
  user.trafficQuota = TrafficQuota::limited(100LL << 30);
  user.subscription.kind = SubscriptionAccessKind::quotaExceeded;
  user.subscription.totalBytes = user.totalTrafficBytes;
  user.subscription.usedBytes = user.usedTrafficBytes;
  user.subscription.endAt = "2027-01-30T00:00:00Z";
  return user;
}

// Counts from the current time, so the time left in a picture stays about the same whenever it is
// made.
std::string isoIn(std::chrono::hours hours) {
  return (base::DateTime::nowUtc() + std::chrono::duration_cast<std::chrono::microseconds>(hours))
      .toIso8601String();
}

} // namespace

std::vector<NodeInfo> fixtureNodes(int count) {
  std::vector<NodeInfo> nodes;
  nodes.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const City& city = kCities[i % std::size(kCities)];
    NodeInfo node;
    node.id = "node-" + std::to_string(i + 1);
    // The first round uses the bare city names; later rounds append the node's number to keep
    // names distinct, so index 12 becomes "Tokyo 01 #13".
    node.name = i < static_cast<int>(std::size(kCities))
                    ? city.name
                    : std::string(city.name) + " #" + std::to_string(i + 1);
    node.region = city.region;
    node.countryCode = city.country;
    // Each round of twelve adds one millisecond, wrapping after forty rounds: Tokyo is 42 at index
    // 0 and 43 at index 12. Zero and negative values pass unchanged, since adding to them would
    // turn them into measured latencies.
    node.latencyMs = city.latency > 0 ? city.latency + (i / 12) % 40 : city.latency;
    // Stays between 20 and 79: index 0 gives 20, and index 9 gives 20 + 63 % 60 = 23.
    node.loadPercent = 20 + (i * 7) % 60;
    node.tier = "standard";
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// The count must be at least 3, because nodes 0 and 2 are read without a check.
OverviewFixture overviewFixture(OverviewState state, const std::string& language, int count) {
  OverviewFixture f;
  const std::vector<NodeInfo> nodes = fixtureNodes(count);
  OverviewVm& vm = f.overview;
  vm.language = language;
  vm.nodesLoading = false;
  vm.selectedNode = nodes[0];
  vm.selectedNodeId = nodes[0].id;
  vm.liveTrafficEnabled = true;
  vm.deviceName = "workstation";
  // Recommended: what the composition would choose.
  std::vector<NodeInfo> sorted = nodes;
  // Positive latencies come first in ascending order; the rest compare as equal and keep their
  // original order because the sort is stable. With the default twelve nodes the first five are
  // Hong Kong 31, Taipei 38, Tokyo 42, Singapore 58 and Seoul 64.
  std::stable_sort(sorted.begin(), sorted.end(), [](const NodeInfo& a, const NodeInfo& b) {
    const bool am = a.latencyMs > 0, bm = b.latencyMs > 0;
    if (am != bm)
      return am;
    return am && a.latencyMs < b.latencyMs;
  });
  // The minimum matters for short lists: resizing to a plain 5 would pad them with blank nodes.
  sorted.resize(std::min<std::size_t>(5, sorted.size()));
  vm.recommendedNodes = sorted;
  vm.frequentNodes = {nodes[0], nodes[2]};
  vm.connectionDurationLabel = t(language, "Not connected");
  // The service publishes its announcement in the reader's language; the fixture does the same.
  vm.announcement =
      language == "zh"
          ? "法兰克福节点将于周日 02:00-03:00 UTC 维护，期间连接会自动切换到最近的节点。"
          : "Scheduled maintenance of the Frankfurt nodes on Sunday 02:00-03:00 UTC. "
            "Connections move to the nearest node automatically.";

  UserInfo user;
  user.id = "u-1001";
  user.email = "demo@tovira.test";
  user.nickname = "Demo";
  user.planName = "Pro";
  user.planId = "pro";
  user.totalTrafficBytes = 100LL << 30;
  user.usedTrafficBytes = 37LL << 30;
  user.hasTotalTrafficData = true;
  user.trafficQuota = TrafficQuota::limited(100LL << 30);
  user.subscription.kind = SubscriptionAccessKind::available;
  user.subscription.endAt = isoIn(std::chrono::hours(24 * 23));
  vm.user = user;
  vm.deviceSessions = DeviceSessionsInfo{.deviceCount = 2, .deviceLimit = 5, .items = {}};
  // Computed from the user, so it has to follow the quota and subscription fields set above.
  vm.subscriptionAccess = user.subscriptionAlertState();

  switch (state) {
  case OverviewState::disconnected:
    break;
  case OverviewState::connecting:
    vm.busy = true;
    break;
  case OverviewState::connected: {
    vm.connected = true;
    // The seconds and the clock text are separate fields and must be changed together: 1843 is 30
    // * 60 + 43.
    vm.connectionSeconds = 1843;
    vm.connectionClock = "30:43";
    vm.trafficSnapshot = TrafficSnapshot{.down = 3'482'000, .up = 412'000};
    auto points = std::make_shared<std::vector<TrafficPoint>>();
    const auto now = std::chrono::system_clock::now();
    // One point per second, oldest first, from 300 seconds ago to one second ago. The wave stays
    // within 0 and 1, so down ranges from 800,000 to 3,800,000 while up moves the opposite way
    // between 120,000 and 520,000. At index 0 the wave is 0.5, giving 2,300,000 down and 320,000
    // up.
    for (int i = 0; i < 300; ++i) {
      const double wave = 0.5 + 0.5 * std::sin(i / 17.0) * std::cos(i / 41.0);
      points->push_back(TrafficPoint{now - std::chrono::seconds(300 - i),
                                     static_cast<std::int64_t>(800'000 + 3'000'000 * wave),
                                     static_cast<std::int64_t>(120'000 + 400'000 * (1 - wave))});
    }
    vm.trafficPoints = points;
    break;
  }
  // Keeps the disconnected record; the gallery's window fixture adds the failure as a toast.
  case OverviewState::error:
    break;
  // The base record is signed in, so the user and the device sessions have to be removed. The
  // allowance is replaced too, with 310 MiB used of 2 GiB and an end 52 hours away.
  case OverviewState::guest: {
    vm.user.reset();
    vm.deviceSessions.reset();
    vm.guestAccess = true;
    SubscriptionAccessState access;
    access.kind = SubscriptionAccessKind::available;
    access.totalBytes = 2LL << 30;
    access.usedBytes = 310LL << 20;
    access.trafficQuota = TrafficQuota::limited(2LL << 30);
    access.endAt = isoIn(std::chrono::hours(52));
    vm.subscriptionAccess = access;
    break;
  }
  // The alert state is recomputed from the replaced user, as the base one still describes the
  // available plan. The node choices are emptied as well, leaving nothing selected or suggested.
  case OverviewState::blocked: {
    const UserInfo blocked = blockedUser();
    vm.user = blocked;
    vm.subscriptionAccess = blocked.subscriptionAlertState();
    vm.selectedNode.reset();
    vm.selectedNodeId.clear();
    vm.recommendedNodes.clear();
    vm.frequentNodes.clear();
    break;
  }
  }

  // Read from the overview after the switch: a guest, whose user was reset, gets a signed-out
  // navigation, no unread messages and the guest strip.
  f.frame.language = language;
  f.frame.nav = MonoTopNavVm{.selectedPage = 0,
                             .language = language,
                             .themeMode = AppThemeMode::system,
                             .auth = vm.user ? AuthState{.signedIn = true,
                                                         .accessToken = std::string("token"),
                                                         .refreshToken = std::nullopt,
                                                         .user = vm.user}
                                             : AuthState::signedOut(),
                             .logsVisible = false,
                             .versionText = "v1.3.35"};
  f.frame.bar = MonoTopBarVm{
      .page = 0, .connected = vm.connected, .language = language, .unread = vm.user ? 2 : 0};
  f.frame.guestStrip = vm.guestAccess;
  return f;
}

} // namespace tovira::gallery
