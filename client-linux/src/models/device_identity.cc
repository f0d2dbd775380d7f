/*
 * Builds the identity this client gives for its machine and reads a device id out of an access
 * token. `current` gathers the host name and the kernel's version text and hands them to
 * `_deviceIdentityFrom`, which applies the trimming, fallbacks and naming without asking the
 * system anything itself. `tokenDeviceId` stands apart: it unpacks the token's middle part step by
 * step and gives none at the first step that fails. No state is shared between calls apart from a
 * compiled pattern.
 */
#include "models/device_identity.h"

#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <regex>

#include "base/codec.h"
#include "base/errors.h"
#include "models/json_readers.h"

namespace tovira {

namespace {

constexpr const char* kPlatform = "linux";
constexpr const char* kFallbackDeviceId = "linux-device";

// The buffer starts zeroed and its last byte is withheld from `gethostname`, so the text is
// terminated whatever the call writes. A failure gives an empty name, which later becomes the
// fixed fallback id.
std::string localHostName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0)
    return {};
  return buffer;
}

// The system's version text as the kernel reports it: name, release and build.
std::string operatingSystemVersionText() {
  struct utsname names {};
  if (::uname(&names) != 0)
    return {};
  // The release stands before the build text, so `_linuxVersion`, which takes the first match,
  // finds the release number before any number in the build.
  return std::string(names.sysname) + " " + names.release + " " + names.version;
}

} // namespace

namespace detail {

std::string _windowsProductName(std::string_view version) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = version.find('.', start);
    // With no further dot the count is `npos`, which takes the rest of the text; "10.0.22631"
    // gives "10", "0" and "22631".
    parts.push_back(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  if (parts.size() < 3)
    return "Windows";
  std::optional<std::int64_t> major = parseIntText(parts[0]);
  // An unreadable major number is an empty optional, which also compares unequal to 10 and ends
  // here.
  if (major != 10)
    return "Windows";
  std::optional<std::int64_t> build = parseIntText(parts[2]);
  return build && *build >= 22000 ? "Windows 11" : "Windows 10";
}

std::string _operatingSystemDisplayName(std::string_view platform, std::string_view version) {
  const std::string word = lowerText(trimText(platform));
  std::string name;
  if (word == "windows") {
    name = _windowsProductName(version);
  } else if (word == "macos" || word == "mac" || word == "darwin") {
    name = "macOS";
  } else if (word == "android") {
    name = "Android";
  } else if (word == "linux") {
    name = "Linux";
  } else if (word == "ios") {
    name = "iOS";
  } else if (word == "chrome" || word == "chrome_extension") {
    name = "Chrome-Ext";
  } else if (word == "firefox" || word == "firefox_extension") {
    name = "Firefox-Ext";
  } else {
    name = "Device";
  }
  if (version.empty())
    return name;
  return name + " (" + std::string(version) + ")";
}

std::string _linuxVersion(std::string_view osVersionText) {
  // The closing word boundary makes the match back off from a part glued to letters:
  // "6.8.0-45-generic" gives "6.8.0", but "5.15.0rc1" gives "5.15".
  static const std::regex pattern(R"(\b\d+\.\d+(?:\.\d+){0,2}\b)");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(osVersionText.begin(), osVersionText.end(), match, pattern))
    return {};
  return match.str();
}

bool _isDeviceUuid(std::string_view text) {
  if (text.size() != 36)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-')
        return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 holds the version digit and position 19 the variant digit. Both reads rely on the
  // length check above.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

ClientDeviceIdentity _deviceIdentityFrom(std::optional<std::string> deviceId,
                                         std::string_view hostName,
                                         std::string_view osVersionText) {
  ClientDeviceIdentity identity;
  identity.osVersion = _linuxVersion(osVersionText);
  // The host name stands in only when no id was given at all; a given id that is blank goes
  // straight to the fixed fallback.
  identity.deviceId = trimText(deviceId ? std::string_view(*deviceId) : hostName);
  if (identity.deviceId.empty())
    identity.deviceId = kFallbackDeviceId;
  identity.platform = kPlatform;
  // Needs `osVersion` set first, since the display name includes it.
  identity.deviceDisplayName = _operatingSystemDisplayName(kPlatform, identity.osVersion);
  return identity;
}

} // namespace detail

ClientDeviceIdentity ClientDeviceIdentity::current(std::optional<std::string> deviceId) {
  return detail::_deviceIdentityFrom(std::move(deviceId), localHostName(),
                                     operatingSystemVersionText());
}

std::optional<std::string>
ClientDeviceIdentity::tokenDeviceId(std::optional<std::string_view> token) {
  if (!token)
    return std::nullopt;
  const std::size_t first = token->find('.');
  if (first == std::string_view::npos)
    return std::nullopt;
  const std::size_t second = token->find('.', first + 1);
  // A token must have exactly two dots. In "aaa.bbb.ccc" they are at 3 and 7, so the payload is
  // the three characters from position 4.
  if (second == std::string_view::npos || token->find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<base::Bytes> payload =
      base::tryBase64UrlDecode(token->substr(first + 1, second - first - 1));
  if (!payload)
    return std::nullopt;
  std::optional<std::string> text = base::tryDecodeUtf8(*payload);
  if (!text)
    return std::nullopt;
  std::optional<Json> claims = base::tryParseJson(*text);
  if (!claims || !claims->is_object())
    return std::nullopt;
  // A missing claim comes back as JSON null and so fails the string check below. The reference
  // points into `claims`, which must stay alive while it is used.
  const Json& claim = detail::valueAt(*claims, "device_id");
  if (!claim.is_string())
    return std::nullopt;
  const std::string& raw = claim.get_ref<const std::string&>();
  // Checked on the raw claim, before trimming, so a line break at either end rejects the id
  // instead of being stripped.
  if (raw.find_first_of("\r\n") != std::string::npos)
    return std::nullopt;
  std::string deviceId = detail::trimText(raw);
  if (deviceId.empty())
    return std::nullopt;
  return deviceId;
}

} // namespace tovira
