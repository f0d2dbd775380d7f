#include "tovira-service/root_runtime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/gateway_socket.h"
#include "base/text.h"

#include "tovira-service/messages.h"
#include "tovira-service/service_log.h"

namespace tovira::service {

namespace {

std::optional<long long> parseUid(std::string text) {
  text = base::trimAscii(text, base::kBlanksAndLineBreaks);
  if (text.empty())
    return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 0xffffffffLL)
      return std::nullopt;
  }
  return value;
}

// At most `limit` bytes of `path` (links followed); more is "config is too large".
// Reads an opened file to its end, refusing more than `limit` bytes; never reads further.
std::string readToEnd(int fd, const std::filesystem::path& path, std::uint64_t limit) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      throw ServiceError(systemErrorText("read", path.string(), errno));
    }
    if (got == 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > limit)
      throw ServiceError("config is too large");
  }
}

std::string readBounded(const std::filesystem::path& path, std::uint64_t limit) {
  // Opening a FIFO must not wait for a writer; reading what was opened may block as usual.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd)
    throw ServiceError(systemErrorText("open", path.string(), errno));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0)
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return readToEnd(fd.get(), path, limit);
}

// Replaces the runtime copy by a rename from a private temporary file beside it, so the core
// never sees a half-written copy and a failed copy leaves nothing behind.
void writeRuntimeCopy(const std::filesystem::path& directory, const std::string& text) {
  std::filesystem::path temporary;
  for (int attempt = 0;; ++attempt) {
    temporary = directory / (".toviraservice-" + base::randomHex(6) + ".yaml");
    try {
      base::createExclusiveFile(temporary, text, 0600);
      break;
    } catch (const base::FileSystemError& e) {
      if (e.osError() == EEXIST && attempt < 16)
        continue;
      std::string message = e.message() + " " + e.path();
      if (e.osError())
        message += std::string(": ") + std::strerror(e.osError());
      throw ServiceError(message);
    }
  }
  const auto target = directory / kRuntimeConfigName;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw ServiceError(systemErrorText("rename", target.string(), error));
  }
}

} // namespace

long long
invokingUserID(const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    if (auto value = lookup(name)) {
      if (auto uid = parseUid(*value))
        return *uid;
    }
  }
  return -1;
}

