/*
 * Creates private files under random names, and opens and reads files handed in by someone else
 * under given rules. `readHandedFile` goes through `openHandedFile` for the checks and then
 * `readUpTo` for the bytes, all on one descriptor, so replacing the path in between changes
 * nothing. `UniqueFd` carries descriptors between these steps and closes them when a check throws.
 * `writeAll` and `readUpTo` borrow a plain descriptor and leave it open.
 */
#include "tovira-service/private_files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include "tovira-service/messages.h"

namespace tovira::service {

// `other` gives up its descriptor before this object takes it, so a single owner is left to close
// it; the one held here before is closed.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other)
    reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// Closes the descriptor held so far; the default of -1 leaves the object empty.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
}

namespace {

std::string randomName() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name;
  for (int i = 0; i < 12; ++i)
    name += kAlphabet[g_random_int_range(0, sizeof kAlphabet - 1)];
  return name;
}

} // namespace

CreatedFile createExclusiveFile(const std::filesystem::path& directory, const std::string& prefix,
                                const std::string& suffix, int directoryFd) {
  // Only a name that is already taken leads to another try; other open errors throw at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = prefix + randomName() + suffix;
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = directoryFd >= 0 ? ::openat(directoryFd, name.c_str(), flags, 0600)
                              : ::open((directory / name).c_str(), flags, 0600);
    if (fd >= 0) {
      // The mode argument is masked by the umask; make sure the file is private whatever it is.
      if (::fchmod(fd, 0600) != 0) {
        // Kept before the clean-up calls, which may overwrite `errno`.
        const int error = errno;
        ::close(fd);
        if (directoryFd >= 0) {
          ::unlinkat(directoryFd, name.c_str(), 0);
        } else {
          ::unlink((directory / name).c_str());
        }
        throw ServiceError(systemErrorText("chmod", (directory / name).string(), error));
      }
      return CreatedFile{UniqueFd(fd), directory / name};
    }
    if (errno != EEXIST) {
      throw ServiceError(systemErrorText("open", (directory / name).string(), errno));
    }
  }
  throw ServiceError("could not create a unique file in " + directory.string());
}

void writeAll(int fd, const std::string& data, const std::filesystem::path& path) {
  std::size_t written = 0;
  while (written < data.size()) {
    // One write may take only part of the data, so the loop goes on from `written`; an interrupted
    // call is repeated.
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw ServiceError(systemErrorText("write", path.string(), errno));
    }
    written += static_cast<std::size_t>(n);
  }
}

std::string readUpTo(int fd, std::size_t limit, const std::filesystem::path& path) {
  std::string data;
  char buffer[65536];
  while (data.size() <= limit) {
    // Asks for one byte past the limit at most: with a limit of 10 and 10 bytes read, it wants 1
    // more, and an 11th byte ends the loop.
    const std::size_t want = std::min(sizeof buffer, limit + 1 - data.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw ServiceError(systemErrorText("read", path.string(), errno));
    }
    if (n == 0)
      break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

UniqueFd openHandedFile(const std::filesystem::path& path, const HandedFileRules& rules) {
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  UniqueFd fd(::open(path.c_str(), rules.followLinks ? flags : flags | O_NOFOLLOW));
  if (!fd) {
    // A link in the final place is refused as what it is: not a regular file.
    if (errno == ELOOP)
      throw ServiceError(path.string() + " is not a regular file");
    throw ServiceError(systemErrorText("open", path.string(), errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    throw ServiceError(systemErrorText("stat", path.string(), errno));
  }
  if (!S_ISREG(info.st_mode))
    throw ServiceError(path.string() + " is not a regular file");
  // A negative `requiredOwner` skips this check; the wider signed type holds both that and every
  // uid.
  if (rules.requiredOwner >= 0 && static_cast<long long>(info.st_uid) != rules.requiredOwner) {
    throw ServiceError(path.string() + " is not owned by the invoking user");
  }
  // Refuses by the recorded size before anything is read; exactly `maxSize` bytes still pass.
  if (static_cast<unsigned long long>(info.st_size) > rules.maxSize) {
    throw ServiceError("config is too large");
  }
  // Reads block normally from here on.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status >= 0)
    ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

std::string readHandedFile(const std::filesystem::path& path, const HandedFileRules& rules) {
  UniqueFd fd = openHandedFile(path, rules);
  std::string data = readUpTo(fd.get(), rules.maxSize, path);
  if (data.size() > rules.maxSize)
    throw ServiceError("config is too large");
  return data;
}

} // namespace tovira::service
