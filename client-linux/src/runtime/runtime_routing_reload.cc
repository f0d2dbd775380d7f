// The runtime controller's live routing reload: candidate, promotion and rollback.

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "runtime/runtime_controller.h"
#include "runtime/service_config_writer.h"

namespace tovira {

namespace fs = std::filesystem;

namespace {

fs::path withSuffix(const fs::path& path, const char* suffix) {
  return fs::path(path.string() + suffix);
}

void removeIfExists(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error)
    throw base::FileSystemError("Cannot delete file", path.string(), error.value());
}

} // namespace

base::Task<void> TOVIRARuntimeController::reloadConfig(fs::path file) {
  nlohmann::ordered_json body;
  body["path"] = file.string();
  const auto response =
      co_await sendControllerRequest(jsonControllerRequest("PUT", "/configs?force=true", body));
  if (response.status < 200 || response.status > 299)
    throw base::StateError("TOVIRAService rejected routing config (" +
                           std::to_string(response.status) + ")");
}

void TOVIRARuntimeController::replaceConfig(const fs::path& from, const fs::path& to) {
  if (options_.replaceConfig) {
    options_.replaceConfig(from, to);
  } else if (std::rename(from.c_str(), to.c_str()) != 0) {
    throw base::FileSystemError("Cannot rename file", from.string(), errno);
  }
  // Both files were made with mode 600; the rename keeps it.
}

base::Task<void> TOVIRARuntimeController::applyRoutingSnapshot(RuntimeStartOptions options) {
  std::string lanPassword;
  if (options.lanSharing)
    lanPassword = co_await lanCredentials_.ensureLoaded();
  const bool lanPasswordChanged = lanPassword != lanPassword_;
  const bool effectiveTun = options.tunEnabled || options.mode == ProxyMode::tunnel;
  if (effectiveTun && !tunEnabled_)
    co_await vpnDetector_.requireNoConflict();

  const fs::path active = configFile();
  if (!fs::exists(active))
    throw base::StateError("TOVIRAService active config is missing");
  const fs::path candidate = withSuffix(active, ".candidate");
  const fs::path previous = withSuffix(active, ".previous");
  removeIfExists(candidate);
  removeIfExists(previous);
  // Both copies hold the same secrets as the active file: mode 600 from their first byte.
  base::createExclusiveFile(previous, base::readFile(active), 0600);
  base::createExclusiveFile(
      candidate,
      renderTOVIRAServiceConfig(controllerAddress(), options.lanSharing, lanPassword,
                                options.manifest, options.mixedPort, options.mode, options.rules,
                                options.scene, options.node.name, effectiveTun),
      0600);

  std::exception_ptr reloadFailure;
  try {
    co_await reloadConfig(candidate);
  } catch (...) {
    reloadFailure = std::current_exception();
  }
  if (reloadFailure) {
    removeIfExists(candidate);
    removeIfExists(previous);
    std::rethrow_exception(reloadFailure);
  }

  std::exception_ptr promotionFailure;
  try {
    replaceConfig(candidate, active);
  } catch (...) {
    promotionFailure = std::current_exception();
  }
  if (promotionFailure) {
    std::exception_ptr rollbackFailure;
    try {
      co_await reloadConfig(previous);
    } catch (...) {
      rollbackFailure = std::current_exception();
    }
    if (fs::exists(previous))
      replaceConfig(previous, active);
    removeIfExists(candidate);
    if (!rollbackFailure)
      std::rethrow_exception(promotionFailure);
    // The stop is ours and the exception below reports the loss: the runtime watch must take
    // the ending for one that was asked for, or the application hears of it twice.
    nextGeneration();
    co_await requestServiceShutdown();
    co_await supervisor_.stopService(process_, std::string(kServiceExecutableName));
    process_.reset();
    throw RoutingRuntimeUnhealthyException("Routing rollback reload failed; runtime was stopped: " +
                                           base::describeException(rollbackFailure));
  }
  try {
    removeIfExists(previous);
  } catch (const std::exception&) {
  }

  const std::string servedPassword = std::exchange(lanPassword_, lanPassword);
  manifest_ = options.manifest;
  scene_ = options.scene;
  tunEnabled_ = effectiveTun;

  if (!lanPasswordChanged)
    co_return;
  std::exception_ptr cleanupFailure;
  try {
    if (!servedPassword.empty()) {
      // A machine that logged in with the password that ends here may hold a kept-alive
      // connection to the mixed port: the core checks the login once per such connection and
      // closes none of them on a reload (closing its connections ends only their traffic, not
      // the connection a client keeps to the port). Only the end of the core ends them.
      co_await restartForNewLanPassword(options);
      co_return;
    }
    co_await deleteConnections();
  } catch (...) {
    cleanupFailure = std::current_exception();
  }
  if (!cleanupFailure)
    co_return;
  // No connection made under the old password may stay open.
  co_await stop();
  throw RoutingRuntimeUnhealthyException(
      "LAN credential change could not close existing connections: " +
      base::describeException(cleanupFailure));
}

base::Task<void> TOVIRARuntimeController::restartForNewLanPassword(RuntimeStartOptions options) {
  co_await stop();
  co_await start(std::move(options));
}

} // namespace tovira
