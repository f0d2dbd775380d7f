#include "tovira-service/core_forwarder.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gio/gunixsocketaddress.h>

#include "base/text.h"

namespace tovira::service {

using base::GObjectRef;

namespace {

constexpr const char* kNotReady = "TOVIRACore controller is not ready";
constexpr gsize kReadSize = 16 * 1024;

// Headers that belong to one connection and are never passed on, plus those the relay sets
// itself.
bool isConnectionHeader(std::string_view name, const std::vector<std::string>& listed) {
  static constexpr const char* kNames[] = {
      "Connection",
      "Keep-Alive",
      "Proxy-Authenticate",
      "Proxy-Authorization",
      "Proxy-Connection",
      "TE",
      "Trailer",
      "Trailers",
      "Transfer-Encoding",
      "Upgrade",
      "Content-Length",
      "Host",
      "Expect",
      // The application's credentials end at the gateway; the core gets its own.
      "Authorization",
  };
  for (const char* known : kNames) {
    if (base::equalsIgnoreAsciiCase(name, known))
      return true;
  }
  for (const auto& extra : listed) {
    if (base::equalsIgnoreAsciiCase(name, extra))
      return true;
  }
  return false;
}

// Header names that a "Connection" header marks as belonging to this connection only.
std::vector<std::string> connectionListed(const HeaderList& headers) {
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) {
    if (!base::equalsIgnoreAsciiCase(name, "Connection"))
      continue;
    gchar** parts = g_strsplit(value.c_str(), ",", -1);
    for (gchar** part = parts; *part; ++part)
      names.emplace_back(g_strstrip(*part));
    g_strfreev(parts);
  }
  return names;
}

// Calls `fn` with each header of `from` that is passed on.
template <class Fn> void forEachPassedHeader(const HeaderList& from, Fn fn) {
  const auto listed = connectionListed(from);
  for (const auto& [name, value] : from) {
    if (!isConnectionHeader(name, listed))
      fn(name.c_str(), value.c_str());
  }
}

// The headers of the core's answer that are passed on.
HeaderList passedHeaders(SoupMessageHeaders* from) {
  HeaderList all;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, from);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value))
    all.emplace_back(name, value);
  HeaderList passed;
  forEachPassedHeader(
      all, [&passed](const char* key, const char* text) { passed.emplace_back(key, text); });
  return passed;
}

// Copies the passed request headers onto a request to the core.
void copyHeaders(const HeaderList& from, SoupMessageHeaders* to) {
  forEachPassedHeader(from, [to](const char* name, const char* value) {
    soup_message_headers_append(to, name, value);
  });
}

// Whether text can stand in a request line or header as it is: no control characters, and
// no white space where `spaces` says so.
bool plainText(std::string_view text, bool spaces) {
  for (unsigned char c : text) {
    if (c < 0x20 ? !(spaces && c == '\t') : c == 0x7f || (!spaces && c == ' '))
      return false;
  }
  return true;
}

// Passes the core's whole answer on to the client (502 for none).
void passOn(Exchange& exchange, CoreAnswer* answer) {
  if (!answer) {
    exchange.respondText(502, kNotReady);
    return;
  }
  exchange.respond(answer->status, passedHeaders(answer->headers.get()), answer->body);
}

// The answer to a WebSocket key: SHA-1 of the key and the protocol's fixed text, in Base64.
std::string webSocketAccept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()),
                    static_cast<gssize>(text.size()));
  guint8 digest[20];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* encoded = g_base64_encode(digest, length);
  std::string accept = encoded;
  g_free(encoded);
  return accept;
}

// What is wrong with a WebSocket opening request; empty when nothing is.
std::string webSocketHandshakeProblem(const ServerRequest& request) {
  if (request.method != "GET")
    return "WebSocket handshake must use GET";
  const std::string* version = request.header("Sec-WebSocket-Version");
  if (!version || *version != "13")
    return "Unsupported WebSocket version";
  const std::string* key = request.header("Sec-WebSocket-Key");
  if (!key || request.headerCount("Sec-WebSocket-Key") != 1 || key->size() != 24)
    return "Invalid WebSocket key";
  gsize length = 0;
  guchar* decoded = g_base64_decode(key->c_str(), &length);
  g_free(decoded);
  if (length != 16)
    return "Invalid WebSocket key";
  return {};
}

} // namespace

