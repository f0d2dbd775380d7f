// The update recovery transaction end to end, with our own package, in a throwaway root: a
// chroot onto an overlay of this machine's root whose writable layer is a tmpfs, inside a mount
// namespace of the test's own (so dpkg's database, /opt and /usr change only there, and the
// namespace's mounts go with it). An older build of the package is installed there; the client
// (tests/package/update_transaction_client.cc) opens the transaction, installs the newer build
// through the root step and ends; the real recovery script then starts the newly installed
// program. Without a display it cannot draw its first frame and gives no proof, so the script
// reinstalls the package that dpkg-repack preserved; on a desktop of its own it draws, confirms,
// and the script cleans up. Inside the root, pkexec is the one stand-in: a script that runs its
// arguments (the test already runs as root, so there is nobody to ask).

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/loop.h"
#include "base/process.h"
#include "support/desktop_session.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

const fs::path kSource = TOVIRA_SOURCE_DIR;
const fs::path kBundle = TOVIRA_BUNDLE_DIR;
const fs::path kClient = TOVIRA_UPDATE_TRANSACTION_CLIENT;
constexpr const char* kOldVersion = "1.3.34-2026100101";
constexpr const char* kNewVersion = "1.3.35-2026111001";

base::ProcessResult run(std::vector<std::string> argv, base::RunOptions options = {}) {
  return base::runUntilComplete(base::runProcess(std::move(argv), std::move(options)));
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

// The states the script wrote, in order, as its log names them.
std::vector<std::string> scriptStates(const fs::path& transaction) {
  std::vector<std::string> states;
  std::istringstream lines(readFile(transaction / "recovery.log"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("state: "))
      states.push_back(line.substr(7));
  }
  return states;
}

class UpdateTransaction : public testing::Sandbox {
protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skipReason_ = "needs root (a mount namespace and dpkg in a throwaway root)";
      return;
    }
    for (const char* tool : {"dpkg-repack", "fakeroot", "dpkg-deb", "dpkg-shlibdeps", "unshare",
                             "nsenter", "chroot", "flock"}) {
      if (!run({"sh", "-c", "command -v \"$0\"", tool}).succeeded()) {
        skipReason_ = std::string(tool) + " is not installed (scripts/setup installs it)";
        return;
      }
    }
    for (const char* part : {"tovira", "TOVIRAService", "TOVIRACore", "lib/libapp.so"}) {
      if (!fs::exists(kBundle / part)) {
        skipReason_ = "the build tree has no " + std::string(part) + "; build first";
        return;
      }
    }
    // The packages are made once for the build they come from and kept in the build tree:
    // each test runs in a process of its own, and making them is the slow part. A lock lets
    // the tests that start together wait for the one that makes them.
    const fs::path cache = kBundle.parent_path() / "tests" / "update-transaction-packages";
    fs::create_directories(cache);
    std::string key;
    for (const char* part : {"tovira", "TOVIRAService", "TOVIRACore", "lib/libapp.so"}) {
      struct stat st {};
      ::stat((kBundle / part).c_str(), &st);
      key += std::to_string(st.st_size) + "." + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec) + "|";
    }
    packages_ = cache / base::sha256Hex(key).substr(0, 16);
    const int lock = ::open((cache / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(lock, LOCK_EX);
    if (!fs::exists(packages_ / "ready"))
      makePackages(cache);
    ::close(lock);
    ready_ = fs::exists(packages_ / "ready");
  }

  // Builds the package from the bundle, then the same build as an older and a newer release
  // (only the version differs); older builds' packages go.
  static void makePackages(const fs::path& cache) {
    for (const auto& entry : fs::directory_iterator(cache)) {
      if (entry.is_directory())
        fs::remove_all(entry.path());
    }
    fs::create_directories(packages_);
    base::RunOptions options;
    options.environment["TOVIRA_BUILD_DIR"] = kBundle.parent_path().string();
    options.environment["TOVIRA_PACKAGE_COMPRESSION"] = "gzip";
    options.environment["TOVIRA_PACKAGE_LEVEL"] = "1";
    const auto built =
        run({(kSource / "scripts/package").string(), "--no-build", (packages_ / "built").string()},
            options);
    if (!built.succeeded()) {
      buildLog_ = built.stdoutText + built.stderrText;
      return;
    }
    const std::string printed = trimmed(built.stdoutText);
    const fs::path deb = printed.substr(printed.rfind('\n') + 1);
    for (const auto& [version, name] :
         {std::pair{kOldVersion, "old.deb"}, std::pair{kNewVersion, "new.deb"}}) {
      const fs::path tree = packages_ / "tree";
      fs::remove_all(tree);
      const auto result =
          run({"sh", "-c",
               "set -e; dpkg-deb -R \"$1\" \"$2\"; sed -i \"s/^Version: .*/Version: $3/\" "
               "\"$2/DEBIAN/control\"; dpkg-deb -Zgzip -z1 -b \"$2\" \"$4\" >/dev/null",
               "derive", deb.string(), tree.string(), version, (packages_ / name).string()});
      if (!result.succeeded()) {
        buildLog_ = result.stderrText;
        return;
      }
    }
    fs::remove_all(packages_ / "tree");
    fs::remove_all(packages_ / "built");
    std::ofstream(packages_ / "ready") << "";
  }

  void SetUp() override {
    if (!skipReason_.empty())
      GTEST_SKIP() << skipReason_;
    ASSERT_TRUE(ready_) << buildLog_;
    testing::Sandbox::SetUp();
    char pattern[] = "/tmp/tovira-throwaway-XXXXXX";
    place_ = ::mkdtemp(pattern);
    rootDir_ = place_ / "root";
    fs::create_directories(place_ / "ns");
    fs::create_directories(place_ / "layers");
    fs::create_directories(rootDir_);
    namespace_ = place_ / "ns" / "mnt";
    // A mount namespace kept by a file, so each step can enter the same one.
    const auto made =
        run({"sh", "-c",
             "set -e; mount --bind \"$1/ns\" \"$1/ns\"; mount --make-private \"$1/ns\"; "
             ": >\"$1/ns/mnt\"; unshare --mount=\"$1/ns/mnt\" --propagation private true; "
             "nsenter --mount=\"$1/ns/mnt\" sh -c 'set -e; mount -t tmpfs tmpfs \"$0/layers\"; "
             "mkdir \"$0/layers/upper\" \"$0/layers/work\"; mount -t overlay overlay -o "
             "lowerdir=/,upperdir=\"$0/layers/upper\",workdir=\"$0/layers/work\" \"$0/root\"; "
             "mount -t proc proc \"$0/root/proc\"; mount --rbind /dev \"$0/root/dev\"; "
             "mount --bind /tmp \"$0/root/tmp\"' \"$1\"",
             "throwaway", place_.string()});
    ASSERT_TRUE(made.succeeded()) << made.stderrText;
    mounted_ = true;
    struct stat st {};
    ASSERT_EQ(::stat(namespace_.c_str(), &st), 0);
    namespaceId_ = "mnt:[" + std::to_string(st.st_ino) + "]";
    // Inside the root, pkexec runs what it is given: the test is root already.
    const auto shim = inRoot({"sh", "-c",
                              "printf '#!/bin/sh\\nexec \"$@\"\\n' >/usr/bin/pkexec && "
                              "chmod 755 /usr/bin/pkexec"});
    ASSERT_TRUE(shim.succeeded()) << shim.stderrText;
    const auto old = inRoot({"dpkg", "--install", (packages_ / "old.deb").string()});
    ASSERT_TRUE(old.succeeded()) << old.stdoutText << old.stderrText;
    ASSERT_EQ(installedVersion(), kOldVersion);
    recovery_ = configHome() / "tovira" / "update-recovery";
    autostart_ = home() / ".config" / "autostart" / "tovira-update-recovery.desktop";
  }

  void TearDown() override {
    if (mounted_) {
      // Everything still running inside the root (the script, a client it started) goes first.
      for (int round = 0; round < 500 && killInsideRoot() > 0; ++round)
        ::usleep(10000);
      run({"sh", "-c", "umount \"$0/ns/mnt\"; umount \"$0/ns\"", place_.string()});
      std::error_code ignored;
      fs::remove_all(place_, ignored);
    }
    testing::Sandbox::TearDown();
  }

  int killInsideRoot() {
    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos)
        continue;
      std::error_code error;
      const fs::path mountNamespace = fs::read_symlink(entry.path() / "ns" / "mnt", error);
      if (!error && mountNamespace == namespaceId_) {
        ::kill(std::stoi(name), SIGKILL);
        ++found;
      }
    }
    return found;
  }

  base::ProcessResult inRoot(std::vector<std::string> argv, base::RunOptions options = {}) {
    std::vector<std::string> full{"nsenter", "--mount=" + namespace_.string(), "chroot",
                                  rootDir_.string()};
    full.insert(full.end(), argv.begin(), argv.end());
    return run(std::move(full), std::move(options));
  }

  std::string installedVersion() {
    return trimmed(inRoot({"dpkg-query", "-W", "-f=${Version}", "tovira"}).stdoutText);
  }

  // Opens the transaction and installs the newer build as the client does, with the desktop
  // `display` (none: no display) for whatever the script starts.
  base::ProcessResult installNewer(const std::string& display, const std::string& bus,
                                   const fs::path& package) {
    base::RunOptions options;
    options.environment["DISPLAY"] = display.empty() ? std::nullopt : std::optional(display);
    options.environment["WAYLAND_DISPLAY"] = std::nullopt;
    options.environment["DBUS_SESSION_BUS_ADDRESS"] =
        bus.empty() ? std::optional<std::string>("unix:path=/nonexistent") : std::optional(bus);
    return inRoot({kClient.string(), "install", "1.3.35", "2026111001", package.string()}, options);
  }

  // The transaction as the client opened it: the record, its files and the autostart entry.
  fs::path checkOpenedTransaction(const std::string& clientOutput) {
    const base::Json record = base::parseJson(readFile(recovery_ / "transaction.json"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items())
      keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"directory", "version", "build", "token", "parentPid"}));
    const fs::path transaction = record["directory"].get<std::string>();
    EXPECT_EQ(transaction.parent_path(), recovery_);
    EXPECT_TRUE(transaction.filename().string().starts_with("transaction-"));
    EXPECT_EQ(record["version"], "1.3.35");
    EXPECT_EQ(record["build"], 2026111001);
    const std::string token = record["token"].get<std::string>();
    EXPECT_TRUE(std::regex_match(token, std::regex("^[0-9a-f]{48}$"))) << token;
    EXPECT_GT(record["parentPid"].get<int>(), 0);
    EXPECT_EQ(readFile(transaction / "token"), token);
    EXPECT_EQ(readFile(transaction / "expected-version"), "1.3.35+2026111001");
    EXPECT_EQ(readFile(transaction / "old-version"), kOldVersion);
    const std::string previous = readFile(transaction / "previous.deb");
    EXPECT_FALSE(previous.empty());
    EXPECT_EQ(readFile(transaction / "previous.sha256"),
              base::sha256Hex(previous) + "  previous.deb\n");
    const auto repacked =
        run({"dpkg-deb", "-f", (transaction / "previous.deb").string(), "Version"});
    EXPECT_EQ(trimmed(repacked.stdoutText), kOldVersion);
    struct stat st {};
    EXPECT_EQ(::stat(recovery_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The client saw "prepared" once the transaction was open and "installed" (or
    // "installation-failed") once the installer had ended.
    EXPECT_NE(clientOutput.find("state after opening: prepared"), std::string::npos)
        << clientOutput;
    return transaction;
  }

  std::string autostartEntry(const fs::path& transaction) {
    return "[Desktop Entry]\nType=Application\nName=TOVIRA update recovery\nExec=/bin/sh \"" +
           (transaction / "recover.sh").string() + "\" \"" + transaction.string() +
           "\" 0\nTerminal=false\n";
  }

  // Waits for the script to end (its lock is free again), a generous bound for a hang: the
  // script's own pauses are real seconds.
  void waitForScript(const fs::path& transaction) {
    const bool ended = base::runLoopUntil(
        [&] {
          return run({"flock", "-n", (transaction / "supervisor.lock").string(), "true"})
                     .succeeded() &&
                 fs::exists(transaction / "recovery.log");
        },
        240000);
    ASSERT_TRUE(ended) << readFile(transaction / "recovery.log");
  }

  static inline std::string skipReason_;
  static inline std::string buildLog_;
  static inline bool ready_ = false;
  static inline fs::path packages_;
  fs::path place_;
  fs::path rootDir_;
  fs::path namespace_;
  std::string namespaceId_;
  bool mounted_ = false;
  fs::path recovery_;
  fs::path autostart_;
};

TEST_F(UpdateTransaction, ANewBuildWithoutItsProofIsRolledBackToThePreservedPackage) {
  const auto client = installNewer("", "", packages_ / "new.deb");
  ASSERT_TRUE(client.succeeded()) << client.stdoutText << client.stderrText;
  EXPECT_NE(client.stdoutText.find("state after installing: installed"), std::string::npos);
  const fs::path transaction = checkOpenedTransaction(client.stdoutText);
  // The entry that brings the script back at the next login, until the transaction ends.
  EXPECT_EQ(readFile(autostart_), autostartEntry(transaction));
  waitForScript(transaction);
  const std::string log = readFile(transaction / "recovery.log");
  EXPECT_EQ(scriptStates(transaction),
            (std::vector<std::string>{"awaiting-ready", "rolling-back", "rolled-back"}))
      << log;
  EXPECT_EQ(readFile(transaction / "state"), "rolled-back");
  EXPECT_EQ(installedVersion(), kOldVersion);
  EXPECT_FALSE(fs::exists(transaction / "ready"));
  EXPECT_FALSE(fs::exists(autostart_));
  // The root step's private copy is gone again.
  EXPECT_TRUE(inRoot({"sh", "-c", "! ls -d /var/tmp/tovira-install.* 2>/dev/null"}).succeeded());
  // A finished transaction lets the next one open.
  EXPECT_NE(log.find("the new client ended without its proof"), std::string::npos) << log;
}

// The package our own script builds passes the download's checks: it starts like a DEB archive,
// and the real dpkg-deb reads an architecture the real dpkg accepts for this machine.
TEST_F(UpdateTransaction, OurOwnPackagePassesTheDownloadsArchiveAndArchitectureChecks) {
  for (const char* name : {"old.deb", "new.deb"}) {
    const auto checked = run({kClient.string(), "check", (packages_ / name).string()});
    EXPECT_TRUE(checked.succeeded()) << name << ": " << checked.stderrText;
  }
}

TEST_F(UpdateTransaction, ANewBuildThatDrawsConfirmsAndTheTransactionIsCleanedUp) {
  testing::DesktopSession desktop;
  std::string error;
  ASSERT_TRUE(desktop.start(false, &error)) << error;
  ASSERT_TRUE(desktop.startKeyring(&error)) << error;
  const auto client = installNewer(desktop.display(), desktop.busAddress(), packages_ / "new.deb");
  ASSERT_TRUE(client.succeeded()) << client.stdoutText << client.stderrText;
  const fs::path transaction = checkOpenedTransaction(client.stdoutText);
  waitForScript(transaction);
  EXPECT_EQ(scriptStates(transaction), (std::vector<std::string>{"awaiting-ready", "confirmed"}))
      << readFile(transaction / "recovery.log") << readFile(transaction / "launch.log");
  EXPECT_EQ(readFile(transaction / "state"), "confirmed");
  EXPECT_EQ(readFile(transaction / "ready"), readFile(transaction / "token"));
  EXPECT_EQ(installedVersion(), kNewVersion);
  EXPECT_FALSE(fs::exists(autostart_));
}

TEST_F(UpdateTransaction, AFailedInstallationIsCancelledWithTheOldBuildInPlace) {
  // A package cut short: dpkg refuses it after the root step's digest check passed.
  const fs::path broken = place_ / "broken.deb";
  const std::string bytes = readFile(packages_ / "new.deb");
  std::ofstream(broken, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  const auto client = installNewer("", "", broken);
  EXPECT_EQ(client.exitCode, 1) << client.stdoutText << client.stderrText;
  EXPECT_NE(client.stdoutText.find("state after installing: installation-failed"),
            std::string::npos);
  const fs::path transaction = checkOpenedTransaction(client.stdoutText);
  waitForScript(transaction);
  EXPECT_EQ(scriptStates(transaction), std::vector<std::string>{"cancelled"});
  EXPECT_EQ(readFile(transaction / "state"), "cancelled");
  EXPECT_EQ(installedVersion(), kOldVersion);
  EXPECT_FALSE(fs::exists(autostart_));
}

} // namespace
} // namespace tovira
