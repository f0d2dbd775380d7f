#pragma once

// The one step that runs as root when a package is installed through the package manager or
// reinstalled for a rollback. The package the client verified sits in a folder of the user's;
// between that check and the package manager's read, whoever can write there could swap the
// file. So the root side copies it into a fresh folder only root can enter, checks the copy's
// SHA-256 against the digest the client verified, and hands only that copy to dpkg or apt-get.
// The step is a constant text run by "/bin/sh -c" with its arguments quoted; nothing it is
// given is evaluated.

#include <string>
#include <string_view>
#include <vector>

namespace tovira {

// The shell text of the root step. Arguments: the mode ("apt-get", "dpkg" or "rollback"), the
// package's absolute path, its expected SHA-256 (64 lower-case hexadecimal characters).
extern const char* const kPrivilegedPackageInstallScript;
// Its name in process lists and error messages ($0).
inline constexpr const char* kPrivilegedPackageInstallName = "tovira-install";
inline constexpr const char* kPkexecPath = "/usr/bin/pkexec";

// The arguments of "/usr/bin/pkexec" that run the root step in `mode` on `package`.
std::vector<std::string> privilegedPackageInstallArguments(std::string_view mode,
                                                           std::string_view package,
                                                           std::string_view sha256);

} // namespace tovira
