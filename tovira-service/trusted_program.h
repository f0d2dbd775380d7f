#pragma once

// Programs the service starts as root: only ones that root alone could have changed.

#include <filesystem>
#include <string>

namespace tovira::service {

// Throws `ServiceError` unless `program` (a resolved path) is a regular file owned by root that
// nobody else may write, in a folder of root's that nobody else may write, and so on up to "/"
// (a sticky folder of root's above counts, as nobody can move root's entries out of it). The
// refusal's text begins with `refused`. Nobody but root can then swap the file between this
// check and its start, so starting it by this path starts the file checked here.
void checkRootOwnedProgram(const std::filesystem::path& program, const std::string& refused);

// The service's own runtime program beside this one, started in this process's place with the
// same arguments (the process, its id and its parent stay): the one-shot latency mode is all
// that `TOVIRAService` itself runs, so a probe loads none of the libraries the service needs.
// As root the runtime must pass `checkRootOwnedProgram`. Returns only on failure, with the
// failure reported and the exit status 1.
int execServiceRuntime(char** argv);

// File name of the runtime program, beside `TOVIRAService`.
inline constexpr const char* kServiceRuntimeName = "TOVIRAServiceRuntime";

} // namespace tovira::service
