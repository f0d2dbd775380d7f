#pragma once

// The client's HTTP checks of the network: a plain-HTTP request through the local proxy port,
// or past every proxy (through the TUN device while the tunnel mode is on). The controller's
// connection health check asks them; each gives a one-line report or fails with what went wrong.

#include <string>

#include "base/task.h"

namespace tovira {

class NetworkDiagnostics {
public:
  virtual ~NetworkDiagnostics() = default;
  // "HTTP <status> via 127.0.0.1:<port>".
  virtual base::Task<std::string> checkHttpViaProxy(std::string url, int port) const = 0;
  // "HTTP <status> via TUN".
  virtual base::Task<std::string> checkHttpViaTun(std::string url) const = 0;
};

} // namespace tovira
