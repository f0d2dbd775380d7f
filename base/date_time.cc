/*
 * Converts between calendar fields, ISO-8601 text and one signed count of microseconds since
 * 1970-01-01 UTC. A DateTime holds that count plus a flag for UTC or local, so changing the zone
 * leaves the instant alone. Text passes through a cursor-based parser and a field check, then
 * through pure day arithmetic for UTC or mktime for local time. On the way back civil splits the
 * count into fields, rounding downwards for times before 1970, and toIso8601String pads them.
 */
#include "base/date_time.h"

#include <ctime>

namespace tovira::base {

namespace {

// ---- Time arithmetic (proleptic Gregorian calendar) ----

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// Days since 1970-01-01 of a civil date; exact over the whole range of `int` years.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the end of the year, so January and February
  // belong to the year before.
  y -= m <= 2;
  // Takes 399 off a negative year first because C++ division truncates toward zero: year -1 lands
  // in era -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year, 0 on 1 March. The term (153 * n + 2) / 5 is the number of
  // days before month n: 31 for April, 306 for January.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Moves the origin to 1970. For 1970-01-01 the shifted year is 1969, so era is 4, yoe 369 and
  // doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Undoes the steps of daysFromCivil in reverse; both must keep the same March-based year and the
// same offset.
void civilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of doe before dividing by 365. Uncorrected, the last day of an era,
  // 146096, would give year 400; corrected it is 145999 / 365 = 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

bool isLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

// Quotient rounded toward minus infinity where plain division truncates: -1500 by 1000 gives -2,
// not -1. The step down needs a remainder and operands of different sign. b must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0)))
    --q;
  return q;
}

// Month is tested before day because daysInMonth uses it as an array index unchecked. Second 60 is
// refused, so a leap second cannot be entered.
bool validFields(int year, int month, int day, int hour, int minute, int second, int ms, int us) {
  return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month) && hour >= 0 &&
         hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59 && ms >= 0 &&
         ms <= 999 && us >= 0 && us <= 999;
}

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
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out whether daylight-saving time applies; the zero left by
  // tm{} would claim standard time.
  tm.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&tm);
  return static_cast<std::int64_t>(seconds) * kMicrosPerSecond + fraction;
}

// ---- ISO-8601 reading ----

class Cursor {
public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool atEnd() const { return pos_ == text_.size(); }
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
    // A failure leaves the digits read so far consumed, so the caller must give up rather than try
    // another form from here.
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

std::optional<DateTime> parseIso(std::string_view text) {
  Cursor in(text);
  auto year = in.digits(4);
  if (!year)
    return std::nullopt;
  // The first dash fixes the form: with it a second is required, without it the day must follow
  // the month directly, so "2026-0102" and "202601-02" both fail.
  const bool extended = in.take('-');
  auto month = in.digits(2);
  if (!month || (extended && !in.take('-')))
    return std::nullopt;
  auto day = in.digits(2);
  if (!day)
    return std::nullopt;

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
          int count = 0;
          // Digits past the sixth are still consumed, otherwise the end check below would refuse
          // the text: .1234567 gives 123456, while .5 is scaled up to 500000 after the loop.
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
      // An offset says how far the zone is ahead of UTC, hence the subtraction below: 10:00+05:30
      // has 19800 seconds and becomes 04:30 UTC.
      offsetSeconds = sign * (*oh * 3600 + om * 60);
    }
    if (!in.atEnd())
      return std::nullopt;
  }
  if (!validFields(*year, *month, *day, hour, minute, second, 0, 0))
    return std::nullopt;
  if (hasZone) {
    const std::int64_t micros = utcMicros(*year, *month, *day, hour, minute, second, fraction) -
                                static_cast<std::int64_t>(offsetSeconds) * kMicrosPerSecond;
    return DateTime::fromMicroseconds(micros, true);
  }
  return DateTime::fromMicroseconds(
      localMicros(*year, *month, *day, hour, minute, second, fraction), false);
}

// Pads with zeros on the left; a longer value is written in full. value must not be negative, or
// zeros would stand before the minus sign.
void appendPadded(std::string& out, std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width)
    out.append(width - digits.size(), '0');
  out += digits;
}

} // namespace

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

std::int64_t DateTime::millisecondsSinceEpoch() const noexcept {
  return floorDiv(micros_, 1000);
}

CivilTime DateTime::civil() const {
  const std::int64_t seconds = floorDiv(micros_, kMicrosPerSecond);
  // Between 0 and 999999 even before 1970: a count of -1 gives second -1 and fraction 999999, thus
  // 23:59:59.999999 on 1969-12-31 in UTC.
  const std::int64_t fraction = micros_ - seconds * kMicrosPerSecond;
  CivilTime out;
  out.millisecond = static_cast<int>(fraction / 1000);
  out.microsecond = static_cast<int>(fraction % 1000);
  if (utc_) {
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
    // tm_wday counts from Sunday as 0, the result from Monday as 1, so only Sunday needs changing.
    out.weekday = tm.tm_wday == 0 ? 7 : tm.tm_wday;
  }
  return out;
}

std::string DateTime::toIso8601String() const {
  const CivilTime c = civil();
  std::string out;
  out.reserve(32);
  // Years beyond four digits get a sign and at least six digits: 12345 gives +012345, while -5
  // stays in the short form as -0005.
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
  if (c.microsecond != 0)
    appendPadded(out, c.microsecond, 3);
  if (utc_)
    out += 'Z';
  return out;
}

} // namespace tovira::base
