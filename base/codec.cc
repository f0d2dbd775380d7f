/*
 * Converts bytes, text, times and JSON to and from each other, and wraps libsodium for hashing,
 * signatures and random bytes. The Base64 entry points are thin calls into one encoder and one
 * decoder, which vary by alphabet and padding rule. Key creation, signing, verifying and random
 * output pass through ensureSodium before they use the library. A DateTime is a count of
 * microseconds since 1970 plus a UTC flag: civil() derives the calendar fields from it, while
 * parsing and building from fields go the other way. Malformed text ends in a FormatError, or in
 * an empty optional from the try functions.
 */
#include "base/codec.h"

#include <cstring>
#include <ctime>
#include <new>

#include <sodium.h>

namespace tovira::base {

namespace {

// libsodium must be initialised once before its random source or signatures are used;
// `sodium_init` is itself safe to call more than once, the static makes it happen once.
void ensureSodium() {
  // An initialiser that throws leaves the static uninitialised, so a failed start raises
  // StateError and the next call tries again.
  static const bool ready = [] {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0)
      throw StateError("the cryptography library could not be initialised");
    return true;
  }();
  (void)ready;
}

// ---- Base64 ----

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and writes them as four 6-bit digits, highest first. A last group
// of one or two bytes gives two or three digits, filled up with "=" if padding is on: "Man"
// becomes "TWFu", "Ma" becomes "TWE=" and "M" becomes "TQ==".
std::string encodeWith(ByteView bytes, const char* alphabet, bool padding) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve 6 / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The absent bytes count as zero bits: "M" is 0x4d, which gives the digits 19 and 16, "T" and
    // "Q".
    const std::uint32_t v = bytes[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (padding)
      out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (padding)
      out += '=';
  }
  return out;
}

// Gives -1 for a character outside the chosen alphabet, so "+" fails in URL-safe mode and "-" in
// standard mode.
int valueOf(char c, bool urlSafe) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (urlSafe) {
    if (c == '-')
      return 62;
    if (c == '_')
      return 63;
  } else {
    if (c == '+')
      return 62;
    if (c == '/')
      return 63;
  }
  return -1;
}

// Checks the whole text first and converts afterwards, so the conversion loop never meets a
// character without a value.
Bytes decodeWith(std::string_view text, bool urlSafe) {
  // Padding: at most two "=" and only at the very end.
  std::size_t dataLength = text.size();
  while (dataLength > 0 && text[dataLength - 1] == '=')
    --dataLength;
  const std::size_t padding = text.size() - dataLength;
  // Runs before the length checks, so a bad character is reported with its position even if the
  // length is wrong too. Trailing "=" are already cut off, so one found here has data after it.
  for (std::size_t i = 0; i < dataLength; ++i) {
    if (valueOf(text[i], urlSafe) < 0) {
      if (text[i] == '=')
        throw FormatError("Invalid padding character (at character " + std::to_string(i) + ")");
      throw FormatError("Invalid character (at character " + std::to_string(i) + ")");
    }
  }
  if (padding > 2)
    throw FormatError("Invalid padding character");
  // Standard text must come in whole groups of four. URL-safe text may leave the padding out, but
  // once it has any it is held to the same rule.
  if (padding > 0 || !urlSafe) {
    if (text.size() % 4 != 0)
      throw FormatError("Invalid length, must be multiple of four");
    // "=" only fills the last group: "AA==" or "AAA=", never a whole group of "=".
    if (padding > 0 && dataLength % 4 != 4 - padding)
      throw FormatError("Invalid padding character");
  } else if (dataLength % 4 == 1) {
    // A single leftover digit carries 6 bits, too few for a byte; two or three leftover digits are
    // accepted.
    throw FormatError("Invalid length");
  }

  Bytes out;
  out.reserve(dataLength * 3 / 4);
  // At most 12 unwritten bits wait here, so whatever is shifted out at the top has already been
  // written. "TWE=" brings 18 bits: two bytes go out and the last 2 bits are ignored.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < dataLength; ++i) {
    buffer = (buffer << 6) | static_cast<std::uint32_t>(valueOf(text[i], urlSafe));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

// ---- Time arithmetic (proleptic Gregorian calendar) ----

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// Days since 1970-01-01 of a civil date; exact over the whole range of `int` years.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end of a year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: year -1 is year 399 of era -1, which keeps yoe within 0 to
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // From March on, month lengths repeat in runs of five that total 153 days, which this formula
  // reproduces: April, month 1, starts at day (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 itself, era is 4, yoe 369, doy 306 and doe 135080, so the result is 584388 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same eras and March-based years.
void civilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so far, so that dividing by 365 hits the right year: for doe 135080 it
  // is (135080 - 92 + 3 - 0) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Counts months from March: doy 306 gives 1532 / 153 = 10, then day 306 - 306 + 1 = 1 and month
  // 10 - 9 = 1, the first of January.
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February get back the year that daysFromCivil takes from them.
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

// A century is a leap year only if 400 divides it: 2000 is one, 1900 is not.
bool isLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month indexes the table unchecked, so it must be 1 to 12; validFields tests that first.
int daysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

// Plain division rounds towards zero, which would put times before 1970 into the wrong second or
// day. This rounds down instead: -1 over 1000 gives -1, not 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0)))
    --q;
  return q;
}

