#pragma once

// Reading the two values the service needs from the application's core configuration, and the
// core's own copy of it whose only controller is the service's private Unix socket.

#include <filesystem>
#include <string>

namespace tovira::service {

// Where the gateway listens when the configuration names no controller.
inline constexpr const char* kDefaultListenAddress = "127.0.0.1:19090";

struct ProxyConfig {
  // Loopback host and port, an IPv6 host in square brackets.
  std::string listenAddress;
  // The controller secret; never empty (a configuration without one is refused).
  std::string secret;
};

// Reads "external-controller" and "secret" from the top level of the YAML document. Throws
// `ServiceError` for a document that is not a mapping, a refused controller address, a
// missing or empty secret, or a merge key at the top level.
ProxyConfig parseProxyConfig(const std::string& text);

// Turns a controller value into "host:port" on a loopback address. Throws `ServiceError`.
std::string normalizeControllerAddr(const std::string& value);

// The core's own controller: a Unix socket in a folder only the service can enter, and a secret
// only the service knows. The core serves no controller on TCP at all.
struct CoreController {
  std::filesystem::path socketPath;
  std::string secret;
};

// The configuration for the core: `filterCoreConfig` of `text` (the checked entries, written
// anew, without any controller, UI or secret entry), then one "external-controller-unix" line
// with the core's socket and one "secret" line with the core's own secret. Throws
// `ServiceError` for a configuration the filter refuses. `lanCredentials`, when given, learns
// whether the configuration carries the LAN sharing credentials.
std::string rewriteExternalController(const std::string& text, const CoreController& controller,
                                      bool* lanCredentials = nullptr);

// The top-level "secret" of a configuration, empty when it has none. Throws `ServiceError` for
// text that is not YAML.
std::string configSecret(const std::string& text);

// Writes `content` into `coreDirectory` as ".tovira-core-" + our pid + "-" + random + ".yaml"
// (mode 600, created exclusively) and gives its path. Nothing is left behind on failure.
std::filesystem::path writeCoreConfigFile(const std::string& content,
                                          const std::filesystem::path& coreDirectory);

// The core's copies (".tovira-core-<pid>-....yaml") and controller folders
// ("tovira-core-<pid>-...") carry the pid of the service run that made them. A run that was
// killed cannot remove its own: this removes, inside `directory`, those of runs whose process is
// gone (never a link, never what a live run or one of unknown owner made). Never throws.
void removeAbandonedCoreFiles(const std::filesystem::path& directory);

// Writes the core's copy of `text` into `coreDirectory` as ".tovira-core-" + random + ".yaml"
// (mode 600, created exclusively) and gives its path. Nothing is left behind on failure.
std::filesystem::path writeCoreConfig(const std::string& text, const CoreController& controller,
                                      const std::filesystem::path& coreDirectory,
                                      bool* lanCredentials = nullptr);

} // namespace tovira::service
