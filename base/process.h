#pragma once

// Starting programs: always from an argv array (never through a shell), with captured output and
// a time-out, detached, or with our own standard streams and a handle to signal and await it.
//
// Children are watched through a pidfd and reaped only on the main loop, by this module. So a
// signal is sent only while the child is known not to have been reaped: its pid cannot have been
// handed to another process yet.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"

namespace tovira::base {

// How a child's start differs from a plain fork and exec of our own environment.
struct ProcessOptions {
  // Start from an empty environment instead of a copy of ours.
  bool clearEnvironment = false;
  // Variables to set (with a value) or remove (without one), applied after the above. A PATH
  // given here is also where the program is looked up.
  std::map<std::string, std::optional<std::string>> environment;
  std::optional<std::filesystem::path> workingDirectory;
  // The child receives SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG); a parent
  // that died while the child was starting is noticed too, and the child does not run.
  bool killWithParent = false;
};

struct RunOptions : ProcessOptions {
  // A descriptor the child gets as its standard input instead of /dev/null (it stays ours).
  int standardInput = -1;
  // Milliseconds until the child and every process of its group are killed; 0: no limit.
  unsigned timeoutMs = 0;
  // The clock the time-out is measured on; the loop's when none (tests pass a manual one).
  Clock* clock = nullptr;
};

// How a child ended.
struct ExitStatus {
  // The exit status, or minus the signal number when a signal ended it.
  int exitCode = 0;
  // The signal that ended it; 0 when it exited.
  int signal = 0;
  bool operator==(const ExitStatus&) const = default;
};

struct ProcessResult {
  int exitCode = 0;
  int signal = 0;
  // Raw output bytes.
  std::string stdoutText;
  std::string stderrText;
  // The time-out struck: the child was killed (with its process group) and reaped.
  bool timedOut = false;
  bool succeeded() const noexcept { return !timedOut && signal == 0 && exitCode == 0; }
};

// Runs `argv` (argv[0] looked up in PATH unless it holds a "/") with standard input from
// /dev/null, collects both output streams and completes when the child has ended and both
// streams are closed, or when the time-out strikes. The child leads its own process group so a
// time-out also ends what it started. A program that cannot be started fails the task with a
// `ProcessError`.
Task<ProcessResult> runProcess(std::vector<std::string> argv, RunOptions options = {});

namespace detail {
struct ChildState;
}

// A started child. Copies share the child. The child is reaped by the main loop once it ends,
// whether or not a handle is still around.
class ChildProcess {
public:
  ChildProcess() = default;
  explicit ChildProcess(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}

  bool valid() const noexcept { return state_ != nullptr; }
  pid_t pid() const noexcept;
  // Not ended yet, as far as we know.
  bool running() const noexcept;
  // Sends `signal` to the child; false (nothing sent) once it has ended, been reaped, or when
  // the handle is empty. Never reaches another process that reuses its pid.
  bool sendSignal(int signal) noexcept;
  // Completes when the child has ended and been reaped.
  Task<ExitStatus> exited() const;

private:
  std::shared_ptr<detail::ChildState> state_;
};

struct StartOptions : ProcessOptions {
  // Standard input, output and error shared with us; otherwise all three are /dev/null.
  bool inheritStreams = true;
};

// Starts `argv` and gives its handle; a `ProcessError` when it cannot be started.
ChildProcess startProcess(std::vector<std::string> argv, StartOptions options = {});

// Starts `argv` in a session of its own with its standard streams on /dev/null, and forgets
// about it (it is still reaped when it ends). Gives its pid for the log; a `ProcessError` when it
// cannot be started.
pid_t startDetached(std::vector<std::string> argv, ProcessOptions options = {});

} // namespace tovira::base