// The month test has to stay ahead of daysInMonth, which relies on it. Hour 24 and second 60 are
// refused.
bool validFields(int year, int month, int day, int hour, int minute, int second, int ms, int us) {
  return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month) && hour >= 0 &&
         hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59 && ms >= 0 &&
         ms <= 999 && us >= 0 && us <= 999;
}

// Does no checking of its own, so the fields must have passed validFields; fraction is in
// microseconds.
std::int64_t utcMicros(int year, int month, int day, int hour, int minute, int second,
                       std::int64_t fraction) {
  const std::int64_t seconds =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return seconds * kMicrosPerSecond + fraction;
}

// The instant of a wall-clock time in the machine's zone, as the C library resolves it (a time
// skipped by a daylight-saving change moves forward).
std::int64_t localMicros(int year, int month, int day, int hour, int minute, int second,
                         std::int64_t fraction) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies; 0 would declare the
  // fields to be standard time.
  tm.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&tm);
  return static_cast<std::int64_t>(seconds) * kMicrosPerSecond + fraction;
}

// ---- ISO-8601 reading ----

class Cursor {
public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool atEnd() const { return pos_ == text_.size(); }
  // The end reads as a null character, which matches none of the separators parseIso asks for, so
  // take() needs no bounds check.
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (peek() != c)
      return false;
    ++pos_;
    return true;
  }
  bool isDigit(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() && text_[pos_ + ahead] >= '0' && text_[pos_ + ahead] <= '9';
  }
  // Exactly `count` digits.
  std::optional<int> digits(int count) {
    // A failure can leave the position behind digits already read. That is harmless because
    // parseIso then gives up on the whole text.
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (!isDigit())
        return std::nullopt;
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }

private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads from left to right without backtracking, and fails unless the whole text is used up. The
// year has exactly four digits and no sign. A time with a zone becomes a UTC value, one without
// becomes a local value.
std::optional<DateTime> parseIso(std::string_view text) {
  Cursor in(text);
  auto year = in.digits(4);
  if (!year)
    return std::nullopt;
  // The first hyphen decides the form: "2024-01-02" and "20240102" are accepted, "2024-0102" is
  // not.
  const bool extended = in.take('-');
  auto month = in.digits(2);
  if (!month || (extended && !in.take('-')))
    return std::nullopt;
  auto day = in.digits(2);
  if (!day)
    return std::nullopt;

  // These defaults stand for whatever the text leaves out, so a bare date means midnight local
  // time.
  int hour = 0, minute = 0, second = 0;
  std::int64_t fraction = 0;
  bool hasZone = false;
  int offsetSeconds = 0;
  if (!in.atEnd()) {
    if (!in.take('T') && !in.take(' '))
      return std::nullopt;
    auto h = in.digits(2);
    if (!h)
      return std::nullopt;
    hour = *h;
    // A colon must be followed by the next field; each field is optional after the hour.
    const bool colon = in.take(':');
    if (colon || in.isDigit()) {
      auto m = in.digits(2);
      if (!m)
        return std::nullopt;
      minute = *m;
      const bool colon2 = in.take(':');
      if (colon2 || in.isDigit()) {
        auto s = in.digits(2);
        if (!s)
          return std::nullopt;
        second = *s;
        if (in.take('.') || in.take(',')) {
          if (!in.isDigit())
            return std::nullopt;
          // Digits after the sixth are read but cut off, not rounded, and a short fraction is
          // filled with zeros: ".5" gives 500000 and ".1234567" gives 123456.
          int count = 0;
          while (in.isDigit()) {
            const int digit = *in.digits(1);
            if (count < 6)
              fraction = fraction * 10 + digit;
            ++count;
          }
          for (; count < 6; ++count)
            fraction *= 10;
        }
      }
    }
    // A blank may stand before the zone, never alone at the end.
    if (in.take(' ') && in.atEnd())
      return std::nullopt;
    if (in.take('Z') || in.take('z')) {
      hasZone = true;
    } else if (in.peek() == '+' || in.peek() == '-') {
      // The comma expression consumes the "+" and yields 1.
      const int sign = in.take('-') ? -1 : (in.take('+'), 1);
      auto oh = in.digits(2);
      if (!oh || *oh > 23)
        return std::nullopt;
      int om = 0;
      const bool colon3 = in.take(':');
      if (colon3 || in.isDigit()) {
        auto m = in.digits(2);
        if (!m || *m > 59)
          return std::nullopt;
        om = *m;
      }
      hasZone = true;
      offsetSeconds = sign * (*oh * 3600 + om * 60);
    }
    if (!in.atEnd())
      return std::nullopt;
  }
  // digits() only proves that digits were there, so month 13 or 30 February is caught here. The
  // fraction cannot exceed 999999, hence the two zeros.
  if (!validFields(*year, *month, *day, hour, minute, second, 0, 0))
    return std::nullopt;
  if (hasZone) {
    // Local time is UTC plus the offset, so the offset is subtracted: 05:30+05:30 has an offset of
    // 19800 seconds and becomes 00:00 UTC. The offset itself is not kept.
    const std::int64_t micros = utcMicros(*year, *month, *day, hour, minute, second, fraction) -
                                static_cast<std::int64_t>(offsetSeconds) * kMicrosPerSecond;
    return DateTime::fromMicroseconds(micros, true);
  }
  return DateTime::fromMicroseconds(
      localMicros(*year, *month, *day, hour, minute, second, fraction), false);
}

