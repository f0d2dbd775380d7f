#pragma once

// Development builds only: the service the client talks to may be replaced by another one (the
// local stand-in of scripts/demo). `TOVIRA_DEV_API_BASE` replaces the API base and
// `TOVIRA_DEV_API_CA` names a PEM file whose roots are trusted besides the built-in ones. A
// build without the CMake option TOVIRA_DEV_SERVICE_OVERRIDE (every release and package build)
// keeps its fixed addresses and trust anchors and has no code that reads these variables.

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovira {

struct DevServiceOverride {
  // "http(s)://host[:port]/api/v1" as given.
  std::string apiBase;
  // PEM texts trusted besides the built-in roots.
  std::vector<std::string> rootCertificates;
};

using EnvironmentLookup = std::function<const char*(const char*)>;

// Whether this build honours the override at all.
bool devServiceOverrideBuilt();

// The override the environment asks for; none in a build without the option, without
// `TOVIRA_DEV_API_BASE`, or when a variable is unusable (a warning says why and the built-in
// service is used).
std::optional<DevServiceOverride> devServiceOverride(EnvironmentLookup getEnv = ::getenv);

} // namespace tovira
