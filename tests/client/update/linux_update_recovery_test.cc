// The recovery transaction's client side in a sandboxed home: the new client's proof, which
// only the record of its own version and build inside the recovery folder gets; the states the
// installer's outcome writes; and what a failed opening leaves behind. The script itself runs
// end to end against real packages in tests/package/update_transaction_test.cc.

#include "update/linux_update_recovery.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/loop.h"
#include "base/process.h"
#include "models/runtime_error.h"
#include "support/sandbox.h"
#include "update/privileged_package_install.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using base::runUntilComplete;
using testing::readFile;
using testing::writeFile;

// Fixture for the recovery client. Each test starts with a transaction folder whose state is
// "awaiting-ready" and with an autostart entry, but with no transaction.json. Tests add that
// record through writeRecord, so a call made before it sees a recovery folder without a record.
class UpdateRecovery : public testing::Sandbox {
protected:
  void SetUp() override {
    testing::Sandbox::SetUp();
    recovery = configHome() / "tovira" / "update-recovery";
    fs::create_directories(recovery);
    transaction = recovery / "transaction-abc123";
    fs::create_directories(transaction);
    writeFile(transaction / "state", "awaiting-ready");
    autostart = home() / ".config" / "autostart" / "tovira-update-recovery.desktop";
    fs::create_directories(autostart.parent_path());
    writeFile(autostart, "[Desktop Entry]\n");
  }
  // Replaces the single transaction.json, so a later call overrides the earlier record. The
  // directory goes in exactly as given, even when it lies outside the recovery folder, which is
  // what the refusal cases depend on.
  void writeRecord(const std::string& directory, const std::string& version, std::int64_t build,
                   const std::string& token) {
    Json record = Json::object();
    record["directory"] = directory;
    record["version"] = version;
    record["build"] = build;
    record["token"] = token;
    record["parentPid"] = 1;
    writeFile(recovery / "transaction.json", base::encodeJson(record));
  }
  // Runs prepare for a release newer than this client and returns the formatted error, or an empty
  // string when nothing was thrown. Comparing the result with a message therefore also fails when
  // prepare unexpectedly succeeds.
  std::string failureOfPrepare() {
    try {
      ReleaseUpdateInfo release;
      release.hasUpdate = true;
      release.version = "1.4.0";
      release.build = 2026120101;
      runUntilComplete(NativeLinuxUpdateRecovery().prepare(release));
      return "";
    } catch (const std::exception& error) {
      return formatRuntimeError(error);
    }
  }

  // 40 letters plus 8 more characters make 48 lower-case hex digits. The refusal cases vary
  // exactly this length and this letter case.
  const std::string token = std::string(40, 'a') + "0123456f";
  fs::path recovery;
  fs::path transaction;
  fs::path autostart;
};

TEST_F(UpdateRecovery, TheFoldersFollowTheConfigurationAndHome) {
  EXPECT_EQ(NativeLinuxUpdateRecovery::defaultDirectory(), recovery);
  EXPECT_EQ(NativeLinuxUpdateRecovery::autostartEntryPath(), autostart);
  // Without XDG_CONFIG_HOME the configuration folder falls back to .config under the home, as the
  // XDG base directory rules say.
  setEnv("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(NativeLinuxUpdateRecovery::defaultDirectory(),
            home() / ".config" / "tovira" / "update-recovery");
}

TEST_F(UpdateRecovery, OnlyThisClientsOwnTransactionIsConfirmed) {
  runUntilComplete(NativeLinuxUpdateRecovery::confirmReady()); // no record: nothing
  fs::create_directories(root() / "outside" / "transaction-x");
  // The link lies inside the recovery folder and is named like a transaction, so a check of the
  // path's text alone would accept it, although it leads outside.
  fs::create_directory_symlink(root() / "outside" / "transaction-x", recovery / "transaction-link");
  struct Case {
    std::string directory;
    std::string version;
    std::int64_t build;
    std::string token;
  };
  const std::string inside = transaction.string();
  // Each row departs from the accepted record in one respect: a build one higher, another version,
  // a token of 47 characters, a token in capitals, a folder outside, a link leading outside, a
  // path that climbs with ".." to the parent of the recovery folder, and a folder whose name lacks
  // the "transaction-" prefix.
  const std::vector<Case> refused = {
      {inside, "1.3.35", 2026111002, token},
      {inside, "1.3.36", 2026111001, token},
      {inside, "1.3.35", 2026111001, token.substr(1)},
      {inside, "1.3.35", 2026111001, std::string(40, 'A') + "0123456F"},
      {(root() / "outside" / "transaction-x").string(), "1.3.35", 2026111001, token},
      {(recovery / "transaction-link").string(), "1.3.35", 2026111001, token},
      {(recovery / "transaction-abc123" / ".." / "..").string(), "1.3.35", 2026111001, token},
      {(recovery / "other").string(), "1.3.35", 2026111001, token},
  };
  // The last row's folder has to exist, otherwise it could be refused merely for being absent.
  fs::create_directories(recovery / "other");
  for (const Case& c : refused) {
    SCOPED_TRACE(c.directory + " " + c.version + " " + c.token);
    writeRecord(c.directory, c.version, c.build, c.token);
    runUntilComplete(NativeLinuxUpdateRecovery::confirmReady());
    // A refusal must leave no trace: the state is unchanged, no proof is written here or in the
    // outside folder, and the autostart entry stays so that recovery can still run.
    EXPECT_EQ(readFile(transaction / "state"), "awaiting-ready");
    EXPECT_FALSE(fs::exists(transaction / "ready"));
    EXPECT_FALSE(fs::exists(root() / "outside" / "transaction-x" / "ready"));
    EXPECT_TRUE(fs::exists(autostart));
  }
  // The same record with every field right is accepted, which shows that the refusals above came
  // from the altered field and not from the setup.
  writeRecord(inside, "1.3.35", 2026111001, token);
  runUntilComplete(NativeLinuxUpdateRecovery::confirmReady());
  EXPECT_EQ(readFile(transaction / "ready"), token);
  EXPECT_EQ(readFile(transaction / "state"), "confirmed");
  EXPECT_FALSE(fs::exists(autostart));
  // A repeated proof rewrites the same files.
  runUntilComplete(NativeLinuxUpdateRecovery::confirmReady());
  EXPECT_EQ(readFile(transaction / "state"), "confirmed");
}

