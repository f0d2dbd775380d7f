#pragma once

// The release updater: downloads the release's DEB package and proves it (HTTPS from an
// official host, a safe name, the announced size and SHA-256, a DEB header, the system's
// architecture), then installs it inside a recovery transaction through the first installer the
// desktop offers. The composition root makes one per run and hands it to the controller; the
// package verified in this run lives only in memory, so only this run can install it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/task.h"
#include "models/account_commerce_records.h"
#include "update/linux_release_process_runner.h"
#include "update/linux_update_recovery.h"
#include "update/release_update_state.h"

namespace tovira::base {
class Clock;
}

namespace tovira {

using LinuxReleaseProgressCallback = std::function<void(LinuxReleaseProgress)>;

class LinuxReleaseUpdater {
public:
  virtual ~LinuxReleaseUpdater() = default;
  virtual base::Task<VerifiedLinuxReleasePackage>
  downloadAndVerify(ReleaseUpdateInfo release, LinuxReleaseProgressCallback progress,
                    std::optional<int> proxyPort) = 0;
  virtual base::Task<void> install(ReleaseUpdateInfo release,
                                   VerifiedLinuxReleasePackage package) = 0;
  virtual base::Task<void> openDownloadDirectory(VerifiedLinuxReleasePackage package) = 0;
  virtual bool isDebianFamily() const = 0;
};

struct LinuxReleaseUpdaterOptions {
  // Whether a download may come from a host: the service's domain families and the hosts of
  // its signed lists (`ApiEndpoints::isOfficialDownloadHost`).
  std::function<bool(std::string_view host)> isOfficialHost;
  // Where packages are downloaded to; empty: the per-user cache folder
  // (`defaultDownloadDirectory`).
  std::filesystem::path downloadDirectory{};
  std::filesystem::path osReleasePath = "/etc/os-release";
  // The base of each download's HTTP client (trust store); the proxy is set per download.
  base::HttpClientOptions http{};
  // The response-head and body limits are measured on it (the loop's when none).
  base::Clock* clock = nullptr;
};

class DefaultLinuxReleaseUpdater : public LinuxReleaseUpdater {
public:
  static constexpr std::int64_t kMaxPackageSize = 536870912;
  static constexpr int kMaxRedirects = 5;
  static constexpr unsigned kResponseTimeoutMs = 30000;
  static constexpr unsigned kBodyGapTimeoutMs = 30000;

  DefaultLinuxReleaseUpdater(const LinuxReleaseProcessRunner& runner, LinuxUpdateRecovery& recovery,
                             LinuxReleaseUpdaterOptions options);

  base::Task<VerifiedLinuxReleasePackage> downloadAndVerify(ReleaseUpdateInfo release,
                                                            LinuxReleaseProgressCallback progress,
                                                            std::optional<int> proxyPort) override;
  base::Task<void> install(ReleaseUpdateInfo release, VerifiedLinuxReleasePackage package) override;
  base::Task<void> openDownloadDirectory(VerifiedLinuxReleasePackage package) override;
  bool isDebianFamily() const override;

  // "updates" in the user's cache folder ($XDG_CACHE_HOME/tovira, else ~/.cache/tovira): a
  // folder only this user can enter, never a predictable name in the shared temporary folder.
  static std::filesystem::path defaultDownloadDirectory();
  // Returns when the architectures suit each other; raises otherwise.
  static void checkDebArchitecture(std::optional<std::string> package,
                                   std::optional<std::string> system);
  // "PROXY 127.0.0.1:<port>; DIRECT" for a port from 1 to 65535.
  static std::optional<std::string> releaseDownloadProxyDirective(std::optional<int> proxyPort);
  // Raises unless the file starts like a DEB archive.
  static void _verifyDebPackage(const std::filesystem::path& file);
  // Raises unless the package's architecture (as `dpkg-deb` reads it) suits this system's (as
  // `dpkg` names it).
  base::Task<void> _verifyDebArchitecture(std::filesystem::path file) const;

  const std::optional<VerifiedLinuxReleasePackage>& verifiedPackage() const { return verified_; }

private:
  struct Download;
  base::Task<void> _verifyPackageMetadata(std::filesystem::path file, ReleaseUpdateInfo release,
                                          VerifiedLinuxReleasePackage package) const;
  base::Task<void> _runInstaller(VerifiedLinuxReleasePackage package);
  base::HttpClient releaseDownloadClient(std::optional<int> proxyPort) const;
  std::optional<std::string> _firstExecutable(std::initializer_list<const char*> paths) const;

  const LinuxReleaseProcessRunner& runner_;
  LinuxUpdateRecovery& recovery_;
  LinuxReleaseUpdaterOptions options_;
  std::optional<VerifiedLinuxReleasePackage> verified_;
};

} // namespace tovira