CoreForwarder::CoreForwarder(CoreController controller)
    : controller_(std::move(controller)), exchange_(controller_.socketPath),
      session_(GObjectRef<SoupSession>::adopt(soup_session_new_with_options(
          // Every connection goes to the core's socket, whatever the URI says: no proxy, no
          // name lookup, and enough connections for every open stream.
          "remote-connectable",
          GObjectRef<GSocketAddress>::adopt(
              g_unix_socket_address_new(controller_.socketPath.c_str()))
              .get(),
          "proxy-resolver", nullptr, "max-conns", 512, "max-conns-per-host", 512, "timeout", 0,
          nullptr))) {
  // Bodies and encodings pass through untouched, and the core's own answers to missing
  // credentials reach the client as they are.
  soup_session_remove_feature_by_type(session_.get(), SOUP_TYPE_CONTENT_DECODER);
  soup_session_remove_feature_by_type(session_.get(), SOUP_TYPE_AUTH_MANAGER);
  soup_session_remove_feature_by_type(session_.get(), SOUP_TYPE_WEBSOCKET_EXTENSION_MANAGER);
}

std::string CoreForwarder::upstreamUri(const ServerRequest& request,
                                       const std::string& path) const {
  std::string uri = "http://localhost" + path;
  if (request.query) {
    uri += "?";
    uri += *request.query;
  }
  return uri;
}

void CoreForwarder::setCoreAuthorization(SoupMessage* upstream) const {
  soup_message_headers_replace(soup_message_get_request_headers(upstream), "Authorization",
                               ("Bearer " + controller_.secret).c_str());
}

base::Task<void> CoreForwarder::answer(std::shared_ptr<Exchange> exchange, std::string path,
                                       std::string body, std::function<void(unsigned)> answered) {
  if (exchange->done())
    co_return;
  const ServerRequest& request = exchange->request();
  const std::string& method = request.method;
  if (!plainText(method, false) || (request.query && !plainText(*request.query, false))) {
    exchange->respondText(400, "bad request");
    co_return;
  }
  std::string head = method + " " + path;
  if (request.query) {
    head += "?";
    head += *request.query;
  }
  head += " HTTP/1.1\r\nHost: localhost\r\n";
  forEachPassedHeader(request.headers, [&head](const char* name, const char* value) {
    if (plainText(name, false) && plainText(value, true)) {
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
    }
  });
  head += "Authorization: Bearer " + controller_.secret + "\r\n";
  if (!body.empty() || method == "PUT" || method == "PATCH" || method == "POST")
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  std::weak_ptr<Exchange> weak = exchange;
  auto exchanged = exchange_.exchange(std::move(head), std::move(body), exchange->cancellable(),
                                      [weak, answered = std::move(answered)](CoreAnswer* answer) {
                                        if (answered)
                                          answered(answer ? answer->status : 0);
                                        auto exchange = weak.lock();
                                        if (!exchange || exchange->done())
                                          return;
                                        passOn(*exchange, answer);
                                      });
  co_await std::move(exchanged);
}

