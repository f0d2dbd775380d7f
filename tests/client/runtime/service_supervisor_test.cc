/*
 * Runs the service supervisor against real child processes: shell scripts, or a copy of `sleep`,
 * stand in for the service, `sudo` and `pkexec` inside a sandbox folder. The pid record links the
 * steps: a start writes it, and a stop or a cleanup reads it to find the runtime and removes it
 * once that runtime is gone. The supervisor's tasks advance only while the loop runs, so tests
 * wait for a file a script writes before they signal it or move time. Tests that check waiting
 * times use a hand-moved clock, while those that let a stop run through use the loop's clock. The
 * elevated tests add an installation folder and need root.
 */
#include "runtime/service_supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/loop.h"
#include "base/process.h"
#include "support/manual_clock.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;

TEST(TOVIRAServiceSupervisor, RuntimeProcessNamesAreTheServiceAndTheCore) {
  EXPECT_EQ(toviraRuntimeProcessNames(), (std::vector<std::string>{"TOVIRAService", "TOVIRACore"}));
  const auto arguments = toviraServiceArguments("/x/config.yaml");
  // The parent pid is that of the calling process, here the test itself, so the expected value is
  // computed at run time.
  EXPECT_EQ(arguments, (std::vector<std::string>{"-f", "/x/config.yaml", "--parent-pid",
                                                 std::to_string(::getpid())}));
}

