// The desktop system proxy against the real `gsettings` tool on its key-file back end, in a
// sandboxed HOME and XDG_CONFIG_HOME: take-over, restore, the watchdog after a killed owner and
// the start-up recovery.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/loop.h"
#include "base/process.h"
#include "desktop/system_settings_controller.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using base::runUntilComplete;

// The desktop's five proxy values in GVariant text, as `gsettings get` prints them.
struct ProxyValues {
  std::string mode;
  std::string httpHost;
  std::string httpPort;
  std::string httpsHost;
  std::string httpsPort;
  bool operator==(const ProxyValues&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ProxyValues& v) {
  return out << "{" << v.mode << " " << v.httpHost << ":" << v.httpPort << " " << v.httpsHost << ":"
             << v.httpsPort << "}";
}

const ProxyValues kUserValues{"'none'", "'user-proxy.invalid'", "3128", "'user-proxy.invalid'",
                              "3129"};

ProxyValues ownValues(int port) {
  return {"'manual'", "'127.0.0.1'", std::to_string(port), "'127.0.0.1'", std::to_string(port)};
}

class SystemProxy : public testing::Sandbox {
public:
  void SetUp() override {
    Sandbox::SetUp();
    setEnv("GSETTINGS_BACKEND", "keyfile");
    // `gsettings` is found through PATH: a shim in front of the real tool logs each call, so
    // tests see which values were written and in which order.
    fs::path bin = root() / "bin";
    fs::create_directories(bin);
    // Each logged write also tells whether the ownership record existed at that moment; the
    // call named by GSETTINGS_FAIL fails.
    testing::writeFile(
        bin / "gsettings",
        "#!/bin/sh\n[ -n \"$GSETTINGS_FAIL\" ] && [ \"$*\" = \"$GSETTINGS_FAIL\" ] && "
        "exit 1\nrecord=\nif [ -f \"" +
            stateFile().string() +
            "\" ]; then record=' (record saved)'; fi\n"
            "printf '%s%s\\n' \"$*\" \"$record\" >> \"" +
            log().string() + "\"\nexec /usr/bin/gsettings \"$@\"\n");
    fs::permissions(bin / "gsettings", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    setEnv("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  fs::path log() const { return root() / "gsettings.log"; }
  fs::path directory() const { return home() / ".config" / "tovira"; }
  fs::path stateFile() const { return directory() / "system-proxy-state.json"; }
  fs::path tokenFile() const { return directory() / "system-proxy-owner"; }
  fs::path watchdogFile() const { return directory() / "system-proxy-watchdog.sh"; }

  // The `set` calls logged since the last call, as "schema key value".
  std::vector<std::string> takeWrites() {
    std::vector<std::string> writes;
    std::istringstream lines(testing::readFile(log()));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("set "))
        writes.push_back(line.substr(4));
    }
    std::error_code ignored;
    fs::remove(log(), ignored);
    return writes;
  }

  static std::string get(const std::string& schema, const std::string& key) {
    auto result = runUntilComplete(base::runProcess({"/usr/bin/gsettings", "get", schema, key}));
    EXPECT_TRUE(result.succeeded()) << result.stderrText;
    std::string text = result.stdoutText;
    while (!text.empty() && text.back() == '\n')
      text.pop_back();
    return text;
  }
  static void set(const std::string& schema, const std::string& key, const std::string& value) {
    auto result =
        runUntilComplete(base::runProcess({"/usr/bin/gsettings", "set", schema, key, value}));
    ASSERT_TRUE(result.succeeded()) << result.stderrText;
  }
  static ProxyValues current() {
    return {get("org.gnome.system.proxy", "mode"), get("org.gnome.system.proxy.http", "host"),
            get("org.gnome.system.proxy.http", "port"), get("org.gnome.system.proxy.https", "host"),
            get("org.gnome.system.proxy.https", "port")};
  }
  static void setAll(const ProxyValues& values) {
    set("org.gnome.system.proxy.http", "host", values.httpHost);
    set("org.gnome.system.proxy.http", "port", values.httpPort);
    set("org.gnome.system.proxy.https", "host", values.httpsHost);
    set("org.gnome.system.proxy.https", "port", values.httpsPort);
    set("org.gnome.system.proxy", "mode", values.mode);
  }

  static bool setProxy(bool enabled, int port) {
    return runUntilComplete(SystemSettingsController::setSystemProxy({enabled, port}));
  }

  // A record as another run would have left it.
  void writeRecord(long long pid, int port, const ProxyValues& original,
                   const std::string& token = std::string(48, 'a')) {
    fs::create_directories(directory());
    base::Json record = {{"ownerPid", pid},
                         {"ownerPort", port},
                         {"ownerToken", token},
                         {"original",
                          {{"mode", original.mode},
                           {"httpHost", original.httpHost},
                           {"httpPort", original.httpPort},
                           {"httpsHost", original.httpsHost},
                           {"httpsPort", original.httpsPort}}}};
    testing::writeFile(stateFile(), record.dump());
    testing::writeFile(tokenFile(), token);
  }

  // A process id that surely names no running process: a child that has ended and been reaped.
  static pid_t deadPid() {
    auto child = base::startProcess({"/bin/true"}, {});
    pid_t pid = child.pid();
    runUntilComplete(child.exited());
    return pid;
  }
};

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(SystemProxy, TakeOverSavesTheUsersValuesFirstAndWritesInOrder) {
  setAll(kUserValues);
  takeWrites();
  ASSERT_TRUE(setProxy(true, 20260));

  EXPECT_EQ(current(), ownValues(20260));
  // The user's values were saved before the first write.
  EXPECT_EQ(takeWrites(), (std::vector<std::string>{
                              "org.gnome.system.proxy.http host '127.0.0.1' (record saved)",
                              "org.gnome.system.proxy.http port 20260 (record saved)",
                              "org.gnome.system.proxy.https host '127.0.0.1' (record saved)",
                              "org.gnome.system.proxy.https port 20260 (record saved)",
                              "org.gnome.system.proxy mode 'manual' (record saved)",
                          }));
  // The record holds what the desktop showed before, keys in order, and the token file alone.
  base::Json record = base::parseJson(testing::readFile(stateFile()));
  std::vector<std::string> keys;
  for (auto& [key, value] : record.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ownerPid", "ownerPort", "ownerToken", "original"}));
  EXPECT_EQ(record["ownerPid"], ::getpid());
  EXPECT_EQ(record["ownerPort"], 20260);
  EXPECT_EQ(record["original"].dump(),
            R"({"mode":"'none'","httpHost":"'user-proxy.invalid'","httpPort":"3128",)"
            R"("httpsHost":"'user-proxy.invalid'","httpsPort":"3129"})");
  std::string token = record["ownerToken"];
  EXPECT_EQ(testing::readFile(tokenFile()), token);
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Private files in a private folder; the watchdog may be run by its owner only.
  EXPECT_EQ(modeOf(directory()), 0700u);
  EXPECT_EQ(modeOf(stateFile()), 0600u);
  EXPECT_EQ(modeOf(tokenFile()), 0600u);
  EXPECT_EQ(modeOf(watchdogFile()), 0700u);
  EXPECT_EQ(testing::readFile(watchdogFile()), SystemSettingsController::proxyWatchdogScript());

  // Restoring gives everything back and removes the record.
  ASSERT_TRUE(setProxy(false, 0));
  EXPECT_EQ(current(), kUserValues);
  EXPECT_FALSE(fs::exists(stateFile()));
  EXPECT_FALSE(fs::exists(tokenFile()));
}

TEST_F(SystemProxy, SecondTakeOverBySameOwnerWritesNothing) {
  setAll(kUserValues);
  ASSERT_TRUE(setProxy(true, 20260));
  std::string record = testing::readFile(stateFile());
  takeWrites();

  ASSERT_TRUE(setProxy(true, 20260));
  EXPECT_EQ(takeWrites(), std::vector<std::string>{});
  EXPECT_EQ(testing::readFile(stateFile()), record);
  EXPECT_EQ(current(), ownValues(20260));
}

TEST_F(SystemProxy, RestoreLeavesWhatTheUserChangedMeanwhile) {
  struct Case {
    const char* name;
    // Applied to the desktop while connected.
    std::vector<std::array<std::string, 3>> userChanges;
    ProxyValues expected;
  };
  const std::vector<Case> cases = {
      {"http host moved",
       {{"org.gnome.system.proxy.http", "host", "'elsewhere.invalid'"}},
       // http keeps the user's host and our port (the pair is the user's now); https comes back;
       // the mode stays manual because the endpoints are not all the saved ones.
       {"'manual'", "'elsewhere.invalid'", "20260", "'user-proxy.invalid'", "3129"}},
      {"https port moved",
       {{"org.gnome.system.proxy.https", "port", "8443"}},
       {"'manual'", "'user-proxy.invalid'", "3128", "'127.0.0.1'", "8443"}},
      {"mode switched off",
       {{"org.gnome.system.proxy", "mode", "'auto'"}},
       {"'auto'", "'user-proxy.invalid'", "3128", "'user-proxy.invalid'", "3129"}},
      {"nothing changed", {}, kUserValues},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setAll(kUserValues);
    ASSERT_TRUE(setProxy(true, 20260));
    for (const auto& [schema, key, value] : c.userChanges)
      set(schema, key, value);
    takeWrites();
    ASSERT_TRUE(setProxy(false, 0));
    EXPECT_EQ(current(), c.expected);
    EXPECT_FALSE(fs::exists(stateFile()));
    // Only keys that still held our values were written.
    for (const std::string& write : takeWrites()) {
      for (const auto& [schema, key, value] : c.userChanges)
        EXPECT_FALSE(write.starts_with(schema + " " + key + " ")) << write;
    }
  }
}

TEST_F(SystemProxy, SavedManualModeIsNotRewritten) {
  ProxyValues userManual = kUserValues;
  userManual.mode = "'manual'";
  setAll(userManual);
  ASSERT_TRUE(setProxy(true, 20260));
  takeWrites();
  ASSERT_TRUE(setProxy(false, 0));
  EXPECT_EQ(current(), userManual);
  for (const std::string& write : takeWrites())
    EXPECT_FALSE(write.starts_with("org.gnome.system.proxy mode")) << write;
}

TEST_F(SystemProxy, FailedTakeOverUndoesItself) {
  setAll(kUserValues);
  setEnv("GSETTINGS_FAIL", "set org.gnome.system.proxy mode 'manual'");
  EXPECT_FALSE(setProxy(true, 20260));
  EXPECT_EQ(current(), kUserValues);
  EXPECT_FALSE(fs::exists(stateFile()));
  EXPECT_FALSE(fs::exists(tokenFile()));
}

TEST_F(SystemProxy, OwnRecordMovesToANewPort) {
  setAll(kUserValues);
  ASSERT_TRUE(setProxy(true, 20260));
  std::string firstToken = testing::readFile(tokenFile());

  ASSERT_TRUE(setProxy(true, 20300));
  EXPECT_EQ(current(), ownValues(20300));
  base::Json record = base::parseJson(testing::readFile(stateFile()));
  EXPECT_EQ(record["ownerPort"], 20300);
  EXPECT_NE(record["ownerToken"], firstToken);
  // The record still saves the user's values, not the first port.
  EXPECT_EQ(record["original"]["httpHost"], "'user-proxy.invalid'");
  EXPECT_EQ(record["original"]["httpPort"], "3128");

  ASSERT_TRUE(setProxy(false, 0));
  EXPECT_EQ(current(), kUserValues);
}

TEST_F(SystemProxy, HomeUnsetOrBlankGivesFalseAndTouchesNothing) {
  setAll(kUserValues);
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
    setEnv("HOME", home);
    takeWrites();
    EXPECT_FALSE(setProxy(true, 20260));
    EXPECT_FALSE(setProxy(false, 0));
    EXPECT_FALSE(runUntilComplete(SystemSettingsController::recoverStaleSystemProxy()));
    EXPECT_EQ(takeWrites(), std::vector<std::string>{});
  }
  setEnv("HOME", home().string());
  EXPECT_EQ(current(), kUserValues);
  EXPECT_FALSE(fs::exists(directory()));
}

TEST_F(SystemProxy, RecordOfALiveOtherOwnerBlocksTakeOverAndSurvivesRecovery) {
  // This test's parent process is alive and is not us.
  writeRecord(::getppid(), 20260, kUserValues);
  setAll(ownValues(20260));
  EXPECT_FALSE(setProxy(true, 20261));
  EXPECT_TRUE(runUntilComplete(SystemSettingsController::recoverStaleSystemProxy()));
  EXPECT_TRUE(fs::exists(stateFile()));
  EXPECT_EQ(current(), ownValues(20260));
}

TEST_F(SystemProxy, RecoveryRestoresTheRecordOfAnEndedOwner) {
  writeRecord(deadPid(), 20260, kUserValues);
  setAll(ownValues(20260));
  EXPECT_TRUE(runUntilComplete(SystemSettingsController::recoverStaleSystemProxy()));
  EXPECT_EQ(current(), kUserValues);
  EXPECT_FALSE(fs::exists(stateFile()));
  EXPECT_FALSE(fs::exists(tokenFile()));
  // Not Linux: nothing to do.
  writeRecord(deadPid(), 20260, kUserValues);
  StaleSystemProxyRecovery notLinux;
  notLinux.isLinux = false;
  EXPECT_TRUE(runUntilComplete(SystemSettingsController::recoverStaleSystemProxy(notLinux)));
  EXPECT_TRUE(fs::exists(stateFile()));
}

TEST_F(SystemProxy, InvalidOrForeignRecordsCountAsAbsent) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  std::vector<Case> cases = {
      {"port 0", [this] { writeRecord(deadPid(), 0, kUserValues); }},
      {"upper-case token",
       [this] { writeRecord(deadPid(), 20260, kUserValues, std::string(48, 'A')); }},
      {"short token", [this] { writeRecord(deadPid(), 20260, kUserValues, std::string(46, 'a')); }},
      {"blank saved value",
       [this] {
         ProxyValues blank = kUserValues;
         blank.httpHost = "  ";
         writeRecord(deadPid(), 20260, blank);
       }},
      {"not JSON", [this] { testing::writeFile(stateFile(), "{ownerPid"); }},
      {"a link to a valid record",
       [this] {
         writeRecord(deadPid(), 20260, kUserValues);
         fs::rename(stateFile(), root() / "elsewhere.json");
         fs::create_symlink(root() / "elsewhere.json", stateFile());
       }},
  };
  // Handing a file to another user needs root (as CI runs).
  if (::geteuid() == 0) {
    cases.push_back({"another user's record", [this] {
                       writeRecord(deadPid(), 20260, kUserValues);
                       ASSERT_EQ(::chown(stateFile().c_str(), 65534, 65534), 0);
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(directory());
    c.make();
    setAll(ownValues(20260));
    takeWrites();
    // Recovery without a record writes nothing and clears the files (a link is removed, the
    // file it points at is left alone).
    EXPECT_TRUE(runUntilComplete(SystemSettingsController::recoverStaleSystemProxy()));
    EXPECT_EQ(takeWrites(), std::vector<std::string>{});
    EXPECT_EQ(current(), ownValues(20260));
    EXPECT_FALSE(fs::exists(fs::symlink_status(stateFile()))) << "state file left";
    EXPECT_FALSE(fs::exists(tokenFile()));
  }
  EXPECT_TRUE(fs::exists(root() / "elsewhere.json"));
}

TEST_F(SystemProxy, NumericTextFieldsAreRead) {
  fs::create_directories(directory());
  base::Json record = {{"ownerPid", std::to_string(deadPid())},
                       {"ownerPort", "20260"},
                       {"ownerToken", std::string(48, 'b')},
                       {"original",
                        {{"mode", kUserValues.mode},
                         {"httpHost", kUserValues.httpHost},
                         {"httpPort", kUserValues.httpPort},
                         {"httpsHost", kUserValues.httpsHost},
                         {"httpsPort", kUserValues.httpsPort}}}};
  testing::writeFile(stateFile(), record.dump());
  setAll(ownValues(20260));
  EXPECT_TRUE(runUntilComplete(SystemSettingsController::recoverStaleSystemProxy()));
  EXPECT_EQ(current(), kUserValues);
}

TEST_F(SystemProxy, FoldersThatAreNotOursAreRefused) {
  // The record folder is a link to somewhere else: nothing is written through it.
  fs::create_directories(home() / ".config");
  fs::create_directories(root() / "elsewhere");
  fs::create_directory_symlink(root() / "elsewhere", directory());
  setAll(kUserValues);
  EXPECT_FALSE(setProxy(true, 20260));
  EXPECT_TRUE(fs::is_empty(root() / "elsewhere"));
  EXPECT_EQ(current(), kUserValues);
}

// ---- The watchdog and crash recovery, with real processes ----

// Drives the loop until `predicate` holds, looking again every few milliseconds: what is
// awaited (a file, another process's settings) does not wake the loop by itself. The bound only
// keeps a broken run from hanging.
bool pollUntil(const std::function<bool()>& predicate, unsigned boundMs = 30000) {
  base::PeriodicTimer wake(5, [] {});
  return base::runLoopUntil(predicate, boundMs);
}

// Processes that run the watchdog script for `owner`.
std::vector<pid_t> watchdogsOf(const fs::path& script, pid_t owner) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::string cmdline = testing::readFile(entry.path() / "cmdline");
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t end; (end = cmdline.find('\0', start)) != std::string::npos; start = end + 1)
      args.push_back(cmdline.substr(start, end - start));
    if (args.size() >= 3 && args[1] == script.string() && args[2] == std::to_string(owner))
      found.push_back(std::stoi(name));
  }
  return found;
}

// Processes still running the helper's own program: a child forked for the watchdog that has
// not reached its exec yet.
// Processes of `helper` that carry `mark` in their environment: a fork of this test's owner not
// yet at its exec. Tests running beside this one use the same helper with other marks.
bool helperForksRunning(const fs::path& helper, const std::string& mark) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    if (error || exe != helper)
      continue;
    const std::string environment = testing::readFile(entry.path() / "environ");
    if (environment.find(mark) != std::string::npos)
      return true;
  }
  return false;
}

