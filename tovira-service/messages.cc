/*
 * Builds the texts that failure reports are made of: escaped quotations of outside values, the
 * message of a caught exception, and a system error with its operation and path.
 */
#include "tovira-service/messages.h"

#include <cstdio>
#include <cstring>

#include "base/errors.h"

namespace tovira::service {

std::string quoted(std::string_view value) {
  std::string out = "\"";
  // Unsigned, so UTF-8 bytes from 0x80 up don't compare as negative and pass through unescaped.
  for (unsigned char c : value) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      // Control characters without a short form become two hex digits: byte 0x1b gives \x1b.
      if (c < 0x20 || c == 0x7f) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        out += escaped;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  out += '"';
  return out;
}

std::string errorText(const std::exception& error) {
  if (auto* own = dynamic_cast<const base::Error*>(&error))
    return own->message();
  return error.what();
}

std::string errorText(std::exception_ptr error) {
  if (!error)
    return {};
  try {
    // Rethrowing is how the exception behind the pointer is reached; a null one returned above.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorText(e);
  } catch (...) {
    return "unknown failure";
  }
}

std::string systemErrorText(std::string_view operation, std::string_view path, int error) {
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(error);
  return text;
}

} // namespace tovira::service
