#pragma once

// The service's log. Events go through GLib's structured log, with a domain per area, to the
// journal when one listens; without one, warnings and worse of the service's own domains (and
// whatever G_MESSAGES_DEBUG asks for) go to standard error. Standard error otherwise belongs to
// the one-line failure report, and standard output to the one-shot latency result: library
// chatter never reaches either.

#include <string>

#include <glib.h>

namespace tovira::service {

// Start-up, the core's life and the end of a run.
inline constexpr const char* kLogDomain = "TOVIRAService";
// Configurations and files handed in: what was refused and why.
inline constexpr const char* kConfigLogDomain = "TOVIRAService-Config";

// Installs the writer above for the whole process; called once, first thing in `main`.
void installServiceLog();

// One event of `domain` at `level`.
void logEvent(const char* domain, GLogLevelFlags level, const std::string& text);

// The one-line failure report: written to standard error as it stands, and to the journal.
void reportFailure(const std::string& line);

} // namespace tovira::service
