/*
 * Hashes with Nettle, and signs, verifies and draws random bytes with libsodium. The functions
 * that use libsodium's keys, signatures or random source call ensureSodium first; hashing does not
 * need it. A key pair is rebuilt from its 32-byte seed, and the longer secret key exists only for
 * the length of a call.
 */
#include "base/crypto.h"

#include <cstring>
#include <new>

#include <nettle/sha2.h>
#include <sodium.h>

#include "base/encoding.h"

namespace tovira::base {

namespace {

// libsodium must be initialised once before its random source or signatures are used;
// `sodium_init` is itself safe to call more than once, the static makes it happen once.
void ensureSodium() {
  // If this throws, the static stays uninitialised and the next call tries again.
  static const bool ready = [] {
    if (sodium_init() < 0)
      throw StateError("the cryptography library could not be initialised");
    return true;
  }();
  (void)ready;
}

} // namespace

// ---- SHA-256 ----

// Nettle rather than libsodium: the own-node import hashes every node's settings, and Nettle
// uses the processor's SHA instructions where libsodium runs portable code, several times
// slower.
static_assert(sizeof(sha256_ctx) <= 128);
// Together with the size check, this guarantees that Nettle's context fits the raw state_ buffer
// in Sha256.
static_assert(alignof(sha256_ctx) <= 64);
static_assert(SHA256_DIGEST_SIZE == 32);

Sha256Digest sha256(ByteView bytes) {
  Sha256Digest digest;
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), bytes.data());
  sha256_digest(&context, digest.size(), digest.data());
  return digest;
}

std::string sha256Hex(ByteView bytes) {
  return hexEncode(sha256(bytes));
}

// Creates the context in place inside state_; the other methods cast the same buffer back.
Sha256::Sha256() {
  sha256_init(new (state_) sha256_ctx);
}

Sha256& Sha256::update(ByteView bytes) {
  sha256_update(reinterpret_cast<sha256_ctx*>(state_), bytes.size(), bytes.data());
  return *this;
}

// sha256_digest also resets the context, so a later update starts a new message.
Sha256Digest Sha256::finish() {
  Sha256Digest digest;
  sha256_digest(reinterpret_cast<sha256_ctx*>(state_), digest.size(), digest.data());
  return digest;
}

std::string Sha256::finishHex() {
  return hexEncode(finish());
}

// ---- Ed25519 ----

static_assert(crypto_sign_SEEDBYTES == 32 && crypto_sign_PUBLICKEYBYTES == 32 &&
              crypto_sign_BYTES == 64);

// sodium_memzero is not optimised away, as a plain clearing before destruction could be.
Ed25519KeyPair::~Ed25519KeyPair() {
  sodium_memzero(seed.data(), seed.size());
}

Ed25519KeyPair Ed25519KeyPair::generate() {
  ensureSodium();
  Ed25519KeyPair pair;
  randombytes_buf(pair.seed.data(), pair.seed.size());
  return fromSeed(pair.seed);
}

Ed25519KeyPair Ed25519KeyPair::fromSeed(ByteView seed) {
  // Guards the memcpy below, which copies as many bytes as the input has into a 32-byte array.
  if (seed.size() != crypto_sign_SEEDBYTES) {
    throw ArgumentError("seed", "an Ed25519 seed has 32 bytes, not " + std::to_string(seed.size()));
  }
  ensureSodium();
  Ed25519KeyPair pair;
  std::memcpy(pair.seed.data(), seed.data(), seed.size());
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pair.publicKey.data(), secret, pair.seed.data());
  sodium_memzero(secret, sizeof secret);
  return pair;
}

// Works from the seed alone, and clears the derived secret key before returning.
Ed25519Signature ed25519Sign(const Ed25519KeyPair& key, ByteView message) {
  ensureSodium();
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(publicKey, secret, key.seed.data());
  Ed25519Signature signature;
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret);
  sodium_memzero(secret, sizeof secret);
  return signature;
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) noexcept {
  // The library gets no lengths for these two, so they must be checked here.
  if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  try {
    ensureSodium();
  } catch (...) {
    return false;
  }
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     publicKey.data()) == 0;
}

// ---- Random ----

Bytes randomBytes(std::size_t count) {
  ensureSodium();
  Bytes out(count);
  // With a count of 0 the vector's data pointer may be null.
  if (count > 0)
    randombytes_buf(out.data(), count);
  return out;
}

std::string randomHex(std::size_t byteCount) {
  return hexEncode(randomBytes(byteCount));
}

std::string uuidV4() {
  Bytes b = randomBytes(16);
  // Fixes the version digit to 4: 0xff becomes 0x4f.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // Fixes the top two bits to 10, the variant: 0xff becomes 0xbf.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = hexEncode(b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

} // namespace tovira::base
