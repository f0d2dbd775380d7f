#pragma once

// The applications installed on the desktop, offered for per-application routing: found through
// their desktop entries, marked when a process of that name runs, plus any executable the user
// picks instead. The composition root makes one `NativeLinuxApplicationService` and hands it to
// the application controller, which passes its two operations to the application picker.
// Their icons come from the runner, which asks the desktop's registry and icon theme.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "models/linux_application_info.h"

namespace tovira {

class LinuxApplicationService {
public:
  virtual ~LinuxApplicationService() = default;
  // Installed applications, running ones first, then by name.
  virtual base::Task<std::vector<LinuxApplicationInfo>> listApplications() const = 0;
  // The executable the user picks; nothing when the dialog is cancelled. A `FormatError`
  // "invalid Linux executable" or a `FileSystemError` "selected executable does not exist".
  virtual base::Task<std::optional<LinuxApplicationInfo>> pickExecutable() const = 0;
};

// Opens the desktop's file-open dialog with one file type group "Executables" and gives the
// chosen path, or nothing when cancelled. The UI provides it (the dialog is a GTK one).
using ExecutableChooser = std::function<base::Task<std::optional<std::string>>()>;

class NativeLinuxApplicationService final : public LinuxApplicationService {
public:
  explicit NativeLinuxApplicationService(ExecutableChooser chooseExecutable)
      : chooseExecutable_(std::move(chooseExecutable)) {}

  base::Task<std::vector<LinuxApplicationInfo>> listApplications() const override;
  base::Task<std::optional<LinuxApplicationInfo>> pickExecutable() const override;

private:
  ExecutableChooser chooseExecutable_;
};

namespace detail {

// Names of running processes: each one's "comm" and the last part of its "exe" link, when they
// are valid process names. `procRoot` is "/proc" except in tests.
std::set<std::string> _runningLinuxProcesses(const std::filesystem::path& procRoot = "/proc");
// The folders searched for desktop entries, in order.
std::vector<std::filesystem::path> _applicationDirectories();
std::optional<LinuxApplicationInfo>
_linuxApplicationFromDesktopEntry(std::string_view text, std::string_view pathValue,
                                  const std::set<std::string>& running);
std::string _linuxExecutableFromDesktopCommand(std::string_view command,
                                               std::string_view pathValue);
std::vector<std::string> _splitDesktopCommand(std::string_view command);

} // namespace detail

} // namespace tovira
