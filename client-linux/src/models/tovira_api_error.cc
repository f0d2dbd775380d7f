/*
 * Builds the API error and, on request, reads the device limit from its detail text.
 */
#include "models/tovira_api_error.h"

#include "models/json_readers.h"

namespace tovira {

// The base is initialised before the members, so `code` has not been moved from yet when it
// replaces an empty message.
TOVIRAApiError::TOVIRAApiError(std::string code, std::string message, std::string detail,
                               int statusCode)
    : base::Error(message, message.empty() ? code : message), code_(std::move(code)),
      detail_(std::move(detail)), statusCode_(statusCode) {}

std::int64_t TOVIRAApiError::deviceLimit() const {
  if (detail::trimView(detail_).empty())
    return 0;
  const Json decoded = Json::parse(detail_, nullptr, /*allow_exceptions=*/false);
  if (!decoded.is_object())
    return 0;
  return detail::_toInt(detail::valueAt(decoded, "device_limit"));
}

} // namespace tovira
