#include "tovira-service/parent_process.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <glib-unix.h>

namespace tovira::service {

namespace {

std::string procPath(pid_t pid) {
  return "/proc/" + std::to_string(pid);
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since boot. Empty when
// it cannot be read.
std::string startTimeOf(pid_t pid) {
  std::ifstream in(procPath(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line))
    return {};
  // The command name in parentheses may hold spaces; fields follow the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos)
    return {};
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 22)
      return field;
  }
  return {};
}

} // namespace

bool parentProcessAlive(pid_t pid) {
  struct stat info {};
  if (::stat(procPath(pid).c_str(), &info) == 0)
    return true;
  return errno != ENOENT;
}

ParentWatch::ParentWatch(pid_t pid) : pid_(pid) {
  if (pid_ <= 0)
    return;
#ifdef SYS_pidfd_open
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (fd >= 0) {
    pidfd_.reset(fd);
    return;
  }
  if (errno == ESRCH) {
    goneAtPinning_ = true;
    return;
  }
#endif
  if (!parentProcessAlive(pid_)) {
    goneAtPinning_ = true;
    return;
  }
  startTime_ = startTimeOf(pid_);
}

bool ParentWatch::stillTheSameProcess() const {
  if (!parentProcessAlive(pid_))
    return false;
  if (startTime_.empty())
    return true;
  const std::string now = startTimeOf(pid_);
  // Unreadable counts as alive; a different start time is another process with the same pid.
  return now.empty() || now == startTime_;
}

void ParentWatch::start(std::function<void()> onGone) {
  if (pid_ <= 0)
    return;
  onGone_ = std::move(onGone);
  if (goneAtPinning_) {
    immediate_.start([this] { gone(); }, G_PRIORITY_DEFAULT);
    return;
  }
  if (pidfd_) {
    // A pidfd becomes readable when its process exits.
    fdSource_ = g_unix_fd_add(
        pidfd_.get(), G_IO_IN,
        [](gint, GIOCondition, gpointer self) -> gboolean {
          auto* watch = static_cast<ParentWatch*>(self);
          watch->fdSource_ = 0;
          watch->gone();
          return G_SOURCE_REMOVE;
        },
        this);
    return;
  }
  if (!stillTheSameProcess()) {
    immediate_.start([this] { gone(); }, G_PRIORITY_DEFAULT);
    return;
  }
  poll_.start(kPollIntervalMs, [this] {
    if (!stillTheSameProcess())
      gone();
  });
}

void ParentWatch::stop() {
  poll_.cancel();
  immediate_.cancel();
  if (fdSource_) {
    g_source_remove(fdSource_);
    fdSource_ = 0;
  }
  onGone_ = nullptr;
}

void ParentWatch::gone() {
  poll_.cancel();
  auto onGone = std::move(onGone_);
  onGone_ = nullptr;
  if (onGone)
    onGone();
}

} // namespace tovira::service
