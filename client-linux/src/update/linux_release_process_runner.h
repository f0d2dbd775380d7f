#pragma once

// The small runner of outside programs the release updater goes through: it checks for
// executables, starts installers and file openers (waited for, or detached so they outlive the
// client), and reads the output of short probes. The composition root makes one and hands it
// to the updater; tests hand in their own where a privileged program would run.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"

namespace tovira::base {
class Clock;
}

namespace tovira {

// How a waited run ended: its status (minus the signal number when a signal ended it) and the
// first `kMaxErrorOutput` characters of what it wrote to standard error.
struct LinuxReleaseRunResult {
  int exitCode = 0;
  std::string errorOutput;
  bool succeeded() const { return exitCode == 0; }
};

class LinuxReleaseProcessRunner {
public:
  static constexpr std::size_t kMaxErrorOutput = 16384;
  static constexpr unsigned kCaptureTimeoutMs = 15000;

  virtual ~LinuxReleaseProcessRunner() = default;
  // A file exists at `path`.
  virtual bool executableExists(const std::string& path) const = 0;
  // Waited: runs the program to its end (no time limit) and gives how it ended; its standard
  // output is read and dropped. Not waited: starts it detached from the client (its own session,
  // no standard streams) and gives nothing. A program that cannot be started raises
  // `ProcessError`.
  virtual base::Task<std::optional<LinuxReleaseRunResult>>
  launch(std::string program, std::vector<std::string> arguments, bool wait) const = 0;
  // The standard output of a run that ended with status 0 within 15 s; nothing for any other
  // outcome. Never raises.
  virtual base::Task<std::optional<std::string>>
  captureOutput(std::string program, std::vector<std::string> arguments) const = 0;
};

class NativeLinuxReleaseProcessRunner : public LinuxReleaseProcessRunner {
public:
  // `clock` measures the probes' 15 s (the loop's when none).
  explicit NativeLinuxReleaseProcessRunner(base::Clock* clock = nullptr) : clock_(clock) {}

  bool executableExists(const std::string& path) const override;
  base::Task<std::optional<LinuxReleaseRunResult>>
  launch(std::string program, std::vector<std::string> arguments, bool wait) const override;
  base::Task<std::optional<std::string>>
  captureOutput(std::string program, std::vector<std::string> arguments) const override;

  // Standard error as the runner keeps it: malformed UTF-8 replaced, the first 16,384
  // characters.
  static std::string _errorOutput(std::string_view bytes);

private:
  base::Clock* clock_;
};

} // namespace tovira
