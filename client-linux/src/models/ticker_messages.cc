/*
 * Turns the body of a ticker answer into a TickerFeed, and an access token into the scope of a
 * user's dismissals. readTickerFeed goes from bytes to UTF-8 text to JSON and gives up at the
 * first stage that fails, while odd settings merely leave the feed's defaults in place.
 * tickerSessionScope first asks payloadScope for a claim from the token's middle segment and
 * hashes the whole token when there is none. The two paths share no state.
 */
#include "models/ticker_messages.h"

#include <algorithm>
#include <cstdint>

#include "base/encoding.h"
#include "base/json.h"
#include "models/json_readers.h"

namespace tovira {

namespace {

constexpr int kMinimumIntervalSeconds = 3;
constexpr int kMaximumIntervalSeconds = 60;
constexpr std::string_view kEffects[] = {"fade", "slide_up", "slide_left", "none"};

// A JSON number cut toward zero (clamped to 64 bits); none for anything that is no number.
std::optional<std::int64_t> truncatedNumber(const Json& value) {
  if (value.is_number_integer())
    return value.get<std::int64_t>();
  if (value.is_number_unsigned())
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value.get<std::uint64_t>(), INT64_MAX));
  if (value.is_number_float())
    return detail::truncateToInt64(value.get<double>());
  return std::nullopt;
}

// A number member of a message; `fallback` when absent. Anything else there is no number the
// service meant, and the answer is not used.
std::optional<std::int64_t> wholeNumber(const Json& item, std::string_view key,
                                        std::int64_t fallback) {
  // An explicit null counts as absent: "revision": null gives 1, while "revision": "2" gives none.
  const Json& value = detail::valueAt(item, key);
  return value.is_null() ? fallback : truncatedNumber(value);
}

// FNV-1a over the token's bytes: fixed constants, so the same token gives the same scope in
// every run (std::hash makes no such promise).
std::uint64_t stableHash(std::string_view text) {
  // Unsigned overflow wraps modulo 2^64, which the hash relies on. Another constant or step order
  // would give the same token a different scope.
  std::uint64_t hash = 14695981039346656037ull;
  // Read as unsigned, because a negative char would be sign-extended and change the upper bits of
  // the hash.
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Only a token with exactly two dots qualifies: in "h.p.s" the dots are at 1 and 3, so "p" is
// decoded. Any failure gives none, which sends the caller to the hash.
std::optional<std::string> payloadScope(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos)
    return std::nullopt;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return std::nullopt;
  const auto bytes = base::tryBase64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!bytes)
    return std::nullopt;
  const auto text = base::tryDecodeUtf8(*bytes);
  if (!text)
    return std::nullopt;
  const auto payload = base::tryParseJson(*text);
  if (!payload || !payload->is_object())
    return std::nullopt;
  // The order decides the scope: a payload with "sid" = "a" and "sub" = "b" gives "user:sid:a".
  // Reordering would move users to other scopes.
  for (std::string_view member : {"logout_sid", "sid", "sub", "email"}) {
    const std::string value = detail::textAt(*payload, member);
    if (!value.empty())
      return "user:" + std::string(member) + ":" + value;
  }
  return std::nullopt;
}

} // namespace

std::string TickerItem::dismissKey() const {
  return std::to_string(id) + ":" + std::to_string(revision);
}

std::optional<TickerFeed> readTickerFeed(std::string_view body) {
  const auto text = base::tryDecodeUtf8(base::asBytes(body));
  if (!text)
    return std::nullopt;
  const auto answer = base::tryParseJson(*text);
  if (!answer || !answer->is_object())
    return std::nullopt;
  const Json& data = detail::valueAt(*answer, "data");
  if (!data.is_object())
    return std::nullopt;
  TickerFeed feed;
  const Json& settings = detail::objectAt(data, "settings");
  // 2.9 is cut to 2 and raised to 3, and 120 becomes 60; a value that is no number leaves the
  // default of 6. Clamping before the cast keeps the number within int.
  if (const auto seconds = truncatedNumber(detail::valueAt(settings, "interval_seconds")))
    feed.intervalSeconds = static_cast<int>(
        std::clamp<std::int64_t>(*seconds, kMinimumIntervalSeconds, kMaximumIntervalSeconds));
  const Json& effect = detail::valueAt(settings, "effect");
  if (effect.is_string() && std::find(std::begin(kEffects), std::end(kEffects),
                                      effect.get<std::string>()) != std::end(kEffects))
    feed.effect = effect.get<std::string>();
  // Without a list the answer is still usable: it carries the settings and no messages.
  const Json& items = detail::valueAt(data, "items");
  if (!items.is_array())
    return feed;
  for (const Json& element : items) {
    if (!element.is_object())
      continue;
    // Checked before the text, so a malformed number rejects the whole answer even on a message
    // that would be skipped. An absent id becomes 0 and is dropped below.
    const auto id = wholeNumber(element, "id", 0);
    const auto revision = wholeNumber(element, "revision", 1);
    if (!id || !revision)
      return std::nullopt;
    TickerItem item;
    item.id = *id;
    item.revision = *revision;
    const Json& category = detail::valueAt(element, "category");
    if (!category.is_null())
      item.category =
          category.is_string() ? category.get<std::string>() : detail::jsonText(category);
    item.text = detail::textAt(element, "text");
    if (item.id <= 0 || item.text.empty())
      continue;
    feed.items.push_back(std::move(item));
  }
  return feed;
}

std::string tickerSessionScope(const std::optional<std::string>& accessToken) {
  // Trimmed before both routes, so whitespace around a token does not change its scope.
  const std::string token = base::trimText(accessToken.value_or(""));
  if (token.empty())
    return "guest";
  if (auto scope = payloadScope(token))
    return *scope;
  return "user:token:" + std::to_string(stableHash(token));
}

} // namespace tovira
