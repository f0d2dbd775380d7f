#include "models/runtime_error.h"

#include <array>

#include "base/errors.h"
#include "models/json_readers.h"

namespace tovira {

namespace {

constexpr std::string_view kTimedOut = "Request timed out";
constexpr std::string_view kManifestUnavailable =
    "Service configuration is temporarily unavailable. Please refresh and try again.";

// Printed prefixes of our error kinds, removed in this order, each from the text the previous
// one left. The socket variant of the HTTP client's prefix is tried before the plain one.
constexpr std::array<std::array<std::string_view, 2>, 5> kPrefixes = {{
    {"Bad state:", ""},
    {"StateError:", ""},
    {"Exception:", ""},
    {"ClientException with SocketException:", "ClientException:"},
    {"SocketException:", ""},
}};

bool containsAsciiInsensitive(std::string_view text, std::string_view lowerNeedle) {
  return detail::lowerText(text).find(lowerNeedle) != std::string::npos;
}

std::string formatText(std::string text, bool timeoutKind) {
  text = detail::trimText(text);
  if (timeoutKind)
    return std::string(kTimedOut);
  if (containsAsciiInsensitive(text, "timeoutexception") ||
      containsAsciiInsensitive(text, "future not completed")) {
    return std::string(kTimedOut);
  }
  for (const auto& alternatives : kPrefixes) {
    for (std::string_view prefix : alternatives) {
      if (prefix.empty() || !text.starts_with(prefix))
        continue;
      // The prefix pattern also takes the blanks after it.
      text = detail::trimText(std::string_view(text).substr(prefix.size()));
      break;
    }
  }
  text = detail::trimText(text);
  if (containsAsciiInsensitive(text, "invalid client manifest response")) {
    return std::string(kManifestUnavailable);
  }
  return text;
}

} // namespace

std::string formatRuntimeError(const std::exception& error) {
  return formatText(error.what(), dynamic_cast<const base::TimeoutError*>(&error) != nullptr);
}

std::string formatRuntimeError(std::exception_ptr error) {
  if (!error)
    return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return formatRuntimeError(e);
  } catch (...) {
    return formatText(base::describeException(std::current_exception()), false);
  }
}

std::string formatRuntimeErrorText(std::string_view printed) {
  return formatText(std::string(printed), false);
}

} // namespace tovira
