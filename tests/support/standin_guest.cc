/*
 * Plays the guest access side of the service for tests, with real Ed25519 signatures. An authorize
 * request carries a proof signed by the device; once it verifies, the routes build a grant, let
 * the test alter its parts, sign it as a three-part token and return it beside the plain response.
 * Event and activation reports are recorded and answered with statuses the test has queued. The
 * proof check and the grant share the Base64, hash and canonical JSON helpers, so a change to one
 * of those alters what both sides must agree on.
 */
#include "support/standin_guest.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <glib.h>

namespace tovira::testing {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string bytesText(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

bool verifyEd25519(const std::string& publicKey, const std::string& message,
                   const std::string& signature) {
  // The sizes are checked first because the call below is told to read 32 bytes whatever the
  // string holds.
  if (publicKey.size() != 32 || signature.size() != 64)
    return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(publicKey.data()),
                                       32),
           &EVP_PKEY_free);
  MdContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named, and the message has to be verified in one
  // call. Failures of the library count as "does not verify", not as exceptions.
  if (!key || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::string isoUtc(std::int64_t seconds) {
  GDateTime* time = g_date_time_new_from_unix_utc(seconds);
  // Gives whole seconds with a literal "Z": 0 becomes "1970-01-01T00:00:00Z". Text and date are
  // owned here and released below.
  gchar* text = g_date_time_format(time, "%Y-%m-%dT%H:%M:%SZ");
  std::string out = text;
  g_free(text);
  g_date_time_unref(time);
  return out;
}

std::int64_t nowSeconds() {
  return g_get_real_time() / 1'000'000;
}

// UTF-16 code units of a UTF-8 text, for ordering object keys.
std::u16string utf16(const std::string& text) {
  glong written = 0;
  gunichar2* units =
      g_utf8_to_utf16(text.c_str(), static_cast<glong>(text.size()), nullptr, &written, nullptr);
  // A null result means the text was not valid UTF-8. Throwing avoids ordering the key by made-up
  // units.
  if (!units)
    throw std::runtime_error("key is not UTF-8");
  std::u16string out(reinterpret_cast<char16_t*>(units), static_cast<std::size_t>(written));
  g_free(units);
  return out;
}

// Malformed input becomes null, so it can be stored and searched like any other value; textOf then
// returns an empty string for each key.
StandInJson parseBody(const std::string& body) {
  StandInJson parsed = StandInJson::parse(body, nullptr, false);
  return parsed.is_discarded() ? StandInJson() : parsed;
}

std::string textOf(const StandInJson& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

} // namespace

// Makes a fresh random key pair and keeps the raw 32-byte halves, from which signUrl can rebuild
// the key when needed.
StandInGuestKey::StandInGuestKey() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_keygen(context.get(), &raw) != 1)
    throw std::runtime_error("no Ed25519 key");
  // Takes ownership of the generated key, so it is freed when the constructor ends.
  PKey key(raw, &EVP_PKEY_free);
  std::size_t length = 32;
  seed.resize(32);
  publicKey.resize(32);
  EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &length);
  // The length is both input and output, so it is set to the buffer size again before the second
  // call.
  length = 32;
  EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length);
}

std::string StandInGuestKey::publicKeyUrl() const {
  return standInBase64Url(bytesText(publicKey));
}

// Signs the exact bytes given and returns the 64-byte signature as URL-safe Base64. Ed25519 is
// deterministic, so the same key and message always give the same text.
std::string StandInGuestKey::signUrl(const std::string& message) const {
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
           &EVP_PKEY_free);
  MdContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  if (!key || !context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("signing failed");
  return standInBase64Url(std::string(reinterpret_cast<char*>(signature), length));
}

// Encodes as standard Base64, swaps the two characters that are awkward in URLs and drops the
// padding: the byte "a" gives "YQ==" and then "YQ".
std::string standInBase64Url(const std::string& bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string text = encoded;
  g_free(encoded);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  text.erase(std::remove(text.begin(), text.end(), '='), text.end());
  return text;
}

std::optional<std::string> standInBase64UrlDecode(const std::string& text) {
  std::string standard = text;
  for (char c : standard) {
    // GLib's decoder skips characters it does not know, so bad input has to be caught here.
    // Padding and the standard "+" and "/" are refused as well.
    if (!g_ascii_isalnum(c) && c != '-' && c != '_')
      return std::nullopt;
  }
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  // Puts back the padding that the URL form leaves out: "YQ" becomes "YQ==", which decodes to "a".
  while (standard.size() % 4 != 0)
    standard += '=';
  gsize length = 0;
  guchar* decoded = g_base64_decode(standard.c_str(), &length);
  std::string out(reinterpret_cast<char*>(decoded), length);
  g_free(decoded);
  return out;
}

std::string standInSha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // The high four bits come first, so the byte 0xAF is written "af" and the result has 64
    // characters.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Gives equal values the same text, so that their hashes can be compared: no spaces, sorted object