RootRuntimeEnvironment currentRootRuntimeEnvironment() {
  RootRuntimeEnvironment environment;
  environment.effectiveUid = ::geteuid();
  environment.invokingUid = invokingUserID([](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  return environment;
}

std::optional<std::filesystem::path>
allowedReloadPath(const std::string& path,
                  const std::optional<std::filesystem::path>& allowedDirectory) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  if (error)
    return std::nullopt;
  const auto cleaned = absolute.lexically_normal();
  if (!allowedDirectory)
    return cleaned;
  const auto directory = std::filesystem::absolute(*allowedDirectory, error);
  if (error)
    return std::nullopt;
  auto wanted = directory.lexically_normal();
  if (wanted.has_filename() == false && wanted != wanted.root_path()) {
    wanted = wanted.parent_path();
  }
  if (!cleaned.has_filename() || cleaned.parent_path() != wanted)
    return std::nullopt;
  return cleaned;
}

base::UniqueFd openStateFolder(const std::filesystem::path& folder, std::optional<uid_t> owner) {
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR)
      throw ServiceError(folder.string() + " is not a real directory");
    throw ServiceError(systemErrorText("open", folder.string(), errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    throw ServiceError(systemErrorText("stat", folder.string(), errno));
  if (!S_ISDIR(info.st_mode))
    throw ServiceError(folder.string() + " is not a real directory");
  if (owner && info.st_uid != *owner && info.st_uid != 0)
    throw ServiceError(folder.string() + " is not owned by the invoking user");
  // Anyone else who may write there could swap the files the user hands in.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw ServiceError(folder.string() + " is writable by other users");
  return fd;
}

namespace {

// Opens `name` inside `folder` as a path only (no device or FIFO is opened by that), with no
// link anywhere in the way and without leaving the folder, checks what it is, and only then
// opens that very file for reading through the descriptor.
std::string readCheckedFile(int folder, const std::filesystem::path& path,
                            const HandedFileRules& rules) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw ServiceError(path.string() + " is not a regular file");
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  base::UniqueFd located(
      static_cast<int>(::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how)));
  if (!located) {
    if (errno == ELOOP || errno == EXDEV)
      throw ServiceError(path.string() + " is not a regular file");
    throw ServiceError(systemErrorText("open", path.string(), errno));
  }
  struct stat info {};
  if (::fstat(located.get(), &info) != 0)
    throw ServiceError(systemErrorText("stat", path.string(), errno));
  if (!S_ISREG(info.st_mode))
    throw ServiceError(path.string() + " is not a regular file");
  if (rules.owner && info.st_uid != *rules.owner)
    throw ServiceError(path.string() + " is not owned by the invoking user");
  if (static_cast<std::uint64_t>(info.st_size) > rules.maxSize)
    throw ServiceError("config is too large");

  // The regular file just examined, opened again through its own descriptor: a name swapped in
  // meanwhile is never opened.
  const std::string self = "/proc/self/fd/" + std::to_string(located.get());
  base::UniqueFd fd(::open(self.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!fd)
    throw ServiceError(systemErrorText("open", path.string(), errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != info.st_dev ||
      opened.st_ino != info.st_ino || !S_ISREG(opened.st_mode)) {
    throw ServiceError(path.string() + " is not a regular file");
  }
  return readToEnd(fd.get(), path, rules.maxSize);
}

} // namespace

namespace {
std::string readHandedFileOnce(const std::filesystem::path& path, const HandedFileRules& rules);
} // namespace

std::string readHandedFile(const std::filesystem::path& path, const HandedFileRules& rules) {
  try {
    return readHandedFileOnce(path, rules);
  } catch (const ServiceError& e) {
    logEvent(kConfigLogDomain, G_LOG_LEVEL_MESSAGE,
             std::string("a handed file was refused: ") + e.what());
    throw;
  }
}

namespace {

std::string readHandedFileOnce(const std::filesystem::path& path, const HandedFileRules& rules) {
  if (!rules.checked) {
    // With the user's own rights any file may do, but never more of it than the limit: a
    // device such as /dev/zero must not fill the memory.
    return readBounded(path, rules.maxSize);
  }
  if (rules.folder)
    return readCheckedFile(rules.folder->get(), path, rules);
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  if (error)
    throw ServiceError(systemErrorText("open", path.string(), error.value()));
  base::UniqueFd folder(::open(absolute.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder)
    throw ServiceError(systemErrorText("open", path.string(), errno));
  return readCheckedFile(folder.get(), path, rules);
}

} // namespace

HandedFileRules rootHandedFileRules(const RootRuntimeEnvironment& environment,
                                    const std::filesystem::path& stateFolder) {
  HandedFileRules rules;
  rules.checked = true;
  if (environment.invokingUid >= 0) {
    // The invoking user's own file: root's files (or a third user's) are not theirs to have
    // read on their behalf.
    rules.owner = static_cast<uid_t>(environment.invokingUid);
  }
  rules.folder = std::make_shared<const base::UniqueFd>(openStateFolder(stateFolder, rules.owner));
  return rules;
}

RootRuntime prepareRootRuntime(const RootRuntimeEnvironment& environment,
                               const std::filesystem::path& configPath) {
  RootRuntime runtime;
  if (environment.effectiveUid != environment.rootUid) {
    runtime.effectiveConfigPath = configPath;
    return runtime;
  }
  ensureOwnedPrivateDirectory(environment.runtimeDirectory, environment.rootUid,
                              kRootRuntimeDirectoryMode);

  // Every file the user hands in from now on is opened inside this folder as it is now.
  const auto stateFolder = std::filesystem::absolute(configPath).parent_path();
  runtime.handedFileRules = rootHandedFileRules(environment, stateFolder);
  std::string text = readHandedFile(configPath, runtime.handedFileRules);
  writeRuntimeCopy(environment.runtimeDirectory, text);

  runtime.configText = std::move(text);
  runtime.runtimeDirectory = environment.runtimeDirectory;
  runtime.effectiveConfigPath = environment.runtimeDirectory / kRuntimeConfigName;
  runtime.allowedReloadDirectory = stateFolder;
  return runtime;
}

void ensureOwnedPrivateDirectory(const std::filesystem::path& directory, uid_t owner, mode_t mode) {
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
  if (::fchmod(fd.get(), mode) != 0) {
    throw ServiceError(systemErrorText("chmod", directory.string(), errno));
  }
}

std::filesystem::path prepareGatewaySocket(const RootRuntimeEnvironment& environment) {
  if (environment.effectiveUid == environment.rootUid) {
    ensureOwnedPrivateDirectory(environment.runtimeDirectory, environment.rootUid,
                                kRootRuntimeDirectoryMode);
    const auto folder = environment.runtimeDirectory / "gateway";
    ensureOwnedPrivateDirectory(folder, environment.rootUid, 0711);
    return folder / base::kGatewaySocketName;
  }
  const auto path = base::gatewaySocketPath(false);
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path().parent_path(), ignored);
  ensureOwnedPrivateDirectory(path.parent_path(), environment.effectiveUid);
  return path;
}

uid_t gatewayPeerUid(const RootRuntimeEnvironment& environment) {
  if (environment.effectiveUid != environment.rootUid)
    return environment.effectiveUid;
  return environment.invokingUid >= 0 ? static_cast<uid_t>(environment.invokingUid) : ::getuid();
}

} // namespace tovira::service