// The width is a minimum, and longer numbers are written in full. The value must not be negative,
// or the zeros would land before its sign.
void appendPadded(std::string& out, std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width)
    out.append(width - digits.size(), '0');
  out += digits;
}

} // namespace

// ---- Base64 ----

std::string base64Encode(ByteView bytes) {
  return encodeWith(bytes, kStandardAlphabet, true);
}

std::string base64UrlEncode(ByteView bytes, bool padding) {
  return encodeWith(bytes, kUrlAlphabet, padding);
}

// Padding is required: "TWE=" decodes, "TWE" is a FormatError.
Bytes base64Decode(std::string_view text) {
  return decodeWith(text, false);
}
// Padding is optional: both "TWE=" and "TWE" decode.
Bytes base64UrlDecode(std::string_view text) {
  return decodeWith(text, true);
}

// Must catch everything, running out of memory included, because an exception leaving a noexcept
// function ends the program.
std::optional<Bytes> tryBase64Decode(std::string_view text) noexcept {
  try {
    return decodeWith(text, false);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Bytes> tryBase64UrlDecode(std::string_view text) noexcept {
  try {
    return decodeWith(text, true);
  } catch (...) {
    return std::nullopt;
  }
}

// ---- Hex ----

std::string hexEncode(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half goes first, so 0x2f gives "2f".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// ---- SHA-256 ----

static_assert(sizeof(crypto_hash_sha256_state) <= 128);
// Sha256 keeps its state in a plain buffer of 128 bytes aligned to 64. These two checks stop the
// build if the library's type does not fit it.
static_assert(alignof(crypto_hash_sha256_state) <= 64);

Sha256Digest sha256(ByteView bytes) {
  Sha256Digest digest;
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return digest;
}

std::string sha256Hex(ByteView bytes) {
  return hexEncode(sha256(bytes));
}

// Builds the library's state inside state_, without a heap allocation; update and finish reach it
// by casting the same buffer.
Sha256::Sha256() {
  crypto_hash_sha256_init(new (state_) crypto_hash_sha256_state);
}

// Where the data is split makes no difference: "ab" followed by "c" hashes like "abc".
Sha256& Sha256::update(ByteView bytes) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_), bytes.data(),
                            bytes.size());
  return *this;
}

// Ends the hash; the object must not be updated or finished again afterwards.
Sha256Digest Sha256::finish() {
  Sha256Digest digest;
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), digest.data());
  return digest;
}

std::string Sha256::finishHex() {
  return hexEncode(finish());
}

// ---- Ed25519 ----

static_assert(crypto_sign_SEEDBYTES == 32 && crypto_sign_PUBLICKEYBYTES == 32 &&
              crypto_sign_BYTES == 64);

// sodium_memzero is used because a compiler may drop an ordinary clearing of memory that is about
// to go away. Each copy of a pair wipes its own seed.
Ed25519KeyPair::~Ed25519KeyPair() {
  sodium_memzero(seed.data(), seed.size());
}

