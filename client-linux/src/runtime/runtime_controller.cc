/*
 * Starts the proxy service, steers it over HTTP through a gateway socket and tears it down again.
 * A start writes the configuration file, waits until the controller answers and its selector group
 * exists, and then applies the live settings one by one. Each live setting first tests readiness
 * and then sends its own request. The process, manifest, scene and TUN flag describe the running
 * service; they are set by a start and cleared by a stop or a detected loss. Members can change
 * during any co_await, which is why a generation counter tells a requested end from an unexpected
 * one.
 */
#include "runtime/runtime_controller.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>

#include <glib.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "models/runtime_error.h"
#include "runtime/proxy_rendering.h"
#include "runtime/service_config_writer.h"

namespace tovira {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFileName = "toviraservice.yaml";
constexpr std::string_view kNotFoundText =
    "TOVIRAService was not found. Please reinstall the complete TOVIRA package";
constexpr std::string_view kNotReadyText = "TOVIRAService controller is not ready";
constexpr std::string_view kNotRunningText = "TOVIRAService is not running";
constexpr std::string_view kLanReloadText =
    "LAN sharing requires an authenticated configuration reload";

// Nothing is folded here: the text must already be lower case and the part has to be written that
// way.
bool lowerContains(const std::string& lower, std::string_view part) {
  return lower.find(part) != std::string::npos;
}

// Strips the prefix at the very start, once, and trims what remains; text without it comes back
// untouched.
std::string removePrefixOnce(std::string text, std::string_view prefix) {
  if (text.rfind(prefix, 0) == 0)
    return base::trimText(std::string_view(text).substr(prefix.size()));
  return text;
}

// A PATCH body for the core's settings; "tun" takes its "enable" flag. Built outside the
// coroutines, whose brace initialisers the compiler mishandles.
nlohmann::ordered_json settingsBody(const char* key, nlohmann::ordered_json value) {
  // The key "mode" with "direct" gives {"mode":"direct"}, while "tun" with false gives
  // {"tun":{"enable":false}}.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (std::string_view(key) == "tun")
    body[key]["enable"] = std::move(value);
  else
    body[key] = std::move(value);
  return body;
}
nlohmann::ordered_json settingsBody(const char* key, nlohmann::ordered_json value,
                                    const char* secondKey, nlohmann::ordered_json second) {
  auto body = settingsBody(key, std::move(value));
  // Merges at the top level, so "mode" and "tun" end up side by side in one body; if both keys
  // were equal, the second value would win.
  body.update(settingsBody(secondKey, std::move(second)));
  return body;
}

// Straight to the gateway's socket, and only when the server there runs as the user the
// service was started as.
base::HttpClientOptions controllerClientOptions(const GatewayEndpoint& gateway) {
  base::HttpClientOptions options;
  options.requestTimeoutMs = TOVIRARuntimeController::kRequestTimeoutMs;
  options.unixSocketPath = gateway.socket.string();
  options.trustedPeerUid = gateway.uid;
  return options;
}

} // namespace

// Reduces any failure of a controller request to one line for the user. The specific types are
// caught ahead of std::exception because the first matching handler is taken, and the two flags
// remember the type once only the text is left.
std::string formatControllerRuntimeError(std::exception_ptr error) {
  std::string text;
  bool timeout = false;
  bool socket = false;
  try {
    std::rethrow_exception(error);
  } catch (const base::UntrustedPeerError& e) {
    // Not a service that is merely down: someone else serves the gateway's socket.
    return "TOVIRAService controller is not trusted: " + std::string(e.what());
  } catch (const base::TimeoutError& e) {
    timeout = true;
    text = e.what();
  } catch (const base::SocketException& e) {
    socket = true;
    text = e.what();
  } catch (const base::ClientException& e) {
    socket = true;
    text = e.what();
  } catch (const base::CancelledError& e) {
    // A cancelled request is reported like a broken socket, as a service that is not running.
    socket = true;
    text = e.what();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "Unknown error";
  }
  text = base::trimText(text);
  const std::string lower = base::lowerText(text);
  if (timeout || lowerContains(lower, "timeoutexception") ||
      lowerContains(lower, "future not completed"))
    return "TOVIRAService request timed out";
  if (socket || lowerContains(lower, "socketexception") ||
      lowerContains(lower, "clientexception") || lowerContains(lower, "connection refused") ||
      (lowerContains(lower, "refused") && lowerContains(lower, "127.0.0.1")) ||
      lowerContains(lower, "127.0.0.1:9090") || lowerContains(lower, "127.0.0.1:19090") ||
      lowerContains(lower, "/configs"))
    return "TOVIRAService is not running";
  // Each prefix is tried once, in this order: "Bad state: Exception: x" is reduced to "x", but
  // "Exception: Bad state: x" keeps "Bad state: x".
  text = removePrefixOnce(text, "Bad state:");
  text = removePrefixOnce(text, "StateError:");
  text = removePrefixOnce(text, "Exception:");
  return base::trimText(text);
}

