/*
 * Keeps a guest's domain routing rules in the preferences and computes edits to them. Loading and
 * saving are the steps that touch storage; the edit methods take a snapshot and return a changed
 * copy with a higher revision, which the caller must pass to `save` to keep. User input goes
 * through `preview`, which reduces a domain or web address to a normalised host or raises a format
 * error, and `upsertRule` relies on it so that rules are matched by that normalised form.
 */
#include "stores/guest_routing_rules_store.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <gio/gio.h>

#include "base/codec.h"
#include "base/errors.h"
#include "base/prefs.h"
#include "models/json_readers.h"
#include "stores/routing_rules_cache.h"

namespace tovira {

namespace {

constexpr const char* kInvalidDomain = "invalid routing domain";

// Hosts that always go direct and can therefore never be a user's rule.
bool isSystemSafetyHost(std::string_view host) {
  // The suffixes carry their dot so that whole labels are compared: "shop.cn" matches, while
  // "mylan" does not match ".lan".
  for (std::string_view name : {"localhost", "local", "lan", "cn"}) {
    if (host == name)
      return true;
  }
  for (std::string_view suffix : {".local", ".lan", ".cn"}) {
    if (host.ends_with(suffix))
      return true;
  }
  return false;
}

// Expects text already in lower case; capitals and non-ASCII bytes are refused. A label has 1 to
// 63 characters and no hyphen at either end.
bool isValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63)
    return false;
  if (label.front() == '-' || label.back() == '-')
    return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

base::DateTime nowUtc() {
  return base::DateTime::nowUtc();
}

// The common end of each edit: a new snapshot with the revision one higher, 7 becoming 8, while
// the one passed in stays unchanged.
AccountRoutingSnapshot edited(const AccountRoutingSnapshot& snapshot, RoutingAction defaultAction,
                              std::vector<AccountDomainRule> rules) {
  AccountRoutingSnapshot next;
  next.defaultAction = defaultAction;
  // A stored revision at the top of the range stays there rather than overflowing.
  next.revision = snapshot.revision < std::numeric_limits<std::int64_t>::max()
                      ? snapshot.revision + 1
                      : snapshot.revision;
  next.rules = std::move(rules);
  return next;
}

} // namespace

base::Task<AccountRoutingSnapshot> GuestRoutingRulesStore::load() const {
  auto snapshot = detail::readStoredRoutingSnapshot(prefs_.getString(kPreferenceKey));
  co_return snapshot ? *snapshot : AccountRoutingSnapshot::empty();
}

base::Task<void> GuestRoutingRulesStore::save(AccountRoutingSnapshot snapshot,
                                              StillOwns stillOwns) const {
  // Ownership is asked before the write starts and not again afterwards. A caller that has lost it
  // gets a normal return with nothing stored.
  if (!stillOwns())
    co_return;
  // The write is started outside the `co_await`: the compiler mishandles temporaries made
  // inside an awaited expression.
  base::Task<bool> write =
      prefs_.setString(kPreferenceKey, detail::storedRoutingSnapshotText(snapshot));
  if (!co_await write)
    throw base::StateError("failed to save guest routing rules");
}

RoutingDomainPreview GuestRoutingRulesStore::preview(std::string_view input) const {
  const std::string text = detail::trimText(input);
  if (text.empty())
    throw base::FormatError(kInvalidDomain);
  for (unsigned char c : text) {
    if (g_ascii_isspace(c))
      throw base::FormatError(kInvalidDomain);
  }
  // Validation must precede the character walk below, since `g_utf8_next_char` trusts its input.
  // Given an explicit length it also refuses embedded NUL bytes, at which the walk would stop
  // early.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    throw base::FormatError(kInvalidDomain);
  }
  // Catches blanks outside ASCII, such as the ideographic space U+3000, which the byte loop cannot
  // see.
  for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
    if (g_unichar_isspace(g_utf8_get_char(p)))
      throw base::FormatError(kInvalidDomain);
  }
  const std::string uriText = text.find("://") == std::string::npos ? "https://" + text : text;
  GUri* uri = g_uri_parse(uriText.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri)
    throw base::FormatError(kInvalidDomain);
  // The getters return pointers owned by the URI, so scheme and host are copied before it is
  // released.
  const std::string scheme = detail::lowerText(g_uri_get_scheme(uri));
  const bool hasUser = g_uri_get_userinfo(uri) != nullptr;
  const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  g_uri_unref(uri);
  if ((scheme != "http" && scheme != "https") || hasUser || host.empty()) {
    throw base::FormatError(kInvalidDomain);
  }

  const std::string domain = normalizeRoutingHost(host);
  if (domain.empty() || domain.size() >= 254)
    throw base::FormatError(kInvalidDomain);
  std::size_t labels = 0;
  std::size_t start = 0;
  // Walks the labels between dots; "shop.example.com" counts three. An empty label, as in
  // "a..com", fails the label check.
  while (true) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label =
        std::string_view(domain).substr(start, dot == std::string::npos ? dot : dot - start);
    if (!isValidLabel(label))
      throw base::FormatError(kInvalidDomain);
    ++labels;
    if (dot == std::string::npos)
      break;
    start = dot + 1;
  }
  if (labels < 2 || g_hostname_is_ip_address(domain.c_str()) || isSystemSafetyHost(domain)) {
    throw base::FormatError(kInvalidDomain);
  }
  return RoutingDomainPreview{domain, domain};
}

