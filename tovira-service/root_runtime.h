#pragma once

// The root runtime: when the service runs as root it works from a private copy of the
// application's configuration in a root-owned directory, and accepts reload files only from the
// application's state directory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "base/files.h"

namespace tovira::service {

inline constexpr const char* kRootRuntimeDirectory = "/run/tovira";
inline constexpr const char* kRuntimeConfigName = "toviraservice.yaml";
inline constexpr std::size_t kMaxConfigSize = 16 * 1024 * 1024;

struct RootRuntimeEnvironment {
  std::filesystem::path runtimeDirectory = kRootRuntimeDirectory;
  uid_t effectiveUid = 0;
  uid_t rootUid = 0;
  // The user who asked for elevation, or -1 when the environment names none.
  long long invokingUid = -1;
};

// The environment of this process: its effective user and the invoking user of pkexec or sudo.
RootRuntimeEnvironment currentRootRuntimeEnvironment();

// "PKEXEC_UID", then "SUDO_UID": the first that holds a decimal whole number of 0 or more.
long long
invokingUserID(const std::function<std::optional<std::string>(const std::string&)>& lookup);

// How a file the invoking user hands in is read.
struct HandedFileRules {
  // Opened without following a link in its last place and checked on the open descriptor (a
  // regular file, its owner, its size); off only when the service runs with the user's own
  // rights.
  bool checked = false;
  // The owner the file must have.
  std::optional<uid_t> owner;
  std::uint64_t maxSize = kMaxConfigSize;
  // The state folder, opened and checked once at start. A checked file is opened by its name
  // inside it, never through a link and never outside it, and is examined before it is really
  // opened: no name reaches a device, a FIFO or another folder. Without it, the folder the path
  // names is opened for the one read.
  std::shared_ptr<const base::UniqueFd> folder;
};

// Opens the state folder for `HandedFileRules::folder`: a real directory (not a link), owned by
// `owner` or root when an owner is given, and not writable by anyone else. Throws `ServiceError`
// "<folder> is not a real directory", "<folder> is not owned by the invoking user" or
// "<folder> is writable by other users".
base::UniqueFd openStateFolder(const std::filesystem::path& folder, std::optional<uid_t> owner);

// Reads a handed-in file under `rules`; a checked file is examined through an `O_PATH`
// descriptor (a regular file, its owner, its size) and only then opened for reading, through
// that same descriptor. Throws `ServiceError`: "<path> is not a regular file",
// "<path> is not owned by the invoking user", "config is too large", or the system's text.
std::string readHandedFile(const std::filesystem::path& path, const HandedFileRules& rules);

// The rules for files the invoking user hands in to root: checked, owned by the invoking user
// when known, and looked up inside `stateFolder`, which is opened and checked now. Throws
// `ServiceError`.
HandedFileRules rootHandedFileRules(const RootRuntimeEnvironment& environment,
                                    const std::filesystem::path& stateFolder);

struct RootRuntime {
  // The runtime directory when running as root.
  std::optional<std::filesystem::path> runtimeDirectory;
  // The configuration the core works from.
  std::filesystem::path effectiveConfigPath;
  // The only directory reload files may come from, when running as root.
  std::optional<std::filesystem::path> allowedReloadDirectory;
  // The configuration as copied, when running as root (read once, from the checked file).
  std::string configText;
  // Rules for every file the invoking user hands in.
  HandedFileRules handedFileRules;
  bool runningAsRoot() const { return runtimeDirectory.has_value(); }
};

// Prepares the runtime once at start. As root: checks the runtime directory, copies the
// configuration into it after checking the open file (type, owner, size) and gives the copy;
// otherwise gives the configuration itself. Throws `ServiceError`.
RootRuntime prepareRootRuntime(const RootRuntimeEnvironment& environment,
                               const std::filesystem::path& configPath);

// The runtime directory's mode: only root may list or change it; others may pass through it to
// the gateway's socket folder. Everything inside is root's alone (files 600, folders 700).
inline constexpr mode_t kRootRuntimeDirectoryMode = 0711;

// Makes sure `directory` is a real directory (not a link) owned by `owner` with `mode`.
// Throws `ServiceError`.
void ensureOwnedPrivateDirectory(const std::filesystem::path& directory, uid_t owner,
                                 mode_t mode = 0700);

// Makes the folder of the gateway's socket ready and gives the socket's path. As root: the
// "gateway" folder of the runtime directory, root's and writable by root alone (0711), so nobody
// else can put anything where the application connects; otherwise the "tovira" folder of the
// user's runtime folder (0700). Throws `ServiceError`.
std::filesystem::path prepareGatewaySocket(const RootRuntimeEnvironment& environment);

// The user the gateway serves (besides root): as root the invoking user when known, else the
// real user; otherwise the service's own user.
uid_t gatewayPeerUid(const RootRuntimeEnvironment& environment);

// Whether a reload file may be used: always without an allowed directory; otherwise the file
// must lie directly in it. Gives the absolute, cleaned path to open, or nullopt when refused.
std::optional<std::filesystem::path>
allowedReloadPath(const std::string& path,
                  const std::optional<std::filesystem::path>& allowedDirectory);

} // namespace tovira::service
