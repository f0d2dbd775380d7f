/*
 * Writes, restores and destroys a sign-in that is split between two stores which cannot be changed
 * in one step. Two marks in the preferences bridge that gap: the invalidated flag, which blocks a
 * restore, and a digest that ties the preferences to one token pair. Saves and clears each take a
 * new epoch when called, wait for their turn on the chain, and compare epochs between steps to
 * notice a newer call. A load takes its turn too, checks both marks, moves legacy tokens into the
 * secret store and decodes the user record.
 */
#include "stores/persisted_auth_storage.h"

#include <array>
#include <cmath>

#include "base/crypto.h"
#include "base/date_time.h"
#include "base/errors.h"
#include "base/prefs.h"
#include "base/secrets.h"
#include "models/json_readers.h"

namespace tovira {

using base::Json;
using base::Task;

namespace {

// The legacy copies of the tokens that older versions kept in the preferences.
constexpr std::array<const char*, 2> kLegacyTokenKeys = {PersistedAuthStorage::kAccessTokenKey,
                                                         PersistedAuthStorage::kRefreshTokenKey};

// A null value reads as empty text; other values are turned into text and trimmed.
std::string storedText(const Json& object, std::string_view key) {
  const Json& value = detail::valueAt(object, key);
  return value.is_null() ? std::string() : detail::trimText(detail::jsonText(value));
}

// Reads a number leniently, with 0 for whatever cannot be read. Floats are truncated. Text is
// trimmed and must be a sign and digits: " +12 " passes the check with one sign character skipped,
// while "12.5", a lone "-" and blank text give 0.
std::int64_t storedInt(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned())
    return value.get<std::int64_t>();
  if (value.is_number_float())
    return detail::truncateToInt64(value.get<double>()).value_or(0);
  if (value.is_string()) {
    const std::string text = detail::trimText(value.get<std::string>());
    // Decimal only: an optional sign and digits.
    const std::size_t digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos)
      return 0;
    return detail::parseIntText(text).value_or(0);
  }
  return 0;
}

// Numbers and text follow different rules: the number 2 is true because it is not zero, but the
// text "2" is false, since only "true" in any case and "1" count. Other types are false.
bool storedBool(const Json& value) {
  if (value.is_boolean())
    return value.get<bool>();
  if (value.is_number())
    return value.get<double>() != 0;
  if (value.is_string()) {
    const std::string text = detail::lowerText(detail::trimText(value.get<std::string>()));
    return text == "true" || text == "1";
  }
  return false;
}

// A present value that is not a list makes the whole record unreadable.
struct UnreadableRecord {};

// An absent key is an empty list, but a key present with null or another type throws, which
// _decodeUser turns into no user at all. The empty list is static because the function returns a
// reference.
const Json& storedList(const Json& object, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json& value = detail::valueAt(object, key);
  if (!detail::hasKey(object, key))
    return kEmpty;
  if (!value.is_array())
    throw UnreadableRecord{};
  return value;
}

// The reverse of name(), which _encodeUser uses to write the kind. A kind missing from this list
// would be stored correctly but read back as unknown.
SubscriptionAccessKind accessKindNamed(const std::string& text) {
  for (auto kind : {SubscriptionAccessKind::unknown, SubscriptionAccessKind::available,
                    SubscriptionAccessKind::quotaExceeded, SubscriptionAccessKind::expired,
                    SubscriptionAccessKind::inactive, SubscriptionAccessKind::serverBlocked}) {
    if (name(kind) == text)
      return kind;
  }
  return SubscriptionAccessKind::unknown;
}

} // namespace

// --- the keyring adapter ---

Task<std::optional<std::string>> KeyringAuthSecureStore::read(std::string key) {
  return base::SecretStore::read(prefix_ + key);
}

Task<void> KeyringAuthSecureStore::write(std::string key, std::string value) {
  return base::SecretStore::write(prefix_ + key, std::move(value));
}

Task<void> KeyringAuthSecureStore::remove(std::string key) {
  return base::SecretStore::remove(prefix_ + key);
}

// --- save ---

Task<void> PersistedAuthStorage::save(AuthSession session, std::function<bool()> isCurrent) {
  // The epoch moves when the call is made, before it waits for its turn.
  return _save(std::move(session), std::move(isCurrent), ++epoch_);
}

