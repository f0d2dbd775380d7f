/*
 * Answers what the known release means for this client and keeps the last decision across
 * restarts. `save` packs the release, the time of the check and this client's identity into one
 * JSON text under a single preference key; `load` reads the same names back, and `clear` drops
 * that text together with the banner's dismissal. The version comparison turns both versions into
 * three numbers where it can, and `releaseTargetsNewerClient` lets the build number settle a tie.
 */
#include "update/release_update_state.h"

#include <algorithm>
#include <regex>

#include "base/json.h"
#include "base/prefs.h"
#include "base/text.h"
#include "models/json_readers.h"

#ifndef TOVIRA_APP_VERSION
#error "TOVIRA_APP_VERSION must name the release (set by the build)"
#endif
#ifndef TOVIRA_APP_BUILD
#error "TOVIRA_APP_BUILD must name the build number (set by the build)"
#endif

namespace tovira {

const char* const kReleaseClientVersion = TOVIRA_APP_VERSION;
const std::int64_t kReleaseClientBuild = TOVIRA_APP_BUILD;

bool ReleaseUpdateState::blocksUse() const {
  return release && release->isRequired();
}

// Excludes a required release, so this and `blocksUse` are never true together.
bool ReleaseUpdateState::hasRecommendedUpdate() const {
  return release && release->hasUpdate && !release->isRequired();
}

std::optional<double> ReleaseUpdateState::downloadFraction() const {
  if (totalBytes <= 0)
    return std::nullopt;
  // Converted before dividing: 50 of 200 bytes gives 0.25, where integers would give 0. The clamp
  // covers a server that sends more than the announced total.
  return std::clamp(static_cast<double>(bytesReceived) / static_cast<double>(totalBytes), 0.0, 1.0);
}

base::Task<void> ReleaseUpdateCacheStore::save(base::Prefs& prefs, ReleaseUpdateInfo release,
                                               base::DateTime checkTime) {
  // These names are the stored format and must match those in `load`; some differ from the fields,
  // such as "latestVersion" for `version`.
  Json decision = Json::object();
  decision["hasUpdate"] = release.hasUpdate;
  decision["latestVersion"] = release.version;
  decision["latestBuild"] = release.build;
  decision["downloadUrl"] = release.downloadUrl;
  decision["sha256"] = release.sha256;
  decision["signatureType"] = release.signatureType;
  decision["fileSize"] = release.fileSize;
  decision["releaseNotes"] = release.releaseNotes;
  decision["updateLevel"] = release.updateLevel;
  decision["minSupportedVersion"] = release.minSupportedVersion;
  decision["checkedAt"] = checkTime.toUtc().toIso8601String();
  decision["checkedClientVersion"] = kReleaseClientVersion;
  decision["checkedClientBuild"] = kReleaseClientBuild;
  const bool written = co_await prefs.setString(kDecisionKey, base::encodeJson(decision));
  if (!written)
    throw base::StateError("Could not save the update decision");
}

std::optional<CachedReleaseDecision> ReleaseUpdateCacheStore::load(const base::Prefs& prefs) {
  // A damaged decision must not stop the client, so whatever the parsing below raises ends in the
  // same empty result as a missing one.
  try {
    const std::optional<std::string> text = prefs.getString(kDecisionKey);
    if (!text || base::trimText(*text).empty())
      return std::nullopt;
    const std::optional<Json> decoded = base::tryParseJson(*text);
    // A bare number or an array is valid JSON too, but holds no decision.
    if (!decoded || !decoded->is_object())
      return std::nullopt;
    const Json& value = *decoded;
    using detail::textAt;
    const base::DateTime checkedAt = base::DateTime::parse(textAt(value, "checkedAt"));
    ReleaseUpdateInfo release;
    release.hasUpdate = detail::_toBool(detail::valueAt(value, "hasUpdate"));
    release.version = textAt(value, "latestVersion");
    release.build = detail::_toInt(detail::valueAt(value, "latestBuild"));
    release.downloadUrl = textAt(value, "downloadUrl");
    release.sha256 = textAt(value, "sha256");
    release.signatureType = textAt(value, "signatureType");
    release.fileSize = detail::_toInt(detail::valueAt(value, "fileSize"));
    release.releaseNotes = textAt(value, "releaseNotes");
    // A null level becomes "none"; other values are lowered so that later comparisons need not
    // care about case.
    const Json& level = detail::valueAt(value, "updateLevel");
    release.updateLevel = level.is_null() ? "none" : base::lowerText(textAt(value, "updateLevel"));
    release.minSupportedVersion = textAt(value, "minSupportedVersion");
    return CachedReleaseDecision{
        .release = std::move(release),
        .checkTime = checkedAt.toUtc(),
        .checkedClientVersion = textAt(value, "checkedClientVersion"),
        .checkedClientBuild = detail::_toInt(detail::valueAt(value, "checkedClientBuild")),
    };
  } catch (...) {
    return std::nullopt;
  }
}

base::Task<void> ReleaseUpdateCacheStore::clear(base::Prefs& prefs) {
  // The first refused removal raises and leaves the keys after it untouched.
  for (const char* key : {kDecisionKey, kDismissedVersionKey, kDismissedAtKey}) {
    const bool removed = co_await prefs.remove(key);
    if (!removed)
      throw base::StateError("Could not clear the update decision");
  }
}

namespace {

struct VersionNumbers {
  std::int64_t parts[3];
};

// "1.4.2-beta" gives 1, 4 and 2; "1.4" does not match and gives nothing, as does a part that
// `parseIntText` refuses.
std::optional<VersionNumbers> versionNumbers(const std::string& text) {
  static const std::regex pattern(R"(^(\d+)\.(\d+)\.(\d+)(?:[-+].*)?$)");
  std::smatch match;
  if (!std::regex_match(text, match, pattern))
    return std::nullopt;
  VersionNumbers numbers{};
  for (int i = 0; i < 3; ++i) {
    const std::optional<std::int64_t> part = detail::parseIntText(match[i + 1].str());
    if (!part)
      return std::nullopt;
    numbers.parts[i] = *part;
  }
  return numbers;
}

// Reduces the difference in its own type, so a 64-bit one is not cut down to int before its sign
// is known.
int sign(auto difference) {
  return difference < 0 ? -1 : (difference > 0 ? 1 : 0);
}

} // namespace

int compareReleaseVersions(std::string_view version) {
  const std::string given = base::trimText(version);
  const std::string running = base::trimText(kReleaseClientVersion);
  const auto a = versionNumbers(given);
  const auto b = versionNumbers(running);
  // By number 1.10.0 is newer than 1.9.0, while as text it would sort first. If either side is not
  // in this form, both are compared as text.
  if (a && b) {
    for (int i = 0; i < 3; ++i) {
      if (a->parts[i] != b->parts[i])
        return sign(a->parts[i] - b->parts[i]);
    }
    return 0;
  }
  return sign(given.compare(running));
}

bool releaseTargetsNewerClient(const ReleaseUpdateInfo& release, std::int64_t runningBuild) {
  if (!release.hasUpdate)
    return false;
  const int order = compareReleaseVersions(release.version);
  // With equal versions, build 41 is newer for a client running build 40 but not for one running
  // 41. A higher build never makes up for an older version.
  return order > 0 || (order == 0 && runningBuild < release.build);
}

} // namespace tovira
