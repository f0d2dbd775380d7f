#include "desktop/system_settings_controller.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "desktop/desktop_exec_argument.h"

namespace tovira {

namespace fs = std::filesystem;

namespace detail {

namespace {

// Every tool the proxy controller runs gets this long before it counts as failed.
constexpr unsigned kToolTimeoutMs = 3000;
// Largest ownership record read back: a valid one is a few hundred bytes.
constexpr std::uint64_t kMaxRecordBytes = 64 * 1024;
constexpr std::size_t kOwnerTokenBytes = 24;

constexpr std::string_view kProxySchema = "org.gnome.system.proxy";
constexpr std::string_view kHttpSchema = "org.gnome.system.proxy.http";
constexpr std::string_view kHttpsSchema = "org.gnome.system.proxy.https";
// The values the desktop holds while the application owns it, in GVariant text form.
constexpr std::string_view kOwnHost = "'127.0.0.1'";
constexpr std::string_view kManualMode = "'manual'";

// The five desktop values exactly as `gsettings get` prints them.
struct GnomeProxySnapshot {
  std::string mode;
  std::string httpHost;
  std::string httpPort;
  std::string httpsHost;
  std::string httpsPort;
};

// The ownership record: who took the desktop proxy over, at which port, with which token, and
// what the desktop held before.
struct GnomeProxyState {
  long long ownerPid = 0;
  int ownerPort = 0;
  std::string ownerToken;
  GnomeProxySnapshot original;
};

struct ProxyFiles {
  fs::path state;
  fs::path token;
  fs::path watchdog;
  fs::path watch;
};

ProxyFiles proxyFiles(const fs::path& directory) {
  return {directory / SystemSettingsController::kStateFileName,
          directory / SystemSettingsController::kTokenFileName,
          directory / SystemSettingsController::kWatchdogFileName,
          directory / SystemSettingsController::kWatchFileName};
}

bool holdsLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// Runs a tool and waits at most `kToolTimeoutMs` for it; a time-out raises.
base::Task<base::ProcessResult> _run(std::vector<std::string> argv) {
  base::RunOptions options;
  options.timeoutMs = kToolTimeoutMs;
  // A write still running when the application is killed must not land after the watchdog or
  // the next run has restored the desktop.
  options.killWithParent = true;
  base::ProcessResult result = co_await base::runProcess(argv, options);
  if (result.timedOut)
    throw base::TimeoutError(kToolTimeoutMs);
  co_return result;
}

base::Task<std::optional<std::string>> _gsettingsGet(std::string schema, std::string key) {
  std::vector<std::string> argv{"gsettings", "get", schema, key};
  base::ProcessResult result = co_await _run(std::move(argv));
  if (!result.succeeded())
    co_return std::nullopt;
  std::string value = base::trimText(result.stdoutText);
  if (value.empty() || holdsLineBreakOrNul(value))
    co_return std::nullopt;
  co_return value;
}

base::Task<bool> _gsettingsSet(std::string schema, std::string key, std::string value) {
  std::vector<std::string> argv{"gsettings", "set", schema, key, value};
  base::ProcessResult result = co_await _run(std::move(argv));
  co_return result.succeeded();
}

base::Task<bool> _chmod(std::string mode, fs::path path) {
  std::vector<std::string> argv{"/bin/chmod", mode, path.string()};
  base::ProcessResult result = co_await _run(std::move(argv));
  co_return result.succeeded();
}

base::Task<bool> _pidIsRunning(long long pid) {
  if (pid < 1)
    co_return false;
  try {
    std::vector<std::string> argv{"/bin/kill", "-0", std::to_string(pid)};
    base::ProcessResult result = co_await _run(std::move(argv));
    co_return result.succeeded();
  } catch (...) {
    co_return false;
  }
}

// The five values are read at the same time; any missing one means no snapshot.
base::Task<std::optional<GnomeProxySnapshot>> _readGnomeProxySnapshot() {
  std::vector<base::Task<std::optional<std::string>>> reads;
  reads.push_back(_gsettingsGet(std::string(kProxySchema), "mode"));
  reads.push_back(_gsettingsGet(std::string(kHttpSchema), "host"));
  reads.push_back(_gsettingsGet(std::string(kHttpSchema), "port"));
  reads.push_back(_gsettingsGet(std::string(kHttpsSchema), "host"));
  reads.push_back(_gsettingsGet(std::string(kHttpsSchema), "port"));
  std::vector<std::optional<std::string>> values = co_await base::whenAll(std::move(reads));
  for (const auto& value : values) {
    if (!value)
      co_return std::nullopt;
  }
  co_return GnomeProxySnapshot{*values[0], *values[1], *values[2], *values[3], *values[4]};
}

int parsePortText(std::string_view text) {
  std::string trimmed = base::trimText(text);
  if (trimmed.empty())
    return 0;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(trimmed.c_str(), &end, 10);
  if (errno != 0 || end == trimmed.c_str() || *end != '\0' || value < INT32_MIN ||
      value > INT32_MAX)
    return 0;
  return static_cast<int>(value);
}

// Writes http host, http port, https host, https port, then the mode; the first failing write
// ends the step.
base::Task<bool> _applyGnomeProxyValues(GnomeProxySnapshot snapshot,
                                        std::optional<int> httpPortOverride = std::nullopt,
                                        std::optional<int> httpsPortOverride = std::nullopt) {
  int httpPort = httpPortOverride ? *httpPortOverride : parsePortText(snapshot.httpPort);
  int httpsPort = httpsPortOverride ? *httpsPortOverride : parsePortText(snapshot.httpsPort);
  const std::array<std::array<std::string, 3>, 5> writes{{
      {std::string(kHttpSchema), "host", snapshot.httpHost},
      {std::string(kHttpSchema), "port", std::to_string(httpPort)},
      {std::string(kHttpsSchema), "host", snapshot.httpsHost},
      {std::string(kHttpsSchema), "port", std::to_string(httpsPort)},
      {std::string(kProxySchema), "mode", snapshot.mode},
  }};
  for (const auto& [schema, key, value] : writes) {
    if (!co_await _gsettingsSet(schema, key, value))
      co_return false;
  }
  co_return true;
}

base::Task<bool> _gnomeProxyMatchesOwner(GnomeProxyState record) {
  std::optional<GnomeProxySnapshot> current = co_await _readGnomeProxySnapshot();
  if (!current)
    co_return false;
  std::string port = std::to_string(record.ownerPort);
  co_return current->mode == kManualMode && current->httpHost == kOwnHost &&
      current->httpsHost == kOwnHost && current->httpPort == port && current->httpsPort == port;
}

void _deleteIfExists(const fs::path& path) {
  // Removes the name itself: a link is deleted, never followed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw base::FileSystemError("Cannot delete file", path.string(), errno);
}

void _deleteProxyState(const ProxyFiles& files) {
  _deleteIfExists(files.state);
  _deleteIfExists(files.token);
  _deleteIfExists(files.watch);
}

bool isOwnerToken(std::string_view token) {
  if (token.size() != kOwnerTokenBytes * 2)
    return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

// The integer a record field reads as: its text form parsed as a whole integer, else 0.
long long recordInteger(const base::Json& value) {
  std::string text;
  if (value.is_number_integer() || value.is_number_unsigned()) {
    text = value.dump();
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_number_float()) {
    // A real prints with a fraction ("5.0"), which does not parse as an integer.
    return 0;
  } else {
    return 0;
  }
  std::string trimmed = base::trimText(text);
  if (trimmed.empty())
    return 0;
  char* end = nullptr;
  errno = 0;
  long long parsed = std::strtoll(trimmed.c_str(), &end, 10);
  if (errno != 0 || *end != '\0')
    return 0;
  return parsed;
}

GnomeProxySnapshot snapshotFromJson(const base::Json& original) {
  if (!original.is_object())
    throw base::FormatError("invalid proxy snapshot");
  auto field = [&](const char* key) {
    auto found = original.find(key);
    if (found == original.end() || !found->is_string())
      throw base::FormatError("invalid proxy snapshot");
    std::string value = base::trimText(found->get<std::string>());
    if (value.empty() || holdsLineBreakOrNul(value))
      throw base::FormatError("invalid proxy snapshot");
    return value;
  };
  return {field("mode"), field("httpHost"), field("httpPort"), field("httpsHost"),
          field("httpsPort")};
}

// The record, when there is a valid one of ours. A record that is missing, unreadable, not a
// regular file of our own user (a link is never followed) or malformed counts as none.
std::optional<GnomeProxyState> _readProxyState(const fs::path& stateFile) {
  std::string text;
  try {
    text = base::readFileNoFollow(
        stateFile, {.requireRegularFile = true, .owner = ::geteuid(), .maxSize = kMaxRecordBytes});
  } catch (const base::FileSystemError&) {
    return std::nullopt;
  }
  try {
    std::optional<base::Json> json = base::tryParseJson(text);
    if (!json || !json->is_object())
      throw base::FormatError("invalid proxy ownership state");
    GnomeProxyState state;
    state.ownerPid = json->contains("ownerPid") ? recordInteger((*json)["ownerPid"]) : 0;
    long long port = json->contains("ownerPort") ? recordInteger((*json)["ownerPort"]) : 0;
    auto token = json->find("ownerToken");
    state.ownerToken =
        token != json->end() && token->is_string() ? base::trimText(token->get<std::string>()) : "";
    if (state.ownerPid <= 0 || port < 1 || port > 65535 || !isOwnerToken(state.ownerToken))
      throw base::FormatError("invalid proxy ownership state");
    state.ownerPort = static_cast<int>(port);
    auto original = json->find("original");
    if (original == json->end())
      throw base::FormatError("invalid proxy snapshot");
    state.original = snapshotFromJson(*original);
    return state;
  } catch (const base::Error&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string stateJson(const GnomeProxyState& state) {
  base::Json original = base::Json::object();
  original["mode"] = state.original.mode;
  original["httpHost"] = state.original.httpHost;
  original["httpPort"] = state.original.httpPort;
  original["httpsHost"] = state.original.httpsHost;
  original["httpsPort"] = state.original.httpsPort;
  base::Json record = base::Json::object();
  record["ownerPid"] = state.ownerPid;
  record["ownerPort"] = state.ownerPort;
  record["ownerToken"] = state.ownerToken;
  record["original"] = std::move(original);
  return base::encodeJson(record);
}

// The watch file's lines; no value holds a line break (the snapshot's reader refuses them).
std::string watchText(const GnomeProxyState& state) {
  const GnomeProxySnapshot& saved = state.original;
  std::string text;
  for (const std::string& line : {state.ownerToken, std::to_string(state.ownerPort), saved.mode,
                                  saved.httpHost, saved.httpPort, saved.httpsHost, saved.httpsPort})
    text += line + "\n";
  return text;
}

// The record goes through a temporary file that is created exclusively with mode 600 and renamed
// into place; the token file is replaced the same way. Both then get mode 600 by chmod.
base::Task<bool> _writeProxyState(GnomeProxyState state, ProxyFiles files) {
  fs::path temporary = files.state;
  temporary += ".tmp";
  bool ok = false;
  try {
    // A temporary file left by a run that died mid-write is ours to replace.
    _deleteIfExists(temporary);
    base::createExclusiveFile(temporary, stateJson(state), 0600);
    _deleteIfExists(files.state);
    if (::rename(temporary.c_str(), files.state.c_str()) != 0)
      throw base::FileSystemError("Cannot rename file", temporary.string(), errno);
    base::writeSecretFileAtomic(files.token, state.ownerToken);
    base::writeSecretFileAtomic(files.watch, watchText(state));
    std::vector<base::Task<bool>> modes;
    modes.push_back(_chmod("600", files.state));
    modes.push_back(_chmod("600", files.token));
    std::vector<bool> results = co_await base::whenAll(std::move(modes));
    ok = results[0] && results[1];
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    try {
      _deleteIfExists(temporary);
      _deleteProxyState(files);
    } catch (...) {
    }
  }
  co_return ok;
}

// Puts back the saved endpoint of one schema when the desktop still shows ours or the saved one
// in both host and port; a value the user changed since is left as it is. Gives false when a
// read or write failed.
base::Task<bool> restoreEndpointIfOwned(std::string schema, std::string savedHost,
                                        std::string savedPort, int ownerPort) {
  std::optional<std::string> host = co_await _gsettingsGet(schema, "host");
  std::optional<std::string> port = co_await _gsettingsGet(schema, "port");
  if (!host || !port)
    co_return false;
  std::string ownPort = std::to_string(ownerPort);
  if ((*host != kOwnHost && *host != savedHost) || (*port != ownPort && *port != savedPort))
    co_return true;
  bool ok = true;
  if (*host != savedHost && !co_await _gsettingsSet(schema, "host", savedHost))
    ok = false;
  if (*port != savedPort && !co_await _gsettingsSet(schema, "port", savedPort))
    ok = false;
  co_return ok;
}

base::Task<bool> _restoreGnomeProxyIfOwned(GnomeProxyState record, ProxyFiles files) {
  if (!co_await _readGnomeProxySnapshot())
    co_return false;
  const GnomeProxySnapshot& saved = record.original;
  bool ok = co_await restoreEndpointIfOwned(std::string(kHttpSchema), saved.httpHost,
                                            saved.httpPort, record.ownerPort);
  if (!co_await restoreEndpointIfOwned(std::string(kHttpsSchema), saved.httpsHost, saved.httpsPort,
                                       record.ownerPort))
    ok = false;
  std::optional<GnomeProxySnapshot> now = co_await _readGnomeProxySnapshot();
  if (!now) {
    ok = false;
  } else if (now->mode == kManualMode && now->mode != saved.mode &&
             now->httpHost == saved.httpHost && now->httpPort == saved.httpPort &&
             now->httpsHost == saved.httpsHost && now->httpsPort == saved.httpsPort) {
    if (!co_await _gsettingsSet(std::string(kProxySchema), "mode", saved.mode))
      ok = false;
  }
  if (ok)
    _deleteProxyState(files);
  co_return ok;
}

// The watchdog's command line for an owner.
std::vector<std::string> watchdogArguments(long long ownerPid, const ProxyFiles& files) {
  return {"/bin/sh",
          files.watchdog.string(),
          std::to_string(ownerPid),
          files.state.string(),
          files.token.string(),
          files.watch.string()};
}

// Whether a watchdog of ours already waits for `ownerPid`: a process of our user whose command
// line is exactly the watchdog's for that owner.
bool _proxyWatchdogRunning(long long ownerPid, const ProxyFiles& files) {
  std::string wanted;
  for (const std::string& argument : watchdogArguments(ownerPid, files))
    wanted += argument + std::string(1, '\0');
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    try {
      if (base::readFileNoFollow(entry.path() / "cmdline",
                                 {.owner = ::geteuid(), .maxSize = kMaxRecordBytes}) == wanted)
        return true;
    } catch (...) {
      // A process that ended meanwhile, or another user's.
    }
  }
  return false;
}

// One watchdog per owner: it reads the record only once the owner has ended, so a later
// take-over by the same owner needs no second one.
base::Task<bool> _startProxyWatchdog(long long ownerPid, ProxyFiles files) {
  try {
    if (_proxyWatchdogRunning(ownerPid, files))
      co_return true;
    base::writeFileAtomic(files.watchdog, SystemSettingsController::proxyWatchdogScript(),
                          {.mode = 0600});
    base::Task<bool> executable = _chmod("700", files.watchdog);
    if (!co_await executable)
      co_return false;
    base::startDetached(watchdogArguments(ownerPid, files));
    co_return true;
  } catch (...) {
    co_return false;
  }
}

// Creates the folder of the record (with its parents) as a private folder of ours; a link or a
// folder of another user in its place is refused.
void prepareDirectory(const fs::path& directory) {
  base::ensurePrivateDirectory(directory);
}

base::Task<bool> recoverStale(fs::path directory, long long currentPid) {
  prepareDirectory(directory);
  ProxyFiles files = proxyFiles(directory);
  std::optional<GnomeProxyState> record = _readProxyState(files.state);
  if (!record) {
    _deleteProxyState(files);
    co_return true;
  }
  if (record->ownerPid != currentPid && !co_await _pidIsRunning(record->ownerPid))
    co_return co_await _restoreGnomeProxyIfOwned(*record, files);
  co_return true;
}

bool somethingAt(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

base::Task<bool> _setGnomeSystemProxy(SystemProxyRequest request, long long ownerPid) {
  std::optional<fs::path> directory = SystemSettingsController::defaultConfigDirectory();
  if (!directory)
    co_return false;
  prepareDirectory(*directory);
  ProxyFiles files = proxyFiles(*directory);

  if (!request.enabled) {
    std::optional<GnomeProxyState> record = _readProxyState(files.state);
    if (!record) {
      _deleteProxyState(files);
      co_return true;
    }
    co_return co_await _restoreGnomeProxyIfOwned(*record, files);
  }

  if (request.port < 1 || request.port > 65535)
    co_return false;
  if (std::optional<GnomeProxyState> record = _readProxyState(files.state)) {
    bool ours = record->ownerPid == ownerPid;
    if (ours && record->ownerPort == request.port && co_await _gnomeProxyMatchesOwner(*record))
      co_return true;
    if (ours && record->ownerPort != request.port) {
      // The mixed port moved while connected: give the desktop back first, so the record, the
      // token and a new watchdog all name one port; the fresh take-over below saves what the
      // desktop then holds.
      if (!co_await _restoreGnomeProxyIfOwned(*record, files))
        co_return false;
    } else if (!co_await recoverStale(*directory, ownerPid) || somethingAt(files.state)) {
      co_return false;
    }
  }

  std::optional<GnomeProxySnapshot> snapshot = co_await _readGnomeProxySnapshot();
  if (!snapshot)
    co_return false;
  GnomeProxyState state{ownerPid, request.port, base::randomHex(kOwnerTokenBytes), *snapshot};
  if (!co_await _writeProxyState(state, files))
    co_return false;
  // The watchdog runs before the first value changes: a kill at any moment of the writes below
  // finds it waiting, and it gives back only the values that still carry our marks.
  base::Task<bool> watching = _startProxyWatchdog(ownerPid, files);
  if (!co_await watching) {
    _deleteProxyState(files);
    co_return false;
  }

  GnomeProxySnapshot ours{std::string(kManualMode), std::string(kOwnHost), "",
                          std::string(kOwnHost), ""};
  if (!co_await _applyGnomeProxyValues(ours, request.port, request.port)) {
    if (co_await _applyGnomeProxyValues(*snapshot))
      _deleteProxyState(files);
    co_return false;
  }
  co_return true;
}

} // namespace

} // namespace detail

std::string SystemProxyRequest::toString() const {
  return "SystemProxyRequest(enabled: " + std::string(enabled ? "true" : "false") +
         ", port: " + std::to_string(port) + ")";
}

std::optional<fs::path> SystemSettingsController::defaultConfigDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr)
    return std::nullopt;
  std::string trimmed = base::trimText(home);
  if (trimmed.empty())
    return std::nullopt;
  return fs::path(trimmed + "/.config/tovira");
}

base::Task<bool> SystemSettingsController::setSystemProxy(SystemProxyRequest request) {
  try {
    co_return co_await detail::_setGnomeSystemProxy(request, ::getpid());
  } catch (...) {
    co_return false;
  }
}

base::Task<bool>
SystemSettingsController::recoverStaleSystemProxy(StaleSystemProxyRecovery options) {
  try {
    if (options.isLinux && !*options.isLinux)
      co_return true;
    std::optional<fs::path> directory =
        options.configDirectory ? options.configDirectory : defaultConfigDirectory();
    if (!directory)
      co_return false;
    co_return co_await detail::recoverStale(*directory,
                                            options.currentPid ? *options.currentPid : ::getpid());
  } catch (...) {
    co_return false;
  }
}

base::Task<bool> SystemSettingsController::setStartOnBoot(bool enabled) {
  try {
    const char* home = std::getenv("HOME");
    std::string trimmed = home ? base::trimText(home) : std::string();
    if (trimmed.empty())
      co_return false;
    fs::path directory = fs::path(trimmed) / ".config" / "autostart";
    fs::create_directories(directory);
    fs::path entry = directory / kAutostartFileName;
    if (!enabled) {
      detail::_deleteIfExists(entry);
      co_return true;
    }
    std::string executable = fs::read_symlink("/proc/self/exe").string();
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=TOVIRA\n"
                       "Exec=" +
                       linuxDesktopExecArgument(executable) +
                       "\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n";
    base::writeFileAtomic(entry, text);
    co_return true;
  } catch (...) {
    co_return false;
  }
}

base::Task<bool> SystemSettingsController::isAdministrator() {
  try {
    std::vector<std::string> argv{"/usr/bin/id", "-u"};
    base::ProcessResult result = co_await base::runProcess(std::move(argv));
    co_return result.succeeded() && base::trimText(result.stdoutText) == "0";
  } catch (...) {
    co_return false;
  }
}

std::string_view SystemSettingsController::proxyWatchdogScript() {
  // Every value arrives as a positional argument and is only ever used quoted: nothing is
  // evaluated, so a saved host cannot run a command.
  static constexpr std::string_view kScript = R"SCRIPT(#!/bin/sh
# Puts the desktop proxy back once the application's process has ended, unless the record was
# restored or replaced meanwhile. Arguments: owner pid, state file, token file, watch file. The
# record is read only once the owner has ended: one watchdog serves all of an owner's take-overs.
owner_pid=$1
state_file=$2
token_file=$3
watch_file=$4
own_host="'127.0.0.1'"

while kill -0 "$owner_pid" 2>/dev/null; do
  sleep 2
done

# A record file counts only when it is a regular file of ours, not a link.
owned_file() {
  [ -f "$1" ] && [ ! -h "$1" ] && [ -O "$1" ]
}
token_matches() {
  owned_file "$state_file" && owned_file "$token_file" &&
    [ "$(cat -- "$token_file")" = "$owner_token" ]
}
owned_file "$watch_file" || exit 0
# Each line is read as plain text: nothing in it is evaluated.
{
  IFS= read -r owner_token && IFS= read -r owner_port && IFS= read -r saved_mode &&
    IFS= read -r saved_http_host && IFS= read -r saved_http_port &&
    IFS= read -r saved_https_host && IFS= read -r saved_https_port
} < "$watch_file" || exit 0
token_matches || exit 0

failed=0
current_value=''
# Reads one value into current_value; fails when gsettings fails or prints nothing.
read_value() {
  current_value=$(gsettings get "$1" "$2" 2>/dev/null) || return 1
  [ -n "$current_value" ]
}
# Restores one schema's host and port when both still show ours or the saved value.
restore_endpoint() {
  read_value "$1" host || { failed=1; return; }
  current_host=$current_value
  read_value "$1" port || { failed=1; return; }
  current_port=$current_value
  [ "$current_host" = "$own_host" ] || [ "$current_host" = "$2" ] || return
  [ "$current_port" = "$owner_port" ] || [ "$current_port" = "$3" ] || return
  if [ "$current_host" != "$2" ]; then
    gsettings set "$1" host "$2" || failed=1
  fi
  if [ "$current_port" != "$3" ]; then
    gsettings set "$1" port "$3" || failed=1
  fi
}

restore_endpoint org.gnome.system.proxy.http "$saved_http_host" "$saved_http_port"
restore_endpoint org.gnome.system.proxy.https "$saved_https_host" "$saved_https_port"

read_value org.gnome.system.proxy mode || exit 1
mode=$current_value
read_value org.gnome.system.proxy.http host || exit 1
http_host=$current_value
read_value org.gnome.system.proxy.http port || exit 1
http_port=$current_value
read_value org.gnome.system.proxy.https host || exit 1
https_host=$current_value
read_value org.gnome.system.proxy.https port || exit 1
https_port=$current_value
if [ "$mode" = "'manual'" ] && [ "$mode" != "$saved_mode" ] &&
  [ "$http_host" = "$saved_http_host" ] && [ "$http_port" = "$saved_http_port" ] &&
  [ "$https_host" = "$saved_https_host" ] && [ "$https_port" = "$saved_https_port" ]; then
  gsettings set org.gnome.system.proxy mode "$saved_mode" || failed=1
fi

[ "$failed" -eq 0 ] || exit 1
# The record may have been recovered and replaced by a new run meanwhile: remove only ours.
token_matches || exit 0
rm -f -- "$state_file" "$token_file" "$watch_file"
exit 0
)SCRIPT";
  return kScript;
}

} // namespace tovira