// The clock and both HTTP clients are initialised from options_ after the argument was moved into
// it. C++ initialises members in the order of their declaration, so options_ must stay declared
// ahead of them.
TOVIRARuntimeController::TOVIRARuntimeController(LanSharingCredentials& lanCredentials,
                                                 TOVIRAServiceSupervisor& supervisor,
                                                 ExternalVpnDetector& vpnDetector,
                                                 RuntimeControllerOptions options)
    : lanCredentials_(lanCredentials), supervisor_(supervisor), vpnDetector_(vpnDetector),
      options_(std::move(options)), clock_(options_.clock ? *options_.clock : base::loopClock()),
      rootHttp_(controllerClientOptions(options_.rootGateway)),
      userHttp_(controllerClientOptions(options_.userGateway)) {}

// Prepares the private folder on every call, including when applyLanSharing only wants to read the
// file back.
fs::path TOVIRARuntimeController::configFile() {
  const fs::path directory = toviraLinuxRuntimeStateDirectoryPath();
  try {
    base::ensurePrivateDirectory(directory);
  } catch (const std::exception& error) {
    throw base::StateError("Unable to make the runtime state folder " + directory.string() +
                           " private (mode 700): " + formatRuntimeError(error));
  }
  return directory / std::string(kConfigFileName);
}

// Requests --------------------------------------------------------------------------------

base::HttpRequest TOVIRARuntimeController::controllerRequest(std::string method,
                                                             std::string path) const {
  // Every request carries the controller secret. The timeout set here is the general one; the
  // readiness and shutdown requests replace it with their own.
  base::HttpRequest request;
  request.method = std::move(method);
  request.url = std::string(kGatewayBaseUrl) + path;
  request.headers = {{"Authorization", "Bearer " + runtimeControllerSecret()}};
  request.timeoutMs = kRequestTimeoutMs;
  return request;
}

base::HttpRequest
TOVIRARuntimeController::jsonControllerRequest(std::string method, std::string path,
                                               const nlohmann::ordered_json& body) const {
  auto request = controllerRequest(std::move(method), std::move(path));
  // Appended to the headers, so the Authorization entry stays in place.
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = base::encodeJson(body);
  return request;
}

// Only a failed exchange throws here. An answer with an error status is returned as it is, and the
// caller has to test it.
base::Task<base::HttpResponse>
TOVIRARuntimeController::sendControllerRequest(base::HttpRequest request) {
  try {
    co_return co_await http().send(std::move(request));
  } catch (...) {
    throw base::StateError(formatControllerRuntimeError(std::current_exception()));
  }
}

base::Task<void> TOVIRARuntimeController::patchConfig(nlohmann::ordered_json body) {
  const auto response =
      co_await sendControllerRequest(jsonControllerRequest("PATCH", "/configs", body));
  if (!base::isSuccessStatus(response.status))
    throw base::StateError("TOVIRAService controller returned " + std::to_string(response.status));
}

base::Task<bool> TOVIRARuntimeController::isControllerReady(bool raiseUntrusted) {
  return answersWithinReadiness("/configs", raiseUntrusted);
}

