#pragma once

// The privileged service as a process: finding its program, ending a runtime an earlier run left
// behind, starting it (as the user, or with administrator rights through `sudo -n` or `pkexec`,
// and then only from the trusted installed copy), recording the started process in the state
// folder and stopping it again. The runtime controller holds one supervisor and runs its starts
// and stops one after another; node testing uses its program finder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/loop.h"
#include "base/process.h"
#include "base/task.h"

namespace tovira {

inline constexpr std::string_view kServiceExecutableName = "TOVIRAService";
inline constexpr std::string_view kCoreExecutableName = "TOVIRACore";
// The installed service's mode that ends the runtime pinned by the pidfd on its standard input.
inline constexpr std::string_view kStopRuntimeArgument = "--stop-runtime";
// The name of the process record inside the state folder.
inline constexpr std::string_view kRuntimeOwnerPidFileName = "runtime-owner.pid";

// The folder holding the runtime's configuration and process record: `XDG_CONFIG_HOME` (when
// set and not empty), else `HOME`/.config, else the temporary folder's .config; then
// "tovira/service".
std::filesystem::path toviraLinuxRuntimeStateDirectoryPath();

// The programs that make up a running runtime: the service and the core it starts.
const std::vector<std::string>& toviraRuntimeProcessNames();

// The service's arguments: the configuration, and our own pid so the service ends with us.
std::vector<std::string> toviraServiceArguments(const std::filesystem::path& configPath);

// The service program `name` the way the application finds it: beside the running program
// (links resolved), in its "bin" folder, in the working directory or its "bin" folder; the first
// that is a file, or none.
base::Task<std::optional<std::filesystem::path>> findServiceFile(std::string name);

class TOVIRAServiceSupervisor {
public:
  virtual ~TOVIRAServiceSupervisor() = default;

  virtual base::Task<std::optional<std::filesystem::path>> findServiceFile(std::string name) = 0;
  // Ends a runtime a previous run left behind; never fails.
  virtual base::Task<void> cleanupStaleServices(std::string name) = 0;
  // Starts the service with the configuration at `configPath`; the handle of the started
  // process (the `sudo` or `pkexec` process when elevated).
  virtual base::Task<base::ChildProcess> startService(std::filesystem::path serviceFile,
                                                      std::filesystem::path configPath,
                                                      bool elevated) = 0;
  // Asks the process (when given) and the recorded runtime to end and waits up to 2 s for it;
  // "TOVIRAService did not stop cleanly" when it is still there.
  virtual base::Task<void> stopService(std::optional<base::ChildProcess> process,
                                       std::string name) = 0;
};

// Where the supervisor finds the administrator tools and the installed copy. Only tests choose
// other places (stand-in `sudo` and `pkexec` scripts, an installation in a temporary folder).
struct ServiceSupervisorPaths {
  std::filesystem::path sudo = "/usr/bin/sudo";
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  std::filesystem::path kill = "/usr/bin/kill";
  std::filesystem::path installDirectory = "/opt/tovira";
};

// The one supervisor. It keeps no state of its own: the process record file is its memory.
class DefaultTOVIRAServiceSupervisor : public TOVIRAServiceSupervisor {
public:
  explicit DefaultTOVIRAServiceSupervisor(base::Clock& clock = base::loopClock()) : clock_(clock) {}
  // For tests only: other tool and installation paths.
  struct ForTests {};
  DefaultTOVIRAServiceSupervisor(ForTests, ServiceSupervisorPaths paths, base::Clock& clock)
      : paths_(std::move(paths)), clock_(clock) {}

  base::Task<std::optional<std::filesystem::path>> findServiceFile(std::string name) override;
  base::Task<void> cleanupStaleServices(std::string name) override;
  base::Task<base::ChildProcess> startService(std::filesystem::path serviceFile,
                                              std::filesystem::path configPath,
                                              bool elevated) override;
  base::Task<void> stopService(std::optional<base::ChildProcess> process,
                               std::string name) override;

  // Whether `serviceFile` is the installed copy only root can change: the installation folder
  // holds the service and the core, each a root-owned executable without group or other write
  // permission, in folders that are all root-owned and closed to others' writes, checked on
  // the opened files while walking the path without following links.
  bool isTrustedInstalledService(const std::filesystem::path& serviceFile) const;
  // The same check, giving the path it checked (absolute, without links) for the start: that
  // path, never `serviceFile` resolved again, is what runs.
  std::optional<std::filesystem::path>
  trustedInstalledService(const std::filesystem::path& serviceFile) const;

private:
  base::Task<std::vector<std::string>> buildStartCommand(std::filesystem::path serviceFile,
                                                         std::filesystem::path configPath);
  base::Task<bool> canUsePasswordlessSudo(std::vector<std::string> command);
  base::Task<void> signalRecordedRuntime(bool escalate);
  base::Task<void> waitForRuntimeExit();

  ServiceSupervisorPaths paths_;
  base::Clock& clock_;
};

namespace detail {
// The recorded pid, or none (missing, unreadable, no integer, 1 or below).
std::optional<pid_t> readRecordedRuntimePid(const std::filesystem::path& stateDirectory);
// Whether the process `pid` runs one of the runtime's programs (its command line names one,
// also as an argument of `sudo` or `pkexec`).
bool isRecordedRuntime(pid_t pid);
// Whether `path` names an existing regular file with an execute bit.
bool absoluteExecutableExists(const std::filesystem::path& path);
} // namespace detail

} // namespace tovira
