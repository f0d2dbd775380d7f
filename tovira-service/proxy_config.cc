/*
 * Turns configuration text into the listen address and secret the service uses, and into the file
 * the core reads. Reading goes through a YAML event handler that picks out named top-level values,
 * after which the controller address is normalized to a numeric loopback host and port. Writing
 * takes the separately checked text, appends the service's socket and secret, and stores the
 * result under a name that carries this process's pid. The cleanup at the end parses that pid back
 * out of names, so the naming in the writer and the prefixes in the cleanup must change together.
 * Refusals reach the caller as `ServiceError`.
 */
#include "tovira-service/proxy_config.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "tovira-service/core_config_filter.h"
#include "tovira-service/messages.h"
#include "tovira-service/service_log.h"

namespace tovira::service {

namespace {

constexpr const char* kController = "external-controller";
constexpr const char* kUnixController = "external-controller-unix";
constexpr const char* kSecret = "secret";

// The scalar values of a few top-level keys, read as the parser goes: nothing of the document is
// kept but those values, so a long document costs no more than its text. Repeated entries are
// refused: the core would refuse them too, and which one counts must not be a guess.
class TopLevelScalars : public YAML::EventHandler {
public:
  explicit TopLevelScalars(std::set<std::string> names) : names_(std::move(names)) {}

  std::map<std::string, std::string> values;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  // A key written without a value arrives here and is recorded as an empty string, so it counts as
  // present, unlike a key that is absent.
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { scalar(std::string(), true); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {
    if (wanted())
      throw ServiceError(key_ + " is not a text value");
    // An alias still takes up a key or value position, so it has to advance the alternation.
    // Passing false keeps it out of the merge key test.
    scalar(std::string(), false);
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string& value) override {
    // A scalar at depth 0 is the whole document, so there is no mapping to read.
    if (depth_ == 0)
      throw ServiceError("the configuration is not a YAML mapping");
    scalar(value, true);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value style) override {
    open(false, style);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value style) override {
    open(true, style);
  }
  void OnMapEnd() override { close(); }

private:
  // Inside the top-level mapping, expecting its next value.
  bool wanted() const { return depth_ == 1 && !expectKey_ && names_.count(key_) > 0; }

  // The parser reports keys and values through the same callback, so position alone tells them
  // apart: `expectKey_` flips after each one. For "secret: abc" the first call stores the key and
  // the second stores "abc" under it. Scalars deeper than the top level are ignored and must not
  // flip it.
  void scalar(const std::string& value, bool text) {
    if (depth_ != 1)
      return;
    if (expectKey_) {
      // A merge key would bring in entries that no line of the text shows.
      if (text && value == "<<")
        throw ServiceError("the configuration uses a merge key at the top level");
      key_ = value;
      expectKey_ = false;
      return;
    }
    // `emplace` leaves an existing entry alone and reports false, which is how a second occurrence
    // of a wanted key is noticed. Keys outside `names_` may repeat without being noticed here.
    if (wanted() && !values.emplace(key_, value).second)
      throw ServiceError("the configuration repeats " + key_);
    expectKey_ = true;
  }

  // Tracks nesting for mappings and sequences alike. The checks use the depth before the
  // increment: 0 means the document's root, 1 means a key or value of the top-level mapping.
  void open(bool map, YAML::EmitterStyle::value style) {
    if (depth_ == 0) {
      if (!map)
        throw ServiceError("the configuration is not a YAML mapping");
      if (style == YAML::EmitterStyle::Flow)
        throw ServiceError("the configuration must be a block mapping");
    } else if (depth_ == 1) {
      if (wanted())
        throw ServiceError(key_ + " is not a text value");
      if (expectKey_)
        key_.clear(); // a key that is not text names none of ours
    }
    ++depth_;
  }

  void close() {
    // Back at depth 1, a nested collection has just ended and filled one whole position, so the
    // alternation advances once, as for a scalar. When the root mapping itself closes, the depth
    // becomes 0 and nothing flips.
    if (--depth_ == 1)
      expectKey_ = !expectKey_;
  }

  std::set<std::string> names_;
  // Number of collections currently open; 1 means directly inside the top-level mapping.
  int depth_ = 0;
  bool expectKey_ = true;
  // The latest top-level key, meaningful while its value is awaited.
  std::string key_;
};

std::map<std::string, std::string> topLevelScalars(const std::string& text,
                                                   std::set<std::string> names) {
  TopLevelScalars reader(std::move(names));
  std::istringstream stream(text);
  try {
    YAML::Parser parser(stream);
    parser.HandleNextDocument(reader);
  } catch (const YAML::Exception& e) {
    throw ServiceError(e.what());
  }
  // `values` is a member of the local reader, so without the explicit move the map would be
  // copied.
  return std::move(reader.values);
}

// Keeps "absent" (nullopt) distinct from "present but empty", which callers treat differently for
// the controller.
std::optional<std::string> valueOf(const std::map<std::string, std::string>& values,
                                   const std::string& name) {
  const auto found = values.find(name);
  return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
}

bool isDecimal(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits "host:port" or "[v6]:port" the way listen addresses are written.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> splitHostPort(const std::string& text, std::string* error) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) {
      *error = "external-controller address: missing ']' in address";
      return std::nullopt;
    }
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "external-controller address: missing port in address";
      return std::nullopt;
    }
    // For "[::1]:9090" the closing bracket is at index 4, giving host "::1" and port "9090". The
    // port text is not judged here and may be empty.
    return HostPort{text.substr(1, close - 1), text.substr(close + 2)};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    *error = "external-controller address: missing port in address";
    return std::nullopt;
  }
  std::string host = text.substr(0, colon);
  // An IPv6 address without brackets is ambiguous: "::1:9090" splits at its last colon into "::1"
  // and "9090", and the colons left in the host cause the refusal.
  if (host.find(':') != std::string::npos) {
    *error = "external-controller address: too many colons in address";
    return std::nullopt;
  }
  return HostPort{std::move(host), text.substr(colon + 1)};
}

} // namespace

