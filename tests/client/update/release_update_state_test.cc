// The update state's derived values, the version comparison and the decision cache read back
// from a real preferences file.

#include "update/release_update_state.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

using base::runUntilComplete;

// The one-argument comparison is against the running client, 1.3.35. Parts compare as numbers:
// 1.10.0 is newer because 10 exceeds 3, and 1.3.4 is older because 4 is below 35, though text
// order would say the opposite in both cases. Surrounding spaces and the suffixes "-beta" and "+7"
// do not count. "v1.3.36" is not plain numbers, and as text its "v" sorts after "1".
TEST(ReleaseVersions, NumbersCompareByPartAndAnythingElseAsText) {
  struct Case {
    const char* version;
    int sign;
  };
  const Case cases[] = {
      {"1.10.0", 1}, {"1.3.4", -1},      {"1.3.35", 0},   {" 1.3.35 ", 0},
      {"1.3.36", 1}, {"1.3.35-beta", 0}, {"1.3.35+7", 0}, {"2.0.0", 1},
      {"1.4", 1},    {"v1.3.36", 1},     {"1.3", -1},     {"0.9.99", -1},
  };
  for (const Case& c : cases) {
    const int order = compareReleaseVersions(c.version);
    // Only the sign is compared, so the function may return any magnitude: an order of 7 becomes 1
    // - 0 = 1.
    EXPECT_EQ((order > 0) - (order < 0), c.sign) << c.version;
  }
  // With equal versions the build decides: 2026111002 is newer than 2026111001, and an equal build
  // is not. A higher version is enough even with the same build, but hasUpdate set to false
  // overrides both.
  ReleaseUpdateInfo release;
  release.hasUpdate = true;
  release.version = "1.3.35";
  release.build = 2026111002;
  EXPECT_TRUE(releaseTargetsNewerClient(release, 2026111001));
  release.build = 2026111001;
  EXPECT_FALSE(releaseTargetsNewerClient(release, 2026111001));
  release.version = "1.3.36";
  EXPECT_TRUE(releaseTargetsNewerClient(release, 2026111001));
  release.hasUpdate = false;
  EXPECT_FALSE(releaseTargetsNewerClient(release, 2026111001));
}

// Walks one state object through its derived values. Without a release nothing blocks or is
// recommended, and the download fraction has no value in the default state.
TEST(ReleaseUpdateState, DerivedValues) {
  ReleaseUpdateState state;
  EXPECT_FALSE(state.blocksUse());
  EXPECT_FALSE(state.hasRecommendedUpdate());
  EXPECT_EQ(state.downloadFraction(), std::nullopt);
  state.release = ReleaseUpdateInfo();
  state.release->hasUpdate = true;
  // The level is matched without regard to spaces and letter case, so this blocks use. Required
  // and recommended exclude each other in both directions.
  state.release->updateLevel = " Required ";
  EXPECT_TRUE(state.blocksUse());
  EXPECT_FALSE(state.hasRecommendedUpdate());
  state.release->updateLevel = "recommended";
  EXPECT_FALSE(state.blocksUse());
  EXPECT_TRUE(state.hasRecommendedUpdate());
  // 50 of 200 bytes give 0.25. 300 of 200 would give 1.5 and is capped at 1.0, so a server that
  // sends more than announced cannot push the progress past full.
  state.totalBytes = 200;
  state.bytesReceived = 50;
  EXPECT_EQ(state.downloadFraction(), 0.25);
  state.bytesReceived = 300;
  EXPECT_EQ(state.downloadFraction(), 1.0);
}

class ReleaseDecisionCache : public testing::Sandbox {
protected:
  void store(const std::string& text) {
    ASSERT_TRUE(runUntilComplete(prefs().setString(ReleaseUpdateCacheStore::kDecisionKey, text)));
  }
  // Creates the preferences on first use and returns the same object afterwards, so what a test
  // stores and what the cache store reads go through one instance.
  base::Prefs& prefs() {
    if (!prefs_)
      prefs_ = std::make_unique<base::Prefs>(root() / "preferences.json");
    return *prefs_;
  }
  std::unique_ptr<base::Prefs> prefs_;
};

