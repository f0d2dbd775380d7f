#include "tovira-service/core_command.h"

#include <unistd.h>

#include <glib.h>

#include "tovira-service/messages.h"

namespace tovira::service {

namespace {

constexpr const char* kRootCorePath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::vector<std::string> argvOf(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

base::ChildProcess start(const std::string& path, const std::vector<std::string>& args,
                         bool killWithParent) {
  base::StartOptions options;
  options.inheritStreams = true;
  options.killWithParent = killWithParent;
  if (::geteuid() == 0) {
    // The core reads settings from its environment too (a script to run once it is up, a
    // controller address, a whole configuration, trusted certificates): as root it gets none of
    // the caller's, only a fixed search path.
    options.clearEnvironment = true;
    options.environment["PATH"] = kRootCorePath;
  }
  try {
    return base::startProcess(argvOf(path, args), options);
  } catch (const base::ProcessError& e) {
    throw ServiceError("fork/exec " + path + ": " + e.message());
  }
}

} // namespace

base::ChildProcess startCore(const std::string& path, const std::vector<std::string>& args) {
  // The core must never outlive the service: the kernel kills it when the service is gone.
  return start(path, args, true);
}

std::string describeExit(const base::ExitStatus& status) {
  if (status.signal == 0)
    return "exit status " + std::to_string(status.exitCode);
  std::string name = g_strsignal(status.signal);
  if (!name.empty())
    name[0] = static_cast<char>(g_ascii_tolower(name[0]));
  return "signal: " + name;
}

int runProcessInForeground(const std::string& path, const std::vector<std::string>& args) {
  base::ChildProcess child = start(path, args, false);
  const base::ExitStatus status = base::runUntilComplete(child.exited());
  return status.signal != 0 ? 255 : status.exitCode;
}

} // namespace tovira::service
