#include "base/errors.h"

#include <cstdio>
#include <cstring>

namespace tovira::base {

// Formats like "0:00:12.000000" so the text matches what readers of our logs expect from a
// time-out: hours, minutes, seconds and microseconds.
std::string TimeoutError::durationText(long long ms) {
  if (ms < 0)
    ms = 0;
  long long micros = (ms % 1000) * 1000;
  long long seconds = ms / 1000;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld.%06lld", seconds / 3600,
                (seconds / 60) % 60, seconds % 60, micros);
  return buffer;
}

// "FileSystemException: Cannot open file, path = '/x' (OS Error: No such file or directory,
// errno = 2)": the operation, the path and the system's own words for the cause.
std::string FileSystemError::printedForm(const char* kind, const std::string& message,
                                         const std::string& path, int osError) {
  std::string text = std::string(kind) + ": " + message;
  if (!path.empty())
    text += ", path = '" + path + "'";
  if (osError != 0) {
    text += " (OS Error: ";
    text += std::strerror(osError);
    text += ", errno = " + std::to_string(osError) + ")";
  }
  return text;
}

std::string describeException(std::exception_ptr error) {
  if (!error)
    return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

} // namespace tovira::base
