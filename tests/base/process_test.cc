/*
 * Drives runProcess, startProcess and startDetached with small real programs and checks what comes
 * back: exit data, output, timeouts, signals. The test program also plays a second part: a static
 * initializer turns it into a short-lived helper when an environment variable is set, and one test
 * starts it that way to end a parent on purpose. Processes that are not children of the test
 * cannot be waited for, so their end is watched through a pidfd and poll.
 */
#include "base/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/sandbox.h"

using namespace tovira::base;
namespace fs = std::filesystem;

namespace {

// When started as this helper, the test program starts a long `sleep` that must die with its
// parent, prints the sleep's pid and ends at once, before any test runs.
[[maybe_unused]] const bool helperRan = [] {
  if (std::getenv("TOVIRA_PDEATHSIG_HELPER") == nullptr)
    return false;
  StartOptions options;
  options.killWithParent = true;
  // Otherwise the sleep would share the helper's stdout, the pipe from which the parent test reads
  // the pid.
  options.inheritStreams = false;
  ChildProcess child = startProcess({"sleep", "30"}, options);
  std::printf("%d\n", child.pid());
  // _exit does not flush stdio buffers, so without this the pid could be lost.
  std::fflush(stdout);
  ::_exit(0);
}();

// Gives -1 with errno set on failure. A pidfd stays tied to one process even if its number is used
// again later.
int pidfdOpen(pid_t pid, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}

// Waits (bounded, as a safety net only) until the process `pid` has ended, reaped or not.
bool processEnds(pid_t pid) {
  UniqueFd fd(pidfdOpen(pid, 0));
  // ESRCH means the pid is already gone, which counts as ended; other errors give false.
  if (!fd)
    return errno == ESRCH;
  struct pollfd entry {
    fd.get(), POLLIN, 0
  };
  // A pidfd turns readable when its process ends, also for a process that is not our child. A
  // timeout gives 0 and so false.
  return ::poll(&entry, 1, 20000) == 1;
}

using Process = tovira::testing::Sandbox;

TEST_F(Process, RunReportsExitCodeAndBothStreams) {
  auto result = runUntilComplete(runProcess({"sh", "-c", "echo out; echo err >&2; exit 3"}));
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.stdoutText, "out\n");
  EXPECT_EQ(result.stderrText, "err\n");
  EXPECT_FALSE(result.timedOut);
  EXPECT_FALSE(result.succeeded());
  EXPECT_TRUE(runUntilComplete(runProcess({"true"})).succeeded());
}

TEST_F(Process, ArgumentsReachTheProgramLiterally) {
  auto result =
      runUntilComplete(runProcess({"printf", "%s|", "a b", "$HOME", "; rm -rf x", "`id`", ""}));
  // printf applies its format again for each argument, so every one is followed by a bar; the
  // empty last argument accounts for the second bar at the end.
  EXPECT_EQ(result.stdoutText, "a b|$HOME|; rm -rf x|`id`||");
}

TEST_F(Process, EnvironmentOverridesAndWorkingDirectoryApply) {
  RunOptions options;
  // A nullopt value removes the variable. The shell's ${HOME-unset} prints "unset" only if HOME is
  // absent, not if it is empty.
  options.environment = {{"TOVIRA_PROBE", "set"}, {"HOME", std::nullopt}};
  options.workingDirectory = root();
  auto result = runUntilComplete(runProcess(
      {"sh", "-c", "printf '%s %s ' \"$TOVIRA_PROBE\" \"${HOME-unset}\"; pwd"}, options));
  EXPECT_EQ(result.stdoutText, "set unset " + fs::canonical(root()).string() + "\n");

  options = {};
  options.clearEnvironment = true;
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  result = runUntilComplete(runProcess({"env"}, options));
  EXPECT_EQ(result.stdoutText, "PATH=/usr/bin:/bin\n");
}