// Ends the owner helper however the test leaves it: after a failed check the helper (and the
// watchdog it started) would otherwise keep the test's output open until CTest's time limit.
struct KillOnExit {
  base::ChildProcess& child;
  ~KillOnExit() {
    if (child.sendSignal(SIGKILL))
      runUntilComplete(child.exited());
  }
};

TEST_F(SystemProxy, WatchdogRestoresAfterTheOwnerIsKilled) {
  // A saved host that would run commands if the watchdog ever evaluated its arguments.
  fs::path evaluated = root() / "evaluated";
  ProxyValues user = kUserValues;
  user.httpHost = "'$(touch " + evaluated.string() + ")`touch " + evaluated.string() + "`;*'";
  setAll(user);
  fs::path done = root() / "done";
  setEnv("TOVIRA_HELPER_DONE", done.string());
  auto owner = base::startProcess({TOVIRA_DESKTOP_OWNER_HELPER, "take-over", "20260"}, {});
  KillOnExit ending{owner};
  ASSERT_TRUE(pollUntil([&] { return fs::exists(done); }, 30000));
  ASSERT_EQ(testing::readFile(done), "true");
  EXPECT_EQ(current(), ownValues(20260));
  // The user moves the https endpoint while connected; that change must survive.
  set("org.gnome.system.proxy.https", "host", "'mine.invalid'");
  ASSERT_EQ(watchdogsOf(watchdogFile(), owner.pid()).size(), 1u);

  pid_t ownerPid = owner.pid();
  owner.sendSignal(SIGKILL);
  runUntilComplete(owner.exited());
  ASSERT_TRUE(pollUntil(
      [&] { return !fs::exists(stateFile()) && watchdogsOf(watchdogFile(), ownerPid).empty(); },
      30000));
  EXPECT_EQ(current(), (ProxyValues{"'manual'", user.httpHost, "3128", "'mine.invalid'", "20260"}));
  EXPECT_FALSE(fs::exists(tokenFile()));
  EXPECT_FALSE(fs::exists(evaluated));
}

