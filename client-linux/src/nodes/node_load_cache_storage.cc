/*
 * Computes the load figure displayed for each node and keeps it steady across reloads for a short
 * while. apply() reads the scope's stored document, lets _applyDisplayLoads() choose between a
 * remembered value and a fresh one from the policy, and writes the new entries back before it
 * returns the nodes. The document is rebuilt from the current node list each time, so entries of
 * nodes no longer listed drop out. Unreadable stored data counts as nothing remembered, while a
 * failed write is raised to the caller.
 */
#include "nodes/node_load_cache_storage.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/prefs.h"
#include "base/text.h"
#include "models/utf16.h"

namespace tovira {

namespace {

constexpr std::chrono::seconds kReuseFor{60};
constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kHashModulus = std::int64_t(1) << 31;

std::int64_t clampLoad(std::int64_t load) {
  return std::clamp<std::int64_t>(load, 0, 100);
}

// Division rounding down, where C++ rounds toward zero: -1 / 60000 gives 0 with remainder -1, and
// the differing signs correct it to -1. Times before 1970 thus fall into minutes of equal length.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0)))
    --q;
  return q;
}

// For a positive b the result lies in 0..b-1: -34 % 11 is -1 in C++ and becomes 10 here.
std::int64_t positiveMod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// The first remembered entry of the node: by exact id, else by exact name.
const NodeDisplayLoadCacheEntry* findEntry(const NodeInfo& node,
                                           const std::vector<NodeDisplayLoadCacheEntry>& cached) {
  // The whole list is searched by id before any name is tried, so an id match further down wins
  // over an earlier name match. Empty fields are skipped, as they would match entries that lack
  // them. The pointer returned points into cached and lives no longer than that vector.
  if (!node.id.empty()) {
    for (const auto& entry : cached) {
      if (entry.nodeId == node.id)
        return &entry;
    }
  }
  if (!node.name.empty()) {
    for (const auto& entry : cached) {
      if (entry.nodeName == node.name)
        return &entry;
    }
  }
  return nullptr;
}

std::optional<std::int64_t> readDisplayedLoad(const Json& value) {
  if (value.is_number_integer())
    return detail::_toInt(value);
  if (value.is_number_float())
    return detail::roundToInt64(value.get<double>());
  if (value.is_string()) {
    const std::string text = detail::trimText(value.get<std::string>());
    // Only plain decimal digits with an optional sign spell an integer here.
    std::size_t at = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    // A lone sign leaves no digits and is refused, as is "12.5"; " 42 " passes because it was
    // trimmed.
    if (at >= text.size() ||
        !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return detail::parseIntText(text);
  }
  return std::nullopt;
}

} // namespace

NodeDisplayLoadCacheEntry NodeDisplayLoadCacheEntry::invalid() {
  // The empty id and name are what isValid() tests; the load and the time are only fillers.
  return {"", "", 0, base::DateTime::fromMicroseconds(0, true)};
}

NodeDisplayLoadCacheEntry NodeDisplayLoadCacheEntry::fromJson(const Json& value) {
  if (!value.is_object())
    return invalid();
  NodeDisplayLoadCacheEntry entry;
  entry.nodeId = detail::textAt(value, "nodeId");
  entry.nodeName = detail::textAt(value, "nodeName");
  const auto load = readDisplayedLoad(detail::valueAt(value, "displayedLoad"));
  const Json& fetched = detail::valueAt(value, "fetchedAt");
  const auto fetchedAt =
      fetched.is_string() ? base::DateTime::tryParse(fetched.get<std::string>()) : std::nullopt;
  // Either id or name is enough, since findEntry() can match on both, but an entry without a load
  // or a readable time could not be reused.
  if ((entry.nodeId.empty() && entry.nodeName.empty()) || !load || !fetchedAt)
    return invalid();
  entry.displayedLoad = clampLoad(*load);
  entry.fetchedAt = fetchedAt->toUtc();
  return entry;
}

Json NodeDisplayLoadCacheEntry::toJson() const {
  return detail::JsonObjectWriter(4)
      .add("nodeId", nodeId)
      .add("nodeName", nodeName)
      .add("displayedLoad", displayedLoad)
      .add("fetchedAt", fetchedAt.toUtc().toIso8601String())
      .take();
}

// Works on UTF-16 units and joins surrogate pairs, so a character outside the basic plane counts
// once; an unpaired surrogate counts as its own value. For "ab" the hash is 97 * 31 + 98 = 3105.
std::int64_t NodeDisplayLoadPolicy::keyHash(std::string_view key) {
  const std::u16string units = detail::toUtf16(key);
  std::int64_t hash = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::int64_t codePoint = units[i];
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF && i + 1 < units.size() &&
        units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    // Reducing at every step keeps the hash below 2^31, so the product stays far inside 64 bits
    // for a key of any length.
    hash = (hash * 31 + codePoint) % kHashModulus;
  }
  return hash;
}