class SupervisorSandbox : public testing::Sandbox {
protected:
  // Matches the supervisor's own folder only after the test has pointed XDG_CONFIG_HOME at
  // configHome(), which is why tests set that variable before they start, stop or clean up
  // anything.
  fs::path stateDirectory() const { return configHome() / "tovira" / "service"; }
  fs::path recordFile() const { return stateDirectory() / "runtime-owner.pid"; }
  // Plants a record without going through a start, so a test can pick any pid or malformed text.
  // The folder is created first because no start may have made it yet.
  void writeRecord(const std::string& text) {
    fs::create_directories(stateDirectory());
    testing::writeFile(recordFile(), text);
  }
  // An executable shell script at `path`.
  static void writeScript(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    testing::writeFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  // A stand-in service: records its arguments and environment, then runs until TERM (or, when
  // `ignoreTerm`, until killed).
  void writeStandInService(const fs::path& path, bool ignoreTerm = false) {
    // The handler ends with exit code 0, which lets a test tell an end by TERM from an end by
    // KILL. An empty trap makes the shell ignore TERM instead, and its children inherit that.
    const std::string trap = ignoreTerm ? "trap '' TERM" : "trap 'kill $!; exit 0' TERM";
    // The trap comes first and service-args is written last, so once service-args has contents
    // TERM is handled and service-env is complete. The sleep runs in the background because a
    // shell runs a trap only after a foreground command ends, whereas `wait` is interrupted at
    // once.
    writeScript(path, trap + "\nenv > '" + (root() / "service-env").string() +
                          "'\nprintf '%s\\n' \"$@\" > '" + (root() / "service-args").string() +
                          "'\nwhile :; do sleep 100 & wait $!; done");
  }
  // A supervisor without `sudo` or `pkexec`, on `clock`.
  DefaultTOVIRAServiceSupervisor userSupervisor(base::Clock& clock) {
    // Nothing creates the `sudo` and `pkexec` paths given here, so a start through this supervisor
    // can only be a plain one as the current user.
    return DefaultTOVIRAServiceSupervisor(DefaultTOVIRAServiceSupervisor::ForTests{},
                                          {.sudo = root() / "no-sudo",
                                           .pkexec = root() / "no-pkexec",
                                           .kill = "/usr/bin/kill",
                                           .installDirectory = root() / "opt"},
                                          clock);
  }
  // Drives the loop until `path` has contents; a watch on its folder wakes the loop when a
  // stand-in script writes it.
  static bool waitForFile(const fs::path& path) {
    GFile* folder = g_file_new_for_path(path.parent_path().c_str());
    GFileMonitor* monitor = g_file_monitor_directory(folder, G_FILE_MONITOR_NONE, nullptr, nullptr);
    // The handler is empty on purpose: an event only has to turn the loop, after which the
    // condition below is read again.
    g_signal_connect(monitor, "changed",
                     G_CALLBACK(+[](GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer) {}),
                     nullptr);
    // Tests for contents and not for existence, because a shell redirection creates the file empty
    // before the command writes to it. A file left from an earlier round would satisfy this too,
    // so callers remove it first.
    const bool written = base::runLoopUntil([&] { return !testing::readFile(path).empty(); });
    // Both objects came with a reference that the caller owns; dropping the monitor's also ends
    // the watch.
    g_object_unref(monitor);
    g_object_unref(folder);
    return written;
  }

  // Time stands still until a test advances it, so a task waiting on this clock does not finish by
  // itself.
  testing::ManualClock clock_;
};

TEST_F(SupervisorSandbox, StateDirectoryFollowsTheConfigurationFolder) {
  setEnv("XDG_CONFIG_HOME", "/a/config");
  EXPECT_EQ(toviraLinuxRuntimeStateDirectoryPath(), fs::path("/a/config/tovira/service"));
  // An empty XDG_CONFIG_HOME counts as unset, so the path falls back to .config under HOME.
  setEnv("XDG_CONFIG_HOME", "");
  setEnv("HOME", "/a/home");
  EXPECT_EQ(toviraLinuxRuntimeStateDirectoryPath(), fs::path("/a/home/.config/tovira/service"));
  // With neither variable set, the temporary folder takes the place of the home folder.
  setEnv("XDG_CONFIG_HOME", std::nullopt);
  setEnv("HOME", std::nullopt);
  EXPECT_EQ(toviraLinuxRuntimeStateDirectoryPath(),
            fs::path(g_get_tmp_dir()) / ".config/tovira/service");
}

TEST_F(SupervisorSandbox, RecordsThatAreNoPidCountAsNoRecord) {
  // Blanks around the number are accepted, but trailing letters void the whole text: "12x" is not
  // read as 12. 0 and negative numbers address process groups in kill(), 1 is the init process,
  // and 99999999999999 does not fit a 32-bit pid_t.
  const struct {
    std::string text;
    std::optional<pid_t> pid;
  } cases[] = {{"42\n", 42},          {"  1234 \n", 1234},  {"1\n", std::nullopt},
               {"0", std::nullopt},   {"-5", std::nullopt}, {"abc", std::nullopt},
               {"12x", std::nullopt}, {"", std::nullopt},   {"99999999999999", std::nullopt}};
  for (const auto& c : cases) {
    writeRecord(c.text);
    EXPECT_EQ(detail::readRecordedRuntimePid(stateDirectory()), c.pid) << c.text;
  }
  fs::remove(recordFile());
  EXPECT_EQ(detail::readRecordedRuntimePid(stateDirectory()), std::nullopt);
}

TEST_F(SupervisorSandbox, StartAsUserRecordsTheProcessAndStopEndsIt) {
  setEnv("XDG_CONFIG_HOME", configHome().string());
  const fs::path service = root() / "build" / "TOVIRAService";
  writeStandInService(service);
  // The stop below waits on the supervisor's clock, so it needs one that runs by itself.
  auto supervisor = userSupervisor(base::loopClock());
  auto child =
      base::runUntilComplete(supervisor.startService(service, root() / "config.yaml", false));
  // Also guards the stop below: before the script has set its trap, TERM would end the shell by
  // signal and not with exit code 0.
  ASSERT_TRUE(waitForFile(root() / "service-args"));
  EXPECT_EQ(testing::readFile(root() / "service-args"), "-f\n" + (root() / "config.yaml").string() +
                                                            "\n--parent-pid\n" +
                                                            std::to_string(::getpid()) + "\n");
  EXPECT_EQ(testing::readFile(recordFile()), std::to_string(child.pid()) + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(recordFile().c_str(), &info), 0);
  // Only the permission bits are compared; the record and its folder must be open to their owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(stateDirectory().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(detail::isRecordedRuntime(child.pid()));

  base::runUntilComplete(supervisor.stopService(child, "TOVIRAService"));
  EXPECT_FALSE(fs::exists(recordFile()));
  // Exit code 0 comes from the script's trap, which shows that TERM was enough and no KILL was
  // sent.
  EXPECT_EQ(base::runUntilComplete(child.exited()).exitCode, 0);
}

TEST_F(SupervisorSandbox, ServiceStartedByARootApplicationDoesNotInheritTheInvokingUser) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: the application runs as root here";
  setEnv("XDG_CONFIG_HOME", configHome().string());
  // sudo and pkexec set these variables for the programs they run. A service that inherited them
  // would see an invoking user that is not the application starting it.
  setEnv("SUDO_UID", "1000");
  setEnv("PKEXEC_UID", "1000");
  const fs::path service = root() / "build" / "TOVIRAService";
  writeStandInService(service);
  auto supervisor = userSupervisor(clock_);
  auto child = base::runUntilComplete(supervisor.startService(service, root() / "c.yaml", false));
  ASSERT_TRUE(waitForFile(root() / "service-env"));
  const std::string environment = testing::readFile(root() / "service-env");
  EXPECT_EQ(environment.find("SUDO_UID="), std::string::npos);
  EXPECT_EQ(environment.find("PKEXEC_UID="), std::string::npos);
  // Ended directly, since a regular stop would wait on a clock that nobody advances here.
  child.sendSignal(SIGKILL);
  base::runUntilComplete(child.exited());
}

