/*
 * Builds the device's guest identity and signs proofs with it. `load` settles the machine id
 * first, then reads both halves of the key pair from the keyring, and makes and stores a new pair
 * if either is missing. `signedRequest` lets `proofDocument` lay out the text, signs it, and sends
 * the same values as JSON members, from which the receiver can rebuild the signed text. The
 * monitoring fields travel beside that text and are not covered by the signature.
 */
#include "api/guest_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/date_time.h"
#include "base/encoding.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"

#ifndef TOVIRA_GUEST_PROOF_TAG
#error "TOVIRA_GUEST_PROOF_TAG must be set by the build"
#endif

namespace tovira {

using base::Task;

namespace {

constexpr std::size_t kMachineIdFileLimit = 4096;
constexpr const char* kInvalidStoredKey = "invalid stored guest device key";

// The file's text when it is a regular file of at most a few KiB; none otherwise. Opened without
// blocking, so a FIFO in its place cannot hold up the load.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd)
    return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) > kMachineIdFileLimit)
    return std::nullopt;
  // One byte more than the limit: a file that grew after `fstat`, or whose reported size is too
  // small, fills 4097 bytes and is refused below instead of being cut silently.
  std::string text(kMachineIdFileLimit + 1, '\0');
  std::size_t filled = 0;
  // A single `read` may return fewer bytes than asked for, so reading goes on until end of file or
  // a full buffer.
  while (filled < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (got < 0)
      return std::nullopt;
    if (got == 0)
      break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMachineIdFileLimit)
    return std::nullopt;
  text.resize(filled);
  return text;
}

// Upper-case letters fail here, so the caller lowers the text first. Inner spaces or line breaks
// fail too, which rules out files with more than one line of text.
bool isMachineIdText(std::string_view text) {
  if (text.size() < 8 || text.size() > 256)
    return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Without padding, 32 key bytes become 43 characters, a 24-byte nonce 32 and a 64-byte signature
// 86.
std::string encodeKey(base::ByteView bytes) {
  return base::base64UrlEncode(bytes, false);
}

// A stored half of the pair: URL-safe Base64 (padding optional) of exactly 32 bytes.
base::Bytes decodeStoredKey(const std::string& text) {
  base::Bytes bytes = base::base64UrlDecode(base::trimText(text));
  if (bytes.size() != 32)
    throw base::StateError(kInvalidStoredKey);
  return bytes;
}

} // namespace

const GuestAccessSettings& builtInGuestAccessSettings() {
  // Built on the first call and kept until the program ends, so the returned reference can be
  // held.
  static const GuestAccessSettings settings{
      TOVIRA_GUEST_PROOF_TAG,
      TOVIRA_GUEST_CAPABILITY_KEY_ID,
      TOVIRA_GUEST_CAPABILITY_ISSUER,
      TOVIRA_GUEST_CAPABILITY_PUBLIC_KEY,
  };
  return settings;
}

std::vector<std::pair<std::string, std::string>> GuestMonitoringContext::proofFields() const {
  return {
      {"installation_id", base::trimText(installationId)},
      {"guest_session_id", base::trimText(guestSessionId)},
      {"os_name", base::trimText(osName)},
      {"os_version", base::trimText(osVersion)},
      {"architecture", base::trimText(architecture)},
      {"language", base::trimText(language)},
      {"timezone", base::trimText(timezone)},
      {"release_channel", base::trimText(releaseChannel)},
      // The service takes the source from elsewhere; a proof never carries one.
      {"source", ""},
  };
}

const GuestMonitoringContext& GuestMonitoringContext::empty() {
  // A static object, because `signedRequest` takes it by reference as its default argument.
  static const GuestMonitoringContext none{};
  return none;
}

base::Task<std::string>
GuestAccessIdentity::_loadLinuxMachineId(std::vector<std::filesystem::path> files) {
  // A file that cannot be read or whose text is no machine id only moves the search on to the next
  // one; the failure comes after the last.
  for (const auto& file : files) {
    const std::optional<std::string> text = readSmallFile(file);
    if (!text)
      continue;
    const std::string id = base::asciiLower(base::trimText(*text));
    if (isMachineIdText(id))
      co_return "linux:" + id;
  }
  throw base::StateError("Linux machine-id is unavailable");
}

