// The signed endpoint list: real Ed25519 signatures with test keys, every rule's message in the
// order the verifier checks them, and the host and region rules.

#include "api/endpoint_list.h"
#include "client/api/api_test_support.h"

namespace tovira {
namespace {

using base::Json;
using namespace tovira::testing;

// The verifier takes its clock in milliseconds, while issued_at and expires_at in the payload are
// whole seconds, so both constants come from one instant. Passing kNow as the clock would make it
// a thousand times too early.
constexpr std::int64_t kNowMs = 1'800'000'000'000;
constexpr std::int64_t kNow = kNowMs / 1000;

// Tests build a payload, sign it with signedDocument and hand the text to messageOf, which reduces
// the verifier's outcome to one string. A table row can then pair a document with its expected
// message.
class EndpointListTest : public ::testing::Test {
protected:
  // Two key ids are configured, but the key under "short-key" decodes to 31 bytes, one fewer than
  // an Ed25519 public key has. The table below expects that id to be refused as untrusted, just
  // like an unknown one.
  EndpointListTest()
      : verifier(kTestEndpointFormat, {{primary.id, primary.publicKeyBase64()},
                                       {"short-key", base::base64Encode(std::string(31, 'k'))}}) {}

  std::string signedDocument(const Json& payload) {
    return signEndpointDocument(primary, base::encodeJson(payload));
  }
  // Gives the refusal's message, or "accepted" when nothing is thrown. An exception of another
  // type is not caught here and fails the test. Without cachedSequence there is no earlier
  // sequence to compare against.
  std::string messageOf(const std::string& document,
                        std::optional<std::int64_t> cachedSequence = std::nullopt) {
    try {
      verifier.verifyNow(document, kNowMs, cachedSequence);
    } catch (const EndpointListException& e) {
      EXPECT_EQ(std::string(e.what()), "EndpointListException: " + e.message());
      return e.message();
    }
    return "accepted";
  }
  // Starts from a payload that passes: sequence 5, one host, issued a minute ago and valid for an
  // hour. A discarded value means "remove this key", which keeps null free to be an ordinary
  // value.
  Json payloadWith(const std::string& key, Json value) {
    Json payload = endpointPayload(5, {"api.one.test"}, kNow - 60, kNow + 3600);
    if (value.is_discarded())
      payload.erase(key);
    else
      payload[key] = std::move(value);
    return payload;
  }

