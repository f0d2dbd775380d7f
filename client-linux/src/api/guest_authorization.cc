/*
 * Turns the service's guest grant into a `GuestAuthorization` after a fixed chain of checks, keeps
 * it in the keyring, and builds the body of guest lifecycle events. In `fromJson` a signed token
 * vouches for the rest: its claims carry the device key's thumbprint, the hash of the manifest and
 * the figures the response must repeat. The canonical JSON writer supplies the exact text that
 * hash is taken over. The cache stores only the raw response and sends it through `fromJson` again
 * on loading, so a stored grant meets the same checks as a new one.
 */
#include "api/guest_authorization.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/errors.h"
#include "base/text.h"
#include "models/json_readers.h"

namespace tovira {

using base::Json;
using base::Task;

namespace {

// Allows for a clock behind the issuer's: `iat` may lie up to a minute ahead of the local time.
// The expiry times get no such allowance.
constexpr std::int64_t kMaxIssueSkewSeconds = 60;
// Limits the signed span `exp - iat`, not the time that is left.
constexpr std::int64_t kMaxCapabilityLifetimeSeconds = 300;
constexpr std::int64_t kMinMeteringSeconds = 30;
constexpr std::int64_t kMaxMeteringSeconds = 60;
// The range of instants a date can hold: 100,000,000 days either side of the epoch.
constexpr std::int64_t kMaxEpochSeconds = 8'640'000'000'000;

[[noreturn]] void refuse(const char* text) {
  throw base::StateError(text);
}

const Json& member(const Json& object, std::string_view key) {
  return detail::valueAt(object, key);
}

// The text form of a value; empty for a missing value or JSON null.
std::string textForm(const Json& value) {
  if (value.is_null())
    return {};
  return value.is_string() ? value.get<std::string>() : detail::jsonText(value);
}

std::string trimmedText(const Json& object, std::string_view key) {
  return base::trimText(textForm(member(object, key)));
}

// A key that is present but null is passed over like a missing one. The pointer leads into
// `object`, which has to outlive it.
const Json* firstPresent(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json& value = member(object, key);
    if (!value.is_null())
      return &value;
  }
  return nullptr;
}

// Whole segment bytes: URL-safe Base64 (padding optional), then UTF-8 JSON. The JSON parser's
// message quotes what it last read, which is part of the token: its failure is reported by
// position only.
Json decodeSegment(std::string_view segment) {
  const base::Bytes bytes = base::base64UrlDecode(segment);
  const std::string text = base::decodeUtf8(base::ByteView(bytes));
  if (std::optional<Json> parsed = base::tryParseJson(text))
    return std::move(*parsed);
  throw base::FormatError("invalid JSON in guest capability segment");
}

base::DateTime epochSeconds(std::int64_t seconds) {
  // Checked before the multiplication: the limit times 1,000,000 is 8.64e18, still below the
  // 64-bit maximum of about 9.22e18, while larger input could overflow.
  if (seconds > kMaxEpochSeconds || seconds < -kMaxEpochSeconds)
    throw base::ArgumentError("secondsSinceEpoch",
                              "Value out of range: " + std::to_string(seconds));
  return base::DateTime::fromMicroseconds(seconds * 1'000'000, true);
}

// Rounds down, also before the epoch: 1,500,000 microseconds give 1 and -1 gives -1.
std::int64_t wholeSeconds(const base::DateTime& time) {
  const std::int64_t micros = time.microsecondsSinceEpoch();
  return micros >= 0 ? micros / 1'000'000 : -((-micros + 999'999) / 1'000'000);
}

// An integer unchanged, another number cut toward zero, a decimal text parsed; none otherwise.
std::optional<std::int64_t> lenientInteger(const Json& value) {
  if (value.is_number_integer())
    return value.get<std::int64_t>();
  if (value.is_number_unsigned())
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value.get<std::uint64_t>(), INT64_MAX));
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d))
      return std::nullopt;
    // Clamped first, because converting a double outside the 64-bit range is undefined. -2.7
    // becomes -2, and 1e30 becomes 9.2e18.
    return static_cast<std::int64_t>(std::clamp(std::trunc(d), -9.2e18, 9.2e18));
  }
  if (value.is_string()) {
    const std::string text = base::trimText(value.get<std::string>());
    std::int64_t out = 0;
    // The whole trimmed text must be a number that fits: " 42 " gives 42, while "12x", "1.5", "+5"
    // and a number too large for 64 bits give none.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
      return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// One guest node from a manifest node object.
NodeInfo guestNode(const Json& object, const std::string& name) {
  const Json& lockedValue = member(object, "locked");
  // Only a JSON `true` locks a node; the text "true" does not. A locked node keeps its name and
  // place but loses server, port and load, so it can be listed but not connected to.
  const bool locked = lockedValue.is_boolean() && lockedValue.get<bool>();
  NodeInfo node;
  node.name = name;
  // The name stands in for a missing or null id only; an id that is present but blank stays blank.
  node.id = member(object, "id").is_null() ? name : trimmedText(object, "id");
  node.region = trimmedText(object, "countryName");
  node.tier = trimmedText(object, "type");
  node.latencyMs = 0;
  node.available = !locked;
  node.server = locked ? "" : trimmedText(object, "server");
  node.port = locked ? 0 : lenientInteger(member(object, "port")).value_or(0);
  node.cityName = trimmedText(object, "cityName");
  node.cityCode = trimmedText(object, "cityCode");
  node.countryCode = base::upperText(trimmedText(object, "countryCode"));
  // -1 means that no load is known. It stays for locked nodes and for a value that is no number;
  // others are held to 0 to 100, so 130 becomes 100.
  node.loadPercent = -1;
  if (!locked) {
    if (const Json* load = firstPresent(object, {"loadPercent", "load_percent", "load"})) {
      if (const auto percent = lenientInteger(*load))
        node.loadPercent = std::clamp<std::int64_t>(*percent, 0, 100);
    }
  }
  node.routeCategory = trimmedText(object, "routeCategory");
  // Two spellings of the same field are accepted, and the first with a value wins.
  const Json* categories = firstPresent(object, {"routeCategories", "route_categories"});
  node.routeCategories = categories ? detail::_stringList(*categories) : std::vector<std::string>{};
  node.tags = detail::_stringList(member(object, "tags"));
  if (locked)
    node.tags.push_back("guest-locked");
  node.ownProtocol = node.tier;
  node.isOwnNode = false;
  if (const Json* created =
          firstPresent(object, {"createdAt", "created_at", "startsAt", "starts_at"}))
    node.createdAt = base::trimText(textForm(*created));
  node.monthlyTrafficUsedBytes = 0;
  return node;
}

// The shortest decimal that reads back to `value`: plain notation from 1e-6 up to 1e21 (with
// ".0" for whole values), exponent notation outside it ("1e+21", "1.5e-7").
std::string canonicalReal(double value) {
  if (value == 0)
    return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string text(buffer, result.ptr);
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const std::size_t e = text.find('e');
  std::string digits = text.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(text.substr(e + 1));
  const int k = static_cast<int>(digits.size());
  // `k` counts the digits and `n` places the decimal point, so the value is 0.digits times 10^n.
  // For 1500 the digits are "15", `k` is 2 and `n` is 4.
  const int n = exponent + 1;
  // All digits stand before the point: "15" with `n` = 4 gets two zeros and becomes "1500.0".
  if (k <= n && n <= 21)
    return sign + digits + std::string(static_cast<std::size_t>(n - k), '0') + ".0";
  // The point falls inside the digits: 12.5 has "125" and `n` = 2.
  if (0 < n && n <= 21)
    return sign + digits.substr(0, static_cast<std::size_t>(n)) + "." +
           digits.substr(static_cast<std::size_t>(n));
  // Small values get leading zeros: 0.00015 has `n` = -3 and becomes "0." + "000" + "15". At
  // 1.5e-7 `n` is -6 and the exponent form below takes over.
  if (-6 < n && n <= 0)
    return sign + "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  std::string mantissa = digits.substr(0, 1);
  if (k > 1)
    mantissa += "." + digits.substr(1);
  const int shown = n - 1;
  return sign + mantissa + "e" + (shown >= 0 ? "+" : "-") + std::to_string(std::abs(shown));
}

// Gives the sort key for member names. UTF-16 order differs from byte order: a character from
// U+10000 up starts with a unit from 0xD800 and so sorts before U+FF5E, while its UTF-8 bytes sort
// after it.
std::u16string utf16Units(std::string_view text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    long cp = base::nextCodePoint(text, i);
    if (cp < 0) {
      // A byte that cannot be decoded becomes U+FFFD, and the index moves on by one so that the
      // loop ends.
      cp = 0xFFFD;
      ++i;
    }
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give 0xD83D and
      // whose lower ten bits 0x200 give 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

void writeCanonical(std::string& out, const Json& value) {
  switch (value.type()) {
  case Json::value_t::object: {
    std::vector<std::pair<std::u16string, const std::string*>> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it)
      keys.emplace_back(utf16Units(it.key()), &it.key());
    // Sorted at every level, so the text does not depend on the order in which the members arrived
    // or are stored.
    std::sort(keys.begin(), keys.end());
    out += '{';
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i)
        out += ',';
      base::appendJsonString(out, *keys[i].second);
      out += ':';
      writeCanonical(out, value.at(*keys[i].second));
    }
    out += '}';
    return;
  }
  case Json::value_t::array:
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i)
        out += ',';
      writeCanonical(out, value[i]);
    }
    out += ']';
    return;
  case Json::value_t::string:
    base::appendJsonString(out, value.get_ref<const std::string&>());
    return;
  // Integers and reals stay apart in the text: 5 is written "5" and 5.0 is written "5.0", so
  // reading a number into the other type would change the manifest's hash.
  case Json::value_t::number_integer:
    out += std::to_string(value.get<std::int64_t>());
    return;
  case Json::value_t::number_unsigned:
    out += std::to_string(value.get<std::uint64_t>());
    return;
  case Json::value_t::number_float:
    out += canonicalReal(value.get<double>());
    return;
  case Json::value_t::boolean:
    out += value.get<bool>() ? "true" : "false";
    return;
  default:
    out += "null";
  }
}

} // namespace

