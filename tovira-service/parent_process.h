#pragma once

// Watching the application's process: the service ends when it is gone.

#include <functional>
#include <string>
#include <sys/types.h>

#include "base/async.h"
#include "base/files.h"

namespace tovira::service {

// Whether "/proc/<pid>" can be examined: false only when it does not exist.
bool parentProcessAlive(pid_t pid);

// Fires a callback once when the watched process is gone. The process is pinned when the watch
// is made (a pidfd, or its start time where pidfds are missing), so a later process that
// happens to get the same pid is never mistaken for it.
class ParentWatch {
public:
  static constexpr unsigned kPollIntervalMs = 500;

  ParentWatch() = default;
  // Pins `pid` now; 0 or less watches nothing.
  explicit ParentWatch(pid_t pid);
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;
  ~ParentWatch() { stop(); }

  // Starts reporting; `onGone` runs once, from the loop.
  void start(std::function<void()> onGone);
  void stop();

private:
  bool stillTheSameProcess() const;
  void gone();

  pid_t pid_ = 0;
  base::UniqueFd pidfd_;
  std::string startTime_;
  bool goneAtPinning_ = false;
  guint fdSource_ = 0;
  base::PeriodicTimer poll_;
  base::IdleCallback immediate_;
  std::function<void()> onGone_;
};

} // namespace tovira::service