base::Task<void> CoreForwarder::forward(std::shared_ptr<Exchange> exchange, std::string path,
                                        std::string body) {
  if (exchange->done())
    co_return;
  const ServerRequest& request = exchange->request();
  auto upstream = GObjectRef<SoupMessage>::adopt(
      soup_message_new(request.method.c_str(), upstreamUri(request, path).c_str()));
  if (!upstream) {
    exchange->respondText(400, "bad request");
    co_return;
  }
  soup_message_add_flags(upstream.get(), SOUP_MESSAGE_NO_REDIRECT);
  copyHeaders(request.headers, soup_message_get_request_headers(upstream.get()));
  setCoreAuthorization(upstream.get());
  if (!body.empty()) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(upstream.get(), nullptr, bytes);
    g_bytes_unref(bytes);
  }

  GCancellable* cancellable = exchange->cancellable();
  auto sent = co_await base::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
    soup_session_send_async(session_.get(), upstream.get(), G_PRIORITY_DEFAULT, cancellable,
                            callback, data);
  });
  GError* error = nullptr;
  auto stream =
      GObjectRef<GInputStream>::adopt(soup_session_send_finish(session_.get(), sent.get(), &error));
  if (!stream) {
    g_clear_error(&error);
    if (!exchange->done())
      exchange->respondText(502, kNotReady);
    co_return;
  }
  if (exchange->done())
    co_return;

  SoupMessageHeaders* upstreamHeaders = soup_message_get_response_headers(upstream.get());
  std::optional<std::size_t> length;
  if (soup_message_headers_get_encoding(upstreamHeaders) == SOUP_ENCODING_CONTENT_LENGTH) {
    length = static_cast<std::size_t>(soup_message_headers_get_content_length(upstreamHeaders));
  }
  const char* reason = soup_message_get_reason_phrase(upstream.get());
  // The headers go out now; the body follows piece by piece as the core produces it.
  exchange->startStream(soup_message_get_status(upstream.get()), reason ? reason : "",
                        passedHeaders(upstreamHeaders), length);

  for (;;) {
    auto read = co_await base::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
      g_input_stream_read_bytes_async(stream.get(), kReadSize, G_PRIORITY_DEFAULT, cancellable,
                                      callback, data);
    });
    GBytes* bytes = g_input_stream_read_bytes_finish(stream.get(), read.get(), &error);
    if (exchange->done()) {
      if (bytes)
        g_bytes_unref(bytes);
      g_clear_error(&error);
      break;
    }
    if (!bytes) {
      g_clear_error(&error);
      exchange->abort();
      break;
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string piece(data ? data : "", size);
    g_bytes_unref(bytes);
    if (size == 0) {
      exchange->finishStream();
      break;
    }
    co_await exchange->write(std::move(piece));
    if (exchange->done())
      break;
  }
  g_input_stream_close(stream.get(), nullptr, nullptr);
}

// The socket under a WebSocket connection (libsoup wraps it in streams of its own).
GSocket* socketOf(GIOStream* stream) {
  for (int depth = 0; stream && depth < 4; ++depth) {
    if (G_IS_SOCKET_CONNECTION(stream))
      return g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(stream), "base-iostream"))
      return nullptr;
    GIOStream* base = nullptr;
    g_object_get(stream, "base-iostream", &base, nullptr);
    if (base)
      g_object_unref(base); // the wrapper keeps it alive
    stream = base;
  }
  return nullptr;
}

// How far behind the reader on one side of a relay is. libsoup queues every message it cannot
// write at once, without limit; the kernel's send queue shows whether that queue can be growing:
// while it is more than a quarter full, what is handed over may be waiting in ours. A peer that
// stays that far behind for more than `kMaxBehind` bytes does not read, and is dropped.
class ReaderBacklog {
public:
  static constexpr std::size_t kMaxBehind = 1024 * 1024;

  void watch(GSocket* socket) {
    if (socket)
      socket_ = GObjectRef<GSocket>::share(socket);
  }

  // Accounts for `size` more bytes handed over; false once the reader is too far behind.
  bool admit(std::size_t size) {
    if (!socket_)
      return true;
    const int fd = g_socket_get_fd(socket_.get());
    int queued = 0;
    int buffer = 0;
    socklen_t length = sizeof buffer;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0) {
      return true;
    }
    if (queued < buffer / 4) {
      behind_ = 0;
      return true;
    }
    behind_ += size;
    return behind_ <= kMaxBehind;
  }

  // Ends the connection at once, queued messages and all: closed rather than only shut down,
  // so a peer blocked in sending learns it at once.
  void drop() {
    if (socket_) {
      g_socket_shutdown(socket_.get(), TRUE, TRUE, nullptr);
      g_socket_close(socket_.get(), nullptr);
    }
  }

private:
  GObjectRef<GSocket> socket_;
  std::size_t behind_ = 0;
};

