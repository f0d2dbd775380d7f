#pragma once

// Where the core serves its controller: a Unix socket in a folder made fresh for this run,
// private to the service's user (root in tunnel mode), so only the service reaches it. The core
// does not check a secret on that socket; the folder is what keeps everyone else out.

#include <filesystem>
#include <optional>
#include <string>

#include "tovira-service/proxy_config.h"

namespace tovira::service {

class CoreControllerSocket {
public:
  // Makes a new folder (mode 700, checked to be a real folder of this user) inside `parent`, or
  // inside the user's runtime folder when none is given, and a new random secret. Throws
  // `ServiceError`.
  explicit CoreControllerSocket(std::optional<std::filesystem::path> parent = std::nullopt);
  // Removes the socket and its folder.
  ~CoreControllerSocket();
  CoreControllerSocket(const CoreControllerSocket&) = delete;
  CoreControllerSocket& operator=(const CoreControllerSocket&) = delete;

  const CoreController& controller() const { return controller_; }
  const std::filesystem::path& folder() const { return folder_; }

private:
  std::filesystem::path folder_;
  CoreController controller_;
};

} // namespace tovira::service