Task<void> PersistedAuthStorage::_save(AuthSession session, std::function<bool()> isCurrent,
                                       std::uint64_t epoch) {
  Task<base::SerialChain::Guard> turn = chain_.join();
  // The guard lives until the coroutine ends, so the other chained calls wait through every step
  // below.
  auto guard = co_await std::move(turn);
  const bool guarded = static_cast<bool>(isCurrent);
  // A save made as epoch 5 stops owning the record as soon as another save or a clear moves epoch_
  // to 6, even while that newer call is still waiting for its turn. A guarded save must also have
  // the caller's consent.
  auto owns = [&] { return epoch_ == epoch && (!guarded || isCurrent()); };

  if (!owns())
    co_return;
  // The flag goes up before any secret changes. If a guarded save is then cut off or overtaken
  // halfway, the flag stays up and a load refuses the mixed state.
  if (guarded) {
    Task<bool> flagged = prefs_.setBool(kInvalidatedKey, true);
    if (!co_await std::move(flagged))
      throw base::StateError(kInvalidationNotPersisted);
  }
  if (!owns())
    co_return;
  // A missing and an empty refresh token are treated alike: the stored entry is removed, so the
  // previous sign-in's refresh token is not left beside the new access token.
  const std::string refreshToken = session.refreshToken.value_or("");
  if (!refreshToken.empty()) {
    Task<void> written = secrets_.write(kRefreshTokenKey, refreshToken);
    co_await std::move(written);
  } else {
    Task<void> removed = secrets_.remove(kRefreshTokenKey);
    co_await std::move(removed);
  }
  if (!owns())
    co_return;
  Task<void> written = secrets_.write(kAccessTokenKey, session.accessToken);
  co_await std::move(written);

  // The preference steps need no wait between them: ownership can only change while a step
  // waits. Made in one turn of the loop, they reach the disk in one atomic write, so a crash
  // leaves either all of them or none.
  if (!owns())
    co_return;
  std::vector<Task<bool>> batch;
  for (const char* key : kLegacyTokenKeys)
    batch.push_back(prefs_.remove(key));
  batch.push_back(prefs_.setString(kUserIdKey, session.user.id));
  batch.push_back(prefs_.setString(kUserKey, base::encodeJson(_encodeUser(session.user))));
  batch.push_back(prefs_.setString(kSavedAtKey, base::DateTime::now().toLocal().toIso8601String()));
  // This digest must cover the same two values that went to the secret store, with a missing
  // refresh token as empty text, because _load recomputes it from what it reads there.
  batch.push_back(prefs_.setString(kTokenCheckKey, _tokenCheck(session.accessToken, refreshToken)));
  // Lowering the flag joins the same batch as the user and the digest, so the record does not
  // become restorable ahead of them. Its result decides whether the save counts as complete.
  Task<bool> completed = prefs_.setBool(kInvalidatedKey, false);
  for (auto& step : batch)
    co_await std::move(step);
  if (!co_await std::move(completed))
    throw base::StateError(kPersistenceIncomplete);

  // Ownership may have been lost while the batch was being written, after the flag was lowered.
  // Raising it again keeps a sign-in that is no longer current from being restored.
  if (guarded && !owns()) {
    Task<bool> reflagged = prefs_.setBool(kInvalidatedKey, true);
    co_await std::move(reflagged);
  }
}

// --- clear ---

Task<void> PersistedAuthStorage::clear() {
  return _clear(++epoch_);
}

Task<void> PersistedAuthStorage::_clear(std::uint64_t epoch) {
  Task<base::SerialChain::Guard> turn = chain_.join();
  auto guard = co_await std::move(turn);
  // A clear that was overtaken while waiting returns before it raises the flag or deletes
  // anything, leaving the outcome to the newer call.
  if (epoch_ != epoch)
    co_return;
  // The flag comes before the deletes, so a load restores nothing even if the keyring then refuses
  // to give up a token.
  Task<bool> flagged = prefs_.setBool(kInvalidatedKey, true);
  if (!co_await std::move(flagged))
    throw base::StateError(kInvalidationNotPersisted);

  // A failed delete must not stop the others, so the first exception is kept and thrown again only
  // after the preferences are cleaned too.
  std::exception_ptr firstFailure;
  for (const char* key : {kAccessTokenKey, kRefreshTokenKey}) {
    if (epoch_ != epoch)
      co_return;
    try {
      Task<void> removed = secrets_.remove(key);
      co_await std::move(removed);
    } catch (...) {
      if (!firstFailure)
        firstFailure = std::current_exception();
    }
  }
  // The token keys appear here as well because the preferences may still hold legacy copies under
  // the same names. The invalidated flag is left raised until a save completes, and the last
  // account name is left for the next sign-in.
  for (const char* key :
       {kAccessTokenKey, kRefreshTokenKey, kUserIdKey, kUserKey, kSavedAtKey, kTokenCheckKey}) {
    if (epoch_ != epoch)
      co_return;
    Task<bool> removed = prefs_.remove(key);
    co_await std::move(removed);
  }
  if (firstFailure)
    std::rethrow_exception(firstFailure);
}