// No spaces, sorted keys and one form per number. Changing any of these, or the string escaping,
// changes the hash that `fromJson` compares, and manifests already signed would be refused.
std::string encodeCanonicalGuestJson(const Json& value) {
  std::string out;
  writeCanonical(out, value);
  return out;
}

// Missing and unreadable values become 0. For `exp` that is the epoch, which the time check then
// treats as long past.
std::int64_t GuestAuthorization::_integer(const Json& value) {
  return lenientInteger(value).value_or(0);
}

// Failed checks throw a `StateError`, but undecodable segments can raise a `FormatError` and times
// out of range an `ArgumentError`, so callers have to expect more than one type. The order
// matters: figures and node names are compared only after the signature has held.
GuestAuthorization GuestAuthorization::fromJson(const Json& value,
                                                const GuestAccessIdentity& identity,
                                                const GuestAccessSettings& settings,
                                                std::optional<base::DateTime> now) {
  // 1. An enabled, active grant.
  if (!value.is_object() || !member(value, "enabled").is_boolean() ||
      !member(value, "enabled").get<bool>() || !member(value, "status").is_string() ||
      member(value, "status").get<std::string>() != "active")
    refuse("invalid guest authorization");

  // 2. Three segments.
  const std::string token = base::trimText(textForm(member(value, "capability")));
  // The segments are views into `token`, which therefore must stay unchanged until the signature
  // check is done. An empty segment, as in "a..c", still counts as one.
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    const std::size_t dot = token.find('.', start);
    segments.push_back(std::string_view(token).substr(start, dot - start));
    if (dot == std::string::npos)
      break;
    start = dot + 1;
  }
  if (segments.size() != 3)
    refuse("invalid guest capability");

  // 3. Header and claims, signed by the key this build trusts.
  const Json header = decodeSegment(segments[0]);
  const Json claims = decodeSegment(segments[1]);
  // Read before the signature is verified, but only to compare with fixed values and the build's
  // settings. The key id has to match in the token's header and in the response around it.
  if (!header.is_object() || !claims.is_object() || textForm(member(header, "alg")) != "EdDSA" ||
      textForm(member(header, "kid")) != settings.capabilityKeyId ||
      textForm(member(value, "capability_key_id")) != settings.capabilityKeyId ||
      textForm(member(claims, "typ")) != "guest_access" ||
      textForm(member(claims, "iss")) != settings.capabilityIssuer)
    refuse("invalid guest capability claims");

  // 4. The signature over the first two segments exactly as they stand.
  const base::Bytes signature = base::base64UrlDecode(segments[2]);
  const std::optional<base::Bytes> trustedKey =
      base::tryBase64UrlDecode(settings.capabilityPublicKey);
  // Cut from the received text, header, dot and claims. Encoding the parsed JSON again could give
  // other bytes, and the signature would fail. With segments of 20 and 100 characters this takes
  // 121.
  const std::string signedPart = token.substr(0, segments[0].size() + 1 + segments[1].size());
  // The tests run from left to right, so the key is dereferenced and passed to the verification
  // only once it is known to be present and of the right length.
  if (signature.size() != 64 || !trustedKey || trustedKey->size() != 32 ||
      !base::ed25519Verify(base::ByteView(*trustedKey), base::asBytes(signedPart),
                           base::ByteView(signature)))
    refuse("invalid guest capability signature");

  // 5. Bound to this device's key.
  if (textForm(member(claims, "device_key_thumbprint")) !=
      base::sha256Hex(base::ByteView(identity.publicKey)))
    refuse("guest capability is bound to another device key");

  // 6-7. The manifest is the one signed.
  const Json& manifestObject = member(value, "manifest");
  if (!manifestObject.is_object())
    refuse("invalid guest manifest");
  // The manifest travels outside the token, so the signature reaches it only through this hash.
  // Everything read from it further down relies on this check.
  if (textForm(member(claims, "manifest_sha256")) !=
      base::sha256Hex(encodeCanonicalGuestJson(manifestObject)))
    refuse("guest manifest integrity check failed");

  // 8. Time windows.
  const base::DateTime at = now ? now->toUtc() : base::DateTime::nowUtc();
  const std::int64_t exp = _integer(member(claims, "exp"));
  const std::int64_t iat = _integer(member(claims, "iat"));
  const base::DateTime expiry = epochSeconds(exp);
  const base::DateTime issued = epochSeconds(iat);
  const std::optional<base::DateTime> entitlementEnd =
      base::DateTime::tryParse(textForm(member(value, "expires_at")));
  // Both ends must lie strictly after `at`. A span of exactly 300 s passes; a missing `iat` counts
  // as 0 and makes the span far too long. The subtraction cannot overflow, since `epochSeconds`
  // has already bounded both values.
  if (!entitlementEnd || !entitlementEnd->isAfter(at) || !expiry.isAfter(at) ||
      issued.isAfter(at + std::chrono::seconds(kMaxIssueSkewSeconds)) ||
      exp - iat > kMaxCapabilityLifetimeSeconds)
    refuse("guest authorization has expired");

  // 9. The traffic quota, signed and as sent.
  const TrafficQuota sentQuota = TrafficQuota::fromJson(value);
  const TrafficQuota signedQuota = TrafficQuota::fromJson(claims);
  // An unknown mode is refused even if both sides agree on it. `trafficQuota` later reads the mode
  // and limit from the response, which this comparison ties to the claims.
  if (sentQuota.mode == TrafficMode::unknown || sentQuota.mode != signedQuota.mode ||
      sentQuota.limitBytes != signedQuota.limitBytes)
    refuse("Invalid guest traffic quota");

  // 10. Every figure as signed.
  bool figuresMatch =
      _integer(member(value, "capability_expires_at")) == exp &&
      wholeSeconds(*entitlementEnd) == _integer(member(claims, "entitlement_expires_at"));
  for (std::string_view key : {"traffic_used_bytes", "traffic_limit_bytes", "bandwidth_limit_bps",
                               "node_limit", "config_version", "metering_interval_seconds"}) {
    // Both sides go through `_integer`, so 1024 equals "1024", and a figure missing on both sides
    // compares as 0 with 0. A missing metering interval still fails the range check that follows.
    figuresMatch = figuresMatch && _integer(member(value, key)) == _integer(member(claims, key));
  }
  const std::int64_t metering = _integer(member(value, "metering_interval_seconds"));
  if (!figuresMatch || metering < kMinMeteringSeconds || metering > kMaxMeteringSeconds)
    refuse("guest authorization claims do not match the response");

  // 11. The allowed names are exactly the unlocked nodes.
  std::vector<NodeInfo> nodes;
  std::set<std::string> unlocked;
  const Json& manifestNodes = member(manifestObject, "nodes");
  if (manifestNodes.is_array()) {
    for (const Json& object : manifestNodes) {
      // Entries that are no objects or have no name are skipped and take no part in the comparison
      // of names.
      if (!object.is_object())
        continue;
      const std::string name = trimmedText(object, "name");
      if (name.empty())
        continue;
      // Locked nodes go into the list as well, but not into `unlocked`.
      nodes.push_back(guestNode(object, name));
      if (nodes.back().available)
        unlocked.insert(base::lowerText(name));
    }
  }
  std::set<std::string> allowed;
  for (const std::string& name : detail::_stringList(member(claims, "allowed_node_names"))) {
    std::string lowered = base::lowerText(base::trimText(name));
    if (!lowered.empty())
      allowed.insert(std::move(lowered));
  }
  // Has to hold both ways: an unlocked node the claims do not name is refused, and so is a claimed
  // name without an unlocked node. Order, case and repeats do not matter: "Tokyo" and "tokyo " are
  // one name.
  if (allowed != unlocked)
    refuse("guest node authorization does not match the manifest");

  // 12. Something to connect to.
  ClientManifest manifest = ClientManifest::fromJson(manifestObject);
  // Looks at the nodes that `ClientManifest` read, not at the local list, which may consist of
  // locked entries alone.
  if (manifest.nodes.empty())
    refuse("guest authorization contains no usable nodes");

  // 13.
  GuestAuthorization grant;
  // Kept whole, because `GuestAccessCache::save` writes exactly this object and `load` has to run
  // every check on it again.
  grant.response = value;
  grant.entitlementExpiresAt = entitlementEnd->toUtc();
  grant.capabilityExpiresAt = expiry;
  grant.trafficUsedBytes = _integer(member(value, "traffic_used_bytes"));
  grant.trafficLimitBytes = _integer(member(value, "traffic_limit_bytes"));
  grant.bandwidthLimitBps = _integer(member(value, "bandwidth_limit_bps"));
  grant.configVersion = _integer(member(value, "config_version"));
  grant.meteringIntervalSeconds = metering;
  grant.manifest = std::move(manifest);
  grant.nodes = std::move(nodes);
  return grant;
}