  TestSigningKey primary{"k1"};
  // Shares the id "k1" with primary, so its documents pass the key lookup and are refused only
  // when the signature is compared.
  TestSigningKey stranger{"k1"};
  // Must stay declared after primary: members are initialised in declaration order, and the
  // constructor reads primary's id and public key to build it.
  EndpointListVerifier verifier;
};

TEST_F(EndpointListTest, ChecksTheRulesInOrderWithTheirMessages) {
  const Json good = payloadWith("website_hosts", Json::array({"www.one.test"}));
  const std::string payloadText = base::encodeJson(good);
  const std::string goodDocument = signedDocument(good);
  // Changes a field of the envelope after signing and leaves the signature as it was. The rows
  // using it for format, key_id and payload expect those checks' own messages, so these checks
  // come before the signature comparison.
  auto withField = [&](const std::string& key, Json value) {
    Json document = base::parseJson(goodDocument);
    document[key] = std::move(value);
    return base::encodeJson(document);
  };
  // Signs the bare payload text. The row expects a mismatch, so the message a valid signature
  // covers must be more than the payload alone.
  const auto tagless = base::ed25519Sign(primary.pair, base::asBytes(payloadText));
  // Well-formed Base64 of 63 bytes, one short of an Ed25519 signature, so only the length can be
  // at fault.
  const auto shortSignature = base::base64Encode(std::string(63, 's'));
  // A line feed inside otherwise correct Base64 must be refused, not skipped as lenient decoders
  // do.
  const std::string wrapped = base::base64Encode(payloadText).insert(20, "\n");
  // Trailing blanks are legal JSON white space, so this document of exactly 65536 bytes still
  // verifies, and one more blank crosses the limit. The subtraction needs goodDocument to be
  // shorter than that.
  std::string padded = goodDocument + std::string(65536 - goodDocument.size(), ' ');
  const Json discarded = Json(Json::value_t::discarded);

  // Rows follow the order of the checks, and several sit on a boundary. Expiry at kNow is too late
  // while kNow + 1 passes; an issue time 86400 s ahead passes while 86401 s does not. An issued_at
  // equal to expires_at is invalid, and schema 1.0 is refused although it equals 1 as a number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "document size out of range"},
      {padded + " ", "document size out of range"},
      {padded, "accepted"},
      {"{\"format\":\"\xc3\x28\"}", "invalid document"},
      {"[1,2]", "invalid document"},
      {withField("format", "tovira-endpoints/v2"), "unsupported format"},
      {withField("key_id", 1), "untrusted key id"},
      {withField("key_id", "nobody"), "untrusted key id"},
      {withField("key_id", "short-key"), "untrusted key id"},
      {withField("payload", wrapped), "invalid payload encoding"},
      {withField("payload", base::base64UrlEncode(std::string("\xfb\xff", 2) + payloadText)),
       "invalid payload encoding"},
      {withField("payload", 12), "invalid payload encoding"},
      {withField("signature", shortSignature), "invalid signature encoding"},
      {withField("signature", base::base64Encode(base::ByteView(tagless))), "signature mismatch"},
      {signEndpointDocument(stranger, payloadText), "signature mismatch"},
      {signEndpointDocument(primary, "[1]"), "invalid payload"},
      {signEndpointDocument(primary, "\xff"), "invalid payload"},
      {signedDocument(payloadWith("schema", 2)), "unsupported schema"},
      {signedDocument(payloadWith("schema", "1")), "unsupported schema"},
      {signedDocument(payloadWith("schema", 1.0)), "unsupported schema"},
      {signedDocument(payloadWith("sequence", 0)), "sequence must be positive"},
      {signedDocument(payloadWith("issued_at", kNow + 3600)), "invalid issued_at/expires_at"},
      {signedDocument(payloadWith("expires_at", discarded)), "invalid issued_at/expires_at"},
      {signedDocument(payloadWith("expires_at", kNow)), "document expired"},
      {signedDocument(payloadWith("expires_at", kNow + 1)), "accepted"},
      {signedDocument(endpointPayload(5, {"api.one.test"}, kNow + 86400, kNow + 90000)),
       "accepted"},
      {signedDocument(endpointPayload(5, {"api.one.test"}, kNow + 86401, kNow + 90000)),
       "document issued in the future"},
      {signedDocument(payloadWith("api_hosts", discarded)), "invalid host list"},
      {signedDocument(payloadWith("api_hosts", "api.one.test")), "invalid host list"},
      {signedDocument(payloadWith("api_hosts", Json::array())),
       "at least one api host is required"},
      {signedDocument(payloadWith("website_hosts", {"x_y.test"})), "invalid host"},
      {signedDocument(payloadWith("regions", Json::array())), "invalid regions"},
      {signedDocument(payloadWith("regions", {{"us", {{"api_hosts", {"a.test"}}}}})),
       "invalid region code"},
      {signedDocument(payloadWith("regions", {{"US", "a.test"}})), "invalid region"},
      {signedDocument(payloadWith("regions", {{"US", {{"website_hosts", {"a.test"}}}}})),
       "invalid host list"},
      {signedDocument(payloadWith("regions", {{"US", {{"api_hosts", Json::array()}}}})),
       "at least one api host is required"},
  };
  for (const auto& [document, message] : cases)
    EXPECT_EQ(messageOf(document), message) << document.substr(0, 200);

