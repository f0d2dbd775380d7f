#pragma once

// Careful file handling: replacing files by a rename from a temporary file, files holding secrets
// created with mode 600 from their first byte, private folders with mode 700, and opening files
// that a less trusted party handed us without following links. Failures are `FileSystemError`s.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"

namespace tovira::base {

// Owns one file descriptor and closes it.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other)
      reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

private:
  int fd_ = -1;
};

struct AtomicWriteOptions {
  // Exact permission bits of the new file (set on the temporary file before any byte is
  // written); without it the file gets 0666 less the umask.
  std::optional<mode_t> mode;
};

// Replaces `path` with `contents`: a temporary file in the same folder is created exclusively
// (never through a link), written, flushed to disk and renamed over `path`, and the folder is
// flushed too. Readers see the old or the new contents, never a mix; on any failure the old file
// stays as it was and the temporary file is removed.
void writeFileAtomic(const std::filesystem::path& path, std::string_view contents,
                     const AtomicWriteOptions& options = {});

// `writeFileAtomic` with mode 600: for files that hold secrets.
void writeSecretFileAtomic(const std::filesystem::path& path, std::string_view contents);

// Creates a new file with `contents`; fails (EEXIST) when anything, a link included, is already
// at `path`. The file has `mode` from its creation on (0600 by default: no moment in which
// others could open it); a failed write removes it again.
void createExclusiveFile(const std::filesystem::path& path, std::string_view contents,
                         mode_t mode = 0600);

// Makes sure `path` is a folder with mode 700: missing folders (parents too) are created with
// mode 700; an existing one we own is tightened to 700. A link in the last component, something
// that is not a folder, or a folder of another user is an error.
void ensurePrivateDirectory(const std::filesystem::path& path);

// The whole contents of a file.
std::string readFile(const std::filesystem::path& path);
// The whole contents, or nothing when the file does not exist (other failures still throw).
std::optional<std::string> readFileIfExists(const std::filesystem::path& path);

// What a file handed in by a less trusted party must be.
struct NoFollowChecks {
  bool requireRegularFile = true;
  // Numeric owner the file must have.
  std::optional<uid_t> owner;
  // Largest size in bytes accepted.
  std::optional<std::uint64_t> maxSize;
};

// Opens `path` for reading without following a link in its last component (O_NOFOLLOW), without
// blocking on a FIFO, and checks the open descriptor itself with fstat, so the file checked is
// the file read.
UniqueFd openNoFollow(const std::filesystem::path& path, const NoFollowChecks& checks = {});
// `openNoFollow`, then the whole contents (never more than `maxSize`).
std::string readFileNoFollow(const std::filesystem::path& path, const NoFollowChecks& checks = {});

// Type and numeric owner of a path as it is (a link is reported as a link); nothing when there is
// nothing at the path.
struct PathStatus {
  enum class Type { regularFile, directory, symlink, other };
  Type type = Type::other;
  uid_t owner = 0;
  mode_t permissions = 0;
  std::uint64_t size = 0;
};
std::optional<PathStatus> statNoFollow(const std::filesystem::path& path);

// `folder` / `relative`, where `relative` came from outside: it must be a non-empty relative path
// without NUL and must not leave `folder` through "..". An `ArgumentError` otherwise. This is a
// check of the text only; open the result with `openNoFollow` when links inside the folder could
// have been placed by someone else.
std::filesystem::path pathInside(const std::filesystem::path& folder, std::string_view relative);
// Whether `candidate` lies inside `folder` (or is it), by the path texts after normalisation.
bool isPathInside(const std::filesystem::path& folder, const std::filesystem::path& candidate);

} // namespace tovira::base