// Only the seed is drawn at random; fromSeed derives the public key from it. The local pair wipes
// its seed on return.
Ed25519KeyPair Ed25519KeyPair::generate() {
  ensureSodium();
  Ed25519KeyPair pair;
  randombytes_buf(pair.seed.data(), pair.seed.size());
  return fromSeed(pair.seed);
}

Ed25519KeyPair Ed25519KeyPair::fromSeed(ByteView seed) {
  // Has to precede the memcpy, which copies seed.size() bytes: a longer input would overrun the
  // array, a shorter one would leave zeros in the key.
  if (seed.size() != crypto_sign_SEEDBYTES) {
    throw ArgumentError("seed", "an Ed25519 seed has 32 bytes, not " + std::to_string(seed.size()));
  }
  ensureSodium();
  Ed25519KeyPair pair;
  std::memcpy(pair.seed.data(), seed.data(), seed.size());
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pair.publicKey.data(), secret, pair.seed.data());
  // The expanded secret is needed only to derive the public key, so it is cleared from the stack
  // at once.
  sodium_memzero(secret, sizeof secret);
  return pair;
}

// Derives the secret key anew from the seed on each call and wipes it after signing. The pair's
// stored publicKey is not used.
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
  // The library takes bare pointers and assumes these lengths, so a shorter buffer would be read
  // past its end.
  if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  // The function is noexcept, so a library that fails to start counts as a failed verification.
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
  // An empty vector may have a null data pointer, so it is not handed to the library.
  if (count > 0)
    randombytes_buf(out.data(), count);
  return out;
}

std::string randomHex(std::size_t byteCount) {
  return hexEncode(randomBytes(byteCount));
}

std::string uuidV4() {
  Bytes b = randomBytes(16);
  // Puts the version, 4, into the upper half of the byte: 0xff becomes 0x4f.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits to 10, the UUID variant, so this digit is 8, 9, a or b: 0xff becomes
  // 0xbf.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = hexEncode(b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

// ---- UTF-8 ----

namespace {
// Offset of the first byte that breaks strict UTF-8, or npos.
std::size_t firstInvalidUtf8(ByteView s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    // These bounds apply to the second byte only and are narrowed for some lead bytes; later bytes
    // may be anything from 0x80 to 0xbf.
    std::uint8_t low = 0x80, high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      if (c == 0xe0)
        low = 0xa0; // overlong
      if (c == 0xed)
        high = 0x9f; // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      if (c == 0xf0)
        low = 0x90; // overlong
      if (c == 0xf4)
        high = 0x8f; // above U+10FFFF
    } else {
      // Catches stray continuation bytes, 0xc0 and 0xc1, which could only begin overlong forms,
      // and everything from 0xf5 up.
      return i;
    }
    for (std::size_t k = 1; k < length; ++k) {
      // A sequence cut short by the end is reported at its lead byte, a wrong follower at its own
      // place: e2 82 gives 0, e2 41 gives 1.
      if (i + k >= n)
        return i;
      const std::uint8_t cc = s[i + k];
      if (k == 1 ? (cc < low || cc > high) : (cc < 0x80 || cc > 0xbf))
        return i + k;
    }
    i += length;
  }
  return std::string_view::npos;
}
} // namespace

bool isValidUtf8(std::string_view bytes) noexcept {
  return firstInvalidUtf8(asBytes(bytes)) == std::string_view::npos;
}

// Rejects the text as a whole at the first bad byte; nothing is replaced or skipped.
std::string decodeUtf8(ByteView bytes) {
  const std::size_t bad = firstInvalidUtf8(bytes);
  if (bad != std::string_view::npos) {
    throw FormatError("Invalid UTF-8 byte (at offset " + std::to_string(bad) + ")");
  }
  return bytesToString(bytes);
}

std::optional<std::string> tryDecodeUtf8(ByteView bytes) {
  if (firstInvalidUtf8(bytes) != std::string_view::npos)
    return std::nullopt;
  return bytesToString(bytes);
}

// ---- DateTime ----

DateTime DateTime::fromMicroseconds(std::int64_t microsecondsSinceEpoch, bool isUtc) {
  DateTime value;
  value.micros_ = microsecondsSinceEpoch;
  value.utc_ = isUtc;
  return value;
}

DateTime DateTime::fromMilliseconds(std::int64_t millisecondsSinceEpoch, bool isUtc) {
  return fromMicroseconds(millisecondsSinceEpoch * 1000, isUtc);
}

