#pragma once

#include <vector>

#include "base/async.h"
#include "models/routing.h"

namespace tovira::base {
class Prefs;
}

namespace tovira {

// Keeps the device's per-application routing rules. The application controller loads them at
// start-up and saves the whole list after each change.
class ApplicationRoutingRuleStore {
public:
  virtual ~ApplicationRoutingRuleStore() = default;
  // Never fails on stored content: unreadable text gives no rules, bad entries are skipped.
  virtual base::Task<std::vector<ApplicationRoutingRule>> load() = 0;
  // Fails with a state error when the preferences store rejects the write.
  virtual base::Task<void> save(std::vector<ApplicationRoutingRule> rules) = 0;
};

// The rules as one JSON list in the preferences, at most 100 of them, normalised and sorted.
// Made once by the composition root; holds no state of its own.
class SharedPreferencesApplicationRoutingRuleStore : public ApplicationRoutingRuleStore {
public:
  static constexpr const char* kPreferenceKey = "tovira.application_routing_rules.v1";
  static constexpr std::size_t kMaxRules = 100;

  explicit SharedPreferencesApplicationRoutingRuleStore(base::Prefs& prefs) : prefs_(prefs) {}

  base::Task<std::vector<ApplicationRoutingRule>> load() override;
  base::Task<void> save(std::vector<ApplicationRoutingRule> rules) override;

  // Valid rules only, one per identity (the later wins), at most 100 in walking order, sorted
  // by display name without case, then by identity.
  static std::vector<ApplicationRoutingRule>
  normalize(const std::vector<ApplicationRoutingRule>& rules);

private:
  base::Prefs& prefs_;
};

} // namespace tovira
