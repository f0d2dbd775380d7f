#pragma once

// The proxy core as a child process: started with the service's environment and standard
// streams, killed by the kernel if the service dies, and signalled only while it has not been
// reaped.

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gio/gio.h>

#include "base/async.h"

namespace tovira::service {

// How the core ended.
struct CoreExit {
  bool signaled = false;
  int exitStatus = 0;
  int signal = 0;
  bool cleanExit() const { return !signaled && exitStatus == 0; }
  // "exit status 3" or "signal: killed".
  std::string describe() const;
};

class CoreProcess {
public:
  // Starts `path` with `args`. With `dieWithParent` the kernel sends SIGKILL to the core as soon
  // as this process is gone, however it ends. Throws `ServiceError` with the system's text.
  CoreProcess(const std::string& path, const std::vector<std::string>& args, bool dieWithParent);

  // Completes once, when the core has ended and been reaped.
  base::Task<CoreExit> exited() const { return exited_->task(); }
  // Sends SIGKILL unless the core has been reaped already (never to a reused pid).
  void kill();
  pid_t pid() const;

private:
  base::GObjectRef<GSubprocess> process_;
  std::shared_ptr<base::Completion<CoreExit>> exited_;
};

// Runs `path` with `args` in the foreground and gives its exit status (255 when it was ended by
// a signal). Throws `ServiceError` when it cannot be started.
int runProcessInForeground(const std::string& path, const std::vector<std::string>& args);

} // namespace tovira::service
