#include "desktop/desktop_exec_argument.h"

#include "base/errors.h"

namespace tovira {

std::string linuxDesktopExecArgument(std::string_view path) {
  if (path.empty() || path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    throw base::ArgumentError("executable", "Invalid desktop path");
  // Inside a quoted Exec argument a backslash, double quote, backquote or dollar sign is
  // escaped by a backslash, and the key file's own escaping doubles every backslash again; a
  // percent sign is a field code unless doubled.
  std::string quoted = "\"";
  quoted.reserve(path.size() + 2);
  for (char c : path) {
    switch (c) {
    case '\\':
      quoted += "\\\\\\\\";
      break;
    case '"':
      quoted += "\\\\\"";
      break;
    case '`':
      quoted += "\\\\`";
      break;
    case '$':
      quoted += "\\\\$";
      break;
    case '%':
      quoted += "%%";
      break;
    default:
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

} // namespace tovira
