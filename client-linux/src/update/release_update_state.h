#pragma once

// Where the client stands with respect to a newer release: the controller's one update value,
// its status enumeration, the decision of the last release check kept in the preferences (so a
// required update still blocks use after a restart without the service), and the version
// comparison that decides whether a release targets a newer client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/date_time.h"
#include "base/task.h"
#include "models/account_commerce_records.h"

namespace tovira::base {
class Prefs;
}

namespace tovira {

// The running client's identity, fixed at build time: the release check's query, the decision
// cache, the recovery transaction and the connection-resume identity all use this pair.
extern const char* const kReleaseClientVersion;
extern const std::int64_t kReleaseClientBuild;

// In this order; the status label relies on it.
enum class ReleaseUpdateStatus {
  none,
  checking,
  recommended,
  required,
  downloading,
  verifying,
  readyToInstall,
  installing,
  failed,
};

// A package this run downloaded and proved; only this run may install it.
struct VerifiedLinuxReleasePackage {
  // Absolute path of the package file.
  std::string path;
  // 64 lower-case hexadecimal characters.
  std::string sha256;
  std::int64_t size = 0;
  bool operator==(const VerifiedLinuxReleasePackage&) const = default;
};

// One progress report of a download: `downloading` while bytes arrive, `verifying` once all
// have arrived.
struct LinuxReleaseProgress {
  ReleaseUpdateStatus status = ReleaseUpdateStatus::downloading;
  std::int64_t bytesReceived = 0;
  std::int64_t totalBytes = 0;
  bool operator==(const LinuxReleaseProgress&) const = default;
};

// Immutable: every change of the update's progress makes a new value.
struct ReleaseUpdateState {
  ReleaseUpdateStatus status = ReleaseUpdateStatus::none;
  std::optional<ReleaseUpdateInfo> release;
  // The error text shown to the user; empty when there is none.
  std::string message;
  std::int64_t bytesReceived = 0;
  std::int64_t totalBytes = 0;
  // The last successful check (or the cached decision's), UTC.
  std::optional<base::DateTime> checkTime;
  std::optional<VerifiedLinuxReleasePackage> verifiedPackage;

  // A required release is known, whatever the status.
  bool blocksUse() const;
  bool hasRecommendedUpdate() const;
  // Received over total, clamped to 0..1; none while the total is 0 or less.
  std::optional<double> downloadFraction() const;
  bool operator==(const ReleaseUpdateState&) const = default;
};

struct CachedReleaseDecision {
  ReleaseUpdateInfo release;
  base::DateTime checkTime;
  std::string checkedClientVersion;
  std::int64_t checkedClientBuild = 0;
  bool operator==(const CachedReleaseDecision&) const = default;
};

// The decision of the last successful release check and the banner's dismissal, in the
// preferences. Stateless.
class ReleaseUpdateCacheStore {
public:
  static constexpr const char* kDecisionKey = "tovira.release_update.decision.v1";
  static constexpr const char* kDismissedVersionKey = "tovira.release_update.dismissed_version";
  static constexpr const char* kDismissedAtKey = "tovira.release_update.dismissed_at";

  // Writes the decision with this client's identity; a refused write raises.
  static base::Task<void> save(base::Prefs& prefs, ReleaseUpdateInfo release,
                               base::DateTime checkTime);
  // Nothing for a missing, blank or malformed decision; never raises.
  static std::optional<CachedReleaseDecision> load(const base::Prefs& prefs);
  // Removes the decision and the dismissal, in this order.
  static base::Task<void> clear(base::Prefs& prefs);
};

// Negative, 0 or positive as `version` is older than, equal to or newer than the running
// client's: N.N.N (with an optional "-" or "+" suffix, which plays no part) by number, anything
// else as trimmed text.
int compareReleaseVersions(std::string_view version);
// The release has an update whose version is newer, or equal with a build above `runningBuild`.
bool releaseTargetsNewerClient(const ReleaseUpdateInfo& release, std::int64_t runningBuild);

} // namespace tovira
