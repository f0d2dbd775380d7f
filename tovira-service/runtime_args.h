#pragma once

// The service's command line: what it keeps for the core, the parent to watch, the
// configuration option and the core's home directory option.

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tovira::service {

struct RuntimeArgs {
  // The arguments without the parent-process option: the core's argument list.
  std::vector<std::string> args;
  // The process to watch, or 0 when none was given.
  pid_t parentPid = 0;
};

// Takes "--parent-pid N" and "--parent-pid=N" out (the last one counts). Throws `ServiceError`
// with "--parent-pid requires a value" or "invalid --parent-pid \"...\"".
RuntimeArgs parseRuntimeArgs(const std::vector<std::string>& args);

// The one line that says how the service is run.
inline constexpr const char* kUsage =
    "usage: TOVIRAService -f <config> [-d <directory>] [--parent-pid <pid>] [-t | --test | test]"
    " | TOVIRAService --icmp-latency <host> <timeout-ms>";

// Refuses every argument the service does not know (the core has options of its own that run
// commands or load configurations, and none of them may come from the command line), and "-d"
// without a value. Takes the arguments without the parent-process option. Throws
// `ServiceError` "unknown argument \"...\"; usage: ...".
void refuseUnknownArguments(const std::vector<std::string>& args);

// The configuration path of "-f"/"--config" (also with "="); empty when none is given.
std::string findConfigPath(const std::vector<std::string>& args);

// Whether any argument asks for the core's test mode ("-t", "--test" or "test").
bool isTestMode(const std::vector<std::string>& args);

} // namespace tovira::service
