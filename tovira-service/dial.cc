/*
 * Looks up the interface's current name from its index, because SO_BINDTODEVICE takes a name, and
 * ties the socket to that device.
 */
#include "tovira-service/dial.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <string>
#include <sys/socket.h>

#include "tovira-service/messages.h"

namespace tovira::service {

void controlForInterface(int fd, int interfaceIndex) {
  char name[IF_NAMESIZE + 1] = {};
  if (!::if_indextoname(static_cast<unsigned>(interfaceIndex), name)) {
    throw ServiceError("route ip+net: no such network interface");
  }
  // A refusal is thrown with the interface name and the system's error text.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, std::strlen(name)) != 0) {
    throw ServiceError(std::string("setsockopt SO_BINDTODEVICE ") + name + ": " +
                       std::strerror(errno));
  }
}

} // namespace tovira::service