base::Task<GuestAccessIdentity> GuestAccessIdentity::load(GuestIdentitySources sources) {
  GuestAccessIdentity identity;
  // Settled before the keyring is touched: on a device without a machine id, no key pair is read
  // or made.
  Task<std::string> machineId = _loadLinuxMachineId(sources.machineIdFiles);
  identity.machineId = co_await std::move(machineId);
  identity.proofTag = sources.proofTag;

  Task<std::optional<std::string>> readingSeed = sources.secrets.read(kPrivateKeyEntry);
  // A failed read throws out of `load` here. It is not taken for a missing entry, which would
  // replace the existing pair below.
  const std::optional<std::string> storedSeed = co_await std::move(readingSeed);
  Task<std::optional<std::string>> readingPublic = sources.secrets.read(kPublicKeyEntry);
  const std::optional<std::string> storedPublic = co_await std::move(readingPublic);

  if (!storedSeed || !storedPublic) {
    // A half pair left by an interrupted first run is replaced as a whole: seed first, so a
    // public key never stands without the seed it belongs to.
    identity.keyPair = base::Ed25519KeyPair::generate();
    Task<void> writingSeed =
        sources.secrets.write(kPrivateKeyEntry, encodeKey(base::ByteView(identity.keyPair.seed)));
    co_await std::move(writingSeed);
    Task<void> writingPublic = sources.secrets.write(
        kPublicKeyEntry, encodeKey(base::ByteView(identity.keyPair.publicKey)));
    co_await std::move(writingPublic);
  } else {
    base::Bytes seed = decodeStoredKey(*storedSeed);
    const base::Bytes publicKey = decodeStoredKey(*storedPublic);
    identity.keyPair = base::Ed25519KeyPair::fromSeed(base::ByteView(seed));
    // Overwrites this decoded copy only; `identity.keyPair` carries the seed on, since signing
    // needs it.
    std::fill(seed.begin(), seed.end(), 0);
    // A public key that is not the seed's would make every proof fail at the service; it is
    // reported, not repaired, so the entries stay for inspection.
    if (!std::equal(publicKey.begin(), publicKey.end(), identity.keyPair.publicKey.begin()))
      throw base::StateError(kInvalidStoredKey);
  }
  identity.publicKey = identity.keyPair.publicKey;
  co_return identity;
}

std::string GuestAccessIdentity::encodedPublicKey() const {
  return encodeKey(base::ByteView(publicKey));
}

// Line order, the single newlines and the missing newline at the end are all part of what is
// signed. The sixth line is the literal "linux" while `signedRequest` sends the `platform` field,
// so the two must stay equal.
std::string GuestAccessIdentity::proofDocument(std::int64_t timestamp, const std::string& nonce,
                                               std::int64_t localCacheVersion) const {
  return proofTag + "\n" + machineId + "\n" + encodedPublicKey() + "\n" +
         std::to_string(timestamp) + "\n" + nonce + "\n" + "linux" + "\n" + kClientVersion + "\n" +
         std::to_string(localCacheVersion);
}

base::Json GuestAccessIdentity::signedRequest(std::int64_t localCacheVersion,
                                              const GuestMonitoringContext& monitoring) const {
  const std::int64_t micros = base::DateTime::nowUtc().microsecondsSinceEpoch();
  // Rounds down before the epoch as well: -1 microsecond gives -1 and not 0.
  const std::int64_t timestamp = micros >= 0 ? micros / 1'000'000 : (micros - 999'999) / 1'000'000;
  const std::string nonce = encodeKey(base::ByteView(base::randomBytes(24)));
  // Time and nonce are taken once and used both here and in the JSON below; taking either again
  // would send values the signature does not match.
  const std::string document = proofDocument(timestamp, nonce, localCacheVersion);
  const base::Ed25519Signature signature = base::ed25519Sign(keyPair, base::asBytes(document));

  base::Json proof = base::Json::object();
  proof["machine_id"] = machineId;
  proof["device_public_key"] = encodedPublicKey();
  proof["proof_signature"] = encodeKey(base::ByteView(signature));
  proof["timestamp"] = timestamp;
  proof["nonce"] = nonce;
  proof["platform"] = platform;
  proof["client_version"] = kClientVersion;
  proof["local_cache_version"] = localCacheVersion;
  for (auto& [name, value] : monitoring.proofFields()) {
    // Blank fields are left out altogether, so "source", which `proofFields` always leaves empty,
    // does not appear.
    if (!value.empty())
      proof[name] = value;
  }
  return proof;
}

} // namespace tovira