// --- load ---

Task<std::optional<PersistedAuth>> PersistedAuthStorage::load() {
  // Loading needs a turn on the chain because it can write: it migrates tokens, deletes legacy
  // copies and may destroy the sign-in. It leaves epoch_ alone, so it does not overtake a waiting
  // save or clear.
  Task<base::SerialChain::Guard> turn = chain_.join();
  auto guard = co_await std::move(turn);
  Task<std::optional<PersistedAuth>> loading = _load();
  co_return co_await std::move(loading);
}

Task<void> PersistedAuthStorage::_removeLegacyTokens() {
  for (const char* key : kLegacyTokenKeys) {
    Task<bool> removed = prefs_.remove(key);
    co_await std::move(removed);
  }
}

// Destroys what could be restored and returns none, so callers can pass its result straight on.
// The legacy copies go too, otherwise they would remain as a second source of tokens. The user
// record stays in the preferences, where the raised flag keeps it from being used.
Task<std::optional<PersistedAuth>> PersistedAuthStorage::_failClosedLoad() {
  {
    Task<void> removing = _removeLegacyTokens();
    co_await std::move(removing);
  }
  Task<bool> flagged = prefs_.setBool(kInvalidatedKey, true);
  co_await std::move(flagged);
  for (const char* key : {kAccessTokenKey, kRefreshTokenKey}) {
    try {
      Task<void> removed = secrets_.remove(key);
      co_await std::move(removed);
    } catch (...) {
      // The keyring that failed the read may fail the delete too; the flag already keeps the
      // stored sign-in from being restored.
    }
  }
  co_return std::nullopt;
}

Task<std::optional<PersistedAuth>> PersistedAuthStorage::_load() {
  // With the flag up the secret store is not even read; only the legacy copies are dropped.
  if (prefs_.getBool(kInvalidatedKey).value_or(false)) {
    {
      Task<void> removing = _removeLegacyTokens();
      co_await std::move(removing);
    }
    co_return std::nullopt;
  }
  const std::optional<std::string> userId = prefs_.getString(kUserIdKey);

  std::optional<std::string> accessToken;
  std::optional<std::string> refreshToken;
  // C++ does not allow co_await inside a catch handler, so the handler only records the failure
  // and the asynchronous cleanup runs after it. The migration below uses the same pattern.
  bool unreadable = false;
  try {
    Task<std::optional<std::string>> access = secrets_.read(kAccessTokenKey);
    accessToken = co_await std::move(access);
    Task<std::optional<std::string>> refresh = secrets_.read(kRefreshTokenKey);
    refreshToken = co_await std::move(refresh);
  } catch (...) {
    unreadable = true;
  }
  if (unreadable) {
    Task<std::optional<PersistedAuth>> closing = _failClosedLoad();
    co_return co_await std::move(closing);
  }

  const std::string legacyAccess = prefs_.getString(kAccessTokenKey).value_or("");
  const std::string legacyRefresh = prefs_.getString(kRefreshTokenKey).value_or("");
  // Legacy tokens are used only when the secret store has no access token. If both places hold
  // one, the secret store wins and the legacy copies are simply deleted below.
  const bool migrate = accessToken.value_or("").empty() && !legacyAccess.empty();
  if (migrate) {
    bool failed = false;
    try {
      Task<void> access = secrets_.write(kAccessTokenKey, legacyAccess);
      co_await std::move(access);
      if (!legacyRefresh.empty()) {
        Task<void> refresh = secrets_.write(kRefreshTokenKey, legacyRefresh);
        co_await std::move(refresh);
      }
    } catch (...) {
      failed = true;
    }
    if (failed) {
      Task<std::optional<PersistedAuth>> closing = _failClosedLoad();
      co_return co_await std::move(closing);
    }
    accessToken = legacyAccess;
    // The refresh token is taken from the preferences as well, so that both halves come from the
    // same source. This has to happen before the legacy keys are removed.
    refreshToken = prefs_.getString(kRefreshTokenKey);
  }
  {
    Task<void> removing = _removeLegacyTokens();
    co_await std::move(removing);
  }

  const std::string access = accessToken.value_or("");
  // An incomplete record means there is nothing to restore, which is not treated as a failure: the
  // flag stays down and no secret is deleted.
  if (access.empty() || !userId)
    co_return std::nullopt;
  // A save cut off between its secret writes leaves a pair that the last complete save did not
  // write; restoring it would mix two sign-ins.
  const std::optional<std::string> check = prefs_.getString(kTokenCheckKey);
  // Suppose the last complete save stored A1 and R1, and an unguarded save then wrote R2 and was
  // cut off. The store now holds A1 and R2, whose digest differs from the stored one, so the load
  // fails closed. A pair just migrated, or a record without a digest, skips the comparison.
  if (!migrate && check && *check != _tokenCheck(access, refreshToken.value_or(""))) {
    Task<std::optional<PersistedAuth>> closing = _failClosedLoad();
    co_return co_await std::move(closing);
  }
  PersistedAuth restored;
  restored.accessToken = access;
  restored.refreshToken = refreshToken;
  // The user may come back as none when the record cannot be decoded; the tokens are still
  // restored.
  restored.user = _decodeUser(prefs_.getString(kUserKey), *userId);
  co_return restored;
}

