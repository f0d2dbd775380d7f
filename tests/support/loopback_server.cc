/*
 * Provides local servers and ports for tests to talk to: an HTTP and WebSocket server built on
 * libsoup, a bare TCP peer, and a port that is bound but not listening. The servers take their
 * connections from the GLib loop, so nothing is answered while it is not turning. Setup problems
 * are recorded as test failures and the constructors still return, so a test sees the failure
 * without an exception. Ports chosen by the kernel are read back after binding, which lets tests
 * run in parallel without agreeing on numbers.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gio/gunixsocketaddress.h>
#include <gtest/gtest.h>

namespace tovira::testing {

using base::GObjectRef;

namespace {

// Each handler lives as long as the server's registration of it.
template <class F> void deleteHandler(gpointer data) {
  // Has the shape of a GDestroyNotify, so libsoup can free the heap copy when it drops the
  // handler.
  delete static_cast<F*>(data);
}

} // namespace

// A Unix socket path takes precedence over `address`, and then no TCP port is opened. A
// certificate switches both the listener and the generated URLs to the secure schemes.
LoopbackServer::LoopbackServer(LoopbackServerOptions options)
    : server_(GObjectRef<SoupServer>::adopt(SOUP_SERVER(
          g_object_new(SOUP_TYPE_SERVER, "tls-certificate", options.certificate, "raw-paths",
                       static_cast<gboolean>(options.rawPaths), nullptr)))),
      address_(options.address), https_(options.certificate != nullptr) {
  GError* error = nullptr;
  if (!options.unixSocket.empty()) {
    listenOnUnixSocket(options.unixSocket);
    return;
  }
  const auto listening =
      static_cast<SoupServerListenOptions>(https_ ? SOUP_SERVER_LISTEN_HTTPS : 0);
  // Port 0: the kernel picks a free port, and the server keeps the socket that holds it.
  auto address =
      GObjectRef<GSocketAddress>::adopt(g_inet_socket_address_new_from_string(address_.c_str(), 0));
  if (!address || !soup_server_listen(server_.get(), address.get(), listening, &error)) {
    ADD_FAILURE() << "loopback server could not listen on " << address_ << ": "
                  << (error ? error->message : "not an address");
    g_clear_error(&error);
    return;
  }
  // Only one address was listened on, so the first URI carries the port the kernel picked. The
  // list and its URIs belong to the caller.
  GSList* uris = soup_server_get_uris(server_.get());
  port_ = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

// The steps must run in this order, because libsoup expects a socket that is already bound and
// listening. Binding creates the file at `path` and fails if something exists there. The first
// step to fail ends the chain with `error` set, which the message relies on.
void LoopbackServer::listenOnUnixSocket(const std::filesystem::path& path) {
  GError* error = nullptr;
  auto socket = GObjectRef<GSocket>::adopt(
      g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &error));
  auto address = GObjectRef<GSocketAddress>::adopt(g_unix_socket_address_new(path.c_str()));
  if (!socket || !g_socket_bind(socket.get(), address.get(), FALSE, &error) ||
      !g_socket_listen(socket.get(), &error) ||
      !soup_server_listen_socket(server_.get(), socket.get(),
                                 static_cast<SoupServerListenOptions>(0), &error)) {
    ADD_FAILURE() << "loopback server could not listen on " << path << ": " << error->message;
    g_error_free(error);
  }
}

// WebSockets that are still open are sent a going-away close before the server disconnects; those
// already closing or closed are skipped, as a close may be started only once.
LoopbackServer::~LoopbackServer() {
  for (auto& socket : webSockets_) {
    if (soup_websocket_connection_get_state(socket.get()) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(socket.get(), SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
  }
  soup_server_disconnect(server_.get());
}

// An empty path registers the default handler, used when no other path matches. libsoup also gives
// a handler the paths below its own, so one for `/a` receives `/a/b` too; the handler gets the
// actual path to tell them apart.
void LoopbackServer::handle(const std::string& path, Handler handler) {
  soup_server_add_handler(
      server_.get(), path.empty() ? nullptr : path.c_str(),
      [](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
        (*static_cast<Handler*>(data))(message, path);
      },
      new Handler(std::move(handler)), &deleteHandler<Handler>);
}

// The registration holds a plain pointer to this server, so the object must stay at the same
// address while handlers are registered.
void LoopbackServer::handleWebSocket(const std::string& path, WebSocketHandler handler) {
  struct Registration {
    LoopbackServer* server;
    WebSocketHandler handler;
  };
  soup_server_add_websocket_handler(
      server_.get(), path.c_str(), nullptr, nullptr,
      [](SoupServer*, SoupServerMessage* message, const char*, SoupWebsocketConnection* connection,
         gpointer data) {
        auto* registration = static_cast<Registration*>(data);
        // libsoup drops its reference once the callback returns, so the server takes one of its
        // own to keep the connection open. The destructor later closes it through this list.
        registration->server->webSockets_.push_back(
            GObjectRef<SoupWebsocketConnection>::share(connection));
        registration->handler(message, connection);
      },
      new Registration{this, std::move(handler)}, &deleteHandler<Registration>);
}

std::string LoopbackServer::url(std::string_view path) const {
  return std::string(https_ ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_) +
         std::string(path);
}

std::string LoopbackServer::webSocketUrl(std::string_view path) const {
  return std::string(https_ ? "wss" : "ws") + "://" + address_ + ":" + std::to_string(port_) +
         std::string(path);
}

// The key pair is read from the source tree. If loading fails, the result is null and the test is
// marked as failed.
GObjectRef<GTlsCertificate> testServerCertificate() {
  const std::string folder = std::string(TOVIRA_SOURCE_DIR) + "/tests/support/tls/";
  GError* error = nullptr;
  auto certificate = GObjectRef<GTlsCertificate>::adopt(g_tls_certificate_new_from_files(
      (folder + "server.pem").c_str(), (folder + "server-key.pem").c_str(), &error));
  if (!certificate) {
    ADD_FAILURE() << "test certificate: " << error->message;
    g_error_free(error);
  }
  return certificate;
}

// Port 0 lets the kernel choose, and `effective` then reports the real one. The signal can be
// connected after listening has begun, because connections are announced only from the loop, which
// does not turn during construction.
LoopbackPeer::LoopbackPeer(std::optional<std::string> reply, const char* address, int port)
    : reply_(std::move(reply)),
      service_(GObjectRef<GSocketService>::adopt(g_socket_service_new())) {
  // Room for connections that wait while the loop is not turning (a child process dialling).
  g_socket_listener_set_backlog(G_SOCKET_LISTENER(service_.get()), 64);
  GSocketAddress* wanted = g_inet_socket_address_new_from_string(address, static_cast<guint>(port));
  GSocketAddress* effective = nullptr;
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_.get()), wanted,
                                     G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr,
                                     &effective, &error)) {
    ADD_FAILURE() << "loopback peer could not listen on " << address << ": " << error->message;
    g_error_free(error);
  } else {
    port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
    g_object_unref(effective);
  }
  g_object_unref(wanted);
  g_signal_connect(service_.get(), "incoming", G_CALLBACK(&LoopbackPeer::onIncoming), this);
}

// The handler carries a plain `this`, so it is disconnected first; no later connection can then
// reach the destroyed object. Closing the listener releases the port.
LoopbackPeer::~LoopbackPeer() {
  g_signal_handlers_disconnect_matched(service_.get(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                       this);
  g_socket_service_stop(service_.get());
  g_socket_listener_close(G_SOCKET_LISTENER(service_.get()));
}

// Without a reply, the connection is kept in `held_` so the client stays connected and waits;
// dropping the last reference would close it. With one, the bytes are written without reading the
// request, even if they are empty, and the connection is closed.
gboolean LoopbackPeer::onIncoming(GSocketService*, GSocketConnection* connection, GObject*,
                                  gpointer data) {
  auto* self = static_cast<LoopbackPeer*>(data);
  ++self->accepted_;
  if (!self->reply_) {
    self->held_.push_back(GObjectRef<GSocketConnection>::share(connection));
    return TRUE;
  }
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  g_output_stream_write_all(out, self->reply_->data(), self->reply_->size(), nullptr, nullptr,
                            nullptr);
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  return TRUE;
}

// The socket is bound but never listens, so connecting to the port is refused as long as nobody
// else listens on it. On Linux, SO_REUSEADDR lets a server that sets it too bind this port while
// it is still held.
ReservedPort::ReservedPort(const char* address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  socklen_t length = sizeof bound;
  // The port in `bound` is still 0 when binding, which asks the kernel for a free one;
  // `getsockname` then overwrites the structure with the port actually given.
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::inet_pton(AF_INET, address, &bound.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    ADD_FAILURE() << "could not reserve a port on " << address;
    return;
  }
  port_ = ntohs(bound.sin_port);
}

ReservedPort::~ReservedPort() {
  if (fd_ >= 0)
    ::close(fd_);
}

bool acceptsTcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Answers each request with an empty 204 after about 3 ms. The message is paused and a timer
// finishes it, so the loop stays free to serve other requests in the meantime.
void serveDelayProbe(LoopbackServer& server, const std::string& path) {
  server.handle(path, [](SoupServerMessage* message, const std::string&) {
    constexpr guint kAnswerAfterMs = 3;
    soup_server_message_pause(message);
    // The timer holds its own reference to the message, since the client may disconnect before it
    // fires. The reference is released when the source is removed after its single run.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kAnswerAfterMs,
        [](gpointer data) -> gboolean {
          auto* late = static_cast<SoupServerMessage*>(data);
          soup_server_message_set_status(late, 204, nullptr);
          soup_server_message_unpause(late);
          return G_SOURCE_REMOVE;
        },
        g_object_ref(message), g_object_unref);
  });
}

} // namespace tovira::testing
