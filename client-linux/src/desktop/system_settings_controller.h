#pragma once

// The desktop's own settings that the client changes: the GNOME system proxy (taken over while
// connected in rule or global mode and always given back, even when the application is killed),
// the start-on-boot entry, and whether the application runs as root.
//
// `SystemSettingsController` holds no state of its own: the ownership record in the home
// folder's ".config/tovira" is the state, so a later run or the watchdog process can finish what
// a dead run began. The application controller reaches it through `SystemSettingsService`; the
// entry runs `recoverStaleSystemProxy` once at start-up.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"

namespace tovira {

// What the application controller asks of the desktop proxy: point it at the mixed port
// (enabled) or give it back.
struct SystemProxyRequest {
  bool enabled = false;
  int port = 0;

  bool operator==(const SystemProxyRequest&) const = default;
  std::string toString() const;
};

// Where the stale recovery looks, for whom, and on which system; every field defaults to the
// running application's own.
struct StaleSystemProxyRecovery {
  std::optional<std::filesystem::path> configDirectory;
  std::optional<bool> isLinux;
  std::optional<pid_t> currentPid;
};

class SystemSettingsController {
public:
  // Takes the desktop proxy over for this process (enabled) or restores what it found (not
  // enabled). Never raises: any failure gives false.
  static base::Task<bool> setSystemProxy(SystemProxyRequest request);
  // Restores the settings that a process which has since ended left pointing at its port.
  // Never raises: any failure gives false.
  static base::Task<bool> recoverStaleSystemProxy(StaleSystemProxyRecovery options = {});

  // Writes (enabled) or removes the desktop's autostart entry for the running executable.
  static base::Task<bool> setStartOnBoot(bool enabled);
  // Whether the application runs as the root user ("/usr/bin/id -u" prints 0).
  static base::Task<bool> isAdministrator();

  // HOME (trimmed) followed by "/.config/tovira"; nothing when HOME is unset or blank.
  static std::optional<std::filesystem::path> defaultConfigDirectory();
  // The watchdog: a constant POSIX shell script that reads only its three positional arguments
  // (owner pid, state file, token file) and, once the owner has ended, the watch file's lines.
  static std::string_view proxyWatchdogScript();

  static constexpr std::string_view kStateFileName = "system-proxy-state.json";
  static constexpr std::string_view kTokenFileName = "system-proxy-owner";
  static constexpr std::string_view kWatchdogFileName = "system-proxy-watchdog.sh";
  // The watchdog's copy of the record, one value a line: token, port, then the saved mode, http
  // host, http port, https host and https port. Written with the record, read when the owner
  // ends, so that one watchdog serves an owner however often it takes the desktop over.
  static constexpr std::string_view kWatchFileName = "system-proxy-watch";
  static constexpr std::string_view kAutostartFileName = "tovira.desktop";
};

} // namespace tovira

template <> struct std::hash<tovira::SystemProxyRequest> {
  std::size_t operator()(const tovira::SystemProxyRequest& request) const noexcept {
    return std::hash<int>()(request.port) * 31 + (request.enabled ? 1 : 0);
  }
};
