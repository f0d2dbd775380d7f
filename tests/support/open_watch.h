#pragma once

// Tells whether anybody opened one of some files (a FIFO, a device node) since the watch was
// made: an open through a name shows, an examination through an O_PATH descriptor does not.

#include <cerrno>
#include <filesystem>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace tovira::testing {

class OpenWatch {
public:
  explicit OpenWatch(const std::vector<std::filesystem::path>& paths)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const auto& path : paths)
      watching_ = ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0 && watching_;
  }
  ~OpenWatch() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Whether every path could be watched.
  bool watching() const { return fd_ >= 0 && watching_; }
  // Whether any watched file was opened since the last call.
  bool opened() {
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    return got > 0;
  }

private:
  int fd_;
  bool watching_ = true;
};

} // namespace tovira::testing
