#pragma once

// ISO-8601 times: an instant with microsecond precision that knows whether it is meant in
// UTC or in local time.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace tovira::base {

// ---- Times ----

// Calendar fields of a time in its own zone (UTC, or the machine's local time).
struct CivilTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int microsecond = 0;
  // 1 = Monday ... 7 = Sunday.
  int weekday = 4;
  bool operator==(const CivilTime&) const = default;
};

// An instant with microsecond precision plus whether it is meant in UTC or in local time, which
// decides how it is written and what its calendar fields are. Comparison is by instant first.
class DateTime {
public:
  using Instant = std::chrono::sys_time<std::chrono::microseconds>;

  DateTime() = default;
  DateTime(Instant instant, bool isUtc)
      : micros_(instant.time_since_epoch().count()), utc_(isUtc) {}

  static DateTime fromMicroseconds(std::int64_t microsecondsSinceEpoch, bool isUtc);
  static DateTime fromMilliseconds(std::int64_t millisecondsSinceEpoch, bool isUtc);
  // The given calendar fields read in UTC; an `ArgumentError` for a field out of range.
  static DateTime utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                      int millisecond = 0, int microsecond = 0);
  // The given calendar fields read in local time.
  static DateTime local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int millisecond = 0, int microsecond = 0);
  static DateTime now();
  static DateTime nowUtc() { return now().toUtc(); }

  // ISO-8601: a date ("2026-01-02" or "20260102"), optionally followed by "T" or a blank and a
  // time "hh", "hh:mm", "hh:mm:ss" (colons optional) with optional fractions after "." or ","
  // (digits past the sixth are dropped), then optionally "Z" or an offset "+hh", "+hhmm",
  // "+hh:mm" (a blank may precede the zone). With a zone the value is an instant in UTC; without
  // one the time is local. No trimming; fields out of range (month 13, 30 February, 24:00) are
  // refused. `parse` fails with a `FormatError`.
  static std::optional<DateTime> tryParse(std::string_view text);
  static DateTime parse(std::string_view text);

  std::int64_t microsecondsSinceEpoch() const noexcept { return micros_; }
  // Whole milliseconds, rounded toward minus infinity.
  std::int64_t millisecondsSinceEpoch() const noexcept;
  Instant instant() const noexcept { return Instant(std::chrono::microseconds(micros_)); }
  bool isUtc() const noexcept { return utc_; }

  DateTime toUtc() const noexcept { return fromMicroseconds(micros_, true); }
  DateTime toLocal() const noexcept { return fromMicroseconds(micros_, false); }
  // Calendar fields in this value's zone.
  CivilTime civil() const;

  // "2026-01-02T03:04:05.123Z" for UTC (microseconds written only when not zero:
  // "...05.123456Z"); the same without "Z" for local time.
  std::string toIso8601String() const;

  DateTime operator+(std::chrono::microseconds delta) const noexcept {
    return fromMicroseconds(micros_ + delta.count(), utc_);
  }
  DateTime operator-(std::chrono::microseconds delta) const noexcept {
    return fromMicroseconds(micros_ - delta.count(), utc_);
  }
  std::chrono::microseconds operator-(const DateTime& other) const noexcept {
    return std::chrono::microseconds(micros_ - other.micros_);
  }

  auto operator<=>(const DateTime&) const = default;
  bool operator==(const DateTime&) const = default;
  bool isBefore(const DateTime& other) const noexcept { return micros_ < other.micros_; }
  bool isAfter(const DateTime& other) const noexcept { return micros_ > other.micros_; }
  bool isAtSameMomentAs(const DateTime& other) const noexcept { return micros_ == other.micros_; }

private:
  std::int64_t micros_ = 0;
  bool utc_ = true;
};

} // namespace tovira::base
