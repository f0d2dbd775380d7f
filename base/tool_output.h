#pragma once

// The output of the tools the client runs (curl, ip): its lines, and a failure's report in one
// short line for a message or the log.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace tovira::base {

// Lines split at line feeds (a carriage return before one belongs to the break); a text that
// ends with a line feed gives an empty last line.
std::vector<std::string_view> splitLines(std::string_view text);

// A short summary of a tool's error output: its first three lines that are not blank, trimmed
// and joined by " | "; longer than 240 characters, its first 237 and "...".
std::string toolErrorSummary(std::string_view output);
// "<program> exit <status>" (minus the signal number for a signal), then ": " and the summary
// of its error output when that is not empty.
std::string toolExitMessage(std::string_view program, const ProcessResult& run);
// A time-out in the whole seconds a tool takes its limits in: rounded up, at least 1.
std::int64_t toolTimeoutSeconds(std::chrono::milliseconds timeout);

} // namespace tovira::base
