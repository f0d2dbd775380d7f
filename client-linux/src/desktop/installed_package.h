#pragma once

// The installed Debian package as the client relies on it: where the trusted copy lives, the
// launch link, the polkit action of the service, and the programs that act as root or on the
// system's package database. Those programs are the root seams: the client always runs them from
// the `RootCommands` it is handed, so tests hand in stand-ins (scripts that record their
// arguments) and exercise every step up to the privileged call without root.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"

namespace tovira {

struct InstalledPackage {
  static constexpr std::string_view kName = "tovira";
  // The trusted installed copy: runner, lib/, data/, TOVIRAService and TOVIRACore.
  static constexpr std::string_view kInstallDirectory = "/opt/tovira";
  static constexpr std::string_view kLaunchLink = "/usr/bin/tovira";
  static constexpr std::string_view kRunnerPath = "/opt/tovira/tovira";
  static constexpr std::string_view kServicePath = "/opt/tovira/TOVIRAService";
  // The polkit action whose message pkexec shows for the service (data/ installs it).
  static constexpr std::string_view kServiceAction = "com.tovira.linux.service";
};

// The programs run with or for root rights, by absolute path.
struct RootCommands {
  std::string pkexec = "/usr/bin/pkexec";
  std::string dpkg = "/usr/bin/dpkg";
  std::string dpkgQuery = "/usr/bin/dpkg-query";
  std::string dpkgRepack = "/usr/bin/dpkg-repack";
};

// Whether `executable` (links resolved) is the installed copy's runner or service, the only
// programs an elevated start may run.
bool isInstalledCopy(const std::filesystem::path& executable);

// The version of the installed package as the package database knows it; nothing when it is not
// installed or the query fails. Waits at most 2 s for `dpkg-query`.
base::Task<std::optional<std::string>> installedPackageVersion(RootCommands commands = {});

} // namespace tovira
