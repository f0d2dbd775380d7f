/*
 * Keeps two things per scope of API base, user and device for use without the service: the last
 * manifest, and the traffic still to be reported. A saved manifest passes through a checked record
 * into the store; `load` checks it again and deletes what it can't use, and
 * `offlineNodesFromManifest` turns the parsed manifest into a node list. Traffic is merged into
 * open outbox entries by `accumulate`, frozen and handed out by `sealPending`, then taken out by
 * id with `remove`. Outbox operations rewrite the whole list, so they take turns on `chain_`. The
 * last two functions sort failures into those worth retrying and those that mean access was
 * refused.
 */
#include "api/offline_cache.h"

#include <glib.h>

#include <algorithm>
#include <map>
#include <type_traits>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/errors.h"
#include "base/http.h"
#include "base/text.h"
#include "base/worker.h"
#include "models/json_readers.h"
#include "models/tovira_api_error.h"

namespace tovira {

using base::DateTime;
using base::Json;
using base::Task;

namespace {

// Stored entries without a `source` member read as this one, and `accumulate` merges new traffic
// only into entries that carry it.
constexpr const char* kSource = "linux-client";

// Gives a reference, not a copy: `offlineNodesFromManifest` keeps addresses of results, so the
// object must outlive them.
const Json& member(const Json& object, std::string_view key) {
  return detail::valueAt(object, key);
}

// A value that is not a string goes through its JSON text, so a numeric id still gives usable
// text. Null gives empty text, not "null".
std::string trimmedText(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (value.is_null())
    return {};
  return base::trimText(value.is_string() ? value.get<std::string>() : detail::jsonText(value));
}

// Dates count only as strings; a numeric timestamp gives none. Results are in UTC whatever offset
// the text had.
std::optional<DateTime> dateAt(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (!value.is_string())
    return std::nullopt;
  const auto parsed = DateTime::tryParse(value.get<std::string>());
  return parsed ? std::optional<DateTime>(parsed->toUtc()) : std::nullopt;
}

bool sameScope(const OfflineAccessScope& a, const OfflineAccessScope& b) {
  return a.apiBase == b.apiBase && a.userId == b.userId && a.deviceId == b.deviceId;
}

void report(std::vector<std::string>& discarded, std::string problem) {
  // The reason only: stored contents may hold a manifest's credentials.
  g_warning("offline store: %s", problem.c_str());
  // Moved only after the warning above has read its characters.
  discarded.push_back(std::move(problem));
}

// Case-sensitive, so callers fold the text first: lower case for messages, upper case for codes.
bool containsAny(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

// An `exception_ptr` can be looked into only by throwing it again. A null pointer or a type
// outside `std::exception` gives empty text, which matches none of the word lists below.
std::string printedForm(std::exception_ptr error) {
  try {
    if (error)
      std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return {};
}

} // namespace

// ---- scope ----

bool OfflineAccessScope::isValid() const {
  // Parts made of white space alone count as missing, because the key is built from the trimmed
  // parts.
  return !base::trimText(apiBase).empty() && !base::trimText(userId).empty() &&
         !base::trimText(deviceId).empty();
}

// The zero character keeps the parts apart: user "ab" with device "c" and user "a" with device
// "bc" would otherwise join to the same "abc" and share one entry. Base64url then makes plain text
// of it. This is an encoding, not a hash, so the parts can be read back from the key.
std::string offlineScopeKey(const OfflineAccessScope& scope) {
  std::string joined = base::trimText(scope.apiBase);
  // Appended as a single character; the string literal "\0" would append nothing.
  joined += '\0';
  joined += base::trimText(scope.userId);
  joined += '\0';
  joined += base::trimText(scope.deviceId);
  return base::base64UrlEncode(joined, false);
}

// ---- manifest cache ----

namespace {

// Every field of the stored form but the manifest, which comes last.
Json recordHead(const OfflineManifestCacheRecord& record) {
  // Never empty, which `encode` relies on when it puts a comma straight after the last of these
  // members. Dates are written as text because `dateAt` refuses other types.
  return Json{{"schemaVersion", 1},
              {"apiBase", record.scope.apiBase},
              {"userId", record.scope.userId},
              {"deviceId", record.scope.deviceId},
              {"fetchedAt", record.fetchedAt.toUtc().toIso8601String()},
              {"offlineExpiresAt", record.offlineExpiresAt.toUtc().toIso8601String()},
              {"planLevel", record.planLevel},
              {"planName", record.planName},
              {"subscriptionExpiresAt", record.subscriptionExpiresAt},
              {"configVersion", record.configVersion}};
}

} // namespace

Json OfflineManifestCacheRecord::toJson() const {
  Json out = recordHead(*this);
  // Goes to the vector beneath the ordered map and so skips its search for an equal key. That
  // holds only while `recordHead` writes no "manifest" member of its own. The manifest is copied
  // in full here, which `encode` avoids.
  out.get_ref<Json::object_t&>().Container::emplace_back("manifest", *manifestJson);
  return out;
}

std::string OfflineManifestCacheRecord::encode() const {
  // The record's own fields, then the manifest as the last member, as `toJson` orders them.
  std::string text = base::encodeJson(recordHead(*this));
  // Takes off the closing brace so the manifest can be joined on as text: {"a":1} becomes {"a":1
  // and then {"a":1,"manifest":{...}}. The manifest is encoded where it is, without first being
  // copied into a larger object.
  text.pop_back();
  text += ",\"manifest\":";
  text += base::encodeJson(*manifestJson);
  text += '}';
  return text;
}

namespace {

// One body for both `fromJson` overloads. A missing manifest object, scope part or date rejects
// the record, while blank plan, subscription and version texts are accepted. Whether the record is
// still in date is left to `isUsable`.
template <class Value> std::optional<OfflineManifestCacheRecord> readRecord(Value&& value) {
  if (!value.is_object() || !member(value, "manifest").is_object())
    return std::nullopt;
  OfflineManifestCacheRecord record;
  record.scope = {trimmedText(value, "apiBase"), trimmedText(value, "userId"),
                  trimmedText(value, "deviceId")};
  record.planName = trimmedText(value, "planName");
  record.subscriptionExpiresAt = trimmedText(value, "subscriptionExpiresAt");
  record.configVersion = trimmedText(value, "configVersion");
  const auto fetched = dateAt(value, "fetchedAt");
  const auto expires = dateAt(value, "offlineExpiresAt");
  if (!fetched || !expires || !record.scope.isValid())
    return std::nullopt;
  record.fetchedAt = *fetched;
  record.offlineExpiresAt = *expires;
  record.planLevel = detail::_toInt(member(value, "planLevel"));
  // A const or lvalue argument still belongs to the caller, so its manifest is copied. A temporary
  // gives its manifest up, which spares copying a tree of perhaps thousands of nodes.
  if constexpr (std::is_const_v<std::remove_reference_t<Value>> ||
                std::is_lvalue_reference_v<Value>) {
    record.manifestJson = member(value, "manifest");
  } else {
    // Comes after the other fields have been read, since it leaves the value without its manifest.
    // The check at the top showed that the member exists, so `[]` inserts nothing.
    record.manifestJson = std::move(value["manifest"]);
  }
  return record;
}

} // namespace

std::optional<OfflineManifestCacheRecord> OfflineManifestCacheRecord::fromJson(const Json& value) {
  return readRecord(value);
}

std::optional<OfflineManifestCacheRecord> OfflineManifestCacheRecord::fromJson(Json&& value) {
  // Without `std::move` the named parameter would count as an lvalue and the manifest would be
  // copied.
  return readRecord(std::move(value));
}

// Both ends are exclusive: at the very instant of expiry the record is no longer usable.
bool OfflineManifestCacheRecord::isUsable(std::optional<DateTime> instant) const {
  const DateTime at = instant ? instant->toUtc() : DateTime::nowUtc();
  if (!at.isBefore(offlineExpiresAt))
    return false;
  // A subscription end that can't be parsed sets no limit here; the offline lifetime still
  // applies.
  if (const auto end = DateTime::tryParse(subscriptionExpiresAt); end && !at.isBefore(*end))
    return false;
  // Whether `manifest()` would read at least one node, without reading them all.
  const Json& nodes = member(*manifestJson, "nodes");
  // Stops at the first node that reads, so a long list usually costs little. An empty or missing
  // list makes the record unusable.
  return nodes.is_array() && std::any_of(nodes.begin(), nodes.end(), [](const Json& node) {
           return ManifestNode::fromJson(node).has_value();
         });
}

ClientManifest OfflineManifestCacheRecord::manifest() const {
  // Parses on each call, so callers should keep the result rather than ask again.
  return ClientManifest::fromJson(manifestJson);
}

std::string OfflineManifestCacheStore::keyFor(const OfflineAccessScope& scope) {
  // Changing the prefix would leave records already stored under the old one unread.
  return "tovira.offline.manifest.v1." + offlineScopeKey(scope);
}

// The check runs before the write, so a manifest that fails it raises a `StateError` and leaves
// the stored record as it was.
Task<OfflineManifestCacheRecord> OfflineManifestCacheStore::save(OfflineManifestSave save) {
  OfflineManifestCacheRecord record;
  record.scope = save.scope;
  // The offline lifetime starts at the moment of saving, not at a time taken from the caller or
  // the manifest.
  record.fetchedAt = DateTime::nowUtc();
  record.offlineExpiresAt = record.fetchedAt + std::chrono::seconds(kOfflineLifetimeSeconds);
  record.planLevel = save.planLevel;
  record.planName = base::trimText(save.planName);
  record.subscriptionExpiresAt = base::trimText(save.subscriptionExpiresAt);
  record.configVersion = base::trimText(save.configVersion);
  record.manifestJson = std::move(save.manifest);
  // Checking and encoding a manifest of thousands of nodes is worker work; the record it reads
  // is a copy that shares the (unchanging) manifest.
  std::function<std::string()> encoding = [record] {
    // Judged at the fetch time rather than the current time, so waiting for a worker can't change
    // the outcome.
    if (!record.isUsable(record.fetchedAt))
      throw base::StateError("invalid offline manifest cache");
    return record.encode();
  };
  Task<std::string> encoded = base::runOnWorker<std::string>(std::move(encoding));
  std::string text = co_await std::move(encoded);
  Task<void> writing = store_.write(keyFor(record.scope), std::move(text));
  co_await std::move(writing);
  co_return record;
}

Task<std::optional<OfflineManifestCacheRecord>>
OfflineManifestCacheStore::load(OfflineAccessScope scope) {
  if (!scope.isValid())
    co_return std::nullopt;
  const std::string key = keyFor(scope);
  Task<std::optional<std::string>> reading = store_.read(key);
  std::optional<std::string> stored = co_await std::move(reading);
  // Blank text is treated like a missing entry: nothing is reported or deleted.
  if (!stored || base::trimText(*stored).empty())
    co_return std::nullopt;
  // Decoding and checking the stored text is worker work, as it is for a fetched manifest.
  struct Decoded {
    // One of the two is set: a record when all checks pass, otherwise the reason it must go.
    std::optional<OfflineManifestCacheRecord> record;
    std::string problem;
  };
  // Owns its text and scope, because it runs on a worker and must not reach into this coroutine's
  // variables.
  std::function<Decoded()> decoding = [text = std::move(*stored), scope]() -> Decoded {
    try {
      auto record = OfflineManifestCacheRecord::fromJson(base::parseJson(text));
      if (!record)
        return {std::nullopt, "unreadable offline manifest record deleted"};
      // The record names its own scope, so contents that ended up under the wrong key are not
      // handed to another user or device.
      if (!sameScope(record->scope, scope))
        return {std::nullopt, "offline manifest record of another scope deleted"};
      if (!record->isUsable())
        return {std::nullopt, "offline manifest record no longer usable deleted"};
      return {std::move(record), {}};
    } catch (const std::exception&) {
      // A parse failure becomes a deletion instead of reaching the caller. The exception's own
      // text is left out, since a parser may quote the input. Failures of the store itself arise
      // outside this block and do reach the caller.
      return {std::nullopt, "damaged offline manifest record deleted"};
    }
  };
  Task<Decoded> decoded = base::runOnWorker<Decoded>(std::move(decoding));
  Decoded result = co_await std::move(decoded);
  if (result.record)
    co_return std::move(result.record);
  const std::string problem = std::move(result.problem);
  report(discarded_, problem);
  // Deleted so that the same bad record is not decoded and reported again on the next load.
  Task<void> removing = store_.remove(key);
  co_await std::move(removing);
  co_return std::nullopt;
}

Task<void> OfflineManifestCacheStore::clear(OfflineAccessScope scope) {
  Task<void> removing = store_.remove(keyFor(scope));
  co_await std::move(removing);
}

// ---- offline node list ----

std::vector<NodeInfo> offlineNodesFromManifest(const ClientManifest& manifest) {
  // These point into `manifest.rawJson` and stay valid for the whole call. When two raw nodes
  // share an id or a name, the later one replaces the earlier.
  std::map<std::string, const Json*> byId;
  std::map<std::string, const Json*> byName;
  const Json& rawNodes = member(*manifest.rawJson, "nodes");
  if (rawNodes.is_array()) {
    for (const Json& raw : rawNodes) {
      if (!raw.is_object())
        continue;
      // The id may be spelled three ways; the first that is not empty is used.
      const std::string id = base::trimText(detail::_firstNonEmpty(
          {&member(raw, "id"), &member(raw, "nodeId"), &member(raw, "node_id")}));
      const std::string name = trimmedText(raw, "name");
      if (!id.empty())
        byId[id] = &raw;
      if (!name.empty())
        byName[name] = &raw;
    }
  }
  const SubscriptionAccessKind kind = manifest.subscription.kind;
  const Json empty = Json::object();
  // Taken once, so that all nodes are judged against the same instant.
  const DateTime now = DateTime::nowUtc();
  std::vector<NodeInfo> nodes;
  nodes.reserve(manifest.nodes.size());
  for (const ManifestNode& node : manifest.nodes) {
    const Json* found = nullptr;
    // The id decides first. A node without an id, or whose id is in no raw node, is looked up by
    // name; if that fails too, the raw fields below read as absent.
    if (auto it = byId.find(node.id); !node.id.empty() && it != byId.end())
      found = it->second;
    else if (auto named = byName.find(node.name); named != byName.end())
      found = named->second;
    const Json& raw = found ? *found : empty;
    // Passes over blank values: an empty "region" lets "country" supply the text.
    auto first = [&raw](std::initializer_list<std::string_view> keys, std::string fallback = {}) {
      std::vector<const Json*> values;
      for (std::string_view key : keys)
        values.push_back(&member(raw, key));
      return detail::_firstNonEmpty(std::span<const Json* const>(values), std::move(fallback));
    };
    // Goes by presence, not content: the first key that exists wins even when its value is null.
    // With none present, the first key is looked up and gives the absent value.
    auto firstKey = [&raw](std::initializer_list<std::string_view> keys) -> const Json& {
      for (std::string_view key : keys) {
        if (raw.contains(std::string(key)))
          return member(raw, key);
      }
      return member(raw, *keys.begin());
    };

    NodeInfo info;
    // The logical id goes before the node's own id, and the name stands in when both are empty.
    info.id = !node.logicalId.empty() ? node.logicalId : !node.id.empty() ? node.id : node.name;
    info.name = node.name;
    info.region = first({"region", "country", "groupName", "group_name"}, "Offline");
    info.tier = first({"level", "tier", "planName", "plan_name"});
    info.latencyMs = -1;
    info.server = node.server;
    info.port = node.port;
    info.cityName = first({"city", "cityName", "city_name"});
    info.cityCode = first({"cityCode", "city_code"});
    info.countryCode = base::upperText(first({"countryCode", "country_code"}));
    // The fallback of -1 keeps an absent figure apart from a real load of 0.
    info.loadPercent = detail::_toInt(firstKey({"loadPercent", "load_percent"}), -1);
    info.routeCategory =
        base::lowerText(first({"routeCategory", "route_category", "nodeType", "node_type"}));
    info.routeCategories = detail::_stringList(firstKey({"routeCategories", "route_categories"}));
    const Json& tags = member(raw, "tags");
    if (tags.is_array()) {
      for (const Json& tag : tags) {
        std::string text =
            base::trimText(tag.is_string() ? tag.get<std::string>() : detail::jsonText(tag));
        if (!text.empty())
          info.tags.push_back(std::move(text));
      }
    }
    info.nodeType =
        base::lowerText(trimmedText(raw, raw.contains("nodeType") ? "nodeType" : "node_type"));
    info.dedicatedIp = node.dedicatedIp;
    info.status = node.status;
    info.statusReason = node.statusReason;
    info.expiresAt = trimmedText(raw, raw.contains("expiresAt") ? "expiresAt" : "expires_at");
    // Creation dates go before start dates. The first key present ends the search, even if its
    // text is blank.
    for (std::string_view key : {"createdAt", "created_at", "startsAt", "starts_at"}) {
      if (raw.contains(std::string(key))) {
        info.createdAt = trimmedText(raw, key);
        break;
      }
    }
    info.monthlyTrafficUsedBytes = node.monthlyTrafficUsedBytes;
    info.monthlyTrafficLimitBytes = node.monthlyTrafficLimitBytes;

    // Availability, in order: the subscription, the node's own flags and status, its expiry.
    const std::string status = base::lowerText(raw.contains("status")  ? trimmedText(raw, "status")
                                               : raw.contains("state") ? trimmedText(raw, "state")
                                                                       : "online");
    // In lower case, like the status it is compared with, so "Maintenance" matches. A node with
    // neither "status" nor "state" counts as "online".
    static constexpr std::string_view kDownStatuses[] = {
        "offline", "disabled", "unavailable", "failed", "suspended", "expired", "maintenance"};
    // A blocking subscription state takes down all nodes at once. "connectable" and "available"
    // count against a node only when present, so a manifest that omits them doesn't disable its
    // nodes.
    const bool blocked =
        kind == SubscriptionAccessKind::quotaExceeded || kind == SubscriptionAccessKind::expired ||
        kind == SubscriptionAccessKind::inactive || kind == SubscriptionAccessKind::serverBlocked ||
        detail::_toBool(member(raw, "locked")) ||
        (raw.contains("connectable") && !detail::_toBool(member(raw, "connectable"))) ||
        (raw.contains("available") && !detail::_toBool(member(raw, "available"))) ||
        std::find(std::begin(kDownStatuses), std::end(kDownStatuses), status) !=
            std::end(kDownStatuses);
    // A blocked node stays in the list and is only marked unavailable.
    if (blocked) {
      info.available = false;
    } else if (!node.expiresAt.empty()) {
      const auto end = DateTime::tryParse(node.expiresAt);
      // An expiry that can't be parsed makes the node unavailable, unlike the subscription end in
      // `isUsable`, which is then ignored.
      info.available = end && end->isAfter(now);
    } else {
      info.available = true;
    }
    nodes.push_back(std::move(info));
  }
  return nodes;
}

// ---- usage outbox ----

Json OfflineUsageOutboxEntry::toJson() const {
  return Json{{"id", id},
              {"createdAt", createdAt.toUtc().toIso8601String()},
              {"recordedAt", recordedAt.toUtc().toIso8601String()},
              {"nodeName", nodeName},
              {"uploadBytes", uploadBytes},
              {"downloadBytes", downloadBytes},
              {"source", source},
              {"deviceId", deviceId},
              {"sealed", sealed}};
}

// An entry needs an id, a node name and both dates; without one of them it is rejected whole.
std::optional<OfflineUsageOutboxEntry> OfflineUsageOutboxEntry::fromJson(const Json& value) {
  if (!value.is_object())
    return std::nullopt;
  OfflineUsageOutboxEntry entry;
  entry.id = trimmedText(value, "id");
  entry.nodeName = trimmedText(value, "nodeName");
  const auto created = dateAt(value, "createdAt");
  const auto recorded = dateAt(value, "recordedAt");
  if (entry.id.empty() || entry.nodeName.empty() || !created || !recorded)
    return std::nullopt;
  entry.createdAt = *created;
  entry.recordedAt = *recorded;
  // Negative counts become 0, so one bad figure can't cancel out the other when `_load` adds the
  // two.
  entry.uploadBytes = std::max<std::int64_t>(0, detail::_toInt(member(value, "uploadBytes")));
  entry.downloadBytes = std::max<std::int64_t>(0, detail::_toInt(member(value, "downloadBytes")));
  // Only a missing key takes the default. A blank source stays blank, and such an entry gets no
  // more traffic.
  entry.source = value.contains("source") ? trimmedText(value, "source") : kSource;
  entry.deviceId = trimmedText(value, "deviceId");
  const Json& sealed = member(value, "sealed");
  // Only a JSON true seals; 1 or "true" leaves the entry open.
  entry.sealed = sealed.is_boolean() && sealed.get<bool>();
  return entry;
}

// Fields left out of `changes` keep their value, and the id, creation date, node, source and
// device can't be changed this way.
OfflineUsageOutboxEntry OfflineUsageOutboxEntry::copyWith(const Changes& changes) const {
  OfflineUsageOutboxEntry copy = *this;
  if (changes.downloadBytes)
    copy.downloadBytes = *changes.downloadBytes;
  if (changes.recordedAt)
    copy.recordedAt = *changes.recordedAt;
  if (changes.sealed)
    copy.sealed = *changes.sealed;
  if (changes.uploadBytes)
    copy.uploadBytes = *changes.uploadBytes;
  return copy;
}

std::string OfflineUsageOutboxStore::keyFor(const OfflineAccessScope& scope) {
  return "tovira.offline.usage-outbox.v1." + offlineScopeKey(scope);
}

// Doesn't join `chain_` itself: the public methods call it while they hold the turn.
Task<std::vector<OfflineUsageOutboxEntry>>
OfflineUsageOutboxStore::_load(OfflineAccessScope scope) {
  std::vector<OfflineUsageOutboxEntry> entries;
  if (!scope.isValid())
    co_return entries;
  const std::string key = keyFor(scope);
  Task<std::optional<std::string>> reading = store_.read(key);
  std::optional<std::string> stored = co_await std::move(reading);
  if (!stored || base::trimText(*stored).empty())
    co_return entries;
  // Text that isn't JSON can't be recovered in part, so the whole list is deleted and the outbox
  // starts empty.
  const std::optional<Json> decoded = base::tryParseJson(*stored);
  if (!decoded) {
    report(discarded_, "damaged usage outbox deleted");
    Task<void> removing = store_.remove(key);
    co_await std::move(removing);
    co_return entries;
  }
  if (!decoded->is_array())
    co_return entries;
  // Unreadable entries and those without traffic are skipped, and leave the store with the next
  // `_write`.
  for (const Json& element : *decoded) {
    auto entry = OfflineUsageOutboxEntry::fromJson(element);
    if (entry && entry->uploadBytes + entry->downloadBytes > 0)
      entries.push_back(std::move(*entry));
  }
  co_return entries;
}

// Replaces the whole stored list. The caller must have held its turn since the matching `_load`,
// or a change made in between would be lost. An empty list is stored as an empty array.
Task<void> OfflineUsageOutboxStore::_write(OfflineAccessScope scope,
                                           std::vector<OfflineUsageOutboxEntry> entries) {
  Json list = Json::array();
  for (const auto& entry : entries)
    list.push_back(entry.toJson());
  Task<void> writing = store_.write(keyFor(scope), base::encodeJson(list));
  co_await std::move(writing);
}

std::string describeOfflineUsageEntry(const OfflineUsageOutboxEntry& entry) {
  return "node " + entry.nodeName + ", " + std::to_string(entry.uploadBytes) + " bytes up, " +
         std::to_string(entry.downloadBytes) + " bytes down, recorded " +
         entry.recordedAt.toUtc().toIso8601String();
}

// Adds a sample to the open entry of its node, or starts one. An open entry with 100 bytes up and
// 400 down that meets a sample of 50 up and 20 down becomes 150 up and 420 down, with the sample's
// recording time and its old id.
Task<OfflineUsageAccumulation> OfflineUsageOutboxStore::accumulate(OfflineUsageSample sample) {
  Task<base::SerialChain::Guard> joining = chain_.join();
  // The guard lives until the coroutine ends, which makes the read, the change and the write one
  // step for other outbox calls.
  base::SerialChain::Guard turn = co_await std::move(joining);
  Task<std::vector<OfflineUsageOutboxEntry>> reading = _load(sample.scope);
  std::vector<OfflineUsageOutboxEntry> entries = co_await std::move(reading);
  const std::int64_t upload = std::max<std::int64_t>(0, sample.uploadBytes);
  const std::int64_t download = std::max<std::int64_t>(0, sample.downloadBytes);
  // Searches from the newest entry back. Sealed entries are passed over, so the figures handed out
  // under an id don't change afterwards.
  auto open = std::find_if(entries.rbegin(), entries.rend(), [&](const auto& entry) {
    return !entry.sealed && entry.nodeName == sample.nodeName && entry.source == kSource &&
           entry.deviceId == sample.scope.deviceId;
  });
  OfflineUsageAccumulation result;
  if (open == entries.rend()) {
    // A new entry past the limit makes room by letting the oldest sealed ones go: they are the
    // reports the service has refused to take the longest.
    while (entries.size() >= kMaxEntries) {
      // New entries go to the end, so the first sealed one from the front is the oldest.
      auto oldest = std::find_if(entries.begin(), entries.end(),
                                 [](const auto& entry) { return entry.sealed; });
      // With nothing sealed left to drop, the list grows past the limit rather than lose open
      // traffic.
      if (oldest == entries.end())
        break;
      // Copied before `erase` makes the iterator invalid; the caller learns from `dropped` what
      // was given up.
      result.dropped.push_back(*oldest);
      entries.erase(oldest);
    }
    // A reference into the result: the lines below fill what is returned, and `push_back` stores a
    // copy.
    OfflineUsageOutboxEntry& entry = result.entry;
    entry.id = offlineNonce();
    entry.createdAt = DateTime::nowUtc();
    entry.recordedAt = sample.recordedAt.toUtc();
    entry.nodeName = sample.nodeName;
    entry.uploadBytes = upload;
    entry.downloadBytes = download;
    entry.deviceId = sample.scope.deviceId;
    entries.push_back(entry);
  } else {
    // Traffic of one node merges into its open entry instead of growing the list.
    result.entry = open->copyWith({.downloadBytes = open->downloadBytes + download,
                                   .recordedAt = sample.recordedAt.toUtc(),
                                   .uploadBytes = open->uploadBytes + upload});
    *open = result.entry;
  }
  Task<void> writing = _write(sample.scope, std::move(entries));
  co_await std::move(writing);
  co_return result;
}

// Waits its turn too, so it can't read while another call is between its read and its write.
Task<std::vector<OfflineUsageOutboxEntry>> OfflineUsageOutboxStore::load(OfflineAccessScope scope) {
  Task<base::SerialChain::Guard> joining = chain_.join();
  base::SerialChain::Guard turn = co_await std::move(joining);
  Task<std::vector<OfflineUsageOutboxEntry>> reading = _load(scope);
  co_return co_await std::move(reading);
}

// Seals all entries and returns them only after the write succeeded. Traffic that arrives later
// starts a new entry, so it isn't lost when the sealed ones are removed.
Task<std::vector<OfflineUsageOutboxEntry>>
OfflineUsageOutboxStore::sealPending(OfflineAccessScope scope) {
  Task<base::SerialChain::Guard> joining = chain_.join();
  base::SerialChain::Guard turn = co_await std::move(joining);
  Task<std::vector<OfflineUsageOutboxEntry>> reading = _load(scope);
  std::vector<OfflineUsageOutboxEntry> entries = co_await std::move(reading);
  for (auto& entry : entries)
    entry.sealed = true;
  // Passes a copy, because the entries are still needed for the return.
  Task<void> writing = _write(scope, entries);
  co_await std::move(writing);
  co_return entries;
}

Task<void> OfflineUsageOutboxStore::remove(OfflineAccessScope scope, std::string id) {
  Task<base::SerialChain::Guard> joining = chain_.join();
  base::SerialChain::Guard turn = co_await std::move(joining);
  Task<std::vector<OfflineUsageOutboxEntry>> reading = _load(scope);
  std::vector<OfflineUsageOutboxEntry> entries = co_await std::move(reading);
  // Matches by id alone, so entries added since the sealing stay. An unknown id changes nothing,
  // though the list is still written.
  std::erase_if(entries, [&](const auto& entry) { return entry.id == id; });
  Task<void> writing = _write(scope, std::move(entries));
  co_await std::move(writing);
}

// Waits for its turn so that an `accumulate` already under way can't write the old list back after
// the removal.
Task<void> OfflineUsageOutboxStore::clear(OfflineAccessScope scope) {
  Task<base::SerialChain::Guard> joining = chain_.join();
  base::SerialChain::Guard turn = co_await std::move(joining);
  Task<void> removing = store_.remove(keyFor(scope));
  co_await std::move(removing);
}

// Random rather than counted, so new ids need no stored counter.
std::string offlineNonce() {
  return base::randomHex(32);
}

// ---- failure classes ----

bool isOfflineTransientError(std::exception_ptr error) {
  // An API error with a positive status is decided by that status alone: 503 is transient, 404 is
  // not, whatever the message says. Without such a status it falls through to the word search
  // below.
  try {
    if (error)
      std::rethrow_exception(error);
  } catch (const TOVIRAApiError& api) {
    // 429: the service asks the client to come back later, which is what a transient failure
    // means here; taking it for a refusal would drop a report the service never looked at.
    if (api.statusCode() > 0)
      return api.statusCode() == 408 || api.statusCode() == 429 ||
             (api.statusCode() >= 500 && api.statusCode() <= 599);
  } catch (const base::ClientException&) {
    // The type alone decides here; the message is not looked at.
    return true;
  } catch (const base::TimeoutError&) {
    return true;
  } catch (const base::TlsException&) {
    return true;
  } catch (...) {
  }
  // Reached by other exceptions and by API errors without a status. A null pointer gives empty
  // text and so false.
  const std::string text = base::lowerText(printedForm(error));
  return containsAny(text,
                     {"timeout", "network", "connection refused", "connection reset", "host lookup",
                      "tls", "handshake", "socket", "temporarily unavailable"});
}

// Unlike the test above, another status doesn't settle the matter: the code and then the message
// are still searched. The two tests can therefore both be true, as for a 429 whose message says
// "quota exceeded", so the order in which a caller asks matters.
bool isOfflineAuthorizationError(std::exception_ptr error) {
  try {
    if (error)
      std::rethrow_exception(error);
  } catch (const TOVIRAApiError& api) {
    if (api.statusCode() == 401 || api.statusCode() == 403)
      return true;
    // Folded to upper case to match the words below: "plan_expired" becomes "PLAN_EXPIRED" and
    // matches "PLAN_".
    const std::string code = base::asciiUpper(api.code());
    if (code == "401" || code == "403" || code.starts_with("AUTH_") ||
        containsAny(code, {"SUBSCRIPTION", "PLAN_", "FORBIDDEN", "REVOK"}))
      return true;
  } catch (...) {
  }
  // For exceptions other than API errors this is the only test, so it uses whole phrases where a
  // single word would match too much.
  const std::string text = base::lowerText(printedForm(error));
  return containsAny(text, {"subscription expired", "quota exceeded", "account banned",
                            "device revoked", "access denied", "forbidden"});
}

} // namespace tovira