// Both ends are exclusive, and whichever comes first decides. The caller passes the time; no clock
// is read here.
bool GuestAuthorization::isLocallyUsable(const base::DateTime& instant) const {
  return instant.isBefore(entitlementExpiresAt) && instant.isBefore(capabilityExpiresAt);
}

TrafficQuota GuestAuthorization::trafficQuota() const {
  return TrafficQuota::fromJson(response);
}

// The parameters are taken by value, so the coroutine owns them while it is suspended. Only the
// response is stored; the other fields are derived from it again on loading.
Task<void> GuestAccessCache::save(GuestAuthorization authorization, SecureValueStore store) {
  Task<void> writing = store.write(kEntry, base::encodeJson(authorization.response));
  co_await std::move(writing);
}

Task<std::optional<GuestAuthorization>> GuestAccessCache::load(GuestAccessIdentity identity,
                                                               SecureValueStore store,
                                                               GuestAccessSettings settings) {
  Task<std::optional<std::string>> reading = store.read(kEntry);
  const std::optional<std::string> stored = co_await std::move(reading);
  // A blank entry counts as no grant and is left where it is.
  if (!stored || base::trimText(*stored).empty())
    co_return std::nullopt;
  try {
    co_return GuestAuthorization::fromJson(base::parseJson(*stored), identity, settings);
  } catch (const std::exception&) {
    // A grant that no longer passes every check is of no use to any later run.
  }
  // Reached only after a failed check or parse. It stands behind the handler because `co_await` is
  // not allowed inside a catch block. A failure to remove the entry goes on to the caller.
  Task<void> removing = store.remove(kEntry);
  co_await std::move(removing);
  co_return std::nullopt;
}

