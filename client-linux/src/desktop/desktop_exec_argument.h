#pragma once

// Quoting a path as one argument of a desktop entry's Exec line, so the desktop's own parsing
// (the key file's escapes, then the Exec quoting, then the field codes) gives the path back
// unchanged. Used by the start-on-boot entry and by the release updates' recovery entry.

#include <string>
#include <string_view>

namespace tovira {

// The path between double quotes with backslash, double quote, backquote, dollar sign and
// percent sign escaped. An `ArgumentError` ("executable": "Invalid desktop path") for an empty
// path or one holding NUL, CR or LF, which no Exec line can carry.
std::string linuxDesktopExecArgument(std::string_view path);

} // namespace tovira
