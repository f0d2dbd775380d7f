#include "tovira-service/service_runner.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/async.h"
#include "tovira-service/controller_gateway.h"
#include "tovira-service/core_command_linux.h"
#include "tovira-service/core_controller_socket.h"
#include "tovira-service/direct_latency.h"
#include "tovira-service/latency_binding.h"
#include "tovira-service/messages.h"
#include "tovira-service/parent_process_other.h"
#include "tovira-service/process_manager_other.h"
#include "tovira-service/proxy_config.h"
#include "tovira-service/root_runtime.h"
#include "tovira-service/runtime_args.h"

namespace tovira::service {

namespace fs = std::filesystem;

namespace {

// Time the gateway gets to finish the requests in progress (among them the shutdown request's
// own answer) once the service is ending.
constexpr unsigned kGracefulStopMs = 2000;
constexpr unsigned kCoreReapMs = 2000;

// The one line every failure gets on standard error; a line break inside a value (a path, a
// configuration value) is written escaped, so the report stays one line.
int fail(const std::string& text) {
  std::string line;
  for (char c : text) {
    if (c == '\n')
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else
      line += c;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return 1;
}

void report(const std::string& line) {
  fail(line);
}

// The core reads settings from variables of its environment too (another controller, another
// secret, a command to run once up); it inherits ours, so none of them may reach it.
void dropCoreOverrides() {
  gchar** names = g_listenv();
  for (gchar** name = names; *name; ++name) {
    if (g_str_has_prefix(*name, "CLASH_"))
      g_unsetenv(*name);
  }
  g_strfreev(names);
}

// Every connection costs a file descriptor: the soft limit goes up to the hard one, and the
// gateway's connection limits are fitted under what there is, so a flood cannot use them up.
ConnectionLimits raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  // Some descriptors stay for the service itself; a forwarded request or a relay takes two.
  const std::size_t spare =
      limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 4096 ? 4096 : limit.rlim_cur;
  const std::size_t share = spare > 64 ? (spare - 64) / 4 : 0;
  ConnectionLimits limits;
  limits.unauthenticated = std::clamp<std::size_t>(share, 8, limits.unauthenticated);
  limits.authenticated = std::clamp<std::size_t>(share / 2, 8, limits.authenticated);
  limits.streams = std::clamp<std::size_t>(share / 8, 4, limits.streams);
  return limits;
}

struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    if (!path.empty())
      ::unlink(path.c_str());
  }
};

} // namespace

std::string toviraCorePath() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error)
    throw ServiceError("readlink /proc/self/exe: " + error.message());
  for (const char* name : {"TOVIRACore", "tovira-core", "TOVIRACore.exe"}) {
    const fs::path candidate = self.parent_path() / name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0)
      return candidate.string();
  }
  throw ServiceError("TOVIRACore was not found next to TOVIRAService");
}

int runCore(const std::string& corePath, const std::vector<std::string>& args) {
  try {
    return runProcessInForeground(corePath, args);
  } catch (const ServiceError& e) {
    return fail(std::string("TOVIRACore failed: ") + e.what());
  }
}