TEST_F(SupervisorSandbox, ServiceIgnoringTermFailsTheStopAfterTwoSecondsAndKeepsTheRecord) {
  setEnv("XDG_CONFIG_HOME", configHome().string());
  const fs::path service = root() / "build" / "TOVIRAService";
  writeStandInService(service, true);
  auto supervisor = userSupervisor(clock_);
  auto child = base::runUntilComplete(supervisor.startService(service, root() / "c.yaml", false));
  ASSERT_TRUE(waitForFile(root() / "service-args"));
  auto stopped = supervisor.stopService(child, "TOVIRAService");
  // Lets the stop send its TERM and begin waiting on the clock before time moves.
  base::drainLoop();
  // 39 steps of 50 ms reach 1950 ms, where the stop must still be waiting; the step after the loop
  // makes it 2000 ms.
  for (int step = 0; step < 39; ++step) {
    clock_.advance(50);
    EXPECT_FALSE(stopped.done()) << step;
  }
  clock_.advance(50);
  ASSERT_TRUE(base::runLoopUntil([&] { return stopped.done(); }));
  try {
    stopped.result();
    ADD_FAILURE() << "the stop succeeded";
  } catch (const base::StateError& error) {
    EXPECT_STREQ(error.what(), "Bad state: TOVIRAService did not stop cleanly");
  }
  // The process is still alive, so its record has to stay for a later cleanup to find it.
  EXPECT_TRUE(fs::exists(recordFile()));
  child.sendSignal(SIGKILL);
  base::runUntilComplete(child.exited());
}

TEST_F(SupervisorSandbox, CleanupEndsALeftBehindRuntimeAndLeavesOtherProgramsAlone) {
  setEnv("XDG_CONFIG_HOME", configHome().string());
  // A record whose pid now belongs to another program: no signal, the record goes.
  base::StartOptions quiet;
  quiet.inheritStreams = false;
  // A live process that is not the service looks just like a recorded pid the system has since
  // given to someone else.
  auto other = base::startProcess({"sleep", "1000"}, quiet);
  writeRecord(std::to_string(other.pid()) + "\n");
  auto supervisor = userSupervisor(clock_);
  auto cleaned = supervisor.cleanupStaleServices("TOVIRAService");
  base::drainLoop();
  // The cleanup waits on the clock even when it signals nothing, so it needs this advance to
  // finish.
  clock_.advance(150);
  base::runUntilComplete(cleaned);
  EXPECT_TRUE(other.running());
  EXPECT_FALSE(fs::exists(recordFile()));
  other.sendSignal(SIGKILL);

  // A runtime an earlier run started: it gets TERM.
  const fs::path service = root() / "build" / "TOVIRAService";
  writeStandInService(service);
  auto runtime = base::runUntilComplete(supervisor.startService(service, root() / "c.yaml", false));
  ASSERT_TRUE(waitForFile(root() / "service-args"));
  cleaned = supervisor.cleanupStaleServices("TOVIRAService");
  base::drainLoop();
  // A signalled runtime adds a wait for its end, hence 50 ms before the 150 ms that the first part
  // needed as well.
  clock_.advance(50);
  clock_.advance(150);
  base::runUntilComplete(cleaned);
  EXPECT_EQ(base::runUntilComplete(runtime.exited()).exitCode, 0);
}

