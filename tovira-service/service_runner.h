#pragma once

// The service's run from start-up to exit: the command line, the runtime copy of the
// configuration, the core, the gateway, and supervision until one of the ending events.

#include <string>
#include <vector>

namespace tovira::service {

// Runs the service with the arguments after the program's name and gives the exit status:
// 0 for an orderly end, 1 for a start-up failure or a failing core or gateway, 2 for unusable
// arguments of the one-shot latency mode, or the core's own status in test mode.
int run(const std::vector<std::string>& args);

// The core installed beside this program ("TOVIRACore" or "tovira-core"). As root only a regular
// file owned by root and writable by nobody else, in folders of which the same holds up to "/",
// is taken; its real path is given. Throws `ServiceError` "TOVIRACore was not found next to
// TOVIRAService", or "refusing to run TOVIRACore: <path> is not owned by root" (or "is writable by
// other users").
std::string toviraCorePath();

// The core's test mode: runs it with `args` as they are and gives its exit status (255 when a
// signal ended it); 1 with "TOVIRACore failed: ..." when it cannot run.
int runCore(const std::string& corePath, const std::vector<std::string>& args);

} // namespace tovira::service
