#include "base/prefs.h"

#include <cstdint>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.h"

using namespace tovira::base;
using tovira::testing::readFile;
using tovira::testing::writeFile;
namespace fs = std::filesystem;

namespace {

class PrefsTest : public tovira::testing::Sandbox {
protected:
  fs::path file() const { return configHome() / "tovira" / "preferences.json"; }

  std::vector<fs::path> folderEntries() const {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(file().parent_path())) {
      entries.push_back(entry.path().filename());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }
};

// Keys as the other subsystems form them: scopes made of e-mails, Base64 and digests.
const std::vector<std::string> kAwkwardKeys = {
    "tovira.auth.user.v1",
    "tovira.offline.scope.v1.alice+test@example.com",
    "tovira.payment.v1.aHR0cHM6Ly9hcGkuZXhhbXBsZS5jb20vYXBpL3Yx==",
    "key=with=equals",
    "[section]",
    "  leading blanks",
    "trailing blank ",
    "line\nbreak\tand\\backslash\"quote",
    "ünïcødé 键",
    "",
};

TEST_F(PrefsTest, EveryTypeRoundTripsUnderAnyKeyAndSurvivesReopening) {
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const std::int64_t small = std::numeric_limits<std::int64_t>::min();
  {
    Prefs prefs(file());
    for (size_t i = 0; i < kAwkwardKeys.size(); ++i) {
      const std::string& key = kAwkwardKeys[i];
      ASSERT_TRUE(prefs.setString(key + "/text", "value " + key)) << key;
      ASSERT_TRUE(prefs.setInt(key + "/int", i % 2 ? big - i : small + i)) << key;
      ASSERT_TRUE(prefs.setBool(key + "/bool", i % 2 == 0)) << key;
      ASSERT_TRUE(prefs.setStringList(key + "/list", {key, "", "b=c"})) << key;
    }
    ASSERT_TRUE(prefs.setStringList("empty list", {}));
    ASSERT_TRUE(prefs.setInt("zero", 0));
  }
  Prefs reopened(file());
  EXPECT_FALSE(reopened.loadProblem());
  for (size_t i = 0; i < kAwkwardKeys.size(); ++i) {
    const std::string& key = kAwkwardKeys[i];
    EXPECT_EQ(reopened.getString(key + "/text"), "value " + key) << key;
    EXPECT_EQ(reopened.getInt(key + "/int"), i % 2 ? big - std::int64_t(i) : small + i) << key;
    EXPECT_EQ(reopened.getBool(key + "/bool"), i % 2 == 0) << key;
    EXPECT_EQ(reopened.getStringList(key + "/list"), (std::vector<std::string>{key, "", "b=c"}))
        << key;
  }
  EXPECT_EQ(reopened.getStringList("empty list"), std::vector<std::string>{});
  EXPECT_EQ(reopened.getInt("zero"), 0);
}

TEST_F(PrefsTest, AValueReadAsAnotherTypeIsNone) {
  Prefs prefs(file());
  ASSERT_TRUE(prefs.setString("text", "1"));
  ASSERT_TRUE(prefs.setInt("int", 1));
  ASSERT_TRUE(prefs.setBool("bool", true));
  ASSERT_TRUE(prefs.setStringList("list", {"1"}));
  EXPECT_EQ(prefs.getInt("text"), std::nullopt);
  EXPECT_EQ(prefs.getBool("text"), std::nullopt);
  EXPECT_EQ(prefs.getStringList("text"), std::nullopt);
  EXPECT_EQ(prefs.getString("int"), std::nullopt);
  EXPECT_EQ(prefs.getBool("int"), std::nullopt);
  EXPECT_EQ(prefs.getInt("bool"), std::nullopt);
  EXPECT_EQ(prefs.getString("list"), std::nullopt);
  EXPECT_EQ(prefs.getString("missing"), std::nullopt);
}

TEST_F(PrefsTest, IntegersAndRealsInTheFileAreToldApart) {
  writeFile(file(), R"({"int": 5, "negative": -3, "real": 5.0, "fraction": 2.5,
    "too big": 18446744073709551615, "mixed list": ["a", 1], "null": null})");
  Prefs prefs(file());
  ASSERT_FALSE(prefs.loadProblem());
  EXPECT_EQ(prefs.getInt("int"), 5);
  EXPECT_EQ(prefs.getInt("negative"), -3);
  EXPECT_EQ(prefs.getInt("real"), std::nullopt);
  EXPECT_EQ(prefs.getInt("fraction"), std::nullopt);
  EXPECT_EQ(prefs.getInt("too big"), std::nullopt);
  EXPECT_EQ(prefs.getStringList("mixed list"), std::nullopt);
  EXPECT_TRUE(prefs.contains("null"));
  // Rewriting the document keeps what it does not understand, typed as it was.
  ASSERT_TRUE(prefs.setBool("flag", true));
  Prefs reopened(file());
  EXPECT_EQ(reopened.getInt("real"), std::nullopt);
  EXPECT_EQ(reopened.getInt("int"), 5);
  EXPECT_NE(readFile(file()).find("5.0"), std::string::npos);
}

TEST_F(PrefsTest, RemoveContainsAndKeysByPrefix) {
  Prefs prefs(file());
  ASSERT_TRUE(prefs.setString("tovira.a.one", "1"));
  ASSERT_TRUE(prefs.setString("language_code", "en"));
  ASSERT_TRUE(prefs.setString("tovira.a.two", "2"));
  ASSERT_TRUE(prefs.setString("tovira.b", "3"));
  EXPECT_EQ(prefs.keys("tovira.a."), (std::vector<std::string>{"tovira.a.one", "tovira.a.two"}));
  EXPECT_EQ(prefs.keys().size(), 4u);
  EXPECT_TRUE(prefs.contains("tovira.b"));
  ASSERT_TRUE(prefs.remove("tovira.b"));
  EXPECT_FALSE(prefs.contains("tovira.b"));
  EXPECT_TRUE(prefs.remove("never there"));
  EXPECT_FALSE(Prefs(file()).contains("tovira.b"));
  EXPECT_TRUE(Prefs(file()).contains("language_code"));
}