// keys, array order kept, and non-ASCII characters written as they are. {"b": [1, 2], "a": true}
// becomes {"a":true,"b":[1,2]}.
std::string standInCanonicalJson(const StandInJson& value) {
  if (value.is_object()) {
    std::vector<std::pair<std::u16string, std::string>> keys;
    for (auto it = value.begin(); it != value.end(); ++it)
      keys.emplace_back(utf16(it.key()), it.key());
    // Sorting by UTF-16 units differs from sorting by UTF-8 bytes for characters above U+FFFF.
    // U+1F600 starts with the unit 0xD83D and so comes before U+FF5E, while its UTF-8 bytes would
    // put it after.
    std::sort(keys.begin(), keys.end());
    std::string out = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      out += (i ? "," : "") + StandInJson(keys[i].second).dump(-1, ' ', false) + ":" +
             standInCanonicalJson(value.at(keys[i].second));
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i)
      out += (i ? "," : "") + standInCanonicalJson(value[i]);
    return out + "]";
  }
  return value.dump(-1, ' ', false);
}

// Builds the response and the token claims from the same values, so an untouched grant is
// consistent. Change a limit, the config version or the interval in both places, or the two will
// disagree.
StandInGrantParts standInGrantParts(const StandInGuestKey& key,
                                    const std::string& devicePublicKeyUrl, std::int64_t now) {
  StandInJson manifest = standInManifest(2);
  // Adds a locked node to the manifest that the allowed names in the claims leave out.
  manifest["nodes"].push_back({{"id", "locked-1"}, {"name", "Locked Node"}, {"locked", true}});
  // The entitlement lasts a day, the capability 300 seconds. With now = 1000 the token expires at
  // 1300 and the entitlement at 87400, which the response writes as "1970-01-02T00:16:40Z" and the
  // claims as a number.
  const std::int64_t entitlementEnd = now + 86400;
  StandInGrantParts parts;
  parts.header = {{"alg", "EdDSA"}, {"kid", key.keyId}, {"typ", "JWT"}};
  parts.response = {
      {"enabled", true},
      {"status", "active"},
      {"capability_key_id", key.keyId},
      {"expires_at", isoUtc(entitlementEnd)},
      {"capability_expires_at", now + 300},
      {"traffic_used_bytes", 1000},
      {"traffic_limit_bytes", 1'000'000'000},
      {"bandwidth_limit_bps", 10'000'000},
      {"node_limit", 2},
      {"config_version", 7},
      {"metering_interval_seconds", 45},
      {"traffic_mode", "limited"},
      {"manifest", manifest},
  };
  // The thumbprint is taken over the decoded key bytes, not their Base64 text. The manifest hash
  // ties the signed claims to the manifest in the unsigned response, so altering that manifest
  // alone makes them differ.
  parts.claims = {
      {"typ", "guest_access"},
      {"iss", key.issuer},
      {"device_key_thumbprint",
       standInSha256Hex(standInBase64UrlDecode(devicePublicKeyUrl).value_or(""))},
      {"manifest_sha256", standInSha256Hex(standInCanonicalJson(manifest))},
      {"exp", now + 300},
      {"iat", now},
      {"entitlement_expires_at", entitlementEnd},
      {"traffic_used_bytes", 1000},
      {"traffic_limit_bytes", 1'000'000'000},
      {"bandwidth_limit_bps", 10'000'000},
      {"node_limit", 2},
      {"config_version", 7},
      {"metering_interval_seconds", 45},
      {"traffic_mode", "limited"},
      {"allowed_node_names", {"Node 0", "Node 1"}},
  };
  return parts;
}

StandInJson standInSignedGrant(const StandInGuestKey& key, StandInGrantParts parts) {
  // The signature covers the encoded header, the dot and the encoded claims, exactly as they stand
  // in the token.
  const std::string signedPart =
      standInBase64Url(parts.header.dump()) + "." + standInBase64Url(parts.claims.dump());
  std::string token =
      signedPart + "." + (parts.signature ? *parts.signature : key.signUrl(signedPart));
  StandInJson response = parts.response;
  // A replacement token wins over everything else, including a replacement signature. It is put in
  // last, over any "capability" already in the response.
  response["capability"] = parts.token ? *parts.token : token;
  return response;
}

// Returns the first problem found, or an empty string for a good proof. The presence and type
// checks must stay first, since the later reads rely on them.
std::string standInProofProblem(const StandInJson& proof, const std::string& proofTag) {
  if (!proof.is_object())
    return "no proof object";
  for (const char* key : {"machine_id", "device_public_key", "proof_signature", "nonce", "platform",
                          "client_version"}) {
    if (!proof.contains(key) || !proof[key].is_string())
      return std::string("proof lacks ") + key;
  }
  for (const char* key : {"timestamp", "local_cache_version"}) {
    if (!proof.contains(key) || !proof[key].is_number_integer())
      return std::string("proof lacks integer ") + key;
  }
  const std::int64_t timestamp = proof["timestamp"].get<std::int64_t>();
  // The clock may differ by 300 seconds either way: a difference of exactly 300 passes and 301
  // does not.
  if (std::llabs(timestamp - nowSeconds()) > 300)
    return "proof time is off";
  const auto nonce = standInBase64UrlDecode(textOf(proof, "nonce"));
  // 24 bytes are 32 characters of Base64, with no padding involved.
  if (!nonce || nonce->size() != 24)
    return "nonce is not 24 bytes";
  const auto publicKey = standInBase64UrlDecode(textOf(proof, "device_public_key"));
  const auto signature = standInBase64UrlDecode(textOf(proof, "proof_signature"));
  if (!publicKey || !signature)
    return "key or signature is not Base64";
  // The signed text is the tag and seven values on eight lines, with no newline at the end. The
  // public key and nonce go in as the Base64 text received, not decoded, and both numbers in
  // decimal. A signer has to match this order exactly.
  const std::string document =
      proofTag + "\n" + textOf(proof, "machine_id") + "\n" + textOf(proof, "device_public_key") +
      "\n" + std::to_string(timestamp) + "\n" + textOf(proof, "nonce") + "\n" +
      textOf(proof, "platform") + "\n" + textOf(proof, "client_version") + "\n" +
      std::to_string(proof["local_cache_version"].get<std::int64_t>());
  if (!verifyEd25519(*publicKey, document, *signature))
    return "proof signature does not verify";
  return {};
}

StandInGuestRoutes::StandInGuestRoutes(std::string proofTag, StandInGuestKey key)
    : proofTag_(std::move(proofTag)), key_(std::move(key)) {}

bool StandInGuestRoutes::answer(SoupServerMessage* message, const StandInRequest& request,
                                const std::string& path, const std::string&) {
  if (request.method != "POST")
    return false;
  const StandInJson body = parseBody(request.body);
  // Keeps the reason of each failed proof, so a test can tell why a request was refused. The
  // caller decides whether a failure changes the reply.
  auto checkProof = [&](const StandInJson& proof) {
    std::string problem = standInProofProblem(proof, proofTag_);
    if (!problem.empty())
      proofProblems_.push_back(problem);
    return problem.empty();
  };
  if (path == "/api/v1/guest-access/authorize") {
    // Recorded before the proof is checked, so refused requests are listed as well.
    authorizeBodies_.push_back(body);
    if (!checkProof(body)) {
      ServiceStandIn::reply(message, 401, ServiceStandIn::errorBody("GUEST_PROOF", "bad proof"));
      return true;
    }
    // Tested only after the proof has passed, so a bad proof gets a 401 even from the legacy
    // service.
    if (legacyService && body.contains("guest_session_id")) {
      ServiceStandIn::reply(message, 400,
                            ServiceStandIn::errorBody("VALIDATION", "Unknown field",
                                                      "unknown field " + legacyFieldNamed));
      return true;
    }
    StandInGrantParts parts =
        standInGrantParts(key_, textOf(body, "device_public_key"), nowSeconds());
    // Runs before signing, so changed claims still carry a valid signature. To get a bad one, the
    // test has to set the signature or the token itself.
    if (tamper)
      tamper(parts);
    ServiceStandIn::reply(message, 200, ServiceStandIn::okBody(standInSignedGrant(key_, parts)));
    return true;
  }
  if (path == "/api/v1/guest-access/events") {
    eventBodies_.push_back(body);
    // A bad or missing proof is noted among the problems but does not change the status of the
    // reply.
    checkProof(body.is_object() && body.contains("guest_proof") ? body["guest_proof"]
                                                                : StandInJson());
    int status = 200;
    // Each request uses up one queued status, and 200 applies once the queue is empty. With {503}
    // queued, the first event is refused and its retry accepted.
    if (!eventStatuses.empty()) {
      status = eventStatuses.front();
      eventStatuses.erase(eventStatuses.begin());
    }
    // After such a retry the event stands twice in eventBodies_ and once here.
    if (status >= 200 && status <= 299)
      acceptedEvents_.push_back(body);
    ServiceStandIn::reply(message, status,
                          status / 100 == 2 ? ServiceStandIn::okBody({{"accepted", true}})
                                            : ServiceStandIn::errorBody("EVENT", "refused"));
    return true;
  }
  if (path == "/api/v1/downloads/activation") {
    activationBodies_.push_back(body);
    // The whole request is kept beside its body, so that more than the JSON can be examined. No
    // proof is checked on this route.
    activationRequests_.push_back(request);
    int status = 200;
    if (!activationStatuses.empty()) {
      status = activationStatuses.front();
      activationStatuses.erase(activationStatuses.begin());
    }
    ServiceStandIn::reply(message, status,
                          status / 100 == 2 ? ServiceStandIn::okBody({{"recorded", true}})
                                            : ServiceStandIn::errorBody("ACTIVATION", "refused"));
    return true;
  }
  return false;
}

} // namespace tovira::testing
