#pragma once

// One ICMP echo through the system's `ping`, sent over a named interface.

#include <string>

#include <gio/gio.h>

#include "base/async.h"
#include "tovira-service/cancel_scope.h"

namespace tovira::service {

// Runs "ping -4|-6 -n -c 1 -I <interface> <address>" with LC_ALL=C (without "-I" for an empty
// interface name: a loopback address is reached over no physical interface) and reads the echo
// time in
// whole milliseconds (at least 1). `ping` is killed when `deadline` passes or `cancellable`
// fires. Fails with the run's failure or the reading's.
base::Task<int> pingDirect(Deadline deadline, std::string interfaceName, std::string address,
                           bool ipv6, GCancellable* cancellable);

// The echo time of the first reply line of `ping`'s output, rounded half away from zero and
// raised to 1. Throws `ServiceError` "no ICMP echo reply" or "invalid ICMP RTT".
int parseEchoReplyRTT(const std::string& output);

} // namespace tovira::service
