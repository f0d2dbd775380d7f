#pragma once

// Servers and ports on loopback for tests. Every one binds port 0 (or a Unix socket) and keeps
// its socket for its whole life, so the port the kernel picked cannot be taken by anyone else in
// between (no "find a free port, close it, hope it stays free").
//
// - `LoopbackServer`: an HTTP or HTTPS server (libsoup) with handlers as plain functions, and
//   WebSocket endpoints.
// - `LoopbackPeer`: a bare TCP peer that answers each connection with fixed bytes and hangs up,
//   or accepts and holds connections without a word. It takes a fixed port only where nobody
//   else can hold it: a port the test reserved, or one in a network namespace the test made.
// - `ReservedPort`: a port nobody listens on (connections are refused) that another program may
//   still listen on, for ports a test hands to a child process such as the core.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libsoup/soup.h>

#include "base/async.h"

namespace tovira::testing {

struct LoopbackServerOptions {
  // HTTPS with this certificate (and its private key); plain HTTP when none.
  GTlsCertificate* certificate = nullptr;
  // Handlers get paths as sent, not percent-decoded (as the service's gateway reads them).
  bool rawPaths = false;
  // Listens on a Unix socket at this path instead of 127.0.0.1 (as the core's controller does);
  // such a server has no port and no URL.
  std::filesystem::path unixSocket = {};
  // The IPv4 address to listen on: loopback, or an address the test gave an interface in a
  // network namespace it made.
  std::string address = "127.0.0.1";
};

class LoopbackServer;

// The destination of the core's delay tests: answers 204 a few milliseconds late. The core
// reports a delay in whole milliseconds and takes 0 for a failed test, and a node and destination
// that both sit on loopback can answer in under one, so an immediate answer fails the delay test
// now and then (more often on a busy machine, where the probes come in fast bursts).
void serveDelayProbe(LoopbackServer& server, const std::string& path);

class LoopbackServer {
public:
  using Handler = std::function<void(SoupServerMessage*, const std::string& path)>;
  // Called once a WebSocket is open; the server keeps the connection until it goes away.
  using WebSocketHandler = std::function<void(SoupServerMessage*, SoupWebsocketConnection*)>;

  // Listens on the options' address (127.0.0.1 by default) unless they name a Unix socket.
  explicit LoopbackServer(LoopbackServerOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Requests for `path` and below; the empty path takes every path no other handler takes.
  void handle(const std::string& path, Handler handler);
  void handleWebSocket(const std::string& path, WebSocketHandler handler);

  // "http://<address>:<port><path>" (https when it has a certificate).
  std::string url(std::string_view path) const;
  // "ws://<address>:<port><path>" (wss when it has a certificate).
  std::string webSocketUrl(std::string_view path) const;
  int port() const { return port_; }
  SoupServer* get() const { return server_.get(); }

private:
  void listenOnUnixSocket(const std::filesystem::path& path);

  base::GObjectRef<SoupServer> server_;
  std::vector<base::GObjectRef<SoupWebsocketConnection>> webSockets_;
  std::string address_;
  bool https_ = false;
  int port_ = 0;
};

// The certificate and key in tests/support/tls (127.0.0.1, issued by test-ca.pem).
base::GObjectRef<GTlsCertificate> testServerCertificate();

class LoopbackPeer {
public:
  // Listens on `address` (a loopback address) at `port` (0: one the kernel picks). With a reply,
  // each connection gets it and is closed; without one, connections are accepted and held open
  // until the peer goes away.
  explicit LoopbackPeer(std::optional<std::string> reply = std::nullopt,
                        const char* address = "127.0.0.1", int port = 0);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  int port() const { return port_; }
  // Connections accepted so far (accepting happens on the main loop).
  int accepted() const { return accepted_; }

private:
  static gboolean onIncoming(GSocketService*, GSocketConnection* connection, GObject*,
                             gpointer self);

  std::optional<std::string> reply_;
  base::GObjectRef<GSocketService> service_;
  std::vector<base::GObjectRef<GSocketConnection>> held_;
  int port_ = 0;
  int accepted_ = 0;
};

// A TCP port on `address` held by a bound socket that does not listen: connecting to it is
// refused, no other socket gets it from the kernel, and a program that sets SO_REUSEADDR (as Go
// programs, the core among them, do for every listener) can still listen on it.
class ReservedPort {
public:
  explicit ReservedPort(const char* address = "127.0.0.1");
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether something accepts TCP connections on 127.0.0.1 at `port` now (a child's listener).
bool acceptsTcp(int port);

} // namespace tovira::testing