// The watchdog waits before the first value changes: an owner killed right after its first
// write leaves the desktop to the watchdog, not to a dead port until the next start.
TEST_F(SystemProxy, AnOwnerKilledAfterItsFirstWriteIsRestoredByTheWatchdog) {
  const fs::path helper = fs::canonical(TOVIRA_DESKTOP_OWNER_HELPER);
  const fs::path keyfile = configHome() / "glib-2.0" / "settings" / "keyfile";
  const std::string mark = std::to_string(::getpid()) + "-first-write";
  // The user's own manual proxy: after our first write it points at a port nobody serves.
  const ProxyValues user{"'manual'", "'user-proxy.invalid'", "3128", "'user-proxy.invalid'",
                         "3129"};
  setAll(user);
  base::StartOptions options;
  options.environment["TOVIRA_TEST_OWNER_MARK"] = mark;
  auto owner = base::startProcess({helper.string(), "take-over", "20260"}, options);
  KillOnExit ending{owner};
  ASSERT_TRUE(pollUntil(
      [&] { return testing::readFile(keyfile).find("host='127.0.0.1'") != std::string::npos; }));
  const pid_t ownerPid = owner.pid();
  owner.sendSignal(SIGKILL);
  runUntilComplete(owner.exited());
  ASSERT_TRUE(pollUntil([&] {
    return !helperForksRunning(helper, std::string("TOVIRA_TEST_OWNER_MARK=") + mark +
                                           std::string(1, '\0'));
  }));
  ASSERT_EQ(watchdogsOf(watchdogFile(), ownerPid).size(), 1u);
  ASSERT_TRUE(pollUntil(
      [&] { return !fs::exists(stateFile()) && watchdogsOf(watchdogFile(), ownerPid).empty(); }));
  EXPECT_EQ(current(), user);
  EXPECT_FALSE(fs::exists(tokenFile()));
}

