/*
 * Builds log entries stamped with the local time of day; `now` passes the current instant to `at`,
 * which does the formatting.
 */
#include "models/runtime_log_entry.h"

#include <cstdio>
#include <ctime>

namespace tovira {

RuntimeLogEntry RuntimeLogEntry::now(std::string level, std::string message) {
  return at(std::chrono::system_clock::now(), std::move(level), std::move(message));
}

RuntimeLogEntry RuntimeLogEntry::at(std::chrono::system_clock::time_point instant,
                                    std::string level, std::string message) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
  std::tm local{};
  // The reentrant call fills our own buffer, so threads logging together do not share one static
  // result.
  localtime_r(&seconds, &local);
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return {.time = stamp, .level = std::move(level), .message = std::move(message)};
}

} // namespace tovira