// Adds a rule or replaces the one for the same domain. A replaced rule keeps its id and creation
// time but moves to the end of the list.
AccountRoutingSnapshot GuestRoutingRulesStore::upsertRule(const AccountRoutingSnapshot& snapshot,
                                                          std::string_view input,
                                                          RoutingAction action) const {
  const RoutingDomainPreview domain = preview(input);
  const base::DateTime now = nowUtc();
  const auto existing =
      std::find_if(snapshot.rules.begin(), snapshot.rules.end(),
                   [&](const auto& rule) { return rule.domain == domain.domain; });
  std::int64_t id = 0;
  if (existing != snapshot.rules.end()) {
    id = existing->id;
  } else {
    // Starting from 0 makes the first id 1; with ids 3 and 7 present the new rule gets 8.
    std::int64_t highest = 0;
    for (const auto& rule : snapshot.rules)
      highest = std::max(highest, rule.id);
    // Past the largest id the count starts again at 1, as "at least 1" asks.
    id = highest < std::numeric_limits<std::int64_t>::max() ? std::max<std::int64_t>(highest + 1, 1)
                                                            : 1;
  }
  AccountDomainRule rule{
      id,
      domain.domain,
      domain.displayDomain,
      action,
      existing != snapshot.rules.end() && existing->createdAt ? *existing->createdAt : now,
      now};
  std::vector<AccountDomainRule> rules;
  rules.reserve(snapshot.rules.size() + 1);
  // Leaves out every rule with this domain, so the result holds it once even if the snapshot had
  // duplicates.
  for (const auto& other : snapshot.rules) {
    if (other.domain != domain.domain)
      rules.push_back(other);
  }
  rules.push_back(std::move(rule));
  return edited(snapshot, snapshot.defaultAction, std::move(rules));
}

// Finds the rule by id and takes nothing else from `rule`, so an outdated copy will do. Position
// and creation time stay; an unknown id changes no rule, yet the revision still rises.
AccountRoutingSnapshot GuestRoutingRulesStore::moveRule(const AccountRoutingSnapshot& snapshot,
                                                        const AccountDomainRule& rule,
                                                        RoutingAction action) const {
  const base::DateTime now = nowUtc();
  std::vector<AccountDomainRule> rules = snapshot.rules;
  for (auto& other : rules) {
    if (other.id == rule.id) {
      other.action = action;
      other.updatedAt = now;
    }
  }
  return edited(snapshot, snapshot.defaultAction, std::move(rules));
}

// Matches by id as well, keeping the order of the remaining rules. Deleting an id that is not
// there still gives a new revision.
AccountRoutingSnapshot GuestRoutingRulesStore::deleteRule(const AccountRoutingSnapshot& snapshot,
                                                          const AccountDomainRule& rule) const {
  std::vector<AccountDomainRule> rules;
  for (const auto& other : snapshot.rules) {
    if (other.id != rule.id)
      rules.push_back(other);
  }
  return edited(snapshot, snapshot.defaultAction, std::move(rules));
}

// The default action is part of the snapshot, so changing it raises the revision just as a rule
// edit does; the rules are copied unchanged.
AccountRoutingSnapshot
GuestRoutingRulesStore::setDefaultAction(const AccountRoutingSnapshot& snapshot,
                                         RoutingAction action) const {
  return edited(snapshot, action, snapshot.rules);
}

} // namespace tovira