  Json regions = Json::object();
  for (int i = 0; i < 65; ++i) {
    // Counts through two-letter codes: 0 gives AA, 26 gives BA and 64 gives CM. All 65 differ, so
    // none overwrites another, and each is well formed, which leaves the number of regions as the
    // only fault.
    const std::string code{static_cast<char>('A' + i / 26), static_cast<char>('A' + i % 26)};
    regions[code] = {{"api_hosts", {"a.test"}}};
  }
  EXPECT_EQ(messageOf(signedDocument(payloadWith("regions", regions))), "too many regions");
}

TEST_F(EndpointListTest, NormalisesHostsAndRefusesBadOnes) {
  std::vector<std::string> seventeen;
  for (int i = 0; i < 16; ++i)
    seventeen.push_back("api" + std::to_string(i) + ".one.test");
  // Trimmed and lower-cased, this repeats api0.one.test. Seventeen entries therefore become
  // sixteen hosts, which shows that the limit applies after duplicates are dropped; the distinct
  // api16 put in its place below is one too many.
  seventeen.push_back(" API0.One.Test ");
  const auto list = verifier.verifyNow(signedDocument(payloadWith("api_hosts", seventeen)), kNowMs);
  EXPECT_EQ(list.apiHosts.size(), 16u);
  EXPECT_EQ(list.apiHosts[0], "api0.one.test");
  seventeen.back() = "api16.one.test";
  EXPECT_EQ(messageOf(signedDocument(payloadWith("api_hosts", seventeen))), "too many hosts");

  const std::string longLabel(63, 'a');
  // Three labels of 63 with their dots take 192 characters, and 61 more make 253. Appending "c"
  // later gives a last label of 62, still a legal label, so only the total length is exceeded.
  const std::string host253 =
      longLabel + "." + longLabel + "." + longLabel + "." + std::string(253 - 3 * 64, 'b');
  ASSERT_EQ(host253.size(), 253u);
  for (const std::string& bad : {std::string("localhost"), host253 + "c", std::string("a_b.test"),
                                 std::string("203.0.113.7"), std::string("-a.test"),
                                 std::string("a..test"), std::string(64, 'a') + ".test"}) {
    EXPECT_EQ(messageOf(signedDocument(payloadWith("api_hosts", {bad}))), "invalid host") << bad;
  }
  EXPECT_EQ(messageOf(signedDocument(payloadWith("api_hosts", {host253}))), "accepted");
  EXPECT_EQ(messageOf(signedDocument(payloadWith("api_hosts", {1}))), "invalid host");
}

TEST_F(EndpointListTest, GuardsAgainstRollbackAndAnswersPerCountry) {
  Json payload = endpointPayload(10, {"api.one.test", "api.two.test"}, kNow - 60, kNow + 60);
  payload["website_hosts"] = {"www.one.test"};
  payload["regions"] = {
      {"CN", {{"api_hosts", {"api.cn.test", "api.one.test"}}}},
      {"US", {{"api_hosts", {"api.us.test"}}, {"website_hosts", {"www.us.test"}}}}};
  const std::string document = signedDocument(payload);
  // Only a sequence lower than the cached one is a rollback. An equal one passes, so a document
  // already in use can be verified again.
  EXPECT_EQ(messageOf(document, 11), "sequence rollback");
  EXPECT_EQ(messageOf(document, 10), "accepted");

  const auto list = base::runUntilComplete(verifier.verify(document, kNowMs, 9));
  EXPECT_EQ(list.sequence, 10);
  EXPECT_EQ(list.documentText, document);
  EXPECT_EQ(list.apiHostsFor("CN"), (std::vector<std::string>{"api.cn.test", "api.one.test"}));
  // A country without an entry of its own gets the general list, as does an unknown country.
  EXPECT_EQ(list.apiHostsFor("DE"), list.apiHosts);
  EXPECT_EQ(list.apiHostsFor(std::nullopt), list.apiHosts);
  // CN has a region entry without website_hosts, and the answer is an empty list, not the general
  // one. The fallback depends on the region being absent, not on the field.
  EXPECT_TRUE(list.websiteHostsFor("CN").empty());
  EXPECT_EQ(list.websiteHostsFor("US"), (std::vector<std::string>{"www.us.test"}));
  EXPECT_EQ(list.websiteHostsFor("DE"), (std::vector<std::string>{"www.one.test"}));
  // General hosts come first, then those of the regions. api.one.test is listed again under CN but
  // appears once, at its first place.
  EXPECT_EQ(list.allApiHosts(), (std::vector<std::string>{"api.one.test", "api.two.test",
                                                          "api.cn.test", "api.us.test"}));
  EXPECT_EQ(list.allWebsiteHosts(), (std::vector<std::string>{"www.one.test", "www.us.test"}));
}

// RFC 8032, section 7.1, tests 1 to 3: the primitive under the verifier.
TEST(Ed25519Rfc8032, KnownVectorsSignAndVerify) {
  struct Vector {
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
       "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  auto fromHex = [](std::string_view hex) {
    base::Bytes out;
    // Comparing i + 1 with the size avoids an unsigned underflow on empty input, which gives no
    // bytes, and drops an unpaired last digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(
          static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
  };
  for (const auto& v : vectors) {
    const auto key = base::Ed25519KeyPair::fromSeed(fromHex(v.seed));
    EXPECT_EQ(base::hexEncode(key.publicKey), v.publicKey);
    const base::Bytes message = fromHex(v.message);
    // Ed25519 signing is deterministic, so the result can be compared byte for byte with the
    // published signature.
    const auto signature = base::ed25519Sign(key, message);
    EXPECT_EQ(base::hexEncode(signature), v.signature);
    EXPECT_TRUE(base::ed25519Verify(key.publicKey, message, signature));
    auto tampered = signature;
    // Flips a single bit in the first half of the signature, which is enough to make verification
    // fail.
    tampered[10] ^= 1;
    EXPECT_FALSE(base::ed25519Verify(key.publicKey, message, tampered));
  }
}

} // namespace
} // namespace tovira