std::string PersistedAuthStorage::_tokenCheck(const std::string& accessToken,
                                              const std::string& refreshToken) {
  // The zero bytes keep the boundary between the tokens in the digest: without them the pairs
  // "ab", "c" and "a", "bc" would give the same material.
  std::string material = "tovira.auth.tokens";
  material.push_back('\0');
  material += accessToken;
  material.push_back('\0');
  material += refreshToken;
  return base::sha256Hex(std::string_view(material));
}

// --- the last account name ---

Task<void> PersistedAuthStorage::saveLastLoginAccount(std::string account) {
  // This runs outside the chain and the epochs, as it touches no part of the sign-in. Blank input
  // keeps the name stored before.
  const std::string trimmed = detail::trimText(account);
  if (trimmed.empty())
    co_return;
  Task<bool> stored = prefs_.setString(kLastLoginAccountKey, trimmed);
  co_await std::move(stored);
}

std::string PersistedAuthStorage::loadLastLoginAccount() const {
  return detail::trimText(prefs_.getString(kLastLoginAccountKey).value_or(""));
}

// --- the user record ---

Json PersistedAuthStorage::_encodeUser(const UserInfo& user) {
  // The queued plan fields below come from this derived state, not from user.subscription, yet
  // _decodeUser puts them back into user.subscription.
  const SubscriptionAccessState alert = user.subscriptionAlertState();
  detail::JsonObjectWriter out(32);
  out.add("id", user.id)
      .add("email", user.email)
      .add("nickname", user.nickname)
      .add("plan_id", user.planId)
      .add("plan_level", user.planLevel)
      .add("allow_import_own_nodes", user.allowImportOwnNodes)
      .add("allow_create_private_nodes", user.allowCreatePrivateNodes)
      .add("registered_at", user.registeredAt)
      .add("plan_name", user.planName)
      .add("queued_plan_names", user.queuedPlanNames)
      .add("queued_plan_order_numbers", user.queuedPlanOrderNumbers)
      .add("queued_plan_ids", user.queuedPlanIds)
      .add("expired_at", user.expiredAt)
      .add("remaining_traffic", user.remainingTraffic)
      .add("subscription_link_limit", user.subscriptionLinkLimit)
      .add("used_traffic_bytes", user.usedTrafficBytes)
      .add("total_traffic_bytes", user.totalTrafficBytes)
      .add("has_total_traffic_data", user.hasTotalTrafficData)
      .add("trafficMode", std::string(name(user.trafficQuota.mode)))
      .add("trafficLimitBytes",
           user.trafficQuota.limitBytes ? Json(*user.trafficQuota.limitBytes) : Json(nullptr));
  // The key is left out when the number is unknown, so that decoding can tell "unknown" from 0
  // days.
  if (user.remainingDays)
    out.add("remaining_days", *user.remainingDays);
  out.add("subscription_access_kind", std::string(name(user.subscription.kind)))
      .add("subscription_access_message", user.subscription.accessMessage)
      .add("subscription_total_bytes", user.subscription.totalBytes)
      .add("subscription_used_bytes", user.subscription.usedBytes)
      .add("subscription_remaining_bytes", user.subscription.remainingBytes)
      .add("subscription_end_at", user.subscription.endAt)
      .add("subscription_queued_plan_name", alert.queuedPlanName)
      .add("subscription_queued_plans_known", alert.queuedPlansKnown)
      .add("subscription_queued_plan_start_at", alert.queuedPlanStartAt);
  return out.take();
}

