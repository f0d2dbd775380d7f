#pragma once

// File handling for files the service creates or is handed by a less trusted party: exclusive
// creation with mode 600, opening without following a final link and checking the open
// descriptor, bounded reads.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace tovira::service {

// Owns a file descriptor and closes it on destruction.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  void reset(int fd = -1) noexcept;

private:
  int fd_ = -1;
};

// A new file created exclusively (never through a link) with mode 600.
struct CreatedFile {
  UniqueFd fd;
  std::filesystem::path path;
};

// Creates `prefix` + random characters + `suffix` inside `directory` (an open descriptor of it
// when `directoryFd` is given, so the directory cannot be swapped underneath).
CreatedFile createExclusiveFile(const std::filesystem::path& directory, const std::string& prefix,
                                const std::string& suffix, int directoryFd = -1);

// Writes all of `data`; throws `ServiceError` with the system's text on failure.
void writeAll(int fd, const std::string& data, const std::filesystem::path& path);

// Reads until the end or until more than `limit` bytes were read; gives what was read (at most
// `limit` + 1 bytes, so callers can tell an oversized file apart).
std::string readUpTo(int fd, std::size_t limit, const std::filesystem::path& path);

// Rules for a file handed in by the invoking user: a regular file, at most `maxSize` bytes,
// owned by `requiredOwner` when that is 0 or more, and (when `followLinks` is off, as it is for
// a service running as root) not a link itself.
struct HandedFileRules {
  std::size_t maxSize = 16 * 1024 * 1024;
  long long requiredOwner = -1;
  bool followLinks = false;
};

// Opens `path` for reading without following a final link (and without blocking on a FIFO),
// then checks type, owner and size on the open descriptor, so what was checked is what is read.
// Throws `ServiceError`: "<path> is not a regular file", "<path> is not owned by the invoking
// user", "config is too large", or the system's text.
UniqueFd openHandedFile(const std::filesystem::path& path, const HandedFileRules& rules);

// Opens and reads a handed file under `rules`; "config is too large" when it grows past the
// limit while being read.
std::string readHandedFile(const std::filesystem::path& path, const HandedFileRules& rules);

} // namespace tovira::service
