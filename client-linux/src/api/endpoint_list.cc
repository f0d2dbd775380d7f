/*
 * Checks a signed endpoint document and answers host lookups on the list that results. The check
 * opens the outer envelope, picks the public key by its id, verifies the signature over the
 * decoded payload, and only then parses that payload and its host lists. Each broken rule throws
 * through `fail`, so a caller gets a complete list or an exception, never a half-filled one. The
 * lookups afterwards work on that list alone and need neither the verifier nor its keys.
 */
#include "api/endpoint_list.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

namespace tovira {

using base::Json;

namespace {

constexpr std::size_t kMaxHosts = 16;
constexpr std::size_t kMaxRegions = 64;
// One day of leeway for a client clock that runs behind the issuer's; the expiry check gets no
// such leeway.
constexpr std::int64_t kFutureToleranceSeconds = 86400;

[[noreturn]] void fail(const char* message) {
  throw EndpointListException(message);
}

// Gives none for bad UTF-8, bad JSON and any top-level value that is not an object, so that the
// caller can choose the message for the envelope or the payload.
std::optional<Json> decodeObject(std::string_view bytes) {
  if (!base::isValidUtf8(bytes))
    return std::nullopt;
  auto decoded = base::tryParseJson(bytes);
  if (!decoded || !decoded->is_object())
    return std::nullopt;
  return decoded;
}

const Json* member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::int64_t> integerMember(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || !value->is_number_integer())
    return std::nullopt;
  // A value such as 9223372036854775808 fits only the unsigned type and would turn negative in the
  // conversion below, so it counts as no integer.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX)
    return std::nullopt;
  return value->get<std::int64_t>();
}

// Accepts lower-case letters only, so the name has to be lowered before its labels come here.
// Non-ASCII bytes fail as well.
bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
    return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A null `value` means the key is absent, which is allowed only for an optional list. A key that
// holds JSON null is present and fails as a non-array.
std::vector<std::string> normalizeHosts(const Json* value, bool required) {
  if (!value && !required)
    return {};
  if (!value || !value->is_array())
    fail("invalid host list");
  std::vector<std::string> hosts;
  for (const Json& element : *value) {
    if (!element.is_string())
      fail("invalid host");
    auto host = detail::_normalizeHost(element.get_ref<const std::string&>());
    if (!host)
      fail("invalid host");
    // Compared after normalizing, so "API.example.com" and "api.example.com" count once, at the
    // place of the first. The host limit below therefore applies to distinct names.
    if (std::find(hosts.begin(), hosts.end(), *host) == hosts.end())
      hosts.push_back(std::move(*host));
  }
  if (required && hosts.empty())
    fail("at least one api host is required");
  if (hosts.size() > kMaxHosts)
    fail("too many hosts");
  return hosts;
}

std::vector<std::pair<std::string, SignedEndpointRegion>> parseRegions(const Json* value) {
  if (!value)
    return {};
  if (!value->is_object())
    fail("invalid regions");
  if (value->size() > kMaxRegions)
    fail("too many regions");
  std::vector<std::pair<std::string, SignedEndpointRegion>> regions;
  for (const auto& [code, region] : value->items()) {
    if (!isCountryCode(code))
      fail("invalid region code");
    if (!region.is_object())
      fail("invalid region");
    SignedEndpointRegion parsed;
    // A region must bring at least one API host, because `apiHostsFor` returns the region's list
    // without falling back to the global one. Its website hosts may be missing.
    parsed.apiHosts = normalizeHosts(member(region, "api_hosts"), true);
    parsed.websiteHosts = normalizeHosts(member(region, "website_hosts"), false);
    regions.emplace_back(code, std::move(parsed));
  }
  return regions;
}

// The first list, then what the further lists add.
std::vector<std::string> unionOf(std::vector<std::string> first,
                                 const std::vector<const std::vector<std::string>*>& more) {
  for (const auto* list : more) {
    for (const auto& item : *list) {
      if (std::find(first.begin(), first.end(), item) == first.end())
        first.push_back(item);
    }
  }
  return first;
}

} // namespace

bool isCountryCode(std::string_view text) {
  return text.size() == 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'A' && text[1] <= 'Z';
}

std::optional<base::Bytes> detail::_decodeBase64(std::string_view text) {
  return base::tryBase64Decode(text);
}

std::optional<std::string> detail::_normalizeHost(std::string_view raw) {
  const std::string host = base::lowerText(base::trimView(raw));
  if (host.empty() || host.size() > 253)
    return std::nullopt;
  std::size_t labels = 0;
  std::size_t start = 0;
  // Walks the labels between dots: "api.example.com" gives three. A leading, doubled or trailing
  // dot yields an empty label, which `validLabel` refuses.
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = std::string_view(host).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!validLabel(label))
      return std::nullopt;
    ++labels;
    if (dot == std::string::npos)
      break;
    start = dot + 1;
  }
  if (labels < 2)
    return std::nullopt;
  if (std::all_of(host.begin(), host.end(),
                  [](char c) { return c == '.' || (c >= '0' && c <= '9'); }))
    return std::nullopt;
  return host;
}

// The pointer leads into `regions` and holds only while this list exists unchanged. Codes are
// compared exactly, so "de" does not find "DE".
const SignedEndpointRegion*
SignedEndpointList::region(const std::optional<std::string>& country) const {
  if (!country)
    return nullptr;
  for (const auto& [code, entry] : regions) {
    if (code == *country)
      return &entry;
  }
  return nullptr;
}

