#include "tovira-service/core_controller_socket.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>

#include "base/codec.h"
#include "tovira-service/messages.h"

namespace tovira::service {

namespace {
constexpr const char* kSocketName = "controller.sock";
}

CoreControllerSocket::CoreControllerSocket(std::optional<std::filesystem::path> parent) {
  const std::filesystem::path base =
      parent ? *parent : std::filesystem::path(g_get_user_runtime_dir());
  // Named with our pid, so a later run can tell the folder of a killed run (see
  // `removeAbandonedCoreFiles`).
  std::string pattern = (base / ("tovira-core-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  // A new folder every run: nothing anyone prepared beforehand can be in it.
  if (!::mkdtemp(pattern.data()))
    throw ServiceError(systemErrorText("mkdir", pattern, errno));
  folder_ = pattern;
  struct stat info {};
  if (::lstat(folder_.c_str(), &info) != 0) {
    const int error = errno;
    ::rmdir(folder_.c_str());
    throw ServiceError(systemErrorText("stat", folder_.string(), error));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) {
    ::rmdir(folder_.c_str());
    throw ServiceError(folder_.string() + " is not a private folder");
  }
  controller_.socketPath = folder_ / kSocketName;
  if (controller_.socketPath.string().size() >= sizeof(sockaddr_un{}.sun_path)) {
    ::rmdir(folder_.c_str());
    throw ServiceError(controller_.socketPath.string() + ": path too long for a socket");
  }
  controller_.secret = base::randomHex(32);
}

CoreControllerSocket::~CoreControllerSocket() {
  ::unlink(controller_.socketPath.c_str());
  ::rmdir(folder_.c_str());
}

} // namespace tovira::service
