#pragma once

// The gateway's HTTP/1.1 server: a listening Unix socket on the GLib loop, each accepted
// connection read with http_parser and answered one request after another (pipelined requests
// wait their turn). A connection is one object that owns its socket: whatever ends it (the
// client leaving, a failed write, the time limit, a refusal, the server closing) ends it in one
// place, which frees it and tells the owner, so nothing the gateway counts can outlive it.
//
// Only the peer user the server is made for, and root, are served: anyone else's connection is
// closed as it is accepted, before a byte of it is read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "base/async.h"

namespace tovira::service {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as read.
struct ServerRequest {
  std::string method;
  // The request target's path, still encoded, and its query (without "?") when it has one.
  std::string path;
  std::optional<std::string> query;
  HeaderList headers;
  std::string body;
  // The body was larger than `GatewayServer::kMaxBody`: it was read and dropped.
  bool bodyTooLarge = false;
  // HTTP/1.0 rather than 1.1.
  bool http10 = false;

  // The first value of header `name` (any letter case).
  const std::string* header(std::string_view name) const;
  std::size_t headerCount(std::string_view name) const;
  // Whether a comma-separated header holds `token` (any letter case).
  bool headerHasToken(std::string_view name, std::string_view token) const;
  bool webSocketUpgrade() const {
    return headerHasToken("Upgrade", "websocket") && headerHasToken("Connection", "Upgrade");
  }
};

class ServerConnection;

// One request and its answer. Handlers keep it (shared) for as long as they work on it; once
// `done()` the connection has moved on or ended and nothing more may be written.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
  const ServerRequest& request() const { return request_; }
  // The connection it came on (the id `ServerHandlers::opened` gave).
  std::uint64_t connectionId() const { return connectionId_; }
  // Answered, handed over, or the connection ended.
  bool done() const { return done_; }
  // Fired when the connection ends, so work done for this request stops.
  GCancellable* cancellable() const { return cancellable_.get(); }

  // Answers with `body` and its length. The connection then reads its next request, or closes
  // when the client asked for that (or `close` is set).
  void respond(unsigned status, const HeaderList& headers, std::string_view body,
               bool close = false);
  // Answers with a short plain-text body: the message and a line feed.
  void respondText(unsigned status, const std::string& text, bool close = false);
  // Answers without reading the rest of the request (the body the client may still be
  // sending): the answer says "Connection: close", and the connection ends after it.
  void refuse(unsigned status, const std::string& text);

  // Starts an answer whose body follows in pieces: of `length` bytes when known, otherwise
  // chunked (or up to the end of the connection for an HTTP/1.0 client).
  void startStream(unsigned status, const std::string& reason, const HeaderList& headers,
                   std::optional<std::size_t> length);
  // Writes a piece of the body and waits until the socket took it (or the connection ended),
  // so a slow reader holds the stream back instead of growing a buffer.
  base::Task<void> write(std::string data);
  // Ends a streamed answer.
  void finishStream();
  // Ends the connection at once, so the client sees a cut answer rather than a clean end.
  void abort();

  // Writes `head` (a 101 answer) and hands the connection over once it is written: the stream
  // is the client's connection from then on, and the connection counts until `release` (or
  // until the server closes). Null when the connection ended first.
  base::Task<base::GObjectRef<GIOStream>> takeOver(std::string head);
  // The taken-over connection has ended.
  void release();

  ~Exchange();

private:
  friend class ServerConnection;
  Exchange(std::weak_ptr<ServerConnection> connection, std::uint64_t connectionId,
           ServerRequest request);
  void end();

  std::weak_ptr<ServerConnection> connection_;
  std::uint64_t connectionId_;
  ServerRequest request_;
  bool done_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  base::GObjectRef<GCancellable> cancellable_ =
      base::GObjectRef<GCancellable>::adopt(g_cancellable_new());
};

// What the server's owner decides about each request.
struct ServerHandlers {
  // The headers are in, the body not yet: may refuse at once (`Exchange::refuse`). The exchange
  // given here is the one `request` gets if not refused.
  std::function<void(const std::shared_ptr<Exchange>&)> headers;
  // The whole request is in.
  std::function<void(std::shared_ptr<Exchange>)> request;
  // A connection was accepted (from an allowed user) or ended; `id` names it in both calls.
  std::function<void(std::uint64_t id)> opened;
  std::function<void(std::uint64_t id)> closed;
};

class GatewayServer {
public:
  // The largest request body kept; a bigger one is read and dropped.
  static constexpr std::size_t kMaxBody = 1024 * 1024;
  // Time allowed for a whole request (headers and body) to arrive; a connection waiting for its
  // next request gets no longer either.
  static constexpr unsigned kRequestLimitMs = 5000;

  struct Options {
    // The user the service runs for; root is always served too.
    uid_t peerUid = 0;
    unsigned requestLimitMs = kRequestLimitMs;
    // How long accepting pauses when the process has no descriptor left.
    unsigned acceptPauseMs = 250;
  };

  GatewayServer(Options options, ServerHandlers handlers);
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  // Serves on the listening socket `listener` (a bound, listening Unix stream socket).
  void serve(base::GObjectRef<GSocket> listener);
  // Stops accepting and ends every connection.
  void closeAll();
  // Ends one connection (by the id `opened` gave).
  void drop(std::uint64_t id);

  std::size_t connections() const { return connections_.size(); }
  // Connections closed at accept because of their user.
  std::size_t refused() const { return refused_; }

private:
  friend class ServerConnection;
  static gboolean onAcceptable(GSocket*, GIOCondition, gpointer self);
  void accept();
  void forget(ServerConnection* connection);
  void watchListener();

  Options options_;
  ServerHandlers handlers_;
  base::GObjectRef<GSocket> listener_;
  GSource* listenSource_ = nullptr;
  base::OneShotTimer acceptPause_;
  std::list<std::shared_ptr<ServerConnection>> connections_;
  std::uint64_t nextId_ = 0;
  std::size_t refused_ = 0;
};

// A source for `condition` on `socket`, not yet attached, that stays in the loop's poll set while
// its callback runs. GLib otherwise takes a source's descriptor out of the poll set for each
// dispatch and puts it back after, and each of those two changes wakes the loop once more: on
// the gateway's path that was four extra system calls and a turn of the loop per request, per
// side. Nothing that such a callback calls runs the loop itself, so it cannot be re-entered.
GSource* createSocketSource(GSocket* socket, GIOCondition condition,
                            GCancellable* cancellable = nullptr);

// Makes the listening socket at `path`: its folder must exist already; a stale socket there is
// replaced. The socket is made readable and writable by `owner` alone (and root). Throws
// `ServiceError` with the system's text.
base::GObjectRef<GSocket> listenOnUnixSocket(const std::filesystem::path& path, uid_t owner);

} // namespace tovira::service
