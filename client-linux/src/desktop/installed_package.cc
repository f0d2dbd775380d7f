/*
 * Answers whether a program is the packaged copy and which version of the package is installed.
 * The first compares canonical paths, the second reads one line from a child process. The failures
 * they handle end as a plain "no" or an empty result.
 */
#include "desktop/installed_package.h"

#include <system_error>
#include <vector>

#include "base/process.h"
#include "base/text.h"

namespace tovira {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kQueryTimeoutMs = 2000;

} // namespace

bool isInstalledCopy(const fs::path& executable) {
  std::error_code error;
  // `canonical` needs an existing file, so a missing path counts as not installed.
  fs::path resolved = fs::canonical(executable, error);
  if (error)
    return false;
  return resolved == InstalledPackage::kRunnerPath || resolved == InstalledPackage::kServicePath;
}

base::Task<std::optional<std::string>> installedPackageVersion(RootCommands commands) {
  base::RunOptions options;
  options.timeoutMs = kQueryTimeoutMs;
  std::vector<std::string> argv{commands.dpkgQuery, "-W", "-f=${db:Status-Status} ${Version}",
                                std::string(InstalledPackage::kName)};
  try {
    base::ProcessResult result = co_await base::runProcess(std::move(argv), options);
    if (!result.succeeded())
      co_return std::nullopt;
    std::string line = base::trimText(result.stdoutText);
    // The database can still know a removed package by another status, such as "config-files".
    // Only "installed 1.2.3" passes and gives "1.2.3".
    constexpr std::string_view kInstalled = "installed ";
    if (!line.starts_with(kInstalled))
      co_return std::nullopt;
    std::string version = base::trimText(std::string_view(line).substr(kInstalled.size()));
    if (version.empty())
      co_return std::nullopt;
    co_return version;
  } catch (const base::Error&) {
    co_return std::nullopt;
  }
}

} // namespace tovira