int run(const std::vector<std::string>& args) {
  if (!args.empty() && args.front() == "--icmp-latency")
    return runLatencyCLI(args);

  const ConnectionLimits limits = raiseDescriptorLimit();
  RuntimeArgs runtime;
  try {
    runtime = parseRuntimeArgs(args);
  } catch (const ServiceError& e) {
    return fail(std::string("invalid TOVIRAService arguments: ") + e.what());
  }
  // The parent is pinned as early as possible, before its pid could be reused.
  ParentWatch parentWatch(runtime.parentPid);

  std::string corePath;
  try {
    corePath = toviraCorePath();
  } catch (const ServiceError& e) {
    return fail(e.what());
  }
  if (isTestMode(runtime.args))
    return runCore(corePath, runtime.args);

  const std::string configPath = findConfigPath(runtime.args);
  if (configPath.empty()) {
    return fail("TOVIRAService requires -f <config> when running as controller wrapper");
  }
  // The state directory: where the application keeps the configuration (and, as root, the
  // only place reload files may come from).
  std::error_code pathError;
  if (fs::absolute(configPath, pathError).empty() || pathError) {
    return fail("failed to resolve TOVIRAService state directory: " + pathError.message());
  }
  RootRuntime root;
  try {
    root = prepareRootRuntime(currentRootRuntimeEnvironment(), configPath);
  } catch (const ServiceError& e) {
    return fail(std::string("failed to prepare root-owned TOVIRA runtime config: ") + e.what());
  }

  // As root the text is the one that was checked and copied, never read again by path.
  std::string text = root.configText;
  try {
    if (!root.runningAsRoot())
      text = readHandedFile(root.effectiveConfigPath, HandedFileRules{});
  } catch (const ServiceError& e) {
    return fail(std::string("failed to read TOVIRAService config: ") + e.what());
  }
  ProxyConfig config;
  try {
    config = parseProxyConfig(text);
  } catch (const ServiceError& e) {
    return fail(std::string("failed to parse TOVIRAService config: ") + e.what());
  }
  // The core's controller: a socket in a folder of its own, as root inside the root-only
  // runtime folder, never a TCP port that someone else could take first.
  std::optional<CoreControllerSocket> controllerSocket;
  try {
    controllerSocket.emplace(root.runtimeDirectory);
  } catch (const ServiceError& e) {
    return fail(std::string("failed to prepare TOVIRACore controller socket: ") + e.what());
  }
  const fs::path coreDirectory = fs::absolute(root.effectiveConfigPath, pathError).parent_path();
  if (pathError) {
    return fail("failed to resolve TOVIRACore config directory: " + pathError.message());
  }
  RemoveOnExit coreConfig;
  try {
    coreConfig.path = writeCoreConfig(text, controllerSocket->controller(), coreDirectory);
  } catch (const ServiceError& e) {
    return fail(std::string("failed to prepare TOVIRACore config: ") + e.what());
  }
  const auto coreArgs = replaceHomeDirectory(
      replaceConfigPath(runtime.args, coreConfig.path.string()), coreDirectory.string());

  dropCoreOverrides();
  base::ChildProcess core;
  try {
    core = startCore(corePath, coreArgs);
  } catch (const ServiceError& e) {
    return fail(std::string("failed to start TOVIRACore: ") + e.what());
  }

  // Supervision: the first ending event decides the exit status.
  base::Completion<int> ending;
  auto coreExited = core.exited();
  coreExited.onComplete([&ending, coreExited] {
    const base::ExitStatus exit = coreExited.result();
    if (ending.isCompleted())
      return;
    if (exit.signal == 0 && exit.exitCode == 0) {
      ending.complete(0);
    } else {
      report("TOVIRACore stopped: " + describeExit(exit));
      ending.complete(1);
    }
  });

  GatewayOptions options;
  options.core = controllerSocket->controller();
  options.limits = limits;
  options.secret = config.secret;
  options.coreDirectory = coreDirectory;
  options.allowedReloadDirectory = root.allowedReloadDirectory;
  options.reloadFileRules = root.handedFileRules;
  options.shutdown = [&ending] { ending.complete(0); };
  options.measure = directLatencyMeasure();
  ControllerGateway gateway(std::move(options));
  try {
    gateway.listen(config.listenAddress);
  } catch (const ServiceError& e) {
    report(std::string("TOVIRAService controller stopped: ") + e.what());
    ending.complete(1);
  }
  TerminationSignals signals([&ending] { ending.complete(0); });
  parentWatch.start([&ending] { ending.complete(0); });

  const int status = base::runUntilComplete(ending.task());

  // Shutdown: let the answers in progress go out, then end the core and clean up.
  gateway.beginShutdown();
  base::runLoopUntil([&gateway] { return gateway.idle(); }, kGracefulStopMs);
  gateway.disconnect();
  // Also when it has ended already: a reaped child is never signalled.
  core.sendSignal(SIGKILL);
  base::runLoopUntil([&coreExited] { return coreExited.done(); }, kCoreReapMs);
  signals.stop();
  parentWatch.stop();
  return status;
}

} // namespace tovira::service