Task<void> GuestAccessCache::clear(SecureValueStore store) {
  Task<void> removing = store.remove(kEntry);
  co_await std::move(removing);
}

std::string guestLifecycleWireName(GuestLifecycleEventType type) {
  // Without a default case, a compiler with switch warnings can point out a new enumerator that
  // has no name yet. The return at the end covers values outside the enumeration.
  switch (type) {
  case GuestLifecycleEventType::loginEntryView:
    return "login_entry_view";
  case GuestLifecycleEventType::registrationStarted:
    return "registration_started";
  case GuestLifecycleEventType::authenticatedConnectionSuccess:
    return "authenticated_connection_success";
  }
  return "login_entry_view";
}

Json buildGuestLifecycleRequest(const base::DateTime& eventTime, GuestLifecycleEventType type,
                                Json proof, const std::string& idempotencyKey,
                                const GuestEventMetadata& metadata, const Json& monitoring) {
  // The trimmed key is the one that is checked and sent, so a key of spaces alone is refused.
  const std::string key = base::trimText(idempotencyKey);
  if (key.empty())
    throw base::ArgumentError("idempotencyKey", "must not be empty");
  Json meta = Json::object();
  for (const auto& [name, text] : metadata)
    meta[name] = text;
  Json body = Json::object();
  body["guest_proof"] = std::move(proof);
  // Of the monitoring object only the installation and session ids are used; a missing one is sent
  // as an empty text and not left out.
  body["installation_id"] = trimmedText(monitoring, "installation_id");
  body["event_type"] = guestLifecycleWireName(type);
  body["event_time"] = eventTime.toUtc().toIso8601String();
  body["idempotency_key"] = key;
  body["guest_session_id"] = trimmedText(monitoring, "guest_session_id");
  body["metadata"] = std::move(meta);
  return body;
}

} // namespace tovira