TEST_F(PrefsTest, WritesReplaceTheFileInAFolderOnlyTheUserCanEnter) {
  Prefs prefs(file());
  ASSERT_TRUE(prefs.setString("k", "v"));
  ASSERT_TRUE(prefs.setString("k", "w"));
  struct stat info {};
  ASSERT_EQ(::stat(file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // No temporary file is left behind next to the document.
  EXPECT_EQ(folderEntries(), std::vector<fs::path>{"preferences.json"});
  EXPECT_EQ(Prefs(file()).getString("k"), "w");
}

TEST_F(PrefsTest, UnreadableDocumentIsSetAsideAndReportedNotEmptied) {
  const std::vector<std::string> documents = {
      "{\"tovira.a\": \"half written",
      "[\"an\", \"array\"]",
      "\"just text\"",
      "{\"bad utf-8\": \"\xff\xfe\"}",
      "",
  };
  for (const auto& original : documents) {
    SCOPED_TRACE(original);
    fs::remove_all(file().parent_path());
    writeFile(file(), original);
    Prefs prefs(file());
    ASSERT_TRUE(prefs.loadProblem());
    ASSERT_FALSE(prefs.setAsidePath().empty());
    EXPECT_EQ(prefs.setAsidePath().parent_path(), file().parent_path());
    EXPECT_EQ(prefs.setAsidePath().filename().string().rfind("preferences.json.corrupt-", 0), 0u);
    EXPECT_EQ(readFile(prefs.setAsidePath()), original);
    EXPECT_TRUE(prefs.keys().empty());
    // The store goes on working with a fresh document; the set-aside copy stays untouched.
    ASSERT_TRUE(prefs.setString("tovira.a", "fresh"));
    EXPECT_EQ(Prefs(file()).getString("tovira.a"), "fresh");
    EXPECT_FALSE(Prefs(file()).loadProblem());
    EXPECT_EQ(readFile(prefs.setAsidePath()), original);
  }
}

TEST_F(PrefsTest, SecondCorruptionInTheSameSecondGetsItsOwnName) {
  writeFile(file(), "{");
  Prefs first(file());
  writeFile(file(), "[");
  Prefs second(file());
  ASSERT_FALSE(first.setAsidePath().empty());
  ASSERT_FALSE(second.setAsidePath().empty());
  EXPECT_NE(first.setAsidePath(), second.setAsidePath());
  EXPECT_EQ(readFile(first.setAsidePath()), "{");
  EXPECT_EQ(readFile(second.setAsidePath()), "[");
}

TEST_F(PrefsTest, WriteReportsFalseAndChangesNothingWhenTheFolderCannotBeWritten) {
  Prefs prefs(file());
  ASSERT_TRUE(prefs.setString("kept", "old"));
  // A plain file where the folder should be: nothing can be created inside it, even as root.
  fs::rename(file().parent_path(), configHome() / "moved");
  writeFile(file().parent_path(), "in the way");

  EXPECT_FALSE(prefs.setString("kept", "new"));
  EXPECT_FALSE(prefs.setInt("added", 1));
  EXPECT_FALSE(prefs.remove("kept"));
  EXPECT_EQ(prefs.getString("kept"), "old");
  EXPECT_FALSE(prefs.contains("added"));

  Prefs fresh(configHome() / "tovira" / "sub" / "preferences.json");
  EXPECT_FALSE(fresh.setBool("b", true));
  EXPECT_FALSE(fresh.contains("b"));
}

TEST_F(PrefsTest, TextThatIsNotUtf8IsRefusedNotMangled) {
  Prefs prefs(file());
  ASSERT_TRUE(prefs.setString("k", "good"));
  EXPECT_FALSE(prefs.setString("k", "bad \xc3("));
  EXPECT_FALSE(prefs.setString("bad key \xff", "v"));
  EXPECT_FALSE(prefs.setStringList("list", {"ok", "\xff"}));
  EXPECT_EQ(prefs.getString("k"), "good");
  EXPECT_EQ(prefs.keys(), std::vector<std::string>{"k"});
}

TEST_F(PrefsTest, DefaultPathFollowsTheConfigFolderElseHome) {
  struct Case {
    std::optional<std::string> config;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {configHome().string(), configHome() / "tovira" / "preferences.json"},
      {std::nullopt, home() / ".config" / "tovira" / "preferences.json"},
      {"", home() / ".config" / "tovira" / "preferences.json"},
      {"relative/config", home() / ".config" / "tovira" / "preferences.json"},
  };
  for (const auto& c : cases) {
    setEnv("XDG_CONFIG_HOME", c.config);
    EXPECT_EQ(Prefs::defaultPath(), c.expected) << c.config.value_or("(unset)");
  }
}

TEST_F(PrefsTest, SharedStoreLivesAtTheDefaultPath) {
  Prefs::resetShared();
  ASSERT_TRUE(Prefs::shared().setString("tovira.shared", "yes"));
  EXPECT_EQ(Prefs::shared().path(), file());
  EXPECT_EQ(Prefs(file()).getString("tovira.shared"), "yes");
  Prefs::resetShared();
}

} // namespace