// Asks for the PROXY group by name, the same group that selectNode and switchProtocolScene write
// to.
base::Task<bool> TOVIRARuntimeController::hasSelectorGroup() {
  return answersWithinReadiness("/proxies/PROXY");
}

// True means a success status arrived within the short readiness timeout; an error status or a
// failed exchange is false, not an exception. It bypasses sendControllerRequest because that turns
// every failure into a StateError, and an untrusted peer could no longer be told apart.
base::Task<bool> TOVIRARuntimeController::answersWithinReadiness(std::string path,
                                                                 bool raiseUntrusted) {
  auto request = controllerRequest("GET", path);
  request.timeoutMs = kReadinessTimeoutMs;
  try {
    const auto response = co_await http().send(std::move(request));
    co_return base::isSuccessStatus(response.status);
  } catch (const base::UntrustedPeerError&) {
    // Waiting longer cannot help, and the caller must learn why.
    if (raiseUntrusted)
      throw base::StateError(formatControllerRuntimeError(std::current_exception()));
    co_return false;
  } catch (const std::exception&) {
    co_return false;
  }
}

base::Task<bool> TOVIRARuntimeController::ensureReadyResult(bool required) {
  const bool ready = co_await isControllerReady();
  if (!ready && required)
    throw base::StateError(std::string(kNotReadyText));
  co_return ready;
}

base::Task<void> TOVIRARuntimeController::ensureReady(bool required) {
  (void)co_await ensureReadyResult(required);
}

// Best effort: neither the answer's status nor a failure is reported, because stop goes on to end
// the process through the supervisor anyway.
base::Task<void> TOVIRARuntimeController::requestServiceShutdown() {
  auto request = controllerRequest("POST", "/runtime/shutdown");
  request.timeoutMs = kShutdownTimeoutMs;
  try {
    (void)co_await http().send(std::move(request));
  } catch (const std::exception&) {
  }
}

base::Task<void> TOVIRARuntimeController::putProxy(std::string group, std::string proxyName) {
  nlohmann::ordered_json body;
  body["name"] = proxyName;
  const auto response = co_await sendControllerRequest(
      jsonControllerRequest("PUT", "/proxies/" + base::uriComponent(group), body));
  if (!base::isSuccessStatus(response.status))
    throw base::StateError("TOVIRAService proxy selector returned " +
                           std::to_string(response.status));
}

// Open connections keep the route they were made with, so dropping them makes traffic reconnect
// under the new mode or scene.
base::Task<void> TOVIRARuntimeController::deleteConnections() {
  const auto response = co_await sendControllerRequest(controllerRequest("DELETE", "/connections"));
  if (!base::isSuccessStatus(response.status))
    throw base::StateError("TOVIRAService connections cleanup returned " +
                           std::to_string(response.status));
}

// Start and stop ----------------------------------------------------------------------------

