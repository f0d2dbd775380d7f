// The account's routing rules reach the real core: the controller connects through the runtime
// controller, the privileged service and the core (a second core plays the node), and a rule
// another device adds on the service stand-in is in the core's rule list, read from the core's
// own controller, after the next re-sync. So are the user's own changes: domain rules added,
// switched and deleted (also after a revision conflict), and the device's application rules.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "client/shell/real_runtime_world.h"
#include "runtime/service_supervisor.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;

class RoutingCore : public tovira::testing::RealRuntimeWorld {
protected:
  RoutingCore() : RealRuntimeWorld(DesktopProxy::recorded) {}

  // The folder where the service keeps the core's controller socket.
  fs::path coreFolder() const {
    return ::geteuid() == 0 ? root() / "run" / "tovira" : toviraLinuxRuntimeStateDirectoryPath();
  }

  // The running core's rules for the test's domains as "domain action", read from its own
  // controller.
  std::vector<std::string> coreDomainRules() { return coreRules("DomainSuffix", ".test"); }

  // The running core's per-process rules for the test's programs (names ending in "-test").
  std::vector<std::string> coreProcessRules() { return coreRules("ProcessName", "-test"); }

  std::vector<std::string> coreRules(const std::string& type, const std::string& suffix) {
    std::optional<fs::path> socket;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(coreFolder(), error)) {
      if (entry.path().filename().string().starts_with("tovira-core-") &&
          fs::exists(entry.path() / "controller.sock"))
        socket = entry.path() / "controller.sock";
    }
    if (!socket) {
      ADD_FAILURE() << "no controller socket in " << coreFolder();
      return {};
    }
    base::RunOptions options;
    options.timeoutMs = 10000;
    const auto result = base::runUntilComplete(base::runProcess(
        {"curl", "-sS", "--unix-socket", socket->string(), "http://core/rules"}, options));
    if (!result.succeeded()) {
      ADD_FAILURE() << result.stderrText;
      return {};
    }
    std::vector<std::string> rules;
    const base::Json listing = base::parseJson(result.stdoutText);
    for (const auto& rule : listing.at("rules")) {
      if (rule.value("type", "") == type && rule.value("payload", "").ends_with(suffix))
        rules.push_back(rule.value("payload", "") + " " + rule.value("proxy", ""));
    }
    // The core holds them most specific first; the test names them in any order.
    std::sort(rules.begin(), rules.end());
    return rules;
  }
};

TEST_F(RoutingCore, ARuleAddedOnTheServiceReachesTheRunningCore) {
  standIn.addRoutingRule("bank.example.test", "DIRECT");
  startShell();
  base::runUntilComplete(state->_toggleConnection(rootView));
  ASSERT_TRUE(state->_connected) << allLogs();
  EXPECT_EQ(coreDomainRules(), std::vector<std::string>{"bank.example.test DIRECT"});

  standIn.addRoutingRule("video.example.test", "PROXY");
  // The re-sync itself, not its five-minute timer (the routing tests keep its cadence): moving
  // the clock that far would also run five of the minute's health checks, and the retry ten
  // seconds after a failed one, within milliseconds, so one failed delay test would end the
  // connection where ten real seconds would have let it pass.
  base::runUntilComplete(state->_syncRouting());
  ASSERT_TRUE(base::runLoopUntil(
      [&] { return state->_routingSnapshot.revision == 3 && !state->_routingSync; }, 20000))
      << allLogs();
  EXPECT_EQ(state->_routingStatus, "synced") << allLogs();
  EXPECT_EQ(coreDomainRules(),
            (std::vector<std::string>{"bank.example.test DIRECT", "video.example.test PROXY"}));
  EXPECT_TRUE(state->_connected) << allLogs();

  base::runUntilComplete(state->_toggleConnection(rootView));
  EXPECT_FALSE(state->_connected);
}

AccountDomainRule ruleFor(const DesktopShellState& state, const std::string& domain) {
  for (const auto& rule : state._routingSnapshot.rules)
    if (rule.domain == domain)
      return rule;
  ADD_FAILURE() << "no rule for " << domain;
  return {};
}

TEST_F(RoutingCore, RulesTheUserAddsMovesAndDeletesReachTheRunningCore) {
  standIn.addRoutingRule("bank.example.test", "DIRECT");
  startShell();
  base::runUntilComplete(state->_toggleConnection(rootView));
  ASSERT_TRUE(state->_connected) << allLogs();
  ASSERT_EQ(state->_routingStatus, "synced") << allLogs();

  base::runUntilComplete(state->_upsertRoutingRule("video.example.test", RoutingAction::proxy));
  EXPECT_EQ(coreDomainRules(),
            (std::vector<std::string>{"bank.example.test DIRECT", "video.example.test PROXY"}))
      << allLogs();
  base::runUntilComplete(state->_moveRoutingRule(ruleFor(*state, "bank.example.test")));
  EXPECT_EQ(coreDomainRules(),
            (std::vector<std::string>{"bank.example.test PROXY", "video.example.test PROXY"}))
      << allLogs();
  base::runUntilComplete(state->_deleteRoutingRule(ruleFor(*state, "video.example.test")));
  EXPECT_EQ(coreDomainRules(), std::vector<std::string>{"bank.example.test PROXY"}) << allLogs();

  // Another device changed the rules meanwhile: the service refuses the stale revision, the
  // rules are fetched afresh and the change goes through once more, all of it in the core.
  standIn.addRoutingRule("news.example.test", "DIRECT");
  base::runUntilComplete(state->_upsertRoutingRule("mail.example.test", RoutingAction::direct));
  EXPECT_EQ(coreDomainRules(),
            (std::vector<std::string>{"bank.example.test PROXY", "mail.example.test DIRECT",
                                      "news.example.test DIRECT"}))
      << allLogs();
  EXPECT_EQ(state->_routingSnapshot.revision, standIn.routingRevision());
  EXPECT_EQ(state->_routingStatus, "synced");
  EXPECT_TRUE(state->_connected) << allLogs();
  EXPECT_EQ(fetchThrough(), "through the node");

  base::runUntilComplete(state->_toggleConnection(rootView));
  EXPECT_FALSE(state->_connected);
}

TEST_F(RoutingCore, ApplicationRulesReachTheRunningCore) {
  startShell();
  base::runUntilComplete(state->_toggleConnection(rootView));
  ASSERT_TRUE(state->_connected) << allLogs();

  base::runUntilComplete(state->_replaceApplicationRoutingRules(
      {ApplicationRoutingRule{"Browser", "/usr/bin/browser-test", "browser-test",
                              RoutingAction::direct},
       ApplicationRoutingRule{"Game", "/opt/game/game-test", "game-test", RoutingAction::proxy}}));
  EXPECT_EQ(coreProcessRules(),
            (std::vector<std::string>{"browser-test DIRECT", "game-test PROXY"}))
      << allLogs();
  base::runUntilComplete(state->_moveApplicationRoutingRule(state->_applicationRoutingRules[0]));
  EXPECT_EQ(coreProcessRules(), (std::vector<std::string>{"browser-test PROXY", "game-test PROXY"}))
      << allLogs();
  EXPECT_TRUE(state->_connected) << allLogs();
  EXPECT_EQ(fetchThrough(), "through the node");

  base::runUntilComplete(state->_toggleConnection(rootView));
  EXPECT_FALSE(state->_connected);
}

} // namespace
} // namespace tovira