// Rebuilds the user from the text that _encodeUser wrote. Missing, blank or malformed text gives
// none, and single fields of an unexpected type mostly fall back to a default. A key renamed on
// one side must be renamed on the other.
std::optional<UserInfo> PersistedAuthStorage::_decodeUser(const std::optional<std::string>& text,
                                                          const std::string& expectedUserId) {
  if (!text || detail::trimText(*text).empty())
    return std::nullopt;
  const std::optional<Json> decoded = base::tryParseJson(*text);
  if (!decoded || !decoded->is_object())
    return std::nullopt;
  const Json& o = *decoded;
  try {
    const std::string id = storedText(o, "id");
    // The id inside the record must match the id stored beside it, so one account's profile is not
    // shown under another.
    if (id.empty() || id != expectedUserId)
      return std::nullopt;
    UserInfo user;
    user.id = id;
    user.trafficQuota = TrafficQuota::fromJson(o);
    user.email = storedText(o, "email");
    user.nickname = storedText(o, "nickname");
    user.planId = storedText(o, "plan_id");
    user.registeredAt = storedText(o, "registered_at");
    user.planName = storedText(o, "plan_name");
    user.expiredAt = storedText(o, "expired_at");
    user.remainingTraffic = storedText(o, "remaining_traffic");
    user.planLevel = storedInt(detail::valueAt(o, "plan_level"));
    user.subscriptionLinkLimit = storedInt(detail::valueAt(o, "subscription_link_limit"));
    user.usedTrafficBytes = storedInt(detail::valueAt(o, "used_traffic_bytes"));
    if (detail::hasKey(o, "remaining_days"))
      user.remainingDays = storedInt(detail::valueAt(o, "remaining_days"));
    user.allowImportOwnNodes = storedBool(detail::valueAt(o, "allow_import_own_nodes"));
    user.allowCreatePrivateNodes = storedBool(detail::valueAt(o, "allow_create_private_nodes"));
    // The three queued lists filter differently: blank names are dropped, blank order numbers are
    // kept, and ids that are not numbers are skipped. Their lengths can therefore differ, and an
    // index in one need not match the others.
    for (const Json& element : storedList(o, "queued_plan_names")) {
      std::string name = detail::trimText(detail::jsonText(element));
      if (!name.empty())
        user.queuedPlanNames.push_back(std::move(name));
    }
    for (const Json& element : storedList(o, "queued_plan_order_numbers"))
      user.queuedPlanOrderNumbers.push_back(detail::trimText(detail::jsonText(element)));
    for (const Json& element : storedList(o, "queued_plan_ids")) {
      if (element.is_number())
        user.queuedPlanIds.push_back(storedInt(element));
    }
    // The stored total_traffic_bytes and has_total_traffic_data are not read back; both follow
    // from the quota. A known mode without a limit gives a total of 0 that still counts as known
    // data.
    user.totalTrafficBytes = user.trafficQuota.limitBytes.value_or(0);
    user.hasTotalTrafficData = user.trafficQuota.mode != TrafficMode::unknown;

    SubscriptionAccessState& state = user.subscription;
    state.kind = accessKindNamed(storedText(o, "subscription_access_kind"));
    state.accessMessage = storedText(o, "subscription_access_message");
    state.totalBytes = storedInt(detail::valueAt(o, "subscription_total_bytes"));
    state.usedBytes = storedInt(detail::valueAt(o, "subscription_used_bytes"));
    state.remainingBytes = storedInt(detail::valueAt(o, "subscription_remaining_bytes"));
    state.endAt = storedText(o, "subscription_end_at");
    state.queuedPlanName = storedText(o, "subscription_queued_plan_name");
    state.queuedPlanStartAt = storedText(o, "subscription_queued_plan_start_at");
    state.queuedPlansKnown = storedBool(detail::valueAt(o, "subscription_queued_plans_known"));
    state.trafficQuota = user.trafficQuota;
    return user;
  } catch (...) {
    // Any exception while reading, including the one storedList throws, discards the whole user
    // rather than returning a partly filled one.
    return std::nullopt;
  }
}

} // namespace tovira
