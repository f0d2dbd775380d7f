#include "tovira-service/service_runner.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/async.h"
#include "base/files.h"
#include "tovira-service/controller_gateway.h"
#include "tovira-service/core_command.h"
#include "tovira-service/core_config_filter.h"
#include "tovira-service/core_controller_socket.h"
#include "tovira-service/core_routing_rules.h"
#include "tovira-service/direct_latency.h"
#include "tovira-service/latency_binding.h"
#include "tovira-service/messages.h"
#include "tovira-service/parent_process.h"
#include "tovira-service/proxy_config.h"
#include "tovira-service/root_runtime.h"
#include "tovira-service/runtime_args.h"
#include "tovira-service/runtime_stop.h"
#include "tovira-service/service_log.h"
#include "tovira-service/termination_signals.h"

namespace tovira::service {

namespace fs = std::filesystem;

namespace {

// Time the gateway gets to finish the requests in progress (among them the shutdown request's
// own answer) once the service is ending.
constexpr unsigned kGracefulStopMs = 2000;
constexpr unsigned kCoreReapMs = 2000;
// Time the core gets to end by itself once asked: it removes its TUN device and routing rules
// only then; a core that takes longer is killed.
constexpr unsigned kCoreStopMs = 3000;

// The one line every failure gets on standard error (and in the journal).
int fail(const std::string& text) {
  reportFailure(text);
  return 1;
}

void report(const std::string& line) {
  reportFailure(line);
}

void logInfo(const std::string& text) {
  logEvent(kLogDomain, G_LOG_LEVEL_INFO, text);
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args)
    text += (text.empty() ? "" : " ") + service::quoted(arg);
  return text;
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

namespace {

std::string modeProblem(const struct stat& info) {
  if (info.st_uid != 0)
    return "is not owned by root";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "is writable by other users";
  return {};
}

// As root the core gets every right there is, so it must be a program only root can have
// changed: the file and its folder belong to root and nobody else may write them, and so does
// every folder above (a sticky one such as /tmp counts, as nobody can move root's entries out of
// it). Nobody but root can then swap the file between this check and the start, so starting it
// by this path starts the file checked here.
void checkRootOwnedCore(const fs::path& core) {
  const std::string kRefused = "refusing to run TOVIRACore: ";
  base::UniqueFd fd(::open(core.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0)
    throw ServiceError(systemErrorText("open", core.string(), errno));
  if (!S_ISREG(info.st_mode))
    throw ServiceError(kRefused + core.string() + " is not a regular file");
  if (const std::string problem = modeProblem(info); !problem.empty())
    throw ServiceError(kRefused + core.string() + " " + problem);

  bool ownFolder = true;
  for (fs::path folder = core.parent_path();; folder = folder.parent_path()) {
    base::UniqueFd folderFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd || ::fstat(folderFd.get(), &info) != 0)
      throw ServiceError(systemErrorText("open", folder.string(), errno));
    const bool sticky = !ownFolder && (info.st_mode & S_ISVTX) != 0 && info.st_uid == 0;
    if (const std::string problem = modeProblem(info); !problem.empty() && !sticky)
      throw ServiceError(kRefused + folder.string() + " " + problem);
    ownFolder = false;
    if (folder == folder.parent_path())
      break;
  }
}

} // namespace

std::string toviraCorePath() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error)
    throw ServiceError("readlink /proc/self/exe: " + error.message());
  for (const char* name : {"TOVIRACore", "tovira-core"}) {
    const fs::path candidate = self.parent_path() / name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0)
      continue;
    if (::geteuid() != 0)
      return candidate.string();
    const fs::path core = fs::canonical(candidate, error);
    if (error)
      throw ServiceError("realpath " + candidate.string() + ": " + error.message());
    checkRootOwnedCore(core);
    return core.string();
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

namespace {

// As root the core's test reads only the service's own rewrite of the configuration, from and
// with its home in root's runtime folder: the core never reads the user's text and never writes
// where the user points it.
int runCoreTestAsRoot(const std::string& corePath, const std::vector<std::string>& args) {
  const std::string configPath = findConfigPath(args);
  if (configPath.empty())
    return fail("TOVIRAService requires -f <config> when running as controller wrapper");
  const RootRuntimeEnvironment environment = currentRootRuntimeEnvironment();
  std::string text;
  try {
    ensureOwnedPrivateDirectory(environment.runtimeDirectory, environment.rootUid,
                                kRootRuntimeDirectoryMode);
    const auto rules = rootHandedFileRules(environment, fs::absolute(configPath).parent_path());
    text = readHandedFile(configPath, rules);
  } catch (const ServiceError& e) {
    return fail(std::string("failed to read TOVIRAService config: ") + e.what());
  }
  RemoveOnExit copy;
  try {
    copy.path = writeCoreConfigFile(filterCoreConfig(text), environment.runtimeDirectory);
  } catch (const ServiceError& e) {
    return fail(std::string("failed to prepare TOVIRACore config: ") + e.what());
  }
  return runCore(corePath,
                 {"-t", "-d", environment.runtimeDirectory.string(), "-f", copy.path.string()});
}

} // namespace

int run(const std::vector<std::string>& args) {
  if (!args.empty() && args.front() == "--icmp-latency")
    return runLatencyCLI(args);
  if (args.size() == 1 && args.front() == kStopRuntimeArgument)
    return stopRuntimeThroughPidfd(STDIN_FILENO);

  const ConnectionLimits limits = raiseDescriptorLimit();
  RuntimeArgs runtime;
  try {
    runtime = parseRuntimeArgs(args);
    refuseUnknownArguments(runtime.args);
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
  if (isTestMode(runtime.args)) {
    if (::geteuid() == 0)
      return runCoreTestAsRoot(corePath, runtime.args);
    return runCore(corePath, runtime.args);
  }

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
  // Whatever the service and the core make is theirs alone; the runtime folder lets others
  // pass through to the gateway's socket, never read what lies beside it.
  ::umask(077);
  const RootRuntimeEnvironment environment = currentRootRuntimeEnvironment();
  RootRuntime root;
  try {
    root = prepareRootRuntime(environment, configPath);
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
  // Termination signals are caught from before the first file of this run is made until after
  // the last one is removed (they are declared before those files, so they go after them). The
  // application signals the service right after asking it to shut down, and on a loaded machine
  // that signal can arrive at any point of the clean-up: with the default action it would end
  // the service before it removes the core's controller folder and configuration copy.
  base::Completion<int> ending;
  TerminationSignals signals([&ending] {
    if (!ending.isCompleted())
      logInfo("ending: a termination signal arrived");
    ending.complete(0);
  });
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
  // What a killed run left: it could not remove its own copy and controller folder.
  removeAbandonedCoreFiles(coreDirectory);
  removeAbandonedCoreFiles(controllerSocket->folder().parent_path());
  RemoveOnExit coreConfig;
  bool lanCredentials = false;
  try {
    coreConfig.path =
        writeCoreConfig(text, controllerSocket->controller(), coreDirectory, &lanCredentials);
  } catch (const ServiceError& e) {
    return fail(std::string("failed to prepare TOVIRACore config: ") + e.what());
  }
  // Only the service's own options were accepted, so the core needs exactly its copy and its
  // home; "-f" also where "--config" was given, which the core would read as inline text.
  const std::vector<std::string> coreArgs = {"-f", coreConfig.path.string(), "-d",
                                             coreDirectory.string()};

  dropCoreOverrides();
  base::ChildProcess core;
  try {
    logInfo("starting " + corePath + " " + joined(coreArgs));
    core = startCore(corePath, coreArgs);
  } catch (const ServiceError& e) {
    return fail(std::string("failed to start TOVIRACore: ") + e.what());
  }
  logInfo("TOVIRACore runs as process " + std::to_string(core.pid()));

  // Supervision: the first ending event decides the exit status.
  auto coreExited = core.exited();
  coreExited.onComplete([&ending, coreExited] {
    const base::ExitStatus exit = coreExited.result();
    if (ending.isCompleted())
      return;
    if (exit.signal == 0 && exit.exitCode == 0) {
      logInfo("TOVIRACore ended by itself");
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
  options.lanCredentials = lanCredentials;
  options.shutdown = [&ending] {
    if (!ending.isCompleted())
      logInfo("ending: the application asked for shutdown");
    ending.complete(0);
  };
  options.measure = directLatencyMeasure();
  options.peerUid = gatewayPeerUid(environment);
  ControllerGateway gateway(std::move(options));
  try {
    // A Unix socket where only root can put one (or in the user's own runtime folder), never a
    // loopback port that anyone could take first and collect the application's secret on.
    gateway.listen(prepareGatewaySocket(environment));
  } catch (const ServiceError& e) {
    report(std::string("TOVIRAService controller stopped: ") + e.what());
    ending.complete(1);
  }
  parentWatch.start([&ending] {
    if (!ending.isCompleted())
      logInfo("ending: the application's process is gone");
    ending.complete(0);
  });

  const int status = base::runUntilComplete(ending.task());

  // Shutdown: let the answers in progress go out, then end the core and clean up.
  gateway.beginShutdown();
  base::runLoopUntil([&gateway] { return gateway.idle(); }, kGracefulStopMs);
  gateway.disconnect();
  // Also when it has ended already: a reaped child is never signalled.
  const auto coreGone = [&coreExited] { return coreExited.done(); };
  core.sendSignal(SIGTERM);
  base::runLoopUntil(coreGone, kCoreStopMs);
  if (!coreGone()) {
    report("TOVIRACore did not end within " + std::to_string(kCoreStopMs) + " ms; killing it");
    core.sendSignal(SIGKILL);
    base::runLoopUntil(coreGone, kCoreReapMs);
  }
  if (coreGone())
    removeCoreRoutingRules();
  parentWatch.stop();
  return status;
}

} // namespace tovira::service
