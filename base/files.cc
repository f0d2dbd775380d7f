/*
 * Reads, replaces and creates files through POSIX descriptors and reports failures as
 * FileSystemError or, for bad arguments, ArgumentError. Descriptors sit in UniqueFd and unfinished
 * files in TempFileGuard, so an exception closes and removes what was begun. A replacement runs in
 * a fixed order: create the temporary file, set its mode, write, fsync, close, rename, then sync
 * the folder. The readers share one loop, readAll, and openNoFollow checks the opened descriptor
 * instead of the path.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"

namespace tovira::base {

namespace fs = std::filesystem;

void UniqueFd::reset(int fd) noexcept {
  // Closes only a descriptor it holds: -1 marks an empty owner, while 0 is a real descriptor.
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
}

namespace {

// The default argument reads errno at the call, before unwinding runs destructors whose close or
// unlink could change it. Call this right after the failed system call, or pass the code.
[[noreturn]] void fail(const char* what, const fs::path& path, int error = errno) {
  throw FileSystemError(what, path.string(), error);
}

void writeAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      fail("Cannot write to file", path);
    }
    // write may take only part of the data, so the view shrinks by what went out: of 10 bytes with
    // 4 written, the next turn offers the remaining 6.
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string readAll(int fd, const fs::path& path, std::optional<std::uint64_t> limit) {
  std::string out;
  struct stat st {};
  // The size is only a hint for reserve. The loop below reads until end of file, so a file that
  // grows, or one that reports size 0, is still read whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    std::uint64_t hint = static_cast<std::uint64_t>(st.st_size);
    if (limit && hint > *limit)
      hint = *limit;
    out.reserve(hint);
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      fail("Cannot read file", path);
    }
    if (got == 0)
      break;
    out.append(buffer, static_cast<std::size_t>(got));
    // Checked after each chunk, because the file may have grown since its size was examined. A
    // file of exactly the limit passes; one byte more throws.
    if (limit && out.size() > *limit)
      throw FileSystemError("File is too large", path.string(), EFBIG);
  }
  return out;
}

// Flushes a folder so a rename inside it survives a crash. Some file systems refuse to sync a
// folder; the rename itself has happened, so that is not a failure of the write.
void syncDirectory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return;
  ::fsync(fd);
  ::close(fd);
}

// Removes a temporary file on every exit path until it has been renamed into place.
class TempFileGuard {
public:
  explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty())
      ::unlink(path_.c_str());
  }
  void dismiss() { path_.clear(); }

private:
  fs::path path_;
};

} // namespace

void writeFileAtomic(const fs::path& path, std::string_view contents,
                     const AtomicWriteOptions& options) {
  if (path.filename().empty())
    throw ArgumentError("path", "no file name in '" + path.string() + "'");
  // A bare name has no parent, so its temporary file goes to ".". Staying in the same folder keeps
  // the rename within one file system, which rename requires.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");

  UniqueFd fd;
  fs::path temp;
  // The random name keeps writers from colliding; O_EXCL|O_NOFOLLOW makes sure we never write
  // through a file or link someone placed under that name.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = dir / ("." + path.filename().string() + ".tmp-" + randomHex(6));
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    options.mode ? *options.mode : 0666));
    if (!fd && errno != EEXIST)
      fail("Cannot create file", temp);
  }
  if (!fd)
    fail("Cannot create file", temp, EEXIST);
  TempFileGuard guard(temp);

  if (options.mode && ::fchmod(fd.get(), *options.mode) != 0)
    fail("Cannot set file mode", temp);
  writeAll(fd.get(), contents, temp);
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // an incomplete file.
  if (::fsync(fd.get()) != 0)
    fail("Cannot flush file", temp);
  // Released before closing, so the destructor cannot close the same number a second time if close
  // reports an error.
  if (::close(fd.release()) != 0)
    fail("Cannot close file", temp);
  if (::rename(temp.c_str(), path.c_str()) != 0)
    fail("Cannot rename file", path);
  guard.dismiss();
  syncDirectory(dir);
}

void writeSecretFileAtomic(const fs::path& path, std::string_view contents) {
  writeFileAtomic(path, contents, AtomicWriteOptions{0600});
}

void createExclusiveFile(const fs::path& path, std::string_view contents, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd)
    fail("Cannot create file", path);
  TempFileGuard guard(path);
  // A umask can only take bits away; give the owner back what was asked for, never more.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    fail("Cannot examine file", path);
  // With mode 0666 and a umask of 022 the file starts as 0644, and fchmod restores 0666.
  if ((st.st_mode & 07777) != (mode & 07777) && ::fchmod(fd.get(), mode) != 0) {
    fail("Cannot set file mode", path);
  }
  writeAll(fd.get(), contents, path);
  if (::fsync(fd.get()) != 0)
    fail("Cannot flush file", path);
  if (::close(fd.release()) != 0)
    fail("Cannot close file", path);
  guard.dismiss();
}

void ensurePrivateDirectory(const fs::path& path) {
  if (path.empty())
    throw ArgumentError("path", "empty folder path");
  fs::path prefix;
  for (const fs::path& part : path) {
    // For "/a/b" the prefix grows to "/", "/a" and "/a/b"; the root, dots and the empty part after
    // a trailing slash need no folder of their own.
    prefix /= part;
    if (part == prefix.root_path() || part.empty() || part == "." || part == "..")
      continue;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0)
      continue;
    // EEXIST is accepted because another process may create the folder between stat and mkdir.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      fail("Cannot create folder", prefix);
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP)
      fail("Refusing a folder that is a link", path);
    fail("Cannot open folder", path);
  }
  struct stat st {};
  // Owner and mode are examined and changed through the descriptor, so both steps concern the same
  // folder even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0)
    fail("Cannot examine folder", path);
  if (st.st_uid != ::geteuid())
    fail("Folder belongs to another user", path, EPERM);
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    fail("Cannot set folder mode", path);
  }
}

std::string readFile(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    fail("Cannot open file", path);
  return readAll(fd.get(), path, std::nullopt);
}

std::optional<std::string> readFileIfExists(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT)
      return std::nullopt;
    fail("Cannot open file", path);
  }
  return readAll(fd.get(), path, std::nullopt);
}

UniqueFd openNoFollow(const fs::path& path, const NoFollowChecks& checks) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP)
      fail("Refusing to follow a link", path);
    fail("Cannot open file", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    fail("Cannot examine file", path);
  if (checks.requireRegularFile && !S_ISREG(st.st_mode)) {
    throw FileSystemError("Not a regular file", path.string());
  }
  if (checks.owner && st.st_uid != *checks.owner) {
    throw FileSystemError("File belongs to another user", path.string());
  }
  if (checks.maxSize && static_cast<std::uint64_t>(st.st_size) > *checks.maxSize) {
    throw FileSystemError("File is too large", path.string(), EFBIG);
  }
  // Non-blocking only guarded the open against a FIFO; reads of what we accepted may block.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0)
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::string readFileNoFollow(const fs::path& path, const NoFollowChecks& checks) {
  UniqueFd fd = openNoFollow(path, checks);
  return readAll(fd.get(), path, checks.maxSize);
}

std::optional<PathStatus> statNoFollow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return std::nullopt;
    fail("Cannot examine file", path);
  }
  PathStatus status;
  if (S_ISREG(st.st_mode)) {
    status.type = PathStatus::Type::regularFile;
  } else if (S_ISDIR(st.st_mode)) {
    status.type = PathStatus::Type::directory;
  } else if (S_ISLNK(st.st_mode)) {
    status.type = PathStatus::Type::symlink;
  }
  status.owner = st.st_uid;
  status.permissions = st.st_mode & 07777;
  status.size = static_cast<std::uint64_t>(st.st_size);
  return status;
}

fs::path pathInside(const fs::path& folder, std::string_view relative) {
  if (relative.empty())
    throw ArgumentError("path", "empty path");
  if (relative.find('\0') != std::string_view::npos) {
    throw ArgumentError("path", "path contains a NUL character");
  }
  const fs::path given(relative);
  if (given.is_absolute() || given.has_root_path()) {
    throw ArgumentError("path", "path must be relative: " + std::string(relative));
  }
  const fs::path normal = given.lexically_normal();
  // Normalising comes first: "a/../b" becomes "b" and passes, "a/../../b" becomes "../b" and is
  // refused, and "a/.." becomes ".", the folder itself, also refused.
  if (normal.empty() || normal == "." || *normal.begin() == "..") {
    throw ArgumentError("path", "path leaves its folder: " + std::string(relative));
  }
  return folder / normal;
}

bool isPathInside(const fs::path& folder, const fs::path& candidate) {
  if (folder.is_absolute() != candidate.is_absolute())
    return false;
  const fs::path base = folder.lexically_normal();
  const fs::path full = candidate.lexically_normal();
  auto b = base.begin();
  auto c = full.begin();
  for (; b != base.end(); ++b) {
    if (b->empty())
      continue; // a trailing separator
    // Whole components are compared, so "/srv/database" is not inside "/srv/data".
    if (c == full.end() || *c != *b)
      return false;
    ++c;
  }
  // A normalised path can still start with "..": folder ".." and candidate "../../x" agree in the
  // first part, and the leftover ".." shows that the candidate climbs out.
  for (; c != full.end(); ++c) {
    if (*c == "..")
      return false;
  }
  return true;
}

} // namespace tovira::base
