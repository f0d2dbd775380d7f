#pragma once

// The policy routing rules the core adds for its TUN device: priorities 9000 to 9010, a range
// that is the core's alone (its routes live in table 2022, some rules look up the main table for
// its own DNS traffic). The core removes them when asked to end, but not when it is killed,
// and one that it adds while it is being asked to end can stay too: the service removes what is
// left once the core has ended, so no rule of it outlives the service.

namespace tovira::service {

// Removes, as root, every IPv4 and IPv6 rule of priority 9000 to 9010.
// Never throws; a missing `ip` program or a failure leaves the rules as they are.
void removeCoreRoutingRules();

} // namespace tovira::service