// Covers a missing record and one that holds no pid. Both stops must finish although the clock
// never moves, so neither may wait for a process.
TEST_F(SupervisorSandbox, StopWithNothingRunningSucceeds) {
  setEnv("XDG_CONFIG_HOME", configHome().string());
  auto supervisor = userSupervisor(clock_);
  base::runUntilComplete(supervisor.stopService(std::nullopt, "TOVIRAService"));
  writeRecord("abc\n");
  base::runUntilComplete(supervisor.stopService(std::nullopt, "TOVIRAService"));
}

// The elevated path against an installation in the test's folder (root-owned, since the tests
// run as root) with stand-in `sudo` and `pkexec` scripts.
class ElevatedStart : public SupervisorSandbox {
protected:
  // A skip in SetUp keeps the test body from running, so the tests of this fixture can rely on
  // being root and on the installation existing.
  void SetUp() override {
    SupervisorSandbox::SetUp();
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root: the trusted installation must be root-owned";
    setEnv("XDG_CONFIG_HOME", configHome().string());
    install_ = root() / "opt" / "tovira";
    writeStandInService(install_ / "TOVIRAService");
    writeScript(install_ / "TOVIRACore", "exit 0");
    paths_ = {.sudo = root() / "bin" / "sudo",
              .pkexec = root() / "bin" / "pkexec",
              .kill = "/usr/bin/kill",
              .installDirectory = install_};
  }
  // `sudo -l` answers with `listAnswer` (a shell command); otherwise the stand-in runs what
  // follows "--".
  void writeSudo(const std::string& listAnswer) {
    // The supervisor calls `-n -l -- command` to probe and `-n -- command` to start, so the second
    // argument tells them apart. `listAnswer` must end the script by `exit` or `exec`, or the
    // probe would go on to the start. `shift 2` drops `-n --`, and `exec` keeps the pid, so the
    // child the supervisor holds is the service itself.
    writeScript(paths_.sudo, "printf '%s\\n' \"$*\" >> '" + (root() / "sudo-calls").string() +
                                 "'\nif [ \"$2\" = -l ]; then " + listAnswer +
                                 "; fi\nshift 2\nexec \"$@\"");
  }
  void writePkexec() {
    writeScript(paths_.pkexec, "printf '%s\\n' \"$*\" >> '" + (root() / "pkexec-calls").string() +
                                   "'\nexec \"$@\"");
  }
  DefaultTOVIRAServiceSupervisor supervisor() { return supervisorOn(clock_); }
  // The paths are handed over at construction, so a test that changes `paths_` must do so before
  // it asks for a supervisor.
  DefaultTOVIRAServiceSupervisor supervisorOn(base::Clock& clock) {
    return DefaultTOVIRAServiceSupervisor(DefaultTOVIRAServiceSupervisor::ForTests{}, paths_,
                                          clock);
  }
  std::string serviceArguments() const {
    // Joined by single blanks, as the scripts log their arguments with `$*`.
    return "-f " + (root() / "c.yaml").string() + " --parent-pid " + std::to_string(::getpid());
  }
  void endChild(base::ChildProcess child) {
    child.sendSignal(SIGKILL);
    base::runUntilComplete(child.exited());
  }
  // Returns the text without the "Bad state: " prefix that what() carries. A start that succeeds
  // yields "started", so a comparison with an expected refusal fails readably; other exception
  // types pass through and fail the test.
  std::string startFailure(const fs::path& service) {
    auto s = supervisor();
    try {
      base::runUntilComplete(s.startService(service, root() / "c.yaml", true));
    } catch (const base::StateError& error) {
      return error.message();
    }
    return "started";
  }

  fs::path install_;
  ServiceSupervisorPaths paths_;
};

TEST_F(ElevatedStart, PasswordlessSudoRunsTheInstalledCopy) {
  writeSudo("exit 0");
  writePkexec();
  auto s = supervisorOn(base::loopClock());
  auto child =
      base::runUntilComplete(s.startService(install_ / "TOVIRAService", root() / "c.yaml", true));
  ASSERT_TRUE(waitForFile(root() / "service-args"));
  const std::string service = (install_ / "TOVIRAService").string();
  // The probe names the complete command, arguments included, so its answer covers exactly what
  // the second call runs.
  EXPECT_EQ(testing::readFile(root() / "sudo-calls"),
            "-n -l -- " + service + " " + serviceArguments() + "\n-n -- " + service + " " +
                serviceArguments() + "\n");
  EXPECT_FALSE(fs::exists(root() / "pkexec-calls"));
  EXPECT_EQ(testing::readFile(recordFile()), std::to_string(child.pid()) + "\n");
  base::runUntilComplete(s.stopService(child, "TOVIRAService"));
  EXPECT_FALSE(fs::exists(recordFile()));
}

