#pragma once

// Development builds only: the service the client talks to may be replaced by another one (the
// local stand-in of scripts/demo). `TOVIRA_DEV_API_BASE` replaces the API base and
// `TOVIRA_DEV_API_CA` names a PEM file whose roots are trusted besides the built-in ones.
// So that such a service works without the internet and without the release keys,
// `TOVIRA_DEV_CHECK_URLS` names the plain-HTTP addresses answering 204 that the connection check
// and the health probes ask (comma-separated), `TOVIRA_DEV_ENDPOINT_KEYS` the keys endpoint lists
// are signed with ("id=<Base64 key>", comma-separated) and `TOVIRA_DEV_GUEST_KEY` the key guest
// grants are signed with ("<key id>,<issuer>,<URL-safe Base64 key>"). A
// build without the CMake option TOVIRA_DEV_SERVICE_OVERRIDE (every release and package build)
// keeps its fixed addresses and trust anchors and has no code that reads these variables.

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovira {

struct DevServiceOverride {
  // "http(s)://host[:port]/api/v1" as given.
  std::string apiBase;
  // PEM texts trusted besides the built-in roots.
  std::vector<std::string> rootCertificates;
  // Empty: the build's own.
  std::vector<std::string> connectionCheckUrls{};
  std::vector<std::pair<std::string, std::string>> endpointListKeys{};
  struct GuestKey {
    std::string keyId;
    std::string issuer;
    std::string publicKey;
    bool operator==(const GuestKey&) const = default;
  };
  std::optional<GuestKey> guestKey{};
};

using EnvironmentLookup = std::function<const char*(const char*)>;

// Whether this build honours the override at all.
bool devServiceOverrideBuilt();

// The override the environment asks for; none in a build without the option, without
// `TOVIRA_DEV_API_BASE`, or when a variable is unusable (a warning says why and the built-in
// service is used).
std::optional<DevServiceOverride> devServiceOverride(EnvironmentLookup getEnv = ::getenv);

} // namespace tovira
