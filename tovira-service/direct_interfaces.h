#pragma once

// The machine's physical network interfaces, through which latency is measured directly
// (never through the core's tunnel device or another virtual interface).

#include <string>
#include <vector>

namespace tovira::service {

// One usable interface address. An interface with several addresses gives several entries.
struct DirectInterface {
  int index = 0;
  std::string name;
  // The address in its usual text form.
  std::string address;
  bool ipv6 = false;
};

// Whether an interface may carry a direct measurement: up, not loopback, with a hardware
// address, and neither its name nor its hardware address marks it as virtual.
bool isDirectInterface(const std::string& name, const std::vector<unsigned char>& hardwareAddress,
                       unsigned flags);

// Usable addresses of the usable interfaces, in the system's order. Throws `ServiceError`
// "no direct network interface found" when there is none.
std::vector<DirectInterface> directInterfaces();

} // namespace tovira::service
