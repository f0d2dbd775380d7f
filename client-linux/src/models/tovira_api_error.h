#pragma once

#include <cstdint>
#include <string>

#include "base/errors.h"

namespace tovira {

// A failed call of the service's API, as the request pipeline builds it. Prints its message, or
// its code when the message is empty.
class TOVIRAApiError : public base::Error {
public:
  TOVIRAApiError(std::string code, std::string message, std::string detail = {},
                 int statusCode = 0);

  const std::string& code() const noexcept { return code_; }
  // `message()` is the service's message (possibly empty).
  // Extra detail; for some refusals the text of a JSON object.
  const std::string& detail() const noexcept { return detail_; }
  int statusCode() const noexcept { return statusCode_; }

  bool isDeviceLimit() const { return code_ == "AUTH_DEVICE_LIMIT"; }
  bool isGeneratedAccountRecovery() const {
    return code_ == "AUTH_GENERATED_ACCOUNT_RECOVERY_REQUIRED";
  }
  // The account's device limit from the detail's "device_limit"; 0 when the detail is blank,
  // no JSON object, or holds no such number.
  std::int64_t deviceLimit() const;

private:
  std::string code_;
  std::string detail_;
  int statusCode_;
};

} // namespace tovira