// A region's hosts replace the global ones; the two lists are not merged.
std::vector<std::string>
SignedEndpointList::apiHostsFor(const std::optional<std::string>& country) const {
  const auto* entry = region(country);
  return entry ? entry->apiHosts : apiHosts;
}

std::vector<std::string>
SignedEndpointList::websiteHostsFor(const std::optional<std::string>& country) const {
  const auto* entry = region(country);
  return entry ? entry->websiteHosts : websiteHosts;
}

std::vector<std::string> SignedEndpointList::allApiHosts() const {
  std::vector<const std::vector<std::string>*> more;
  for (const auto& [code, entry] : regions)
    more.push_back(&entry.apiHosts);
  return unionOf(apiHosts, more);
}

std::vector<std::string> SignedEndpointList::allWebsiteHosts() const {
  std::vector<const std::vector<std::string>*> more;
  for (const auto& [code, entry] : regions)
    more.push_back(&entry.websiteHosts);
  return unionOf(websiteHosts, more);
}

EndpointListVerifier::EndpointListVerifier(
    std::string formatTag, std::vector<std::pair<std::string, std::string>> trustedKeys)
    : formatTag_(std::move(formatTag)), trustedKeys_(std::move(trustedKeys)) {}

base::Task<SignedEndpointList>
EndpointListVerifier::verify(std::string document, std::int64_t nowMs,
                             std::optional<std::int64_t> cachedSequence) const {
  // `verifyNow` throws at once; the catch moves its exception into a failed task, so callers meet
  // every refusal at the await and not at the call.
  try {
    return base::completedTask(verifyNow(document, nowMs, cachedSequence));
  } catch (...) {
    base::Completion<SignedEndpointList> failed;
    failed.fail(std::current_exception());
    return failed.task();
  }
}

SignedEndpointList
EndpointListVerifier::verifyNow(std::string_view document, std::int64_t nowMs,
                                std::optional<std::int64_t> cachedSequence) const {
  if (document.empty() || document.size() > kMaxEndpointDocumentBytes)
    fail("document size out of range");
  const auto envelope = decodeObject(document);
  if (!envelope)
    fail("invalid document");
  const Json* format = member(*envelope, "format");
  if (!format || !format->is_string() || format->get_ref<const std::string&>() != formatTag_)
    fail("unsupported format");

  const Json* keyId = member(*envelope, "key_id");
  std::optional<base::Bytes> publicKey;
  if (keyId && keyId->is_string()) {
    for (const auto& [id, key] : trustedKeys_) {
      if (id == keyId->get_ref<const std::string&>())
        publicKey = detail::_decodeBase64(key);
    }
  }
  // A missing key id, an unknown one and a key that does not decode to 32 bytes all end here with
  // the same message.
  if (!publicKey || publicKey->size() != 32)
    fail("untrusted key id");

  const Json* payloadText = member(*envelope, "payload");
  std::optional<base::Bytes> payload;
  if (payloadText && payloadText->is_string())
    payload = detail::_decodeBase64(payloadText->get_ref<const std::string&>());
  if (!payload)
    fail("invalid payload encoding");
  const Json* signatureText = member(*envelope, "signature");
  std::optional<base::Bytes> signature;
  if (signatureText && signatureText->is_string())
    signature = detail::_decodeBase64(signatureText->get_ref<const std::string&>());
  if (!signature || signature->size() != 64)
    fail("invalid signature encoding");

  // The signature covers the tag, a newline and the decoded payload bytes, not their Base64 text.
  // A payload signed under another tag thus fails even with the same key.
  std::string signedBytes = formatTag_ + "\n";
  signedBytes.append(reinterpret_cast<const char*>(payload->data()), payload->size());
  if (!base::ed25519Verify(*publicKey, base::asBytes(signedBytes), *signature))
    fail("signature mismatch");

  // Parsed only now, so no field of the payload is looked at before its signature has held.
  const auto body = decodeObject(base::bytesToString(*payload));
  if (!body)
    fail("invalid payload");
  // A missing or non-integer schema is an empty optional, which compares unequal to 1 and is
  // refused too.
  if (integerMember(*body, "schema") != 1)
    fail("unsupported schema");
  const auto sequence = integerMember(*body, "sequence");
  if (!sequence || *sequence <= 0)
    fail("sequence must be positive");
  const auto issuedAt = integerMember(*body, "issued_at");
  const auto expiresAt = integerMember(*body, "expires_at");
  if (!issuedAt || !expiresAt || *issuedAt <= 0 || *issuedAt >= *expiresAt)
    fail("invalid issued_at/expires_at");
  // Rounds down on both sides of the epoch: -1 ms becomes (-1 - 999) / 1000 = -1, where plain
  // division would give 0.
  const std::int64_t now = nowMs >= 0 ? nowMs / 1000 : (nowMs - 999) / 1000;
  // The expiry second itself already counts as expired.
  if (now >= *expiresAt)
    fail("document expired");
  if (*issuedAt > now + kFutureToleranceSeconds)
    fail("document issued in the future");

  SignedEndpointList list;
  list.sequence = *sequence;
  list.apiHosts = normalizeHosts(member(*body, "api_hosts"), true);
  list.websiteHosts = normalizeHosts(member(*body, "website_hosts"), false);
  list.regions = parseRegions(member(*body, "regions"));
  // An equal sequence passes, so the cached document can be checked again: with 7 cached, 7 is
  // accepted and 6 refused.
  if (cachedSequence && *sequence < *cachedSequence)
    fail("sequence rollback");
  // The whole envelope is kept, signature included, so the stored text can go through `verifyNow`
  // again later.
  list.documentText = std::string(document);
  return list;
}

} // namespace tovira