TEST_F(ElevatedStart, SudoThatWouldAskForAPasswordFallsBackToPkexec) {
  writePkexec();
  // The first answer refuses at once; the second never returns, so only the time limit can end the
  // probe.
  for (const std::string& answer : {std::string("exit 1"), std::string("exec sleep 1000")}) {
    writeSudo(answer);
    // Left from the previous round, this file would end the wait for the new service at once.
    fs::remove(root() / "service-args");
    auto s = supervisor();
    auto started = s.startService(install_ / "TOVIRAService", root() / "c.yaml", true);
    // The log line shows that the probe is running, so the advances below count against its time
    // limit.
    ASSERT_TRUE(waitForFile(root() / "sudo-calls"));
    if (answer != "exit 1") {
      // The probe that hangs is given up at 2 s of the supervisor's clock.
      clock_.advance(1999);
      base::drainLoop();
      EXPECT_FALSE(started.done());
      clock_.advance(1);
    }
    auto child = base::runUntilComplete(started);
    ASSERT_TRUE(waitForFile(root() / "service-args")) << answer;
    EXPECT_EQ(testing::readFile(root() / "pkexec-calls"),
              (install_ / "TOVIRAService").string() + " " + serviceArguments() + "\n");
    // The scripts append to their logs, so both must go for the next round to compare, and wait
    // for, its own calls only.
    fs::remove(root() / "pkexec-calls");
    fs::remove(root() / "sudo-calls");
    endChild(child);
  }
}

TEST_F(ElevatedStart, WithoutSudoOrPkexecTheStartFailsWithItsText) {
  // The installation passes the checks and neither script was written, so the start gets as far as
  // looking for a way to gain root.
  EXPECT_EQ(startFailure(install_ / "TOVIRAService"),
            "Tunnel mode requires administrator permission, but passwordless sudo was "
            "unavailable and pkexec was not found");
}

// A runtime of an earlier run that ignores the user's TERM is ended through the password prompt
// of pkexec, which may last a minute: root gets a pidfd of the runtime, pinned before the prompt,
// never its pid number, so a runtime that ended meanwhile takes no other process with it.
TEST_F(ElevatedStart, TheEscalatedStopSignalsThroughAPidfdAndNeverAPidNumber) {
  // The real service, installed, does the signalling; the runtime is a program of its name that
  // ignores TERM.
  fs::copy_file(fs::path(TOVIRA_BUNDLE_DIR) / "TOVIRAService", install_ / "TOVIRAService",
                fs::copy_options::overwrite_existing);
  // The copy of `sleep` carries the service's name so that the cleanup takes it for a runtime and
  // not for another program.
  const fs::path program = root() / "earlier" / "TOVIRAService";
  fs::create_directories(program.parent_path());
  fs::copy_file("/usr/bin/sleep", program);
  base::StartOptions quiet;
  quiet.inheritStreams = false;
  const fs::path ready = root() / "earlier" / "ready";
  // An ignored signal stays ignored across `exec`, so the copied program ignores TERM too, and it
  // keeps the shell's pid. Inside the script `$0` is the program and `$1` the ready file, whose
  // single newline is the content waitForFile looks for.
  auto runtime =
      base::startProcess({"/bin/sh", "-c", "trap '' TERM; echo > \"$1\"; exec \"$0\" 1000",
                          program.string(), ready.string()},
                         quiet);
  ASSERT_TRUE(waitForFile(ready));
  writeRecord(std::to_string(runtime.pid()) + "\n");
  // The prompt: meanwhile the runtime ends (and its pid is free for anyone).
  const fs::path calls = root() / "pkexec-calls";
  // Descriptor 0 is logged before the kill, while its Pid line still names the runtime. `kill -0`
  // also succeeds on a process that has ended but is not yet reaped, so the loop lasts until the
  // pid is really free. The rename makes the log appear only when complete, and `exec` then hands
  // the same descriptor to the installed service.
  writeScript(
      paths_.pkexec,
      "{ printf '%s\\n' \"$*\"; readlink /proc/self/fd/0; grep '^Pid:' /proc/self/fdinfo/0; "
      "} > '" +
          calls.string() + ".new'\nkill -KILL " + std::to_string(runtime.pid()) +
          "\nwhile kill -0 " + std::to_string(runtime.pid()) +
          " 2>/dev/null; do sleep 0.01; done\nmv '" + calls.string() + ".new' '" + calls.string() +
          "'\nexec \"$@\"");
  auto s = supervisorOn(base::loopClock());
  base::runUntilComplete(s.cleanupStaleServices("TOVIRAService"));
  // The command line holds just `--stop-runtime` and no pid; the runtime is identified by the
  // pidfd on standard input alone.
  EXPECT_EQ(testing::readFile(calls), (install_ / "TOVIRAService").string() +
                                          " --stop-runtime\nanon_inode:[pidfd]\nPid:\t" +
                                          std::to_string(runtime.pid()) + "\n");
  // This KILL is the one the prompt script sent; the cleanup must still complete when its target
  // is already gone.
  EXPECT_EQ(base::runUntilComplete(runtime.exited()).signal, SIGKILL);
}