base::Task<void> TOVIRARuntimeController::start(RuntimeStartOptions options) {
  std::string lanPassword;
  if (options.lanSharing)
    lanPassword = co_await lanCredentials_.ensureLoaded();
  // Tunnel mode needs TUN even when the separate switch is off, so everything below uses this
  // combined value.
  const bool effectiveTun = options.tunEnabled || options.mode == ProxyMode::tunnel;
  // Checked before the file is written or an old service is cleaned up, so a conflict leaves both
  // as they were.
  if (effectiveTun)
    co_await vpnDetector_.requireNoConflict();
  const fs::path config = configFile();
  // Written with mode 600 from its first byte: it holds the controller secret, the LAN password
  // and the nodes' credentials.
  base::writeSecretFileAtomic(
      config,
      renderTOVIRAServiceConfig(controllerAddress(), options.lanSharing, lanPassword,
                                options.manifest, options.mixedPort, options.mode, options.rules,
                                options.scene, options.node.name, effectiveTun));

  // The failure is carried out of the handler because co_await is not allowed inside a catch
  // block, and the clean-up has to await.
  std::exception_ptr failure;
  try {
    // Elevation is asked for only when TUN is needed and the application does not already have the
    // rights.
    const bool elevated = effectiveTun && !options.isAdministrator;
    co_await ensureServiceRunning(config, elevated);
    // Set before the live settings because those read them: with the TUN flag already true,
    // applyTun and setProxyMode do not repeat the VPN check, and selectNode needs the manifest and
    // scene to work out its name.
    tunEnabled_ = effectiveTun;
    manifest_ = options.manifest;
    lanPassword_ = lanPassword;
    scene_ = options.scene;
    co_await applyMixedPort(options.mixedPort);
    co_await applyLanSharing(options.lanSharing);
    co_await applyTun(effectiveTun);
    co_await setProxyMode(options.mode, !options.rules.applicationRules.empty());
    co_await selectNode(options.node);
    watchForRuntimeLoss();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // ensureServiceRunning empties process_ when it gives up on a service it started, so this
  // clean-up covers failures after the service came up. If the clean-up fails too, the
  // unhealthy-runtime exception carries both messages; otherwise the first failure goes on
  // unchanged.
  if (process_) {
    std::exception_ptr cleanupFailure;
    try {
      co_await stop();
    } catch (...) {
      cleanupFailure = std::current_exception();
    }
    if (cleanupFailure)
      throw RoutingRuntimeUnhealthyException(
          "Runtime startup failed: " + formatRuntimeError(failure) +
          "; cleanup failed: " + formatRuntimeError(cleanupFailure));
  }
  std::rethrow_exception(failure);
}

// The executable is looked up first, so a missing one is reported before anything running is
// touched. Stale services are then ended, and the generation is raised so that a watcher of an
// earlier process takes that end as intended.
base::Task<void> TOVIRARuntimeController::ensureServiceRunning(fs::path configPath, bool elevated) {
  const auto serviceFile =
      co_await supervisor_.findServiceFile(std::string(kServiceExecutableName));
  if (!serviceFile)
    throw base::StateError(std::string(kNotFoundText));
  co_await supervisor_.cleanupStaleServices(std::string(kServiceExecutableName));
  nextGeneration();
  // A service started by a root application runs as root even without elevation, so both cases
  // count.
  rootService_ = elevated || ::geteuid() == 0;
  process_ = co_await supervisor_.startService(*serviceFile, configPath, elevated);
  // Sleeps before each test, which gives the service one interval before the first request. A test
  // may itself last up to its own timeout, so the whole wait can exceed attempts times interval.
  for (int attempt = 0; attempt < kReadinessAttempts; ++attempt) {
    co_await base::sleep(kReadinessPollMs, clock_);
    // A service that has ended (its core refused the configuration, or it could not start)
    // will never answer: no need to wait out the remaining tests.
    if (!process_ || !process_->running())
      break;
    base::Task<bool> answering = isControllerReady();
    if (!co_await answering)
      continue;
    // The core opens its controller before it applies its configuration: until its groups
    // exist, choosing the node would be refused as naming no group.
    base::Task<bool> applied = hasSelectorGroup();
    if (co_await applied)
      co_return;
  }
  // Emptied before the await, so that start finds no process afterwards and does not stop the same
  // service a second time.
  auto process = std::exchange(process_, std::nullopt);
  co_await supervisor_.stopService(process, std::string(kServiceExecutableName));
  throw base::StateError(std::string(kNotReadyText));
}

// Raises the generation first, so the watcher ignores the exit that follows. While the controller
// still answers, the core is switched to direct with TUN off; then the service is asked to end,
// and the supervisor ends it. A failed switch does not hold this up and is rethrown last, once the
// state is cleared. If the supervisor throws, the state is kept.
base::Task<void> TOVIRARuntimeController::stop() {
  nextGeneration();
  std::exception_ptr patchFailure;
  try {
    // With false, an untrusted peer counts as not ready: the patch is skipped and the stop goes
    // on.
    if (co_await isControllerReady(false))
      co_await patchConfig(settingsBody("mode", "direct", "tun", false));
  } catch (...) {
    patchFailure = std::current_exception();
  }
  co_await requestServiceShutdown();
  co_await supervisor_.stopService(process_, std::string(kServiceExecutableName));
  process_.reset();
  tunEnabled_ = false;
  manifest_.reset();
  scene_ = ProtocolScene::automatic;
  if (patchFailure)
    std::rethrow_exception(patchFailure);
}

void TOVIRARuntimeController::watchForRuntimeLoss() {
  if (!process_)
    return;
  // The watcher is detached and may outlive this object, so it gets a weak liveness token and its
  // own copy of the generation.
  base::detach(watchRuntime(process_->exited(), liveness_, generation_), "runtime watch");
}

// Sleeps until the process exits. The liveness token has to be tested ahead of the generation,
// since reading a member of a destroyed controller would be undefined.
base::Task<void> TOVIRARuntimeController::watchRuntime(base::Task<base::ExitStatus> exited,
                                                       std::weak_ptr<int> alive,
                                                       std::int64_t generation) {
  (void)co_await exited;
  // A stop or a new start raised the generation first: that end was asked for.
  if (alive.expired() || generation != generation_ || !process_)
    co_return;
  // The core died (the service ends with it) or the service itself did: give the runtime up as
  // `stop` does, so nothing of it stays behind, and only then tell the application.
  nextGeneration();
  // Cleared before the await below, so calls that run in the meantime already see no runtime.
  process_.reset();
  tunEnabled_ = false;
  manifest_.reset();
  scene_ = ProtocolScene::automatic;
  try {
    // There is no process to hand over, as it has already exited; the call deals with what the
    // service left behind.
    co_await supervisor_.stopService(std::nullopt, std::string(kServiceExecutableName));
  } catch (const std::exception&) {
    // The record stays; the next start's clean-up ends what is left.
  }
  // Tested again because the controller may have been destroyed during the await; the handler may
  // also not be set.
  if (alive.expired() || !runtimeLost_)
    co_return;
  runtimeLost_(RoutingRuntimeUnhealthyException(std::string(kNotRunningText)));
}

// Live settings -----------------------------------------------------------------------------

base::Task<void> TOVIRARuntimeController::applyMixedPort(int port) {
  // Testing readiness first gives a clear "not ready" message before any change is sent.
  co_await ensureReady(true);
  co_await patchConfig(settingsBody("mixed-port", port));
}

// Switching off takes effect at once. Switching on is allowed only when the configuration file
// already demands the current LAN password and exempts exactly the loopback addresses; otherwise
// it fails with the reload message and sends nothing.
base::Task<void> TOVIRARuntimeController::applyLanSharing(bool enabled) {
  co_await ensureReady(true);
  if (!enabled) {
    co_await patchConfig(settingsBody("allow-lan", false));
    co_return;
  }
  YAML::Node document;
  try {
    document = YAML::Load(base::readFile(configFile()));
  } catch (const YAML::Exception& error) {
    throw base::StateError(std::string("Invalid runtime configuration: ") + error.what());
  }
  if (!document.IsMap())
    throw base::StateError("Invalid runtime configuration: not a mapping");
  const std::string password = co_await lanCredentials_.ensureLoaded();
  const std::string entry = std::string(LanSharingCredentials::kUserName) + ":" + password;
  const auto authentication = document["authentication"];
  const auto skip = document["skip-auth-prefixes"];
  // An entry that is not a scalar becomes an empty string, so it fails the comparison instead of
  // making the conversion throw.
  auto scalarAt = [](const YAML::Node& list, std::size_t index) {
    return list[index].IsScalar() ? list[index].as<std::string>() : std::string();
  };
  // A missing key gives a node that tests false, so it has to be tested before its type and size.
  // Exactly one entry is accepted: a second one would be a further login.
  const bool authenticated = authentication && authentication.IsSequence() &&
                             authentication.size() == 1 && scalarAt(authentication, 0) == entry;
  bool skipsLoopback = skip && skip.IsSequence() && skip.size() == 2;
  if (skipsLoopback) {
    const std::string first = scalarAt(skip, 0);
    const std::string second = scalarAt(skip, 1);
    skipsLoopback = (first == "127.0.0.1/32" || second == "127.0.0.1/32") &&
                    (first == "::1/128" || second == "::1/128");
  }
  if (!authenticated || !skipsLoopback)
    throw base::StateError(std::string(kLanReloadText));
  co_await patchConfig(settingsBody("allow-lan", true));
}

// The VPN check runs only when TUN goes from off to on. The flag follows the core: it changes
// after the patch was accepted, so a refusal leaves it as it was.
base::Task<void> TOVIRARuntimeController::applyTun(bool enabled) {
  if (enabled && !tunEnabled_)
    co_await vpnDetector_.requireNoConflict();
  co_await ensureReady(true);
  co_await patchConfig(settingsBody("tun", enabled));
  tunEnabled_ = enabled;
}

base::Task<void> TOVIRARuntimeController::setProxyMode(ProxyMode mode, bool hasApplicationRules) {
  if (mode == ProxyMode::tunnel && !tunEnabled_)
    co_await vpnDetector_.requireNoConflict();
  co_await ensureReady(true);
  // The core's global mode passes over the rules, so with application rules present it stays in
  // "rule". Tunnel mode is sent as "rule" too. For both, the rendered rules end in MATCH,GLOBAL,
  // which sends the remaining traffic to the GLOBAL group.
  const bool global = mode == ProxyMode::global && !hasApplicationRules;
  co_await patchConfig(settingsBody("mode", global ? "global" : "rule"));
  // Points GLOBAL at PROXY, so that the node chosen there also carries this traffic.
  if (mode == ProxyMode::global || mode == ProxyMode::tunnel)
    co_await putProxy("GLOBAL", "PROXY");
  co_await deleteConnections();
}

// Finds the name the core knows a node by. The name is compared trimmed and without regard to
// case, so " tokyo " finds "Tokyo". Without a manifest, a matching node or a proxy, the given name
// is returned as it is.
std::string TOVIRARuntimeController::proxySelectionNameForNode(const std::string& nodeName,
                                                               ProtocolScene scene) const {
  if (!manifest_)
    return nodeName;
  const std::string wanted = base::upperText(base::trimView(nodeName));
  const auto found =
      std::find_if(manifest_->nodes.begin(), manifest_->nodes.end(), [&](const ManifestNode& n) {
        return base::upperText(base::trimView(n.name)) == wanted;
      });
  if (found == manifest_->nodes.end())
    return nodeName;
  // Built by the same function that names proxies for rendering, so the two cannot drift apart.
  const detail::NodeProtocolPhysicalProxies proxies(*found,
                                                    detail::_protocolPhysicalProxies(*found));
  if (proxies.hasProtocolScene()) {
    // Throws for an explicit scene the node lacks. With automatic, a node that has Hysteria2 alone
    // gives its game group. The manifest's spelling of the name is used, not the caller's.
    const ProtocolScene effective = detail::_effectiveProtocolScene(proxies, scene);
    return detail::_protocolSceneGroupName(found->name, effective);
  }
  if (const auto* primary = proxies.primary())
    return primary->name;
  return nodeName;
}

base::Task<void> TOVIRARuntimeController::selectNode(NodeInfo node) {
  // Worked out before the first request, so an unsupported scene fails without the core being
  // touched.
  const std::string selection = proxySelectionNameForNode(node.name, scene_);
  co_await ensureReady(true);
  co_await putProxy("PROXY", selection);
}

base::Task<void> TOVIRARuntimeController::switchProtocolScene(ProtocolScene scene,
                                                              std::string nodeName) {
  const std::string selection = proxySelectionNameForNode(nodeName, scene);
  co_await ensureReady(true);
  co_await putProxy("PROXY", selection);
  // Remembered only after the core took the selection, so a refusal keeps the old scene for later
  // selectNode calls. If dropping the connections then fails, the new scene stays, as it does in
  // the core.
  scene_ = scene;
  co_await deleteConnections();
}

} // namespace tovira
