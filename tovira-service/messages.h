#pragma once

// Texts of the service's one-line failure reports and HTTP answers.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovira::service {

// A failure whose text is shown as it stands (no technical prefix), in start-up lines and in
// HTTP answers.
class ServiceError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The value in double quotes with quotes, backslashes and control characters escaped, as the
// start-up lines show outside input.
std::string quoted(std::string_view value);

// The bare text of a failure: the message of our own errors without their printed prefix.
std::string errorText(std::exception_ptr error);
std::string errorText(const std::exception& error);

// Text of the last system error for `operation` on `path`, such as
// "open /x: No such file or directory".
std::string systemErrorText(std::string_view operation, std::string_view path, int error);

} // namespace tovira::service
