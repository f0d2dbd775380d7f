#pragma once

// The proxy core as a child process: started with the service's environment and standard
// streams, killed by the kernel if the service dies however it ends, and signalled only while
// it has not been reaped.

#include <string>
#include <vector>

#include "base/process.h"

namespace tovira::service {

// Starts the core; as root with an environment of nothing but a fixed PATH. Throws `ServiceError`
// with the system's text when it cannot start.
base::ChildProcess startCore(const std::string& path, const std::vector<std::string>& args);

// "exit status 3" or "signal: killed".
std::string describeExit(const base::ExitStatus& status);

// Runs `path` with `args` in the foreground with the service's standard streams and gives its
// exit status (255 when a signal ended it). Throws `ServiceError` when it cannot be started.
int runProcessInForeground(const std::string& path, const std::vector<std::string>& args);

} // namespace tovira::service
