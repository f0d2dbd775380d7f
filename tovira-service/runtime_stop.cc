#include "tovira-service/runtime_stop.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tovira-service/messages.h"
#include "tovira-service/service_log.h"

namespace tovira::service {

namespace {

// The pid the pidfd refers to, as the kernel reports it; -1 once the process has ended, nullopt
// when the descriptor is no pidfd.
std::optional<long> pinnedPid(int descriptor) {
  std::error_code error;
  const auto target =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor), error);
  if (error || target != "anon_inode:[pidfd]")
    return std::nullopt;
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(descriptor));
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("Pid:", 0) == 0)
      return std::stol(line.substr(4));
  }
  return std::nullopt;
}

bool ended(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

// The program a process runs, by the name of its executable file; empty when unreadable.
std::string programName(long pid) {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? std::string() : exe.filename().string();
}

} // namespace

int stopRuntimeThroughPidfd(int pidfdDescriptor) {
  const auto pid = pinnedPid(pidfdDescriptor);
  if (!pid) {
    reportFailure("refusing to stop a runtime: standard input is not a pidfd");
    return 1;
  }
  if (*pid <= 0 || ended(pidfdDescriptor))
    return 0;
  // Read while the pidfd shows the process alive before and after: the name is that process's.
  const std::string name = programName(*pid);
  if (ended(pidfdDescriptor))
    return 0;
  if (name != "TOVIRAService" && name != "TOVIRACore") {
    reportFailure("refusing to stop a runtime: the process is not TOVIRAService or TOVIRACore");
    return 1;
  }
  if (::syscall(SYS_pidfd_send_signal, pidfdDescriptor, SIGTERM, nullptr, 0) != 0 &&
      errno != ESRCH) {
    reportFailure(systemErrorText("signal", std::to_string(*pid), errno));
    return 1;
  }
  return 0;
}

} // namespace tovira::service
