/*
 * Stores one routing snapshot per account as JSON text, under a key built from the trimmed and
 * lower-cased email, and tracks the active one in memory. Loading and saving both skip an email
 * that normalizes to nothing.
 */
#include "stores/routing_rules_cache.h"

#include "base/codec.h"
#include "base/errors.h"
#include "base/prefs.h"
#include "models/json_readers.h"

namespace tovira {

namespace detail {

std::optional<AccountRoutingSnapshot>
readStoredRoutingSnapshot(const std::optional<std::string>& text) {
  if (!text || trimView(*text).empty())
    return std::nullopt;
  try {
    // Both steps sit inside the `try`, so a `base::Error` from parsing or from conversion counts
    // as no stored copy.
    return AccountRoutingSnapshot::fromJson(base::parseJson(*text));
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

std::string storedRoutingSnapshotText(const AccountRoutingSnapshot& snapshot) {
  return base::encodeJson(snapshot.toJson());
}

} // namespace detail

std::string RoutingRulesCache::normalizeEmail(std::string_view email) {
  return detail::lowerText(detail::trimView(email));
}

std::string RoutingRulesCache::keyForEmail(std::string_view email) {
  return "tovira.routing-rules." + normalizeEmail(email);
}

base::Task<std::optional<AccountRoutingSnapshot>> RoutingRulesCache::load(std::string email) {
  if (normalizeEmail(email).empty())
    co_return std::nullopt;
  auto snapshot = detail::readStoredRoutingSnapshot(prefs_.getString(keyForEmail(email)));
  // A miss leaves `active_` as it was; only `clearActive` empties it.
  if (snapshot)
    active_ = snapshot;
  co_return snapshot;
}

base::Task<void> RoutingRulesCache::save(std::string email, AccountRoutingSnapshot snapshot,
                                         StillOwns stillOwns) {
  if (normalizeEmail(email).empty())
    co_return;
  if (!stillOwns())
    co_return;
  // Started outside the `co_await`: the compiler mishandles temporaries made inside an awaited
  // expression.
  base::Task<bool> write =
      prefs_.setString(keyForEmail(email), detail::storedRoutingSnapshotText(snapshot));
  // Ownership may change while the write is pending, so it is asked again afterwards; the text is
  // stored by then, and only `active_` is held back.
  co_await write;
  if (stillOwns())
    active_ = std::move(snapshot);
}

} // namespace tovira