// Out-of-range fields are refused, not carried over: 31 April is an ArgumentError, not 1 May.
DateTime DateTime::utc(int year, int month, int day, int hour, int minute, int second,
                       int millisecond, int microsecond) {
  if (!validFields(year, month, day, hour, minute, second, millisecond, microsecond)) {
    throw ArgumentError("date", "calendar field out of range");
  }
  return fromMicroseconds(
      utcMicros(year, month, day, hour, minute, second, millisecond * 1000 + microsecond), true);
}

DateTime DateTime::local(int year, int month, int day, int hour, int minute, int second,
                         int millisecond, int microsecond) {
  if (!validFields(year, month, day, hour, minute, second, millisecond, microsecond)) {
    throw ArgumentError("date", "calendar field out of range");
  }
  return fromMicroseconds(
      localMicros(year, month, day, hour, minute, second, millisecond * 1000 + microsecond), false);
}

DateTime DateTime::now() {
  const auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return DateTime(now, false);
}

std::optional<DateTime> DateTime::tryParse(std::string_view text) {
  return parseIso(text);
}

DateTime DateTime::parse(std::string_view text) {
  if (auto value = parseIso(text))
    return *value;
  throw FormatError("Invalid date format: " + std::string(text));
}

// Rounds down, in line with civil(): one microsecond before 1970 is millisecond -1, not 0.
std::int64_t DateTime::millisecondsSinceEpoch() const noexcept {
  return floorDiv(micros_, 1000);
}

CivilTime DateTime::civil() const {
  // Rounding down keeps the fraction within 0 to 999999: for micros_ -1 the second is -1 and the
  // fraction 999999.
  const std::int64_t seconds = floorDiv(micros_, kMicrosPerSecond);
  const std::int64_t fraction = micros_ - seconds * kMicrosPerSecond;
  CivilTime out;
  out.millisecond = static_cast<int>(fraction / 1000);
  out.microsecond = static_cast<int>(fraction % 1000);
  if (utc_) {
    // Rounds down again so that rest stays within 0 to 86399: second -1 is day -1 with rest 86399,
    // or 1969-12-31 23:59:59.
    const std::int64_t days = floorDiv(seconds, 86400);
    const std::int64_t rest = seconds - days * 86400;
    civilFromDays(days, out.year, out.month, out.day);
    out.hour = static_cast<int>(rest / 3600);
    out.minute = static_cast<int>(rest / 60 % 60);
    out.second = static_cast<int>(rest % 60);
    // 1970-01-01 was a Thursday.
    out.weekday = static_cast<int>(((days % 7) + 7 + 3) % 7) + 1;
  } else {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    // The C library numbers Sunday 0, while weekday runs from 1 for Monday to 7 for Sunday, as in
    // the UTC branch.
    out.weekday = tm.tm_wday == 0 ? 7 : tm.tm_wday;
  }
  return out;
}

std::string DateTime::toIso8601String() const {
  const CivilTime c = civil();
  std::string out;
  out.reserve(32);
  // Years of up to four digits are padded to four, with a sign only if negative; larger ones carry
  // a sign and at least six digits, so 12345 becomes "+012345".
  if (c.year >= -9999 && c.year <= 9999) {
    if (c.year < 0)
      out += '-';
    appendPadded(out, c.year < 0 ? -static_cast<std::int64_t>(c.year) : c.year, 4);
  } else {
    out += c.year < 0 ? '-' : '+';
    appendPadded(out, c.year < 0 ? -static_cast<std::int64_t>(c.year) : c.year, 6);
  }
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += 'T';
  appendPadded(out, c.hour, 2);
  out += ':';
  appendPadded(out, c.minute, 2);
  out += ':';
  appendPadded(out, c.second, 2);
  out += '.';
  appendPadded(out, c.millisecond, 3);
  // Microseconds extend the three millisecond digits to six, and are left out when zero: ".250" or
  // ".250007".
  if (c.microsecond != 0)
    appendPadded(out, c.microsecond, 3);
  // Local times get no suffix, and parseIso reads a text without a zone as local time.
  if (utc_)
    out += 'Z';
  return out;
}

// ---- JSON ----

Json parseJson(std::string_view text) {
  // Translates the JSON library's exceptions, so callers only need to handle FormatError for bad
  // text.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw FormatError(e.what());
  }
}

std::optional<Json> tryParseJson(std::string_view text) noexcept {
  try {
    // With exceptions turned off, a syntax error comes back as a discarded value; the catch below
    // is for other failures, such as running out of memory.
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
      return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::string encodeJson(const Json& value) {
  try {
    // dump throws if a string in the value is not valid UTF-8, which callers see as a FormatError.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    throw FormatError(e.what());
  }
}

} // namespace tovira::base
