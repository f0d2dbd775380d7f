#pragma once

// What a build knows about the service before it has talked to it: the built-in service
// domains, the mirrors of the signed endpoint list, the list's format tag and the keys it must
// be signed with. A release build carries one compiled-in value (`builtInApiSettings`) that
// nothing at run time can replace; tests build their own with their own keys and loopback
// addresses.

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tovira {

struct ApiSettings {
  // The three service domains, in order; the first names the production API host.
  std::array<std::string, 3> serviceDomains;
  // The mirrors of the signed endpoint list, tried in this order when no API host answers.
  std::vector<std::string> endpointListMirrors;
  // The format tag of the signed endpoint list, also mixed into the signed bytes.
  std::string endpointListFormat;
  // Key id to the standard Base64 of a 32-byte Ed25519 public key.
  std::vector<std::pair<std::string, std::string>> trustedEndpointKeys;
  // Where a host name is reached instead of its own address ("127.0.0.1:43121"). Tests point
  // the service's host names at loopback stand-ins; empty in a release build.
  std::map<std::string, std::string> hostAddresses;
  // Roots trusted besides the system's and the ISRG roots (tests add their own CA).
  std::vector<std::string> extraRootCertificates;
  // Whether the system's roots are trusted too. Tests that reach only their own stand-ins turn
  // it off: GLib's TLS backend parses the whole trust bundle again for every connection, which
  // under the sanitizers makes each handshake take seconds.
  bool trustSystemRoots = true;

  // "api." + each domain, in order.
  std::vector<std::string> builtInApiHosts() const;
  std::string productionApiHost() const;
  // "https://" + production API host + "/api/v1".
  std::string productionApiBase() const;
  // "https://www." + the first domain.
  std::string builtInWebsite() const;
  // `url` with its host replaced by the address `hostAddresses` names for it, if any: what a
  // request actually connects to. The TLS name then is that address's.
  std::string connectUrl(const std::string& url) const;
};

// The settings of this build.
const ApiSettings& builtInApiSettings();

} // namespace tovira
