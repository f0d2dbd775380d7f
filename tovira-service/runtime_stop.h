#pragma once

// The one thing the application asks of root besides starting the runtime: ending a runtime that
// ignores the user's signals (one that an earlier run of the application started with
// administrator rights). The application pins that process with a pidfd before it asks for
// rights, and hands the pidfd over as standard input: the signal goes through it, so it reaches
// that process or nothing, however long the password prompt took and whoever got its pid since.

#include <string>
#include <vector>

namespace tovira::service {

// The command-line word of this mode; it stands alone.
inline constexpr const char* kStopRuntimeArgument = "--stop-runtime";

// Sends SIGTERM through the pidfd on `pidfdDescriptor` when it pins a process still running
// TOVIRAService or TOVIRACore. Gives the exit status: 0 when it was signalled or had ended
// already, 1 (after one line on standard error) when the descriptor is no pidfd or pins another
// program.
int stopRuntimeThroughPidfd(int pidfdDescriptor);

} // namespace tovira::service
