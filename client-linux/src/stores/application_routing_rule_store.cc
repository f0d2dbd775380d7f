/*
 * Loads and saves per-application routing rules as JSON text in the preferences. Both directions
 * pass through `normalize`, so what callers receive and what is written obey the same limits and
 * order, even if the stored text was changed elsewhere. Unusable stored text yields an empty list,
 * while a failed save is raised to the caller.
 */
#include "stores/application_routing_rule_store.h"

#include <algorithm>
#include <map>

#include "base/errors.h"
#include "base/prefs.h"
#include "models/json_readers.h"
#include "models/utf16.h"

namespace tovira {

namespace {

constexpr const char* kWriteRejected = "application routing preference write was rejected";

} // namespace

std::vector<ApplicationRoutingRule> SharedPreferencesApplicationRoutingRuleStore::normalize(
    const std::vector<ApplicationRoutingRule>& rules) {
  // The map holds pointers into `rules`, which stays alive until the copies are made at the end.
  std::map<std::string, const ApplicationRoutingRule*> byIdentity;
  for (const auto& rule : rules) {
    if (!isValidLinuxProcessName(rule.processName) || !rule.executablePath.starts_with('/')) {
      continue;
    }
    byIdentity[rule.identity()] = &rule;
    // Counts distinct identities, so duplicates do not use up the limit. The walk ends at the
    // hundredth, and entries after it are not looked at.
    if (byIdentity.size() >= kMaxRules)
      break;
  }
  struct Keyed {
    std::u16string name;
    std::u16string identity;
    const ApplicationRoutingRule* rule;
  };
  // Keys are converted once, not at each comparison. Identities are unique here, so they settle
  // equal names and the order is fully determined.
  std::vector<Keyed> keyed;
  keyed.reserve(byIdentity.size());
  for (const auto& [identity, rule] : byIdentity) {
    keyed.push_back(
        {detail::toUtf16(detail::lowerText(rule->displayName)), detail::toUtf16(identity), rule});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.name != b.name)
      return a.name < b.name;
    return a.identity < b.identity;
  });
  std::vector<ApplicationRoutingRule> sorted;
  sorted.reserve(keyed.size());
  for (const auto& entry : keyed)
    sorted.push_back(*entry.rule);
  return sorted;
}

base::Task<std::vector<ApplicationRoutingRule>>
SharedPreferencesApplicationRoutingRuleStore::load() {
  std::optional<std::string> stored = prefs_.getString(kPreferenceKey);
  if (!stored || detail::trimText(*stored).empty())
    co_return std::vector<ApplicationRoutingRule>{};
  // With exceptions off, malformed text gives a discarded value, which is no array and so ends in
  // the empty list.
  Json list = Json::parse(*stored, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array())
    co_return std::vector<ApplicationRoutingRule>{};
  std::vector<ApplicationRoutingRule> rules;
  rules.reserve(list.size());
  for (const Json& element : list) {
    try {
      rules.push_back(ApplicationRoutingRule::fromJson(element));
    } catch (const base::FormatError&) {
      // A damaged entry costs only itself; the others still load.
    }
  }
  co_return normalize(rules);
}

base::Task<void>
SharedPreferencesApplicationRoutingRuleStore::save(std::vector<ApplicationRoutingRule> rules) {
  Json list = Json::array();
  for (const auto& rule : normalize(rules))
    list.push_back(rule.toJson());
  std::string text;
  // `dump` throws on invalid UTF-8. This happens before the write, so the stored list stays as it
  // was.
  try {
    text = list.dump();
  } catch (const Json::type_error&) {
    throw base::FormatError("application routing rules are not valid UTF-8");
  }
  base::Task<bool> write = prefs_.setString(kPreferenceKey, text);
  if (!co_await write)
    throw base::StateError(kWriteRejected);
}

} // namespace tovira