TEST_F(UpdateRecovery, TheInstallersOutcomeIsWrittenIntoTheRecordsState) {
  // The record names the update's target, 1.4.0, while this client is 1.3.35. Writing the
  // installer's outcome therefore does not require the identity match that confirmReady makes.
  writeRecord(transaction.string(), "1.4.0", 2026120101, token);
  NativeLinuxUpdateRecovery subject;
  runUntilComplete(subject.restart());
  EXPECT_EQ(readFile(transaction / "state"), "installed");
  runUntilComplete(subject.failed());
  EXPECT_EQ(readFile(transaction / "state"), "installation-failed");
  // An unreadable record names no folder to write a state into, so restart throws instead of
  // passing over it.
  writeFile(recovery / "transaction.json", "{broken");
  EXPECT_THROW(runUntilComplete(subject.restart()), base::Error);
}

TEST_F(UpdateRecovery, AFailedOpeningKeepsThePreviousRecord) {
  // An unfinished transaction blocks the next one.
  writeRecord(transaction.string(), "1.4.0", 2026120101, token);
  const std::string record = readFile(recovery / "transaction.json");
  // Even "rollback-failed" and an empty state count as unfinished. The loop reuses one record and
  // changes only the state file.
  for (const char* state : {"prepared", "installed", "installation-failed", "awaiting-ready",
                            "rolling-back", "rollback-failed", ""}) {
    writeFile(transaction / "state", state);
    EXPECT_EQ(failureOfPrepare(),
              "An unfinished update must recover before installing another update")
        << state;
  }
  // A missing state file blocks in the same way as an unfinished state.
  fs::remove(transaction / "state");
  EXPECT_EQ(failureOfPrepare(),
            "An unfinished update must recover before installing another update");
  // A finished one does not; without an installed package to preserve, nothing opens.
  const bool installed =
      runUntilComplete(base::runProcess({"dpkg-query", "-W", "-f=${Status}", "tovira"}))
          .stdoutText == "install ok installed";
  // With the package installed, prepare could get past this point, so the message is checked only
  // where dpkg does not report it as installed. The failure must also leave the old record byte
  // for byte as it was.
  if (!installed) {
    writeFile(transaction / "state", "cancelled");
    EXPECT_EQ(failureOfPrepare(), "Cannot preserve the installed DEB for rollback. Install "
                                  "dpkg-repack and fakeroot, then retry.");
    EXPECT_EQ(readFile(recovery / "transaction.json"), record);
  }
  // A recovery folder that is a link is not private.
  fs::remove_all(recovery);
  fs::create_directories(root() / "elsewhere");
  fs::create_directory_symlink(root() / "elsewhere", recovery);
  EXPECT_EQ(failureOfPrepare(), "Update recovery storage is not private");
  fs::remove(recovery);
  fs::create_directories(recovery);
  writeFile(recovery / "transaction.json", "{broken");
  // Only the fact of a failure matters here, not its wording. The permission check below is the
  // point of this step.
  EXPECT_NE(failureOfPrepare(), "");
  struct stat st {};
  ASSERT_EQ(::stat(recovery.c_str(), &st), 0);
  // The folder was just made with the umask's mode, for example 0755 under umask 022, so 0700
  // shows that prepare narrowed it before failing on the record. The mask 07777 takes in the
  // setuid, setgid and sticky bits too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Checks the script texts without running them. The search for "eval" is a plain substring search,
// so even a word such as "retrieval" in a script's comment would fail it. The install step must
// hold no single quote, because one would end the quoting around it early.
TEST(UpdateRecoveryScripts, AreConstantTextsThatNeverEvaluateTheirInput) {
  const std::string& script = NativeLinuxUpdateRecovery::recoveryScript();
  for (const std::string& text : {script, std::string(NativeLinuxUpdateRecovery::backupScript()),
                                  std::string(kPrivilegedPackageInstallScript)}) {
    EXPECT_EQ(text.find("eval"), std::string::npos);
    // The shell parses each without running it.
    const auto result = runUntilComplete(base::runProcess({"/bin/sh", "-n", "-c", text}));
    EXPECT_TRUE(result.succeeded()) << result.stderrText;
  }
  // The root step travels inside the recovery script between single quotes.
  EXPECT_EQ(std::string(kPrivilegedPackageInstallScript).find('\''), std::string::npos);
}

} // namespace
} // namespace tovira