std::string normalizeControllerAddr(const std::string& rawValue) {
  std::string value = base::trimAscii(rawValue, base::kBlanksAndLineBreaks);
  if (value.empty())
    throw ServiceError("external-controller is empty");
  if (const auto scheme = value.find("://"); scheme != std::string::npos) {
    // A URL: its host and port as written (userinfo, path, query and fragment aside), so the
    // checks below judge the port as given.
    if (scheme == 0)
      throw ServiceError("external-controller is missing its protocol scheme");
    std::string authority = value.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string::npos)
      authority = authority.substr(at + 1);
    value = authority;
  }
  std::string splitError;
  auto parts = splitHostPort(value, &splitError);
  if (!parts) {
    if (value.find(':') != std::string::npos)
      throw ServiceError(splitError);
    throw ServiceError("external-controller is missing port");
  }
  std::string host = parts->host;
  // An address such as ":9090" names no host; it is narrowed to loopback instead of meaning every
  // interface.
  if (host.empty() || base::equalsIgnoreAsciiCase(host, "localhost"))
    host = "127.0.0.1";
  // Parses numeric addresses only and does no name lookup. Any other host name gives null, so it
  // fails the loopback check below.
  GInetAddress* address = g_inet_address_new_from_string(host.c_str());
  const bool loopback = address && g_inet_address_get_is_loopback(address);
  const bool v6 = address && g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV6;
  if (address)
    g_object_unref(address);
  if (!loopback)
    throw ServiceError("external-controller must bind to a loopback address");
  // Leading zeros do not change the number ("09090" is 9090).
  const std::string digits =
      isDecimal(parts->port)
          ? parts->port.substr(std::min(parts->port.find_first_not_of('0'), parts->port.size() - 1))
          : std::string();
  // The length test must come before `std::stoi`, since a long run of digits would overflow it. A
  // port of "000" has been reduced to "0" and fails the lower bound; non-decimal text has become
  // empty.
  if (digits.empty() || digits.size() > 5 || std::stoi(digits) < 1 || std::stoi(digits) > 65535) {
    throw ServiceError("external-controller port is invalid");
  }
  const std::string port = std::to_string(std::stoi(digits));
  return v6 ? "[" + host + "]:" + port : host + ":" + port;
}

ProxyConfig parseProxyConfig(const std::string& text) {
  const auto values = topLevelScalars(text, {kController, kSecret});
  ProxyConfig config;
  // The default applies only when the key is absent. A controller that is present but empty goes
  // to the normalizer, which refuses it.
  if (auto controller = valueOf(values, kController)) {
    config.listenAddress = normalizeControllerAddr(*controller);
  } else {
    config.listenAddress = kDefaultListenAddress;
  }
  // An empty secret would leave the controller open to every local process.
  config.secret = valueOf(values, kSecret).value_or("");
  if (config.secret.empty())
    throw ServiceError("the controller secret is empty");
  return config;
}

