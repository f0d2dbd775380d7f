#pragma once

namespace tovira::service {

// Binds socket `fd` to the interface with `interfaceIndex` (SO_BINDTODEVICE with the name the
// index has now), so its traffic leaves through that interface whatever the routing tables
// say. Throws `ServiceError` when the interface is gone or the option is refused.
void controlForInterface(int fd, int interfaceIndex);

} // namespace tovira::service