TEST_F(ElevatedStart, OnlyTheTrustedInstalledCopyIsStarted) {
  writeSudo("exit 0");
  writePkexec();
  const std::string untrusted = "Tunnel mode requires the installed TOVIRA package in " +
                                install_.string() +
                                ". Install the official .deb package to use tunnel mode";
  const fs::path build = root() / "build" / "TOVIRAService";
  writeStandInService(build);
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<void()> undo;
  };
  const auto service = install_ / "TOVIRAService";
  const auto core = install_ / "TOVIRACore";
  const Case cases[] = {
      {"core writable by its group", [&] { ::chmod(core.c_str(), 0775); },
       [&] { ::chmod(core.c_str(), 0755); }},
      {"service writable by others", [&] { ::chmod(service.c_str(), 0757); },
       [&] { ::chmod(service.c_str(), 0755); }},
      {"service not owned by root", [&] { ASSERT_EQ(::chown(service.c_str(), 65534, 0), 0); },
       [&] { ASSERT_EQ(::chown(service.c_str(), 0, 0), 0); }},
      {"installation folder not owned by root",
       [&] { ASSERT_EQ(::chown(install_.c_str(), 65534, 0), 0); },
       [&] { ASSERT_EQ(::chown(install_.c_str(), 0, 0), 0); }},
      {"a parent folder writable by its group",
       [&] { ::chmod(install_.parent_path().c_str(), 0775); },
       [&] { ::chmod(install_.parent_path().c_str(), 0755); }},
      {"core missing", [&] { fs::rename(core, root() / "core-aside"); },
       [&] { fs::rename(root() / "core-aside", core); }},
      {"service not executable", [&] { ::chmod(service.c_str(), 0644); },
       [&] { ::chmod(service.c_str(), 0755); }},
  };
  // Each change breaks one condition and is undone before the next, so a refusal has a single
  // cause. For example, 0775 only adds group write to the 0755 that is accepted.
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(startFailure(service), untrusted) << c.what;
    c.undo();
  }
  // A copy outside the installation is refused too, and nothing was started.
  EXPECT_EQ(startFailure(build), untrusted);
  // The checks come before the `sudo` probe, so a refused start runs no elevation tool at all.
  EXPECT_FALSE(fs::exists(root() / "sudo-calls"));
  EXPECT_FALSE(fs::exists(recordFile()));

  // A trusted installation reached through a link is still trusted.
  fs::create_directories(root() / "links");
  fs::create_directory_symlink(install_, root() / "links" / "tovira");
  paths_.installDirectory = root() / "links" / "tovira";
  auto s = supervisor();
  // The configured folder is the link here, yet both the path through the link and the real path
  // are accepted, so the comparison must work on resolved paths and not on their spelling.
  EXPECT_TRUE(s.isTrustedInstalledService(paths_.installDirectory / "TOVIRAService"));
  EXPECT_TRUE(s.isTrustedInstalledService(service));
}

} // namespace
} // namespace tovira
