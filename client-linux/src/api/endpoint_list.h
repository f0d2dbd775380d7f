#pragma once

// The signed endpoint list: the document through which the service names the API and website
// hosts the client may use, globally and per country. It arrives from places the client does
// not trust (the API itself, public mirrors), so `EndpointListVerifier` accepts it only when
// one of the build's keys signed it, it is current, and every host name passes strict rules.
// Used by the endpoint resolver, which stores the accepted document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "base/errors.h"

namespace tovira {

// Documents are refused above this size before anything is decoded.
inline constexpr std::size_t kMaxEndpointDocumentBytes = 65536;

class EndpointListException : public base::Error {
public:
  explicit EndpointListException(std::string message)
      : base::Error(message, "EndpointListException: " + message) {}
};

struct SignedEndpointRegion {
  std::vector<std::string> apiHosts; // never empty
  std::vector<std::string> websiteHosts;
  bool operator==(const SignedEndpointRegion&) const = default;
};

// An accepted list. Immutable.
struct SignedEndpointList {
  std::int64_t sequence = 0;
  std::vector<std::string> apiHosts;
  std::vector<std::string> websiteHosts;
  // Country code to region, in document order.
  std::vector<std::pair<std::string, SignedEndpointRegion>> regions;
  // The whole document as received (UTF-8); what the resolver stores.
  std::string documentText;

  const SignedEndpointRegion* region(const std::optional<std::string>& country) const;
  std::vector<std::string> apiHostsFor(const std::optional<std::string>& country) const;
  // A region's website hosts even when empty; the global ones only without a region.
  std::vector<std::string> websiteHostsFor(const std::optional<std::string>& country) const;
  // Global hosts, then every region's, duplicates dropped.
  std::vector<std::string> allApiHosts() const;
  std::vector<std::string> allWebsiteHosts() const;
};

// Two upper-case letters A to Z, exactly.
bool isCountryCode(std::string_view text);

class EndpointListVerifier {
public:
  // `formatTag` names the document's kind and is mixed into the signed bytes; `trustedKeys`
  // maps key ids to standard Base64 of 32-byte Ed25519 public keys.
  EndpointListVerifier(std::string formatTag,
                       std::vector<std::pair<std::string, std::string>> trustedKeys);

  // Checks `document` at `nowMs` (Unix milliseconds); fails with an `EndpointListException`
  // naming the first rule it breaks. With `cachedSequence`, a lower sequence is a rollback.
  base::Task<SignedEndpointList> verify(std::string document, std::int64_t nowMs,
                                        std::optional<std::int64_t> cachedSequence = {}) const;
  SignedEndpointList verifyNow(std::string_view document, std::int64_t nowMs,
                               std::optional<std::int64_t> cachedSequence = {}) const;

private:
  std::string formatTag_;
  std::vector<std::pair<std::string, std::string>> trustedKeys_;
};

namespace detail {
// Strict standard Base64; none for anything else (also a value that is not a text).
std::optional<base::Bytes> _decodeBase64(std::string_view text);
// Trimmed, lower case, checked: two or more labels of letters, digits and inner hyphens, at
// most 253 characters, not a dotted IPv4 address. None when it fails.
std::optional<std::string> _normalizeHost(std::string_view host);
} // namespace detail

} // namespace tovira