TEST_F(ReleaseDecisionCache, ASavedDecisionReadsBackWithTheClientIdentity) {
  const ReleaseUpdateInfo release{.hasUpdate = true,
                                  .version = "1.4.0",
                                  .build = 2026120101,
                                  .downloadUrl = "https://dl.one.test/tovira_1.4.0_amd64.deb",
                                  .sha256 = std::string(64, 'a'),
                                  .signatureType = "none",
                                  .fileSize = 1234,
                                  .releaseNotes = "Notes",
                                  .updateLevel = "required",
                                  .minSupportedVersion = "1.3.0"};
  const auto checked = base::DateTime::utc(2026, 12, 1, 8, 30);
  runUntilComplete(ReleaseUpdateCacheStore::save(prefs(), release, checked));
  const auto text = prefs().getString(ReleaseUpdateCacheStore::kDecisionKey);
  ASSERT_TRUE(text);
  std::vector<std::string> keys;
  const base::Json stored = base::parseJson(*text);
  for (const auto& [key, value] : stored.items())
    keys.push_back(key);
  // The comparison covers the order as well as the names. The stored names differ from the fields
  // in places: version is kept as latestVersion and build as latestBuild.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"hasUpdate", "latestVersion", "latestBuild", "downloadUrl",
                                      "sha256", "signatureType", "fileSize", "releaseNotes",
                                      "updateLevel", "minSupportedVersion", "checkedAt",
                                      "checkedClientVersion", "checkedClientBuild"}));
  const auto decision = ReleaseUpdateCacheStore::load(prefs());
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->release, release);
  EXPECT_EQ(decision->checkTime, checked);
  // The test never passes the client's identity to save, which adds the running version and build
  // itself.
  EXPECT_EQ(decision->checkedClientVersion, "1.3.35");
  EXPECT_EQ(decision->checkedClientBuild, 2026111001);

  // Both dismissal keys are set first so that clear has to remove them along with the decision;
  // the empty key list then proves that all three are gone.
  runUntilComplete(prefs().setString(ReleaseUpdateCacheStore::kDismissedVersionKey, "1.4.0"));
  runUntilComplete(prefs().setString(ReleaseUpdateCacheStore::kDismissedAtKey, "x"));
  runUntilComplete(ReleaseUpdateCacheStore::clear(prefs()));
  EXPECT_TRUE(prefs().keys().empty());
  EXPECT_EQ(ReleaseUpdateCacheStore::load(prefs()), std::nullopt);
}

TEST_F(ReleaseDecisionCache, MalformedDecisionsAreIgnoredAndLenientFieldsRead) {
  // Empty and blank text, JSON that is not an object, broken JSON, and an object whose check time
  // is missing or unreadable all read as no decision, without an exception.
  for (const char* text : {"", "   ", "[1]", "{bad", R"({"hasUpdate":true})",
                           R"({"hasUpdate":true,"checkedAt":"yesterday"})"}) {
    store(text);
    EXPECT_EQ(ReleaseUpdateCacheStore::load(prefs()), std::nullopt) << text;
  }
  // Fields of the wrong type are converted where possible: "yes" counts as true, digits in a
  // string become a number, 12.0 becomes 12, and text is trimmed. The absent client version reads
  // as empty.
  store(R"({"hasUpdate":"yes","latestVersion":" 1.4.0 ","latestBuild":"2026120101",)"
        R"("fileSize":12.0,"updateLevel":"  REQUIRED ","checkedAt":"2026-12-01T08:30:00+02:00",)"
        R"("checkedClientBuild":"2026111001"})");
  const auto decision = ReleaseUpdateCacheStore::load(prefs());
  ASSERT_TRUE(decision);
  EXPECT_TRUE(decision->release.isRequired());
  EXPECT_EQ(decision->release.version, "1.4.0");
  EXPECT_EQ(decision->release.build, 2026120101);
  EXPECT_EQ(decision->release.fileSize, 12);
  EXPECT_EQ(decision->release.updateLevel, "required");
  // 08:30 at an offset of +02:00 is 06:30 in UTC, the form in which the check time is held.
  EXPECT_EQ(decision->checkTime, base::DateTime::utc(2026, 12, 1, 6, 30));
  EXPECT_TRUE(decision->checkTime.isUtc());
  EXPECT_EQ(decision->checkedClientVersion, "");
  EXPECT_EQ(decision->checkedClientBuild, 2026111001);
  // A decision without an update level is still valid and gets the level "none".
  store(R"({"hasUpdate":false,"checkedAt":"2026-12-01T08:30:00Z"})");
  EXPECT_EQ(ReleaseUpdateCacheStore::load(prefs())->release.updateLevel, "none");
}

} // namespace
} // namespace tovira