std::int64_t NodeDisplayLoadPolicy::displayedLoad(const base::DateTime& now,
                                                  std::int64_t loadPercent, std::string_view key) {
  const std::int64_t minuteIndex = floorDiv(now.millisecondsSinceEpoch(), kMinuteMs);
  // For key "ab" (hash 3105) in minute 100, 1700 mod 11 is 6, (6 + 3105) mod 11 is 9, and the
  // offset is +4; a minute later it is -1. A load of 50 thus shows as 54, then 49, while 98 is
  // capped at 100.
  const std::int64_t offset = positiveMod(positiveMod(minuteIndex * 17, 11) + keyHash(key), 11) - 5;
  return clampLoad(clampLoad(loadPercent) + offset);
}

namespace detail {

NodeDisplayLoadApplication
_applyDisplayLoads(const std::vector<NodeInfo>& nodes, const base::DateTime& now,
                   const std::vector<NodeDisplayLoadCacheEntry>& cached) {
  NodeDisplayLoadApplication application;
  application.nodes.reserve(nodes.size());
  application.entries.reserve(std::min(nodes.size(), NodeLoadCacheStorage::kMaxEntries));
  const base::DateTime nowUtc = now.toUtc();
  for (const auto& node : nodes) {
    const NodeDisplayLoadCacheEntry* entry = findEntry(node, cached);
    bool reused = false;
    if (entry) {
      const auto age = nowUtc - entry->fetchedAt;
      // An entry stamped in the future, as after the clock was set back, has a negative age and is
      // not reused; nor is one exactly 60 s old.
      reused = age.count() >= 0 && age < kReuseFor;
    }
    const std::int64_t load =
        reused
            ? entry->displayedLoad
            : NodeDisplayLoadPolicy::displayedLoad(now, std::max<std::int64_t>(0, node.loadPercent),
                                                   node.id.empty() ? node.name : node.id);
    // Nodes beyond the limit still get a displayed load below, but it is not remembered.
    if (application.entries.size() < NodeLoadCacheStorage::kMaxEntries) {
      // A reused value keeps its first time stamp; a new one would extend its life on every
      // reload, and the figure might never change.
      application.entries.push_back({node.id, node.name, load, reused ? entry->fetchedAt : nowUtc});
    }
    application.nodes.push_back(node.copyWith({.loadPercent = load}));
  }
  return application;
}

std::vector<NodeDisplayLoadCacheEntry> readLoadCacheDocument(std::string_view text) {
  std::vector<NodeDisplayLoadCacheEntry> entries;
  if (base::trimView(text).empty())
    return entries;
  const auto document = base::tryParseJson(text);
  if (!document || !document->is_array())
    return entries;
  for (const auto& element : *document) {
    // Only valid entries count toward the limit; unreadable elements take no place.
    if (entries.size() >= NodeLoadCacheStorage::kMaxEntries)
      break;
    NodeDisplayLoadCacheEntry entry = NodeDisplayLoadCacheEntry::invalid();
    try {
      entry = NodeDisplayLoadCacheEntry::fromJson(element);
    } catch (const std::exception&) {
      // An element that cannot be read counts as nothing remembered.
    }
    if (entry.isValid())
      entries.push_back(std::move(entry));
  }
  return entries;
}

} // namespace detail

// " Ab " and "ab" share one document. The encoding reduces any scope text to letters, digits, '-'
// and '_' in the key.
std::string NodeLoadCacheStorage::cacheKeyForScope(std::string_view scope) {
  return std::string(kKeyPrefix) +
         base::base64UrlEncode(base::lowerText(base::trimView(scope)), /*padding=*/false);
}

base::Task<std::vector<NodeInfo>> NodeLoadCacheStorage::apply(base::Prefs& prefs,
                                                              std::vector<NodeInfo> nodes,
                                                              base::DateTime now,
                                                              std::string scope) {
  const std::string key = cacheKeyForScope(scope);
  const auto text = prefs.getString(key);
  auto application =
      detail::_applyDisplayLoads(nodes, now, detail::readLoadCacheDocument(text.value_or("")));
  Json document = Json::array();
  for (const auto& entry : application.entries)
    document.push_back(entry.toJson());
  std::string encoded;
  // Encoding comes before the write, so a failure here leaves the stored document as it was. It is
  // raised as the same error as a refused write, giving callers one case to handle.
  try {
    encoded = base::encodeJson(document);
  } catch (const base::FormatError&) {
    throw base::StateError(std::string(kWriteRejected));
  }
  if (!co_await prefs.setString(key, encoded))
    throw base::StateError(std::string(kWriteRejected));
  co_return std::move(application.nodes);
}

std::vector<NodeInfo>
NodeLoadCacheStorage::applyWithoutPersistence(const std::vector<NodeInfo>& nodes,
                                              const base::DateTime& now) {
  // With an empty cache no entry can match, so every load is computed afresh.
  return detail::_applyDisplayLoads(nodes, now, {}).nodes;
}

} // namespace tovira
