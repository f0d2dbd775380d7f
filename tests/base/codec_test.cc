/*
 * Checks the codecs of tovira::base (Base64, SHA-256, Ed25519, random identifiers, UTF-8, ISO 8601
 * times and JSON) against fixed vectors and hand-picked edge cases. Many tests are tables: one
 * loop sends each row through the encoder, decoder or parser and names the failing text. Where a
 * parser has a form that returns an optional and one that throws, the table uses the optional and
 * a single case pins the thrown type, often with its exact message. Only the time tests share
 * state: their fixture changes the zone of the whole process and puts it back afterwards.
 */
#include "base/codec.h"

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace tovira::base;

namespace {

// Takes the length from the view, so embedded zero bytes are kept and decoder results can be
// compared byte for byte.
Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Reads two digits per byte, so "9d61" gives 0x9d, 0x61. Writing the bound as i + 1 < size() keeps
// empty input from wrapping below zero and drops an unpaired last digit.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Base64, EncodesRfc4648VectorsInBothAlphabets) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  // The rows run through the three possible endings: a multiple of three bytes has no padding, one
  // byte over ends in "==" and two bytes over end in "=". None of them contains a character that
  // differs between the two alphabets, so both decoders must accept them.
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), bytesOf(plain)) << encoded;
    EXPECT_EQ(base64UrlDecode(encoded), bytesOf(plain)) << encoded;
  }
  // The bits split into 111110, 111111 and 1111 padded to 111100, that is 62, 63 and 60. Values 62
  // and 63 are the two on which the alphabets differ, so this short input shows both.
  const Bytes high = {0xfb, 0xff};
  EXPECT_EQ(base64Encode(high), "+/8=");
  EXPECT_EQ(base64UrlEncode(high), "-_8=");
  EXPECT_EQ(base64UrlEncode(high, false), "-_8");
  // 24 random bytes make exactly 32 URL-safe characters (the LAN password form).
  EXPECT_EQ(base64UrlEncode(randomBytes(24), false).size(), 32u);
}

TEST(Base64, StrictDecodingRefusesEverythingButExactForms) {
  struct Case {
    const char* text;
    bool standard; // accepted by the standard decoder
    bool urlSafe;  // accepted by the URL-safe decoder
  };
  // Padding is the main difference between the decoders: the standard one demands it, the URL-safe
  // one takes either full padding or none, but not a part of it. Each decoder also refuses the
  // other's two special characters. Line breaks and spaces are refused even at the ends, so
  // callers must trim text themselves.
  const Case cases[] = {
      {"", true, true},
      {"Zm9v", true, true},
      {"Zg==", true, true},
      {"Zm8=", true, true},
      {"+/8=", true, false},
      {"-_8=", false, true},
      {"-_8", false, true}, // URL-safe padding may be left out
      {"Zg", false, true},
      {"Zm9", false, true},
      {"Z", false, false}, // a single character left over is never Base64
      {"Zm9vY", false, false},
      {"Zg=", false, false}, // padding present but short
      {"Zg===", false, false},
      {"Z===", false, false},
      {"====", false, false},
      {"Zm=v", false, false}, // "=" inside
      {"Zm9v=", false, false},
      {"Zm9v\n", false, false},
      {" Zm9v", false, false},
      {"Zm9v YmFy", false, false},
      {"Zm9v\nYmFy", false, false},
      {"Zm9*", false, false},
      {"Zm9v\xc3\xa9", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tryBase64Decode(c.text).has_value(), c.standard) << "standard: '" << c.text << "'";
    EXPECT_EQ(tryBase64UrlDecode(c.text).has_value(), c.urlSafe) << "url-safe: '" << c.text << "'";
  }
  EXPECT_THROW(base64Decode("Zm9v\n"), FormatError);
  // The position in the message counts from zero: in "Zm*v" the star is character 2.
  try {
    base64UrlDecode("Zm*v");
    FAIL() << "no error";
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "FormatException: Invalid character (at character 2)");
  }
}

