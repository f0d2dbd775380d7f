/*
 * Checks a typed key-value store kept in a single JSON document, from the setters through the disk
 * and back. A setter changes what the getters see at once and returns a `Task<bool>`, which
 * finishes when the pending write does: on a loop turn, in `flush()` or when the store is
 * destroyed. The tests mostly wait through `stored`, which runs the loop, then open another
 * `Prefs` on the same path to see what reached the file. Others put damaged documents or a blocked
 * folder in place first, and count renames with inotify to show how many writes happened.
 */
#include "base/prefs.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.h"

using namespace tovira::base;
using tovira::testing::readFile;
using tovira::testing::writeFile;
namespace fs = std::filesystem;

namespace {

// Whether the write that carries a change stored it, driving the loop until it is known.
bool stored(const Task<bool>& write) {
  return runUntilComplete(write);
}

class PrefsTest : public tovira::testing::Sandbox {
protected:
  // Built from the sandbox's config folder on each call, so every store opened in a test shares
  // one document.
  fs::path file() const { return configHome() / "tovira" / "preferences.json"; }

  std::vector<fs::path> folderEntries() const {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(file().parent_path())) {
      entries.push_back(entry.path().filename());
    }
    // Directory iteration has no defined order, so the names are sorted to make the comparison
    // stable.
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
    // The inner scope ends this store before `reopened` is built, so the values checked below can
    // only come from the file.
    Prefs prefs(file());
    for (size_t i = 0; i < kAwkwardKeys.size(); ++i) {
      const std::string& key = kAwkwardKeys[i];
      ASSERT_TRUE(stored(prefs.setString(key + "/text", "value " + key))) << key;
      // Walks inwards from both ends of the 64-bit range: i = 2 stores the minimum plus 2, i = 3
      // the maximum minus 3. A store that passed integers through a double would lose these last
      // digits.
      ASSERT_TRUE(stored(prefs.setInt(key + "/int", i % 2 ? big - i : small + i))) << key;
      ASSERT_TRUE(stored(prefs.setBool(key + "/bool", i % 2 == 0))) << key;
      ASSERT_TRUE(stored(prefs.setStringList(key + "/list", {key, "", "b=c"}))) << key;
    }
    ASSERT_TRUE(stored(prefs.setStringList("empty list", {})));
    ASSERT_TRUE(stored(prefs.setInt("zero", 0)));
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
  // The getters return optionals, so an empty list and a zero must come back as present values; a
  // missing key would give nullopt and fail here.
  EXPECT_EQ(reopened.getStringList("empty list"), std::vector<std::string>{});
  EXPECT_EQ(reopened.getInt("zero"), 0);
}

TEST_F(PrefsTest, AValueReadAsAnotherTypeIsNone) {
  Prefs prefs(file());
  // The values are ones a lenient reader could convert, such as "1" to 1 or 1 to true, so a getter
  // that coerces would be caught.
  ASSERT_TRUE(stored(prefs.setString("text", "1")));
  ASSERT_TRUE(stored(prefs.setInt("int", 1)));
  ASSERT_TRUE(stored(prefs.setBool("bool", true)));
  ASSERT_TRUE(stored(prefs.setStringList("list", {"1"})));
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
  // Written by hand because the setters take no reals, nulls or mixed lists. The "too big" number
  // is the unsigned 64-bit maximum, which lies above the signed maximum of 9223372036854775807 and
  // must read as none, not wrap to -1.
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
  // `contains` asks only whether the key is there, so a null counts although no typed getter could
  // return it.
  EXPECT_TRUE(prefs.contains("null"));
  // Rewriting the document keeps what it does not understand, typed as it was.
  ASSERT_TRUE(stored(prefs.setBool("flag", true)));
  Prefs reopened(file());
  EXPECT_EQ(reopened.getInt("real"), std::nullopt);
  EXPECT_EQ(reopened.getInt("int"), 5);
  // No other entry's text contains "5.0", so finding it proves the real kept its decimal point and
  // did not become the integer 5.
  EXPECT_NE(readFile(file()).find("5.0"), std::string::npos);
}

TEST_F(PrefsTest, RemoveContainsAndKeysByPrefix) {
  Prefs prefs(file());
  ASSERT_TRUE(stored(prefs.setString("tovira.a.one", "1")));
  ASSERT_TRUE(stored(prefs.setString("language_code", "en")));
  ASSERT_TRUE(stored(prefs.setString("tovira.a.two", "2")));
  ASSERT_TRUE(stored(prefs.setString("tovira.b", "3")));
  // The final dot in the prefix matters: it selects the two `tovira.a.` keys and leaves out
  // `tovira.b`.
  EXPECT_EQ(prefs.keys("tovira.a."), (std::vector<std::string>{"tovira.a.one", "tovira.a.two"}));
  EXPECT_EQ(prefs.keys().size(), 4u);
  EXPECT_TRUE(prefs.contains("tovira.b"));
  ASSERT_TRUE(stored(prefs.remove("tovira.b")));
  EXPECT_FALSE(prefs.contains("tovira.b"));
  // Removing an absent key counts as success, since the state asked for already holds.
  EXPECT_TRUE(stored(prefs.remove("never there")));
  EXPECT_FALSE(Prefs(file()).contains("tovira.b"));
  EXPECT_TRUE(Prefs(file()).contains("language_code"));
}

TEST_F(PrefsTest, WritesReplaceTheFileInAFolderOnlyTheUserCanEnter) {
  Prefs prefs(file());
  ASSERT_TRUE(stored(prefs.setString("k", "v")));
  ASSERT_TRUE(stored(prefs.setString("k", "w")));
  struct stat info {};
  ASSERT_EQ(::stat(file().parent_path().c_str(), &info), 0);
  // The mask drops the file type bits from `st_mode` and leaves the permission bits: everything
  // for the owner, nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // No temporary file is left behind next to the document.
  EXPECT_EQ(folderEntries(), std::vector<fs::path>{"preferences.json"});
  EXPECT_EQ(Prefs(file()).getString("k"), "w");
}

TEST_F(PrefsTest, UnreadableDocumentIsSetAsideAndReportedNotEmptied) {
  // Each kind of damage differs: text cut short, valid JSON whose root is not an object (twice),
  // bytes that are not UTF-8, and an empty file.
  const std::vector<std::string> documents = {
      "{\"tovira.a\": \"half written",
      "[\"an\", \"array\"]",
      "\"just text\"",
      "{\"bad utf-8\": \"\xff\xfe\"}",
      "",
  };
  for (const auto& original : documents) {
    SCOPED_TRACE(original);
    // Clears the copy set aside in the previous round, so each document starts in a clean folder.
    fs::remove_all(file().parent_path());
    writeFile(file(), original);
    Prefs prefs(file());
    ASSERT_TRUE(prefs.loadProblem());
    ASSERT_FALSE(prefs.setAsidePath().empty());
    EXPECT_EQ(prefs.setAsidePath().parent_path(), file().parent_path());
    // `rfind` with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(prefs.setAsidePath().filename().string().rfind("preferences.json.corrupt-", 0), 0u);
    EXPECT_EQ(readFile(prefs.setAsidePath()), original);
    EXPECT_TRUE(prefs.keys().empty());
    // The store goes on working with a fresh document; the set-aside copy stays untouched.
    ASSERT_TRUE(stored(prefs.setString("tovira.a", "fresh")));
    EXPECT_EQ(Prefs(file()).getString("tovira.a"), "fresh");
    EXPECT_FALSE(Prefs(file()).loadProblem());
    EXPECT_EQ(readFile(prefs.setAsidePath()), original);
  }
}

TEST_F(PrefsTest, SecondCorruptionInTheSameSecondGetsItsOwnName) {
  writeFile(file(), "{");
  Prefs first(file());
  // Puts a second damaged document at the same path. If both copies were given one name, the
  // second would replace the first and "{" would be lost.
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
  ASSERT_TRUE(stored(prefs.setString("kept", "old")));
  // A plain file where the folder should be: nothing can be created inside it, even as root.
  fs::rename(file().parent_path(), configHome() / "moved");
  writeFile(file().parent_path(), "in the way");

  // Until the turn's write fails, reads see the changes; then they are undone together.
  Task<bool> changed = prefs.setString("kept", "new");
  Task<bool> added = prefs.setInt("added", 1);
  EXPECT_EQ(prefs.getString("kept"), "new");
  EXPECT_EQ(prefs.getInt("added"), 1);
  // Running the loop for the first task fails the write both changes share, so `kept` returns to
  // its last stored value and `added`, which had none, disappears.
  EXPECT_FALSE(stored(changed));
  EXPECT_FALSE(stored(added));
  EXPECT_EQ(prefs.getString("kept"), "old");
  EXPECT_FALSE(prefs.contains("added"));
  EXPECT_FALSE(stored(prefs.remove("kept")));
  EXPECT_EQ(prefs.getString("kept"), "old");
  // An explicit flush reports the failure too.
  Task<bool> again = prefs.setString("kept", "newer");
  // `flush` writes without a loop turn, so the waiting task is already finished, with false, when
  // it returns.
  EXPECT_FALSE(prefs.flush());
  EXPECT_TRUE(again.done());
  EXPECT_FALSE(again.result());
  EXPECT_EQ(prefs.getString("kept"), "old");

  // The path runs through the plain file put in the way above, so this store can be opened and
  // read but its write must fail.
  Prefs fresh(configHome() / "tovira" / "sub" / "preferences.json");
  EXPECT_FALSE(stored(fresh.setBool("b", true)));
  EXPECT_FALSE(fresh.contains("b"));
}

TEST_F(PrefsTest, TextThatIsNotUtf8IsRefusedNotMangled) {
  Prefs prefs(file());
  ASSERT_TRUE(stored(prefs.setString("k", "good")));
  // \xc3 opens a two-byte sequence and "(" cannot continue it. The next two lines put bad bytes in
  // a key and in a list element.
  EXPECT_FALSE(stored(prefs.setString("k", "bad \xc3(")));
  EXPECT_FALSE(stored(prefs.setString("bad key \xff", "v")));
  EXPECT_FALSE(stored(prefs.setStringList("list", {"ok", "\xff"})));
  EXPECT_EQ(prefs.getString("k"), "good");
  // Refused changes leave no trace, neither under the bad key nor as an empty `list`.
  EXPECT_EQ(prefs.keys(), std::vector<std::string>{"k"});
}

TEST_F(PrefsTest, DefaultPathFollowsTheConfigFolderElseHome) {
  struct Case {
    std::optional<std::string> config;
    fs::path expected;
  };
  // An empty or relative XDG_CONFIG_HOME is treated like an unset one, as the XDG rules require
  // absolute paths.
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

// Counts the documents renamed into place in a folder: one per atomic write.
class WriteCounter {
public:
  // The folder must already exist, or there is nothing to watch. Non-blocking mode makes `read`
  // fail once the queue is empty, which ends the loop in `documentsWritten` instead of hanging the
  // test.
  explicit WriteCounter(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
  }
  ~WriteCounter() { ::close(fd_); }
  // Reading drains the queue, so each call counts only the renames since the one before.
  int documentsWritten() {
    int count = 0;
    // The buffer is read in place as `inotify_event` records, so it needs their alignment.
    alignas(inotify_event) char buffer[4096];
    ssize_t length;
    while ((length = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // Comparing the final name ignores other files moved into the folder. The name is padded
        // with null bytes, and building a string from it stops at the first one.
        if (event->len > 0 && std::string(event->name) == "preferences.json")
          ++count;
        // Records vary in length: `len` covers the name with its padding, so header plus `len`
        // leads to the next record.
        at += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  }

private:
  int fd_;
};

TEST_F(PrefsTest, ABurstOfChangesIsOneWriteOnTheNextLoopTurn) {
  Prefs prefs(file());
  ASSERT_TRUE(stored(prefs.setString("first", "1")));
  // Created after the first write, which makes the folder exist and keeps that write's rename out
  // of the count.
  WriteCounter writes(file().parent_path());
  const std::string before = readFile(file());

  std::vector<Task<bool>> changes;
  for (int i = 0; i < 200; ++i)
    changes.push_back(prefs.setInt("counter", i));
  changes.push_back(prefs.setStringList("list", {"a", "b"}));
  changes.push_back(prefs.remove("first"));
  // Reads see every change at once; the disk has not been touched yet.
  EXPECT_EQ(prefs.getInt("counter"), 199);
  EXPECT_FALSE(prefs.contains("first"));
  EXPECT_EQ(readFile(file()), before);
  EXPECT_EQ(writes.documentsWritten(), 0);

  for (const auto& change : changes)
    EXPECT_TRUE(stored(change));
  // 202 tasks, 200 for the counter, one list and one removal, were all answered by a single
  // rename.
  EXPECT_EQ(writes.documentsWritten(), 1);
  Prefs reopened(file());
  EXPECT_EQ(reopened.getInt("counter"), 199);
  EXPECT_EQ(reopened.getStringList("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(reopened.contains("first"));
}

TEST_F(PrefsTest, FlushAndTheEndOfTheStoreWriteWhatIsPending) {
  // Declared outside the block so the tasks outlive the store and can still be asked for their
  // results afterwards.
  Task<bool> flushed;
  Task<bool> atEnd;
  {
    Prefs prefs(file());
    EXPECT_TRUE(prefs.flush()); // nothing pending
    flushed = prefs.setString("flushed", "yes");
    ASSERT_TRUE(prefs.flush());
    EXPECT_TRUE(flushed.done());
    EXPECT_EQ(Prefs(file()).getString("flushed"), "yes");
    atEnd = prefs.setString("at end", "yes");
    // No loop turn or flush has followed this change, so it must still be pending when the block
    // closes.
    EXPECT_FALSE(atEnd.done());
  }
  // No loop turn ran: the store's end wrote it.
  ASSERT_TRUE(atEnd.done());
  EXPECT_TRUE(atEnd.result());
  EXPECT_EQ(Prefs(file()).getString("at end"), "yes");
  EXPECT_TRUE(flushed.result());
}

} // namespace
