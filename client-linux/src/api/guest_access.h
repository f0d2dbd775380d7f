#pragma once

// The guest identity of this device and the proof that every guest exchange carries.
//
// `GuestAccessIdentity` is the machine id plus an Ed25519 key pair that is made once per device
// and kept in the keyring for good; the API client loads it once per run (`TOVIRAApi::
// _guestIdentity`). `signedRequest` makes a fresh proof object: the machine id, the public key,
// the time and a new nonce, signed with the private key, plus the monitoring fields that
// describe the installation and the run. The proof goes to guest authorization, guest events and,
// as "guest_proof" of the device description, to sign-in and registration.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "api/secure_value_store.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/task.h"

namespace tovira {

// What this build trusts and sends for guest access (compiled in from the build settings;
// tests make their own with their own key).
struct GuestAccessSettings {
  // First line of every proof document; the service expects exactly this text.
  std::string proofTag;
  // The guest-signing key: id, issuer name and the 32-byte Ed25519 public key as URL-safe
  // Base64 without padding.
  std::string capabilityKeyId;
  std::string capabilityIssuer;
  std::string capabilityPublicKey;
};

const GuestAccessSettings& builtInGuestAccessSettings();

// The monitoring fields a proof carries, in the order they travel.
struct GuestMonitoringContext {
  std::string installationId;
  std::string guestSessionId;
  std::string osName;
  std::string osVersion;
  std::string architecture;
  std::string language;
  std::string timezone;
  std::string releaseChannel;
  std::string source;

  // The nine JSON names with the trimmed values, in order; "source" always maps to "".
  std::vector<std::pair<std::string, std::string>> proofFields() const;
  // All nine empty: a proof made with it carries no monitoring fields.
  static const GuestMonitoringContext& empty();
};

// Where the identity comes from: the keyring (with the tests' key prefix) and the machine-id
// files in the order they are tried.
struct GuestIdentitySources {
  SecureValueStore secrets{};
  std::vector<std::filesystem::path> machineIdFiles{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  std::string proofTag = builtInGuestAccessSettings().proofTag;
};

struct GuestAccessIdentity {
  static constexpr const char* kPrivateKeyEntry = "tovira.guest.ed25519.private.v1";
  static constexpr const char* kPublicKeyEntry = "tovira.guest.ed25519.public.v1";
  static constexpr const char* kClientVersion = "1.3.35";

  // "linux:" and the operating system's machine id in lower case.
  std::string machineId;
  base::Ed25519KeyPair keyPair;
  std::array<std::uint8_t, 32> publicKey{};
  std::string platform = "linux";
  // The proof document's first line.
  std::string proofTag;

  // Reads the machine id, then loads the stored key pair or makes and stores a new one. Fails
  // with "Linux machine-id is unavailable", "invalid stored guest device key" (a stored half
  // that is not 32 bytes, or a public key that is not the seed's), a `FormatError` for stored
  // text that is not Base64, or the keyring's own failure: nothing is overwritten then.
  static base::Task<GuestAccessIdentity> load(GuestIdentitySources sources = {});
  static base::Task<std::string> _loadLinuxMachineId(std::vector<std::filesystem::path> files);

  // The public key as URL-safe Base64 without padding (43 characters).
  std::string encodedPublicKey() const;
  // A new proof object: every call takes the time now, a new nonce and a new signature.
  base::Json
  signedRequest(std::int64_t localCacheVersion = 0,
                const GuestMonitoringContext& monitoring = GuestMonitoringContext::empty()) const;
  // The signed text of a proof (eight lines), for the proof's checkers.
  std::string proofDocument(std::int64_t timestamp, const std::string& nonce,
                            std::int64_t localCacheVersion) const;
};

} // namespace tovira
