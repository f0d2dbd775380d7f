/*
 * Builds the gateway socket's path for a root or user service and asks the kernel, through
 * SO_PEERCRED, for the peer's uid.
 */
#include "base/gateway_socket.h"

#include <sys/socket.h>

#include <glib.h>

namespace tovira::base {

std::filesystem::path gatewaySocketPath(bool rootService) {
  if (rootService)
    return std::filesystem::path(kRootGatewayFolder) / kGatewaySocketName;
  return std::filesystem::path(g_get_user_runtime_dir()) / "tovira" / kGatewaySocketName;
}

std::optional<uid_t> peerUid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // A length other than a full ucred counts as no answer.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

} // namespace tovira::base
