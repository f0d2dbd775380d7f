#pragma once

// Where the privileged service's controller gateway listens, and who is on the other end of a
// Unix socket. The gateway is a Unix socket, never a TCP port: a port on loopback is anyone's to
// take first, and whoever held it would receive the application's controller secret. As root the
// socket lives in a folder only root may write; a service running with the user's own rights
// keeps it in the user's private runtime folder. Both sides check who is on the other end.

#include <filesystem>
#include <optional>
#include <sys/types.h>

namespace tovira::base {

// The folder a root service keeps its gateway socket in: root-owned, writable by root alone,
// and only traversable by others.
inline constexpr const char* kRootGatewayFolder = "/run/tovira/gateway";
inline constexpr const char* kGatewaySocketName = "controller.sock";

// The gateway's socket: in `kRootGatewayFolder` for a service running as root, otherwise in the
// "tovira" folder of the user's runtime folder (`XDG_RUNTIME_DIR`).
std::filesystem::path gatewaySocketPath(bool rootService);

// The user running the process at the other end of a connected Unix socket (SO_PEERCRED);
// none when the socket is of another kind or the system does not say.
std::optional<uid_t> peerUid(int fd);

} // namespace tovira::base
