#pragma once

// The guest routes of the service stand-in: guest authorization, guest lifecycle events and the
// activation report. Every guest proof is checked with the stand-in's own Ed25519 verifier
// (OpenSSL, not the client's libsodium), so a fault shared by signer and checker cannot hide.
// Capability tokens are signed with a test key over the stand-in's own canonical form of the
// manifest; a test tampers with any part of a grant before it is signed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/service_standin.h"

namespace tovira::testing {

// An Ed25519 key of the stand-in (OpenSSL), with the id and issuer the tests trust.
struct StandInGuestKey {
  StandInGuestKey();
  std::string keyId = "guest-20991231-07";
  std::string issuer = "standin-guest-issuer";
  // The raw 32-byte public key as URL-safe Base64 without padding.
  std::string publicKeyUrl() const;
  // The 64-byte signature of `message` as URL-safe Base64 without padding.
  std::string signUrl(const std::string& message) const;

  std::vector<unsigned char> seed;
  std::vector<unsigned char> publicKey;
};

// The parts of a grant before it is signed; a test changes any of them.
struct StandInGrantParts {
  StandInJson header;
  StandInJson claims;
  StandInJson response;
  // Used instead of a signature of the first two segments when set.
  std::optional<std::string> signature;
  // Used as the whole token when set.
  std::optional<std::string> token;
};

// URL-safe Base64 without padding / its decoding (GLib underneath, not the client's codec).
std::string standInBase64Url(const std::string& bytes);
std::optional<std::string> standInBase64UrlDecode(const std::string& text);
std::string standInSha256Hex(const std::string& bytes);
// Keys sorted by UTF-16 code units, no white space, nlohmann's scalar forms.
std::string standInCanonicalJson(const StandInJson& value);

// A valid grant for the device key `devicePublicKeyUrl` at `nowSeconds`: two nodes plus a
// locked one, limited traffic, a 45-second metering interval, the capability valid for 300 s.
StandInGrantParts standInGrantParts(const StandInGuestKey& key,
                                    const std::string& devicePublicKeyUrl, std::int64_t nowSeconds);
// The response object with its signed capability.
StandInJson standInSignedGrant(const StandInGuestKey& key, StandInGrantParts parts);

// Checks a proof object with the stand-in's verifier: the eight-line document under `proofTag`,
// signed by the key it names. Empty when it holds; otherwise what is wrong.
std::string standInProofProblem(const StandInJson& proof, const std::string& proofTag);

class StandInGuestRoutes : public StandInRoutes {
public:
  StandInGuestRoutes(std::string proofTag, StandInGuestKey key = {});

  bool answer(SoupServerMessage* message, const StandInRequest& request, const std::string& path,
              const std::string& query) override;

  const StandInGuestKey& key() const { return key_; }
  // Changes every grant before it is signed.
  std::function<void(StandInGrantParts&)> tamper;
  // Answer as an older service: a body with monitoring fields in its proof gets 400 "unknown
  // field" naming `legacyFieldNamed`.
  bool legacyService = false;
  std::string legacyFieldNamed = "timezone";
  // Statuses of the next guest events (then 200).
  std::vector<int> eventStatuses;
  // Statuses of the next activation reports (then 200).
  std::vector<int> activationStatuses;

  // Proof problems seen (every one is a fault of the client).
  const std::vector<std::string>& proofProblems() const { return proofProblems_; }
  // Bodies accepted or refused, in arrival order.
  const std::vector<StandInJson>& authorizeBodies() const { return authorizeBodies_; }
  const std::vector<StandInJson>& eventBodies() const { return eventBodies_; }
  // Events answered with a 2xx status.
  const std::vector<StandInJson>& acceptedEvents() const { return acceptedEvents_; }
  const std::vector<StandInJson>& activationBodies() const { return activationBodies_; }
  const std::vector<StandInRequest>& activationRequests() const { return activationRequests_; }

private:
  std::string proofTag_;
  StandInGuestKey key_;
  std::vector<std::string> proofProblems_;
  std::vector<StandInJson> authorizeBodies_;
  std::vector<StandInJson> eventBodies_;
  std::vector<StandInJson> acceptedEvents_;
  std::vector<StandInJson> activationBodies_;
  std::vector<StandInRequest> activationRequests_;
};

} // namespace tovira::testing
