#include "runtime/service_supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include <glib.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"

namespace tovira {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kToolTimeLimitMs = 2000;
constexpr unsigned kEscalatedKillTimeLimitMs = 60000;
constexpr unsigned kEscalationPauseMs = 50;
constexpr unsigned kCleanupPauseMs = 150;
constexpr unsigned kStopPollMs = 50;
constexpr std::int64_t kStopLimitMs = 2000;

constexpr std::string_view kNotStoppedText = "TOVIRAService did not stop cleanly";
constexpr std::string_view kNoAdministratorText =
    "Tunnel mode requires administrator permission, but passwordless sudo was unavailable and "
    "pkexec was not found";

std::string untrustedInstallationText(const fs::path& installDirectory) {
  return "Tunnel mode requires the installed TOVIRA package in " + installDirectory.string() +
         ". Install the official .deb package to use tunnel mode";
}

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

bool isFile(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

fs::path recordPath() {
  return toviraLinuxRuntimeStateDirectoryPath() / std::string(kRuntimeOwnerPidFileName);
}

void forgetRecordedPid() {
  std::error_code ignored;
  fs::remove(recordPath(), ignored);
}

// Root owns it and nobody else may write to it. A root-owned folder with the sticky bit (the
// temporary folder) also holds: others cannot rename or remove root's entries in it.
bool rootOwnsWithoutWritableBits(const struct stat& info) {
  if (info.st_uid != 0)
    return false;
  if ((info.st_mode & 022) == 0)
    return true;
  return S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
}

// The status of `resolved` (an absolute path without links), got by opening every component
// from the root folder on without following links, each folder on the way checked on its open
// descriptor. So what is checked is what the path names; and since no one but root can change
// any folder on the way, no one else can swap the file between this check and its start.
std::optional<struct stat> statThroughRootOwnedFolders(const fs::path& resolved) {
  if (!resolved.is_absolute())
    return std::nullopt;
  base::UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (!current || ::fstat(current.get(), &info) != 0 || !rootOwnsWithoutWritableBits(info))
    return std::nullopt;
  for (const auto& component : resolved.relative_path()) {
    if (!S_ISDIR(info.st_mode))
      return std::nullopt;
    base::UniqueFd next(
        ::openat(current.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next || ::fstat(next.get(), &info) != 0 || !rootOwnsWithoutWritableBits(info))
      return std::nullopt;
    current = std::move(next);
  }
  return info;
}

bool isTrustedExecutable(const fs::path& resolved) {
  const auto info = statThroughRootOwnedFolders(resolved);
  return info && S_ISREG(info->st_mode) && (info->st_mode & S_IXUSR) != 0 &&
         (info->st_mode & 022) == 0;
}

int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
bool pidfdSendSignal(int pidfd, int signal) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}
// Whether the process behind `pidfd` has ended (its pidfd turns readable).
bool pidfdEnded(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

// A process that is exiting (or a kernel thread) has an empty command line.
bool commandLineIsEmpty(pid_t pid) {
  try {
    return base::readFile("/proc/" + std::to_string(pid) + "/cmdline").empty();
  } catch (const std::exception&) {
    return false;
  }
}

} // namespace

fs::path toviraLinuxRuntimeStateDirectoryPath() {
  fs::path config;
  if (auto xdg = environmentValue("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    config = *xdg;
  } else if (auto home = environmentValue("HOME")) {
    config = fs::path(*home + "/.config");
  } else {
    config = fs::path(std::string(g_get_tmp_dir()) + "/.config");
  }
  return config / "tovira" / "service";
}

const std::vector<std::string>& toviraRuntimeProcessNames() {
  static const std::vector<std::string> names = [] {
    std::string service = base::trimText(kServiceExecutableName);
    if (service.empty())
      service = std::string(kServiceExecutableName);
    std::vector<std::string> result{service};
    const std::string core(kCoreExecutableName);
    if (g_ascii_strcasecmp(service.c_str(), core.c_str()) != 0)
      result.push_back(core);
    return result;
  }();
  return names;
}

std::vector<std::string> toviraServiceArguments(const fs::path& configPath) {
  return {"-f", configPath.string(), "--parent-pid", std::to_string(::getpid())};
}

base::Task<std::optional<fs::path>> findServiceFile(std::string name) {
  std::vector<fs::path> folders;
  std::error_code error;
  const fs::path self = fs::canonical("/proc/self/exe", error);
  if (!error)
    folders.push_back(self.parent_path());
  const fs::path cwd = fs::current_path(error);
  if (!error)
    folders.push_back(cwd);
  for (const auto& folder : folders) {
    for (const fs::path& candidate : {folder / name, folder / "bin" / name}) {
      if (isFile(candidate))
        co_return candidate;
    }
  }
  co_return std::nullopt;
}

namespace detail {

std::optional<pid_t> readRecordedRuntimePid(const fs::path& stateDirectory) {
  try {
    const auto text =
        base::readFileIfExists(stateDirectory / std::string(kRuntimeOwnerPidFileName));
    if (!text)
      return std::nullopt;
    const std::string trimmed = base::trimText(*text);
    if (trimmed.empty() || trimmed.size() > 10 ||
        !std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const long long value = std::stoll(trimmed);
    if (value <= 1 || value > std::numeric_limits<pid_t>::max())
      return std::nullopt;
    return static_cast<pid_t>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool isRecordedRuntime(pid_t pid) {
  std::string bytes;
  try {
    bytes = base::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  } catch (const std::exception&) {
    return false;
  }
  if (bytes.empty())
    return false;
  const auto& names = toviraRuntimeProcessNames();
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos)
      end = bytes.size();
    std::string_view argument(bytes.data() + start, end - start);
    if (const auto slash = argument.rfind('/'); slash != std::string_view::npos)
      argument.remove_prefix(slash + 1);
    // Malformed bytes can never match a name, which is plain ASCII.
    if (std::find(names.begin(), names.end(), argument) != names.end())
      return true;
    start = end + 1;
  }
  return false;
}

bool absoluteExecutableExists(const fs::path& path) {
  struct stat info {};
  return path.is_absolute() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

} // namespace detail

base::Task<std::optional<fs::path>>
DefaultTOVIRAServiceSupervisor::findServiceFile(std::string name) {
  return tovira::findServiceFile(std::move(name));
}

base::Task<void> DefaultTOVIRAServiceSupervisor::cleanupStaleServices(std::string /*name*/) {
  try {
    co_await signalRecordedRuntime(true);
  } catch (const std::exception&) {
  }
  co_await base::sleep(kCleanupPauseMs, clock_);
}

base::Task<base::ChildProcess> DefaultTOVIRAServiceSupervisor::startService(fs::path serviceFile,
                                                                            fs::path configPath,
                                                                            bool elevated) {
  std::vector<std::string> command;
  if (elevated) {
    command = co_await buildStartCommand(serviceFile, configPath);
  } else {
    command.push_back(serviceFile.string());
    for (auto& argument : toviraServiceArguments(configPath))
      command.push_back(std::move(argument));
  }
  base::StartOptions options;
  options.inheritStreams = false;
  options.workingDirectory = serviceFile.parent_path();
  // An application that itself runs as root (started through sudo or pkexec) is the invoking
  // party: the service must not take the user that started us for the owner of the files we
  // hand it, since we write them as root.
  if (::geteuid() == 0 && !elevated) {
    options.environment["SUDO_UID"] = std::nullopt;
    options.environment["PKEXEC_UID"] = std::nullopt;
  }
  base::ChildProcess child = base::startProcess(std::move(command), std::move(options));
  if (const pid_t pid = child.pid(); pid >= 1) {
    try {
      const fs::path directory = toviraLinuxRuntimeStateDirectoryPath();
      base::ensurePrivateDirectory(directory);
      base::writeFileAtomic(directory / std::string(kRuntimeOwnerPidFileName),
                            std::to_string(pid) + "\n", {.mode = 0600});
    } catch (const std::exception&) {
      // The process runs unrecorded; a later clean-up cannot find it, the service still ends
      // with us.
    }
  }
  co_return child;
}

bool DefaultTOVIRAServiceSupervisor::isTrustedInstalledService(const fs::path& serviceFile) const {
  return trustedInstalledService(serviceFile).has_value();
}

std::optional<fs::path>
DefaultTOVIRAServiceSupervisor::trustedInstalledService(const fs::path& serviceFile) const {
  try {
    const fs::path& directory = paths_.installDirectory;
    const fs::path expectedService = directory / std::string(kServiceExecutableName);
    const fs::path expectedCore = directory / std::string(kCoreExecutableName);
    std::error_code error;
    if (!fs::is_directory(directory, error) || !fs::exists(expectedService, error) ||
        !fs::exists(expectedCore, error))
      return std::nullopt;
    const fs::path resolvedDirectory = fs::canonical(directory);
    const fs::path resolvedFound = fs::canonical(serviceFile);
    const fs::path resolvedService = fs::canonical(expectedService);
    const fs::path resolvedCore = fs::canonical(expectedCore);
    if (resolvedFound != resolvedService ||
        resolvedService != resolvedDirectory / std::string(kServiceExecutableName) ||
        resolvedCore != resolvedDirectory / std::string(kCoreExecutableName))
      return std::nullopt;
    const auto folder = statThroughRootOwnedFolders(resolvedDirectory);
    if (folder && S_ISDIR(folder->st_mode) && isTrustedExecutable(resolvedService) &&
        isTrustedExecutable(resolvedCore))
      return resolvedService;
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

base::Task<std::vector<std::string>>
DefaultTOVIRAServiceSupervisor::buildStartCommand(fs::path serviceFile, fs::path configPath) {
  const auto arguments = toviraServiceArguments(configPath);
  const auto trusted = trustedInstalledService(serviceFile);
  if (!trusted)
    throw base::StateError(untrustedInstallationText(paths_.installDirectory));
  // What runs is the path the check walked, inside folders only root can change, so the program
  // that passed the check is the program that starts. Resolving `serviceFile` again could
  // follow a link swapped in meanwhile to a program nobody checked.
  const std::string service = trusted->string();
  std::vector<std::string> tail{service};
  tail.insert(tail.end(), arguments.begin(), arguments.end());
  if (co_await canUsePasswordlessSudo(tail)) {
    std::vector<std::string> command{paths_.sudo.string(), "-n", "--"};
    command.insert(command.end(), tail.begin(), tail.end());
    co_return command;
  }
  if (detail::absoluteExecutableExists(paths_.pkexec)) {
    std::vector<std::string> command{paths_.pkexec.string()};
    command.insert(command.end(), tail.begin(), tail.end());
    co_return command;
  }
  throw base::StateError(std::string(kNoAdministratorText));
}

base::Task<bool>
DefaultTOVIRAServiceSupervisor::canUsePasswordlessSudo(std::vector<std::string> command) {
  if (!detail::absoluteExecutableExists(paths_.sudo))
    co_return false;
  std::vector<std::string> argv{paths_.sudo.string(), "-n", "-l", "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  base::RunOptions options;
  options.timeoutMs = kToolTimeLimitMs;
  options.clock = &clock_;
  try {
    const auto result = co_await base::runProcess(std::move(argv), std::move(options));
    co_return result.succeeded();
  } catch (const std::exception&) {
    co_return false;
  }
}

base::Task<void> DefaultTOVIRAServiceSupervisor::signalRecordedRuntime(bool escalate) {
  const auto pid = detail::readRecordedRuntimePid(toviraLinuxRuntimeStateDirectoryPath());
  if (!pid)
    co_return;
  // The pidfd pins the process that holds the pid now: checked after it is open, a signal sent
  // through it reaches that process or nothing, never a later one that got the pid.
  base::UniqueFd pidfd(pidfdOpen(*pid));
  if (!pidfd || !detail::isRecordedRuntime(*pid)) {
    forgetRecordedPid();
    co_return;
  }
  pidfdSendSignal(pidfd.get(), SIGTERM);
  if (!escalate)
    co_return;
  co_await base::sleep(kEscalationPauseMs, clock_);
  if (pidfdEnded(pidfd.get()) || !detail::isRecordedRuntime(*pid) ||
      !detail::absoluteExecutableExists(paths_.pkexec))
    co_return;
  // A runtime started with administrator rights ignores our signal; ask for them to end it.
  // The prompt may take a minute, in which the runtime may end and its pid go to another
  // process: root never gets the pid number, but the pidfd pinned above as its standard input,
  // and only the installed service, which signals through it, does the signalling.
  const auto service =
      trustedInstalledService(paths_.installDirectory / std::string(kServiceExecutableName));
  if (!service)
    co_return;
  base::RunOptions options;
  options.timeoutMs = kEscalatedKillTimeLimitMs;
  options.clock = &clock_;
  options.standardInput = pidfd.get();
  std::vector<std::string> argv{paths_.pkexec.string(), service->string(),
                                std::string(kStopRuntimeArgument)};
  try {
    (void)co_await base::runProcess(std::move(argv), std::move(options));
  } catch (const std::exception&) {
  }
}

base::Task<void> DefaultTOVIRAServiceSupervisor::waitForRuntimeExit() {
  const auto pid = detail::readRecordedRuntimePid(toviraLinuxRuntimeStateDirectoryPath());
  if (!pid)
    co_return;
  // An exiting process shows an empty command line before it has closed its sockets; its pidfd
  // turns readable only once it has ended, so that is what is waited for. The pidfd pins
  // whatever holds the pid when it is opened: it counts only when that is the recorded runtime,
  // or a process already exiting (no command line left). Without one, the command line is all
  // there is.
  base::UniqueFd pidfd(pidfdOpen(*pid));
  const bool pinned = pidfd && (detail::isRecordedRuntime(*pid) || commandLineIsEmpty(*pid));
  const auto running = [&] {
    return pinned ? !pidfdEnded(pidfd.get()) : detail::isRecordedRuntime(*pid);
  };
  const std::int64_t began = clock_.nowMs();
  while (running()) {
    if (clock_.nowMs() - began >= kStopLimitMs)
      throw base::StateError(std::string(kNotStoppedText));
    co_await base::sleep(kStopPollMs, clock_);
  }
  forgetRecordedPid();
}

base::Task<void>
DefaultTOVIRAServiceSupervisor::stopService(std::optional<base::ChildProcess> process,
                                            std::string /*name*/) {
  if (process)
    process->sendSignal(SIGTERM);
  co_await signalRecordedRuntime(false);
  co_await waitForRuntimeExit();
}

} // namespace tovira