// A client that reconnects takes the desktop over again and again; one watchdog waits for it,
// and when it dies that one gives back what the last take-over found.
TEST_F(SystemProxy, OneWatchdogServesAnOwnerHoweverOftenItTakesOver) {
  setAll(kUserValues);
  fs::path done = root() / "done";
  setEnv("TOVIRA_HELPER_DONE", done.string());
  auto owner = base::startProcess({TOVIRA_DESKTOP_OWNER_HELPER, "reconnect", "20260", "6"}, {});
  KillOnExit ending{owner};
  ASSERT_TRUE(pollUntil([&] { return fs::exists(done); }, 60000));
  ASSERT_EQ(testing::readFile(done), "true");
  EXPECT_EQ(current(), ownValues(20260));
  EXPECT_EQ(watchdogsOf(watchdogFile(), owner.pid()).size(), 1u);

  const pid_t ownerPid = owner.pid();
  owner.sendSignal(SIGKILL);
  runUntilComplete(owner.exited());
  ASSERT_TRUE(pollUntil(
      [&] { return !fs::exists(stateFile()) && watchdogsOf(watchdogFile(), ownerPid).empty(); }));
  EXPECT_EQ(current(), kUserValues);
}

// A watchdog restores only the record it was started for, read from regular files of ours.
TEST_F(SystemProxy, WatchdogLeavesARecordThatIsNoLongerItsOwn) {
  struct Case {
    const char* name;
    std::function<void(const std::string& token)> change;
  };
  std::vector<Case> cases = {
      {"replaced by another take-over",
       [this](const std::string&) {
         writeRecord(::getpid(), 20260, kUserValues, std::string(48, 'c'));
       }},
      {"token file is a link to the right token",
       [this](const std::string& token) {
         testing::writeFile(root() / "token-copy", token);
         fs::remove(tokenFile());
         fs::create_symlink(root() / "token-copy", tokenFile());
       }},
  };
  if (::geteuid() == 0) {
    cases.push_back({"state file belongs to another user", [this](const std::string&) {
                       ASSERT_EQ(::chown(stateFile().c_str(), 65534, 65534), 0);
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setAll(kUserValues);
    fs::path done = root() / "done";
    fs::remove(done);
    setEnv("TOVIRA_HELPER_DONE", done.string());
    auto owner = base::startProcess({TOVIRA_DESKTOP_OWNER_HELPER, "take-over", "20260"}, {});
    KillOnExit ending{owner};
    ASSERT_TRUE(pollUntil([&] { return fs::exists(done); }, 30000));
    pid_t ownerPid = owner.pid();
    c.change(testing::readFile(tokenFile()));
    owner.sendSignal(SIGKILL);
    runUntilComplete(owner.exited());
    ASSERT_TRUE(pollUntil([&] { return watchdogsOf(watchdogFile(), ownerPid).empty(); }, 30000));
    EXPECT_TRUE(fs::exists(fs::symlink_status(stateFile())));
    EXPECT_EQ(current(), ownValues(20260));
    fs::remove(stateFile());
    fs::remove(tokenFile());
  }
}

// The owner is killed at a random moment of its take-over, 20 times; whatever the moment, the
// watchdog (or, when none had started, the next run's recovery) gives the user's values back.
TEST_F(SystemProxy, KilledOwnerAlwaysEndsWithTheUsersSettings) {
  const fs::path helper = fs::canonical(TOVIRA_DESKTOP_OWNER_HELPER);
  const fs::path keyfile = configHome() / "glib-2.0" / "settings" / "keyfile";
  fs::path done = root() / "done";
  setEnv("TOVIRA_HELPER_DONE", done.string());
  std::mt19937 random(std::random_device{}());
  std::vector<double> watchdogMs;
  std::vector<double> recoveryMs;
  const std::string ownerMarkValue = std::to_string(::getpid());
  const std::string ownerMark =
      std::string("TOVIRA_TEST_OWNER_MARK=") + ownerMarkValue + std::string(1, '\0');
  const std::vector<ProxyValues> users = {
      kUserValues,
      {"'manual'", "'corp.invalid'", "8080", "'corp.invalid'", "8443"},
      {"'auto'", "''", "0", "''", "0"},
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const ProxyValues& user = users[round % users.size()];
    setAll(user);
    std::error_code ignored;
    fs::remove(done, ignored);

    // The moment: a stage of the take-over reached (nothing yet, the record written, the first
    // value written, all values written, finished), then a random number of further turns.
    // Half the runs are killed after the watchdog has started, the rest anywhere before.
    int stage = std::bernoulli_distribution(0.5)(random)
                    ? 4
                    : std::uniform_int_distribution<int>(0, 3)(random);
    int extraTurns = std::uniform_int_distribution<int>(0, 40)(random);
    base::StartOptions ownerOptions;
    ownerOptions.environment["TOVIRA_TEST_OWNER_MARK"] = ownerMarkValue;
    auto owner = base::startProcess({helper.string(), "take-over", "20260"}, ownerOptions);
    auto reached = [&] {
      switch (stage) {
      case 1:
        return fs::exists(stateFile());
      case 2:
        return testing::readFile(keyfile).find("host='127.0.0.1'") != std::string::npos;
      case 3:
        return testing::readFile(keyfile).find("mode='manual'") != std::string::npos &&
               testing::readFile(keyfile).find("port=20260") != std::string::npos;
      case 4:
        return fs::exists(done);
      default:
        return true;
      }
    };
    pollUntil([&] { return reached() || !owner.running(); }, 30000);
    for (int turn = 0; turn < extraTurns; ++turn) {
      base::drainLoop();
      (void)fs::exists(stateFile());
    }
    pid_t ownerPid = owner.pid();
    owner.sendSignal(SIGKILL);
    auto killedAt = std::chrono::steady_clock::now();
    runUntilComplete(owner.exited());
    // A watchdog forked at the moment of the kill still reaches its exec.
    ASSERT_TRUE(pollUntil([&] { return !helperForksRunning(helper, ownerMark); }, 30000));

    bool watchdog = !watchdogsOf(watchdogFile(), ownerPid).empty();
    if (watchdog) {
      ASSERT_TRUE(pollUntil([&] { return watchdogsOf(watchdogFile(), ownerPid).empty(); }, 30000));
    }
    // The next run's start-up recovery; after a watchdog it finds nothing left to do.
    auto recovery = base::startProcess({helper.string(), "recover"}, {});
    EXPECT_EQ(runUntilComplete(recovery.exited()).exitCode, 0);
    double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killedAt)
            .count();
    (watchdog ? watchdogMs : recoveryMs).push_back(elapsed);

    EXPECT_EQ(current(), user) << "stage " << stage << ", " << extraTurns << " turns";
    EXPECT_FALSE(fs::exists(stateFile()));
    EXPECT_FALSE(fs::exists(tokenFile()));
  }
  auto report = [](const char* what, std::vector<double> ms) {
    if (ms.empty())
      return;
    std::sort(ms.begin(), ms.end());
    std::printf("%s: %zu runs, kill to restore median %.0f ms, worst %.0f ms\n", what, ms.size(),
                ms[ms.size() / 2], ms.back());
  };
  report("restored by the watchdog", watchdogMs);
  report("restored by the next run's recovery", recoveryMs);
  std::vector<double> all = watchdogMs;
  all.insert(all.end(), recoveryMs.begin(), recoveryMs.end());
  report("all", all);
}

} // namespace
} // namespace tovira
