// The system calls behind the root runtime: its private directory.

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "tovira-service/messages.h"
#include "tovira-service/root_runtime.h"

namespace tovira::service {

void ensureOwnedPrivateDirectory(const std::filesystem::path& directory, uid_t owner) {
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw ServiceError(systemErrorText("mkdir", directory.string(), errno));
  }
  // Opened without following a link, then checked and tightened through the descriptor, so
  // the directory that was checked is the one that is used.
  base::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) {
      throw ServiceError(directory.string() + " is not a real directory");
    }
    throw ServiceError(systemErrorText("open", directory.string(), errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    throw ServiceError(systemErrorText("stat", directory.string(), errno));
  }
  if (!S_ISDIR(info.st_mode))
    throw ServiceError(directory.string() + " is not a real directory");
  if (info.st_uid != owner) {
    throw ServiceError(directory.string() + " is owned by uid " + std::to_string(info.st_uid));
  }
  if (::fchmod(fd.get(), 0700) != 0) {
    throw ServiceError(systemErrorText("chmod", directory.string(), errno));
  }
}

} // namespace tovira::service
