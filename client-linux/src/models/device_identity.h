#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovira {

// How this installation names itself to the service: a stable random device id (kept by the
// `DeviceIdentityStore`), the platform, the operating-system version and a display name made of
// both. The API client loads it once per run; wherever a request carries an access token, the
// token's own device id claim takes precedence.
struct ClientDeviceIdentity {
  std::string deviceId;
  std::string platform;  // always "linux"
  std::string osVersion; // may be empty
  std::string deviceDisplayName;

  // This machine's identity, without waiting: the given id, else the host name, else
  // "linux-device".
  static ClientDeviceIdentity current(std::optional<std::string> deviceId = std::nullopt);

  // The "device_id" claim of a bearer token (its signature plays no part), or none.
  static std::optional<std::string> tokenDeviceId(std::optional<std::string_view> token);

  bool operator==(const ClientDeviceIdentity&) const = default;
};

} // namespace tovira

namespace tovira::detail {

// "Linux (6.8)", "Windows 11 (10.0.22631)", "macOS", "Device": the name of a platform word,
// followed by the version in parentheses when there is one.
std::string _operatingSystemDisplayName(std::string_view platform, std::string_view version);
// "Windows 11" from build 22000 of version 10, "Windows 10" below it, else "Windows".
std::string _windowsProductName(std::string_view version);
// The first two-to-four-part dotted version standing as a word in the system's version text.
std::string _linuxVersion(std::string_view osVersionText);

// The identity `current` builds, from the facts of a machine rather than this one's.
ClientDeviceIdentity _deviceIdentityFrom(std::optional<std::string> deviceId,
                                         std::string_view hostName, std::string_view osVersionText);
// Whether a text is a lower-case version-4 UUID.
bool _isDeviceUuid(std::string_view text);

} // namespace tovira::detail