TEST(Sha256, MatchesKnownVectorsWholeAndIncremental) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes leave no room in a 64-byte block for the marker byte and the 8-byte length (56
  // + 9 = 65), so the padding spills into a second block.
  const std::string long_ = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(sha256Hex(long_), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Feeding single bytes makes the hasher gather its block from partial updates; the digest must
  // not depend on how the input was cut.
  Sha256 pieces;
  for (char c : long_)
    pieces.update(std::string_view(&c, 1));
  EXPECT_EQ(pieces.finishHex(), sha256Hex(long_));
  EXPECT_EQ(hexEncode(sha256("abc")), sha256Hex("abc"));
}

TEST(Ed25519, SignsAndVerifiesRfc8032VectorAndRejectsTampering) {
  const Bytes seed = fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto key = Ed25519KeyPair::fromSeed(seed);
  EXPECT_EQ(hexEncode(key.publicKey),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signatures are deterministic, so signing the empty message with this seed can be
  // compared with a fixed value.
  const auto signature = ed25519Sign(key, {});
  EXPECT_EQ(hexEncode(signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
            "39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519Verify(key.publicKey, {}, signature));

  const auto fresh = Ed25519KeyPair::generate();
  const std::string message = "{\"hosts\":[\"a.example\"]}";
  auto signed_ = ed25519Sign(fresh, asBytes(message));
  EXPECT_TRUE(ed25519Verify(fresh.publicKey, asBytes(message), signed_));
  // One added space is enough to break the signature, so callers must verify the exact bytes that
  // were signed, not JSON that has been parsed and written again.
  EXPECT_FALSE(ed25519Verify(fresh.publicKey, asBytes(message + " "), signed_));
  EXPECT_FALSE(ed25519Verify(key.publicKey, asBytes(message), signed_));
  // Byte 10 lies in the first half of the 64-byte signature; changing its lowest bit alters one
  // bit in 512.
  auto flipped = signed_;
  flipped[10] ^= 1;
  EXPECT_FALSE(ed25519Verify(fresh.publicKey, asBytes(message), flipped));
  // A key or signature of the wrong length is an ordinary "does not verify", not an exception. A
  // seed of the wrong length, in contrast, throws, because no key can be made from it.
  EXPECT_FALSE(ed25519Verify(ByteView(fresh.publicKey).first(31), asBytes(message), signed_));
  EXPECT_FALSE(ed25519Verify(fresh.publicKey, asBytes(message), ByteView(signed_).first(63)));
  EXPECT_THROW(Ed25519KeyPair::fromSeed(ByteView(seed).first(31)), ArgumentError);
  // The seed alone is enough to rebuild the key pair, so it is the only part that has to be
  // stored.
  EXPECT_EQ(Ed25519KeyPair::fromSeed(fresh.seed).publicKey, fresh.publicKey);
}

TEST(Random, GivesHexAndVersion4Uuids) {
  const std::string secret = randomHex(32);
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}")));
  // Two draws of 32 bytes are equal by chance about once in 2^256, so a match means the generator
  // repeats itself.
  EXPECT_NE(secret, randomHex(32));
  // The fixed 4 is the version digit, and [89ab] holds the variant, whose top two bits must be 10.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // With those digits left random, one value would still pass with chance 1/16 * 1/4 = 1/64;
  // twenty in a row practically rule that out.
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(std::regex_match(uuidV4(), uuid));
}

TEST(Utf8, AcceptsOnlyStrictUtf8) {
  // The explicit length 3 keeps the zero byte, at which a plain literal would end. The last rows
  // are a byte order mark, which counts as ordinary text, and U+10FFFF, the highest code point.
  const std::vector<std::string> valid = {"",
                                          "plain",
                                          std::string("a\0b", 3),
                                          "\xc3\xa9",
                                          "\xe2\x82\xac",
                                          "\xf0\x9d\x84\x9e",
                                          "\xef\xbb\xbf",
                                          "\xf4\x8f\xbf\xbf"};
  for (const auto& text : valid)
    EXPECT_TRUE(isValidUtf8(text)) << hexEncode(asBytes(text));
  // In turn: a lone continuation byte, a byte UTF-8 never uses, three overlong forms, the
  // surrogate U+D800, two values above U+10FFFF, two sequences cut short, and a lead byte followed
  // by a plain character.
  const std::vector<std::string> invalid = {
      "\x80",         "\xff",         "\xc0\x80",         "\xc1\xbf",
      "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
      "\xe2\x82",     "a\xc3",        "\xc3\x28"};
  for (const auto& text : invalid)
    EXPECT_FALSE(isValidUtf8(text)) << hexEncode(asBytes(text));
  EXPECT_EQ(decodeUtf8(std::string_view("caf\xc3\xa9")), "caf\xc3\xa9");
  // The offset names the byte that makes the sequence impossible, not its start: 0xed at offset 2
  // is a valid lead, but it allows only 0x80 to 0x9f next, so 0xa0 at offset 3 is reported.
  try {
    decodeUtf8(std::string_view("ab\xed\xa0\x80"));
    FAIL() << "no error";
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "FormatException: Invalid UTF-8 byte (at offset 3)");
  }
  EXPECT_FALSE(tryDecodeUtf8(asBytes("\xc0\x80")).has_value());
}

// Local time is the machine's zone; each test fixes it so the expected instants are known.
class Iso8601 : public ::testing::Test {
protected:
  void SetUp() override {
    // The old value is copied before setenv runs, since that call may invalidate the pointer
    // getenv returned.
    if (const char* tz = std::getenv("TZ"))
      saved_ = tz;
    setenv("TZ", "EST5", 1); // UTC-5 all year
    // The C library caches the zone, so a changed TZ takes effect reliably only after tzset.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Empty when TZ was not set at all. TearDown then removes the variable, because an empty TZ does
  // not mean the same as a missing one.
  std::optional<std::string> saved_;
};

TEST_F(Iso8601, ParsesDatesTimesFractionsAndZones) {
  struct Case {
    const char* text;
    const char* utc; // the instant in UTC
    bool isUtc;
  };
  // A text without a zone is local time, so five hours are added: midnight becomes 05:00 UTC. With
  // an offset the value is converted and flagged as UTC: 03:04:05+05:30 minus 5:30 gives 21:34:05
  // on the day before. Digits past the sixth are cut, not rounded, so .1234567 ends as .123456.
  const Case cases[] = {
      {"2026-01-02", "2026-01-02T05:00:00.000Z", false},
      {"20260102", "2026-01-02T05:00:00.000Z", false},
      {"2024-02-29", "2024-02-29T05:00:00.000Z", false},
      {"2026-01-02T03:04:05", "2026-01-02T08:04:05.000Z", false},
      {"2026-01-02 03:04:05", "2026-01-02T08:04:05.000Z", false},
      {"2026-01-02T03", "2026-01-02T08:00:00.000Z", false},
      {"2026-01-02T03:04", "2026-01-02T08:04:00.000Z", false},
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05.000Z", true},
      {"2026-01-02T03:04:05z", "2026-01-02T03:04:05.000Z", true},
      {"2026-01-02T03:04:05 Z", "2026-01-02T03:04:05.000Z", true},
      {"2026-01-02T03:04:05.1Z", "2026-01-02T03:04:05.100Z", true},
      {"2026-01-02T03:04:05,5Z", "2026-01-02T03:04:05.500Z", true},
      {"2026-01-02 03:04:05.123456Z", "2026-01-02T03:04:05.123456Z", true},
      {"2026-01-02T03:04:05.1234567Z", "2026-01-02T03:04:05.123456Z", true},
      {"2026-01-02T03:04:05.123", "2026-01-02T08:04:05.123Z", false},
      {"2026-01-02T03:04:05+05:30", "2026-01-01T21:34:05.000Z", true},
      {"2026-01-02T03:04:05-0800", "2026-01-02T11:04:05.000Z", true},
      {"2026-01-02T03:04+01", "2026-01-02T02:04:00.000Z", true},
      {"2026-01-02T23:30:00.5-02:00", "2026-01-03T01:30:00.500Z", true},
      {"20260102T030405Z", "2026-01-02T03:04:05.000Z", true},
      {"1969-12-31T23:59:59.999999Z", "1969-12-31T23:59:59.999999Z", true},
  };
  for (const Case& c : cases) {
    const auto value = DateTime::tryParse(c.text);
    // An assertion that stops the test, because the lines below dereference the value.
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(value->toUtc().toIso8601String(), c.utc) << c.text;
    EXPECT_EQ(value->isUtc(), c.isUtc) << c.text;
  }
}

TEST_F(Iso8601, RefusesMalformedAndOutOfRangeTexts) {
  // Out-of-range fields are refused rather than carried over: February 29 of 2026 does not become
  // March 1, and hour 24 or second 60 is no time. A zone needs a time before it, and the date must
  // have both dashes or neither.
  const char* invalid[] = {
      "",
      " 2026-01-02",
      "2026-01-02 ",
      "2026-1-2",
      "2026-0102",
      "26-01-02",
      "2026/01/02",
      "2026-13-01",
      "2026-00-10",
      "2026-02-29",
      "2024-02-30",
      "2026-04-31",
      "2026-01-02T24:00:00Z",
      "2026-01-02T03:60Z",
      "2026-01-02T03:04:60Z",
      "2026-01-02T3:04:05",
      "2026-01-02T03:04:05.Z",
      "2026-01-02T03:04:",
      "2026-01-02T",
      "2026-01-02Z",
      "2026-01-02T03:04:05+5",
      "2026-01-02T03:04:05+24:00",
      "2026-01-02T03:04:05+05:60",
      "2026-01-02T03:04:05Zjunk",
      "2026-01-02T03:04:05 ",
      "not a date",
  };
  for (const char* text : invalid)
    EXPECT_FALSE(DateTime::tryParse(text).has_value()) << text;
  try {
    DateTime::parse("2026-02-30");
    FAIL() << "no error";
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "FormatException: Invalid date format: 2026-02-30");
  }
}

TEST_F(Iso8601, FormatsMillisecondsAndMicrosecondsOnlyWhenNotZero) {
  EXPECT_EQ(DateTime::utc(2026, 1, 2, 3, 4, 5, 123).toIso8601String(), "2026-01-02T03:04:05.123Z");
  EXPECT_EQ(DateTime::utc(2026, 1, 2, 3, 4, 5, 123, 456).toIso8601String(),
            "2026-01-02T03:04:05.123456Z");
  // With microseconds present the fraction has six digits, so zero milliseconds are still written:
  // 0 and 7 give .000007.
  EXPECT_EQ(DateTime::utc(2026, 1, 2, 3, 4, 5, 0, 7).toIso8601String(),
            "2026-01-02T03:04:05.000007Z");
  EXPECT_EQ(DateTime::utc(2026, 1, 2).toIso8601String(), "2026-01-02T00:00:00.000Z");
  // Local time is written in local fields without a zone designator.
  EXPECT_EQ(DateTime::utc(2026, 1, 2, 8, 4, 5, 250).toLocal().toIso8601String(),
            "2026-01-02T03:04:05.250");
  // Instants before 1970 round down: -1 microsecond is the last microsecond of 1969, not a
  // negative fraction of second zero.
  EXPECT_EQ(DateTime::fromMicroseconds(-1, true).toIso8601String(), "1969-12-31T23:59:59.999999Z");
  // A year beyond four digits gets a sign and is padded to six digits.
  EXPECT_EQ(DateTime::utc(12345, 1, 1).toIso8601String(), "+012345-01-01T00:00:00.000Z");
  EXPECT_EQ(DateTime::fromMilliseconds(-1, true).millisecondsSinceEpoch(), -1);

  const std::int64_t instants[] = {
      0, 1, -1, 1767323045123456, -62135596800000000, 253402300799999999, 1700000000000000};
  for (std::int64_t micros : instants) {
    for (bool utc : {true, false}) {
      const auto value = DateTime::fromMicroseconds(micros, utc);
      // The printed form keeps the kind of time: "Z" is read back as UTC and a missing designator
      // as local, so both round trips must return an equal value.
      const auto back = DateTime::parse(value.toIso8601String());
      EXPECT_EQ(back, value) << value.toIso8601String();
    }
  }
  const CivilTime civil = DateTime::utc(2026, 3, 1, 23, 59, 58, 7, 8).civil();
  // The final 7 is the weekday: 1 March 2026 is a Sunday, and the count starts with Monday as 1.
  EXPECT_EQ(civil, (CivilTime{2026, 3, 1, 23, 59, 58, 7, 8, 7}));
  // 03:00 UTC on 2 March is 22:00 on 1 March in the fixture's zone, so the day must be taken from
  // local fields.
  EXPECT_EQ(DateTime::utc(2026, 3, 2, 3).toLocal().civil().day, 1);
}

TEST(Json, KeepsKeyOrderAndIntegerVersusReal) {
  // The keys are out of alphabetical order to expose a sorting map, 1.0 must not shrink to 1, and
  // 18446744073709551615 is the largest unsigned 64-bit value, which a detour through double would
  // round.
  const std::string text = R"({"z":1,"a":1.0,"m":[2,2.5,-3],"big":18446744073709551615,"s":"é"})";
  const Json value = parseJson(text);
  EXPECT_EQ(encodeJson(value), text);
  EXPECT_TRUE(value["z"].is_number_integer());
  EXPECT_TRUE(value["a"].is_number_float());
  EXPECT_EQ(value.begin().key(), "z");
  EXPECT_EQ(parseJson(" [1] \n"), Json::array({1}));

  // Only strict JSON passes: no trailing commas, single quotes, comments, NaN or second value. The
  // last row is an overlong UTF-8 form inside a string.
  const char* invalid[] = {"",           "{",   "[1,]",    "{'a':1}",     "1 2",
                           "{\"a\":1,}", "NaN", "// x\n1", "\"\xc0\x80\""};
  for (const char* bad : invalid)
    EXPECT_FALSE(tryParseJson(bad).has_value()) << bad;
  EXPECT_THROW(parseJson("{"), FormatError);
  // The same failure must also be catchable as StateError, so handlers written for that type see
  // malformed JSON too.
  EXPECT_THROW(parseJson("{"), StateError);
  // Invalid UTF-8 is refused when encoding as well, so it can't leak into the output.
  EXPECT_THROW(encodeJson(Json("\xff")), FormatError);
}

} // namespace
