#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tovira {

// The one short text a failure shows to the user: time-outs become "Request timed out", the
// printed prefixes of our error kinds are stripped, and the manifest route's internal failure
// becomes a friendly sentence. It does not translate; callers pass the result on.
std::string formatRuntimeError(const std::exception& error);
std::string formatRuntimeError(std::exception_ptr error);

// The same rules applied to a failure's printed text alone (time-outs recognised by text only).
std::string formatRuntimeErrorText(std::string_view printed);

} // namespace tovira