std::string rewriteExternalController(const std::string& text, const CoreController& controller,
                                      bool* lanCredentials) {
  // The core reads only what the service wrote itself from a checked document; the controller
  // and the secret come after it, from the service alone: the application's secret stays with
  // the gateway and the core answers only on its private socket.
  std::string result;
  try {
    CheckedCoreConfig checked = checkCoreConfig(text);
    result = std::move(checked.text);
    // Set after the check has succeeded, so a refused configuration leaves the caller's flag
    // untouched.
    if (lanCredentials)
      *lanCredentials = checked.lanCredentials;
  } catch (const ServiceError& e) {
    logEvent(kConfigLogDomain, G_LOG_LEVEL_MESSAGE,
             std::string("a configuration was refused: ") + e.what());
    throw;
  }
  // The appended keys need a line of their own; otherwise the first would run into the last entry
  // of the checked text.
  if (!result.empty() && result.back() != '\n')
    result += '\n';
  result += std::string(kUnixController) + ": " + yamlQuoted(controller.socketPath.string()) + "\n";
  result += std::string(kSecret) + ": " + yamlQuoted(controller.secret) + "\n";
  return result;
}

// Asks for the secret alone, so an unacceptable controller address does not matter here. A
// repeated secret or one that is not text still throws.
std::string configSecret(const std::string& text) {
  return valueOf(topLevelScalars(text, {kSecret}), kSecret).value_or("");
}

std::filesystem::path writeCoreConfig(const std::string& text, const CoreController& controller,
                                      const std::filesystem::path& coreDirectory,
                                      bool* lanCredentials) {
  // The content is built completely before any file is created, so a refused configuration leaves
  // no file.
  return writeCoreConfigFile(rewriteExternalController(text, controller, lanCredentials),
                             coreDirectory);
}

std::filesystem::path writeCoreConfigFile(const std::string& content,
                                          const std::filesystem::path& coreDirectory) {
  for (int attempt = 0;; ++attempt) {
    const auto path = coreDirectory / (".tovira-core-" + std::to_string(::getpid()) + "-" +
                                       base::randomHex(6) + ".yaml");
    try {
      base::createExclusiveFile(path, content, 0600);
      return path;
    } catch (const base::FileSystemError& e) {
      // Only a name collision is retried, with a fresh random part. Attempts 0 to 15 may continue,
      // so the 17th collision is reported as an error.
      if (e.osError() == EEXIST && attempt < 16)
        continue;
      throw ServiceError(e.osError() ? systemErrorText("open", path.string(), e.osError())
                                     : e.message());
    }
  }
}

namespace {

// The pid in a run-owned name after `prefix`, when the name has one ("<prefix><pid>-...").
std::optional<pid_t> ownerPid(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix)
    return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto dash = name.find('-');
  // `dash` is also the digit count: at least one, and at most nine so that the sum below fits a
  // 32-bit `pid_t`. With prefix ".tovira-core-", the name ".tovira-core-4321-ab.yaml" leaves
  // "4321-ab.yaml", so `dash` is 4 and the pid 4321.
  if (dash == 0 || dash == std::string_view::npos || dash > 9)
    return std::nullopt;
  pid_t pid = 0;
  for (const char c : name.substr(0, dash)) {
    if (c < '0' || c > '9')
      return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  // Zero is refused because `kill` would take it as the caller's own process group, and 1 because
  // it is the init process.
  return pid > 1 ? std::optional<pid_t>(pid) : std::nullopt;
}

bool runIsGone(pid_t pid) {
  // Signal 0 tests for existence without sending anything. Only ESRCH proves absence: EPERM means
  // the process exists under another user, so its files stay. A reused pid likewise counts as
  // alive.
  return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace

void removeAbandonedCoreFiles(const std::filesystem::path& directory) {
  namespace fs = std::filesystem;
  std::error_code error;
  // If the directory cannot be opened, the iterator equals the end and the loop does nothing.
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    // Looks at the entry itself, not a link's target, so a link matches neither the regular file
    // nor the directory test below.
    const auto status = entry.symlink_status(error);
    if (error)
      continue;
    if (const auto pid = ownerPid(name, ".tovira-core-");
        pid && fs::is_regular_file(status) && name.ends_with(".yaml") && runIsGone(*pid)) {
      fs::remove(entry.path(), error);
    } else if (const auto owner = ownerPid(name, "tovira-core-");
               owner && fs::is_directory(status) && runIsGone(*owner)) {
      // Only the socket the core made in it; a folder holding anything else stays.
      fs::remove(entry.path() / "controller.sock", error);
      // `remove` takes a directory only when it is empty, so the socket has to go first. Failures
      // are ignored and the folder is left for a later call.
      fs::remove(entry.path(), error);
    }
  }
}

} // namespace tovira::service
