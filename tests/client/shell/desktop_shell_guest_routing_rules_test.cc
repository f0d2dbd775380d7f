// A guest's domain rule changes: computed on this device, kept in the preferences and sent to
// the running core; a change the core refuses is undone in the store and on screen, and a core
// that had to be given up is handled like every routing change's. The guest grant comes from the
// stand-in; the core is a scripted runtime.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/shell/guest_shell_world.h"
#include "stores/guest_routing_rules_store.h"

namespace tovira::testing {
namespace {

std::vector<std::string> domainsOf(const AccountRoutingSnapshot& snapshot) {
  std::vector<std::string> domains;
  for (const auto& rule : snapshot.rules)
    domains.push_back(std::to_string(rule.id) + " " + rule.domain + " " + rule.action.apiValue());
  return domains;
}

std::string failureOf(base::Task<void> task) {
  try {
    base::runUntilComplete(task);
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

class GuestRoutingRules : public GuestShell {
protected:
  AccountRoutingSnapshot stored() {
    return base::runUntilComplete(GuestRoutingRulesStore(*prefs).load());
  }
};

TEST_F(GuestRoutingRules, AGuestsChangesAreKeptOnTheDeviceAndReachTheCore) {
  DesktopShellState& s = start();
  waitForGuest();
  connect();

  EXPECT_EQ(
      failureOf(s._upsertRoutingRule("https://Video.Example.NET/watch?v=1", RoutingAction::proxy)),
      "");
  base::runUntilComplete(s._upsertRoutingRule("news.example.org", RoutingAction::direct));
  EXPECT_EQ(domainsOf(s._routingSnapshot),
            (std::vector<std::string>{"1 video.example.net PROXY", "2 news.example.org DIRECT"}));
  // A domain that has a rule keeps its id, takes the new action and moves to the end.
  base::runUntilComplete(s._upsertRoutingRule("video.example.net", RoutingAction::direct));
  EXPECT_EQ(domainsOf(s._routingSnapshot),
            (std::vector<std::string>{"2 news.example.org DIRECT", "1 video.example.net DIRECT"}));
  base::runUntilComplete(s._deleteRoutingRule(s._routingSnapshot.rules[0]));
  base::runUntilComplete(s._setRoutingDefault(RoutingAction::direct));

  EXPECT_EQ(s._routingStatus, "local");
  EXPECT_EQ(stored(), s._routingSnapshot);
  EXPECT_EQ(s._routingSnapshot.revision, 5);
  ASSERT_FALSE(runtime.reloads.empty());
  EXPECT_EQ(runtime.reloads.back().rules.rules, s._routingSnapshot.rules);
  EXPECT_EQ(runtime.reloads.back().rules.defaultAction, RoutingAction::direct);

  // Domains the device cannot route by name are refused, and nothing changes.
  const AccountRoutingSnapshot before = s._routingSnapshot;
  for (const char* refused : {"localhost", "printer.lan", "box.local", "example.cn", "192.0.2.7",
                              "a b.example.net", "ftp://files.example.net"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(failureOf(s._upsertRoutingRule(refused, RoutingAction::proxy)),
              "FormatException: invalid routing domain");
  }
  EXPECT_EQ(s._routingSnapshot, before);
  EXPECT_EQ(stored(), before);
}

TEST_F(GuestRoutingRules, ARefusedApplyRestoresTheGuestsRulesAndALostCoreIsHandled) {
  DesktopShellState& s = start();
  waitForGuest();
  connect();
  base::runUntilComplete(s._upsertRoutingRule("news.example.org", RoutingAction::direct));
  const AccountRoutingSnapshot kept = s._routingSnapshot;

  runtime.refuseRouting = "core rejected the configuration";
  base::runUntilComplete(s._upsertRoutingRule("video.example.net", RoutingAction::proxy));
  EXPECT_EQ(s._routingSnapshot, kept);
  EXPECT_EQ(stored(), kept);
  EXPECT_EQ(s._routingStatus, "local");
  EXPECT_EQ(lastLog(),
            "Guest routing rule apply failed: Bad state: core rejected the configuration");
  EXPECT_TRUE(s._connected);

  runtime.refuseRouting.reset();
  runtime.loseRouting = "core did not come back";
  base::runUntilComplete(s._upsertRoutingRule("video.example.net", RoutingAction::proxy));
  EXPECT_FALSE(s._connected);
  EXPECT_TRUE(logged("Routing runtime stopped: core did not come back"));
  EXPECT_EQ(s._routingSnapshot, kept);
  EXPECT_EQ(stored(), kept);
}

} // namespace
} // namespace tovira::testing
