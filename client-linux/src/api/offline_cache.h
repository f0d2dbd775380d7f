#pragma once

// What lets a signed-in user keep working while the service is unreachable, kept in the keyring
// per offline access scope (API base, user, device):
// - `OfflineManifestCacheStore`: the last client manifest, for at most a day and never past the
//   subscription's end; `offlineNodesFromManifest` makes its node list.
// - `OfflineUsageOutboxStore`: traffic counted per node until the service took the report;
//   entries grow while traffic is counted, are sealed before delivery, and their id is the
//   report's nonce. Every operation runs on the store's chain, one after another.
// Damaged stored contents are deleted and reported (never trusted, never raised); failures of
// the keyring itself are raised. The controller makes one store of each kind at start-up.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "api/secure_value_store.h"
#include "base/date_time.h"
#include "base/json.h"
#include "base/task.h"
#include "models/client_manifest.h"
#include "models/node_info.h"

namespace tovira {

struct OfflineAccessScope {
  std::string apiBase;
  std::string userId;
  std::string deviceId;
  bool isValid() const;
};

// URL-safe Base64 (no "=") of the trimmed API base, user and device joined by NUL characters.
std::string offlineScopeKey(const OfflineAccessScope& scope);

using OfflineSecureValueStore = SecureValueStore;

struct OfflineManifestCacheRecord {
  OfflineAccessScope scope;
  base::DateTime fetchedAt;
  base::DateTime offlineExpiresAt;
  std::int64_t planLevel = 0;
  std::string planName;
  std::string subscriptionExpiresAt;
  std::string configVersion;
  // Shared, never changed: copies of a record (and the manifests read from it) share it.
  base::SharedJson manifestJson;

  base::Json toJson() const;
  // The JSON text of `toJson`, written without copying the manifest.
  std::string encode() const;
  static std::optional<OfflineManifestCacheRecord> fromJson(const base::Json& value);
  // Same, taking over the stored manifest instead of copying it.
  static std::optional<OfflineManifestCacheRecord> fromJson(base::Json&& value);
  bool isUsable(std::optional<base::DateTime> instant = std::nullopt) const;
  ClientManifest manifest() const;
};

struct OfflineManifestSave {
  std::string configVersion;
  base::SharedJson manifest;
  std::int64_t planLevel = 0;
  std::string planName;
  OfflineAccessScope scope;
  std::string subscriptionExpiresAt;
};

class OfflineManifestCacheStore {
public:
  static constexpr std::int64_t kOfflineLifetimeSeconds = 86400;

  explicit OfflineManifestCacheStore(OfflineSecureValueStore store = {})
      : store_(std::move(store)) {}
  static std::string keyFor(const OfflineAccessScope& scope);
  // Fails with "invalid offline manifest cache" when the record would not be usable now; an
  // older record then stays.
  base::Task<OfflineManifestCacheRecord> save(OfflineManifestSave save);
  base::Task<std::optional<OfflineManifestCacheRecord>> load(OfflineAccessScope scope);
  base::Task<void> clear(OfflineAccessScope scope);
  // Why stored records were deleted as damaged, oldest first (never their contents).
  const std::vector<std::string>& discarded() const { return discarded_; }

private:
  OfflineSecureValueStore store_;
  std::vector<std::string> discarded_;
};

std::vector<NodeInfo> offlineNodesFromManifest(const ClientManifest& manifest);

struct OfflineUsageOutboxEntry {
  struct Changes {
    std::optional<std::int64_t> downloadBytes{};
    std::optional<base::DateTime> recordedAt{};
    std::optional<bool> sealed{};
    std::optional<std::int64_t> uploadBytes{};
  };

  std::string id;
  base::DateTime createdAt;
  base::DateTime recordedAt;
  std::string nodeName;
  std::int64_t uploadBytes = 0;
  std::int64_t downloadBytes = 0;
  std::string source = "linux-client";
  std::string deviceId;
  bool sealed = false;

  base::Json toJson() const;
  static std::optional<OfflineUsageOutboxEntry> fromJson(const base::Json& value);
  OfflineUsageOutboxEntry copyWith(const Changes& changes) const;
  bool operator==(const OfflineUsageOutboxEntry&) const = default;
};

struct OfflineUsageSample {
  std::int64_t downloadBytes = 0;
  std::string nodeName;
  base::DateTime recordedAt;
  OfflineAccessScope scope;
  std::int64_t uploadBytes = 0;
};

// What `accumulate` did: the entry the traffic went into, and the oldest sealed entries the
// outbox let go to stay within its limit.
struct OfflineUsageAccumulation {
  OfflineUsageOutboxEntry entry;
  std::vector<OfflineUsageOutboxEntry> dropped;
};

// An entry for a log line: node, bytes and recording time (never its id, the report's nonce).
std::string describeOfflineUsageEntry(const OfflineUsageOutboxEntry& entry);

class OfflineUsageOutboxStore {
public:
  // Entries kept per scope at most. Each maintenance pass seals at most one entry per node, so
  // this holds hours of reports while the service is unreachable; beyond it the oldest sealed
  // entries go first, and `accumulate` names them.
  static constexpr std::size_t kMaxEntries = 256;

  explicit OfflineUsageOutboxStore(OfflineSecureValueStore store = {}) : store_(std::move(store)) {}
  static std::string keyFor(const OfflineAccessScope& scope);

  // Adds traffic to the node's last unsealed entry, or starts a new one.
  base::Task<OfflineUsageAccumulation> accumulate(OfflineUsageSample sample);
  base::Task<std::vector<OfflineUsageOutboxEntry>> load(OfflineAccessScope scope);
  base::Task<std::vector<OfflineUsageOutboxEntry>> sealPending(OfflineAccessScope scope);
  base::Task<void> remove(OfflineAccessScope scope, std::string id);
  base::Task<void> clear(OfflineAccessScope scope);
  const std::vector<std::string>& discarded() const { return discarded_; }

private:
  base::Task<std::vector<OfflineUsageOutboxEntry>> _load(OfflineAccessScope scope);
  base::Task<void> _write(OfflineAccessScope scope, std::vector<OfflineUsageOutboxEntry> entries);

  OfflineSecureValueStore store_;
  base::SerialChain chain_;
  std::vector<std::string> discarded_;
};

// 64 lower-case hex digits from 32 secure random bytes.
std::string offlineNonce();

// A failure after which offline data is kept and the work deferred; a service that asks to wait
// (429) is one.
bool isOfflineTransientError(std::exception_ptr error);
// A failure that means the service no longer grants access.
bool isOfflineAuthorizationError(std::exception_ptr error);

} // namespace tovira
