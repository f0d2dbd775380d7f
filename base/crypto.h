#pragma once

// SHA-256 (Nettle), Ed25519 signatures and the secure random source (libsodium), and UUIDv4.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/errors.h"

namespace tovira::base {

// ---- SHA-256 ----

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView bytes);
inline Sha256Digest sha256(std::string_view text) {
  return sha256(asBytes(text));
}
// 64 lower-case hex digits.
std::string sha256Hex(ByteView bytes);
inline std::string sha256Hex(std::string_view text) {
  return sha256Hex(asBytes(text));
}

// Incremental SHA-256 for data that arrives in pieces (a downloaded package).
class Sha256 {
public:
  Sha256();
  Sha256& update(ByteView bytes);
  Sha256& update(std::string_view text) { return update(asBytes(text)); }
  Sha256Digest finish();
  std::string finishHex();

private:
  alignas(64) unsigned char state_[128];
};

// ---- Ed25519 ----

// A key pair kept as its 32-byte seed (what the secret store holds) and its public key. The
// seed is wiped when the value goes away.
struct Ed25519KeyPair {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> publicKey{};

  Ed25519KeyPair() = default;
  Ed25519KeyPair(const Ed25519KeyPair&) = default;
  Ed25519KeyPair& operator=(const Ed25519KeyPair&) = default;
  ~Ed25519KeyPair();

  // A fresh pair from the secure random source.
  static Ed25519KeyPair generate();
  // The pair of a stored seed; an `ArgumentError` unless it has exactly 32 bytes.
  static Ed25519KeyPair fromSeed(ByteView seed);
};

using Ed25519Signature = std::array<std::uint8_t, 64>;

Ed25519Signature ed25519Sign(const Ed25519KeyPair& key, ByteView message);
// False for a wrong signature, and for a key or signature of the wrong length.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) noexcept;

// ---- Secure random ----

Bytes randomBytes(std::size_t count);
// `byteCount` random bytes as 2 * byteCount lower-case hex digits.
std::string randomHex(std::size_t byteCount);
// A random (version 4) UUID in lower case: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuidV4();

} // namespace tovira::base