// Relays messages between the client's WebSocket and the core's until either side closes, then
// closes the other with the same code. A side that does not read what is relayed to it is
// dropped, and the other with it, so neither direction queues without bound.
class WebSocketRelay {
public:
  WebSocketRelay(CoreForwarder* owner, GObjectRef<SoupWebsocketConnection> core)
      : owner_(owner), core_(std::move(core)) {
    owner_->relays_.insert(this);
    coreBacklog_.watch(socketOf(soup_websocket_connection_get_io_stream(core_.get())));
    watch(core_.get());
  }

  void attachClient(GObjectRef<SoupWebsocketConnection> client, GSocket* socket,
                    std::shared_ptr<Exchange> exchange) {
    exchange_ = std::move(exchange);
    client_ = std::move(client);
    clientBacklog_.watch(socket);
    watch(client_.get());
    for (auto& [type, message] : early_) {
      soup_websocket_connection_send_message(client_.get(), type, message.get());
    }
    early_.clear();
    // The core may have gone while the client was switching over.
    if (isClosed(core_.get()))
      closeIfOpen(client_.get(), SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
  }

  // The client never completed the switch: nothing to relay.
  void abandon() {
    closeIfOpen(core_.get(), SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    maybeFinish();
  }

  // The forwarder is going away before this relay.
  void detach() { owner_ = nullptr; }

  void close() {
    closeIfOpen(client_.get(), SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    closeIfOpen(core_.get(), SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
  }

private:
  static bool isOpen(SoupWebsocketConnection* connection) {
    return connection &&
           soup_websocket_connection_get_state(connection) == SOUP_WEBSOCKET_STATE_OPEN;
  }
  static bool isClosed(SoupWebsocketConnection* connection) {
    return connection &&
           soup_websocket_connection_get_state(connection) == SOUP_WEBSOCKET_STATE_CLOSED;
  }
  static void closeIfOpen(SoupWebsocketConnection* connection, gushort code, const char* data) {
    if (isOpen(connection))
      soup_websocket_connection_close(connection, code, data);
  }

  SoupWebsocketConnection* other(SoupWebsocketConnection* connection) const {
    return connection == core_.get() ? client_.get() : core_.get();
  }

  void watch(SoupWebsocketConnection* connection) {
    handlers_.push_back(
        {connection, g_signal_connect(connection, "message", G_CALLBACK(onMessage), this)});
    handlers_.push_back(
        {connection, g_signal_connect(connection, "closed", G_CALLBACK(onClosed), this)});
  }

  static void onMessage(SoupWebsocketConnection* from, gint type, GBytes* message, gpointer self) {
    auto* relay = static_cast<WebSocketRelay*>(self);
    auto* to = relay->other(from);
    if (!to) {
      // The core spoke before the client's switch was written: keep it for the client.
      if (relay->early_.size() < kMaxEarlyMessages) {
        relay->early_.emplace_back(static_cast<SoupWebsocketDataType>(type),
                                   BytesRef(g_bytes_ref(message)));
      }
      return;
    }
    if (!isOpen(to))
      return;
    ReaderBacklog& backlog = to == relay->core_.get() ? relay->coreBacklog_ : relay->clientBacklog_;
    if (!backlog.admit(g_bytes_get_size(message))) {
      relay->coreBacklog_.drop();
      relay->clientBacklog_.drop();
      return;
    }
    soup_websocket_connection_send_message(to, static_cast<SoupWebsocketDataType>(type), message);
  }

  static void onClosed(SoupWebsocketConnection* from, gpointer self) {
    auto* relay = static_cast<WebSocketRelay*>(self);
    gushort code = soup_websocket_connection_get_close_code(from);
    // Codes that only describe a missing or broken close frame cannot be sent on.
    if (code == 0 || code == SOUP_WEBSOCKET_CLOSE_NO_STATUS ||
        code == SOUP_WEBSOCKET_CLOSE_ABNORMAL || code == SOUP_WEBSOCKET_CLOSE_TLS_HANDSHAKE) {
      code = SOUP_WEBSOCKET_CLOSE_GOING_AWAY;
    }
    closeIfOpen(relay->other(from), code, soup_websocket_connection_get_close_data(from));
    relay->maybeFinish();
  }

  void maybeFinish() {
    if (finishing_ || !isClosed(core_.get()) || (client_ && !isClosed(client_.get())))
      return;
    finishing_ = true;
    // Freed from the loop, never inside the signal that reported the close.
    base::postToLoop([this] { delete this; });
  }

  ~WebSocketRelay() {
    for (auto& [object, id] : handlers_)
      g_signal_handler_disconnect(object, id);
    // The client's connection ends with the relay, and leaves the gateway's counts.
    if (exchange_)
      exchange_->release();
    if (owner_)
      owner_->relays_.erase(this);
  }

  struct BytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
  };
  using BytesRef = std::unique_ptr<GBytes, BytesUnref>;
  static constexpr std::size_t kMaxEarlyMessages = 256;

  CoreForwarder* owner_;
  GObjectRef<SoupWebsocketConnection> core_;
  GObjectRef<SoupWebsocketConnection> client_;
  std::shared_ptr<Exchange> exchange_;
  std::vector<std::pair<SoupWebsocketDataType, BytesRef>> early_;
  ReaderBacklog coreBacklog_;
  ReaderBacklog clientBacklog_;
  std::vector<std::pair<gpointer, gulong>> handlers_;
  bool finishing_ = false;
};

CoreForwarder::~CoreForwarder() {
  closeAll();
  exchange_.closeIdle();
  for (auto* relay : relays_)
    relay->detach();
  soup_session_abort(session_.get());
}

void CoreForwarder::closeAll() {
  auto relays = relays_;
  for (auto* relay : relays)
    relay->close();
}

base::Task<void> CoreForwarder::relayWebSocket(std::shared_ptr<Exchange> exchange,
                                               std::string path) {
  if (exchange->done())
    co_return;
  const ServerRequest& request = exchange->request();
  if (const std::string problem = webSocketHandshakeProblem(request); !problem.empty()) {
    exchange->respondText(400, problem);
    co_return;
  }
  std::string uri = upstreamUri(request, path);
  uri.replace(0, 4, "ws");
  auto upstream = GObjectRef<SoupMessage>::adopt(soup_message_new("GET", uri.c_str()));
  if (!upstream) {
    exchange->respondText(400, "bad request");
    co_return;
  }
  setCoreAuthorization(upstream.get());
  GCancellable* cancellable = exchange->cancellable();
  auto connected = co_await base::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
    soup_session_websocket_connect_async(session_.get(), upstream.get(), nullptr, nullptr,
                                         G_PRIORITY_DEFAULT, cancellable, callback, data);
  });
  GError* error = nullptr;
  auto core = GObjectRef<SoupWebsocketConnection>::adopt(
      soup_session_websocket_connect_finish(session_.get(), connected.get(), &error));
  g_clear_error(&error);
  if (exchange->done()) {
    if (core)
      soup_websocket_connection_close(core.get(), SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    co_return;
  }
  if (!core) {
    const guint status = soup_message_get_status(upstream.get());
    if (status >= 400) {
      const char* reason = soup_message_get_reason_phrase(upstream.get());
      exchange->respondText(status, reason && *reason ? reason : "refused");
    } else {
      exchange->respondText(502, kNotReady);
    }
    co_return;
  }

  auto* relay = new WebSocketRelay(this, std::move(core));
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                           webSocketAccept(*request.header("Sec-WebSocket-Key")) + "\r\n\r\n";
  auto switched = exchange->takeOver(head);
  auto stream = co_await switched;
  if (!stream) {
    relay->abandon();
    co_return;
  }
  // From here the connection belongs to the relay.
  std::unique_ptr<GUri, decltype(&g_uri_unref)> clientUri(
      g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr), g_uri_unref);
  GSocket* socket = G_IS_SOCKET_CONNECTION(stream.get())
                        ? g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream.get()))
                        : nullptr;
  auto client = GObjectRef<SoupWebsocketConnection>::adopt(soup_websocket_connection_new(
      stream.get(), clientUri.get(), SOUP_WEBSOCKET_CONNECTION_SERVER, nullptr, nullptr, nullptr));
  relay->attachClient(std::move(client), socket, exchange);
}

} // namespace tovira::service