TEST_F(Process, MissingProgramFailsTheTask) {
  Task<ProcessResult> task = runProcess({"tovira-no-such-program"});
  // The loop has not run yet: a failed start is already in the task when runProcess returns.
  ASSERT_TRUE(task.failed());
  try {
    task.result();
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.osError(), ENOENT);
    EXPECT_EQ(e.executable(), "tovira-no-such-program");
  }
  RunOptions options;
  options.workingDirectory = root() / "absent";
  EXPECT_THROW(runUntilComplete(runProcess({"true"}, options)), ProcessError);
}

TEST_F(Process, TimeOutKillsAndReapsTheChildAndWhatItStarted) {
  RunOptions options;
  options.timeoutMs = 300;
  auto result = runUntilComplete(runProcess({"sleep", "30"}, options));
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.signal, SIGKILL);
  // A death by signal is the negated number: SIGKILL is 9, so -9.
  EXPECT_EQ(result.exitCode, -SIGKILL);

  // A grandchild in the child's process group ends too, even though it holds the output pipe.
  const fs::path pidFile = root() / "grandchild.pid";
  options.timeoutMs = 1000;
  Task<ProcessResult> task =
      runProcess({"sh", "-c", "sleep 30 & echo $! > \"$0\"; wait", pidFile.string()}, options);
  // Waiting for the line break keeps a half-written pid from being parsed.
  ASSERT_TRUE(runLoopUntil([&] {
    auto text = readFileIfExists(pidFile);
    return text && text->find('\n') != std::string::npos;
  }));
  const pid_t grandchild = std::stoi(readFile(pidFile));
  // Opened before the timeout, while the grandchild still lives; afterwards its pid could be gone
  // or belong to another process.
  UniqueFd watch(pidfdOpen(grandchild, 0));
  ASSERT_TRUE(watch);
  EXPECT_TRUE(runUntilComplete(task).timedOut);
  struct pollfd entry {
    watch.get(), POLLIN, 0
  };
  // The sleep lasts 30 seconds and the poll 20, so only a kill can satisfy this.
  EXPECT_EQ(::poll(&entry, 1, 20000), 1);
}

TEST_F(Process, SignalsReachOnlyAChildThatHasNotEnded) {
  StartOptions options;
  options.inheritStreams = false;
  ChildProcess child = startProcess({"sleep", "30"}, options);
  EXPECT_TRUE(child.running());
  EXPECT_TRUE(child.sendSignal(SIGTERM));
  const ExitStatus status = runUntilComplete(child.exited());
  EXPECT_EQ(status, (ExitStatus{-SIGTERM, SIGTERM}));
  EXPECT_FALSE(child.running());
  EXPECT_FALSE(child.sendSignal(SIGTERM));

  // Ended but not yet reaped: the pid is still ours, but the child is over and is left alone.
  ChildProcess quick = startProcess({"true"}, options);
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so that exited() can still collect its status below.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(quick.pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(quick.running());
  EXPECT_FALSE(quick.sendSignal(SIGKILL));
  EXPECT_EQ(runUntilComplete(quick.exited()), (ExitStatus{0, 0}));
  EXPECT_FALSE(ChildProcess().sendSignal(SIGTERM));
}

TEST_F(Process, ChildMarkedToDieWithItsParentIsKilledWhenTheParentEnds) {
  RunOptions options;
  options.environment = {{"TOVIRA_PDEATHSIG_HELPER", "1"}};
  options.timeoutMs = 20000;
  // /proc/self/exe is this test program; the variable makes it end as the helper before any test
  // runs, so it does not start itself again.
  auto result = runUntilComplete(runProcess({"/proc/self/exe"}, options));
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  const pid_t sleeper = std::stoi(result.stdoutText);
  EXPECT_TRUE(processEnds(sleeper));
}

TEST_F(Process, DetachedProgramRunsOnItsOwn) {
  const fs::path marker = root() / "detached";
  const pid_t pid = startDetached({"sh", "-c", "echo ran > \"$0\"", marker.string()});
  EXPECT_GT(pid, 0);
  // A missing or still empty file compares unequal, so the loop goes on until the whole line is
  // there.
  EXPECT_TRUE(runLoopUntil([&] { return readFileIfExists(marker) == "ran\n"; }));
  EXPECT_THROW(startDetached({"tovira-no-such-program"}), ProcessError);
}

} // namespace
