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
#include "tovira-service/gateway_request.h"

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
std::vector<std::string> connectionListed(SoupMessageHeaders* headers) {
  std::vector<std::string> names;
  const char* value = soup_message_headers_get_list(headers, "Connection");
  if (!value)
    return names;
  gchar** parts = g_strsplit(value, ",", -1);
  for (gchar** part = parts; *part; ++part)
    names.emplace_back(g_strstrip(*part));
  g_strfreev(parts);
  return names;
}

// Calls `fn` with each header of `from` that is passed on.
template <class Fn> void forEachPassedHeader(SoupMessageHeaders* from, Fn fn) {
  const auto listed = connectionListed(from);
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, from);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    if (!isConnectionHeader(name, listed))
      fn(name, value);
  }
}

void copyHeaders(SoupMessageHeaders* from, SoupMessageHeaders* to) {
  forEachPassedHeader(from, [to](const char* name, const char* value) {
    if (base::equalsIgnoreAsciiCase(name, "Date") || base::equalsIgnoreAsciiCase(name, "Server")) {
      soup_message_headers_replace(to, name, value);
    } else {
      soup_message_headers_append(to, name, value);
    }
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

// Ends a streamed answer abruptly, so the client sees a cut stream rather than a clean end.
void abortExchange(SoupServerMessage* message) {
  if (GSocket* socket = soup_server_message_get_socket(message)) {
    g_socket_shutdown(socket, TRUE, TRUE, nullptr);
  }
  soup_message_body_complete(soup_server_message_get_response_body(message));
  soup_server_message_unpause(message);
}

// Passes the core's whole answer on to the client (502 for none).
void passOn(SoupServerMessage* msg, CoreAnswer* answer) {
  if (!answer) {
    respondText(msg, SOUP_STATUS_BAD_GATEWAY, kNotReady);
    return;
  }
  soup_server_message_set_status(msg, answer->status,
                                 answer->reason.empty() ? nullptr : answer->reason.c_str());
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  copyHeaders(answer->headers.get(), headers);
  SoupMessageBody* responseBody = soup_server_message_get_response_body(msg);
  if (answer->status == SOUP_STATUS_NO_CONTENT || answer->status == SOUP_STATUS_NOT_MODIFIED) {
    // An answer without a body: libsoup leaves out the length then, and without an encoding
    // that keeps it open it would end the connection after this answer.
    soup_message_headers_set_encoding(headers,
                                      soup_server_message_get_http_version(msg) == SOUP_HTTP_1_0
                                          ? SOUP_ENCODING_EOF
                                          : SOUP_ENCODING_CHUNKED);
  } else {
    soup_message_headers_set_content_length(headers, static_cast<goffset>(answer->body.size()));
    soup_message_body_append(responseBody, SOUP_MEMORY_COPY, answer->body.data(),
                             answer->body.size());
  }
  soup_message_body_complete(responseBody);
  if (GatewayRequest* request = GatewayRequest::of(msg))
    request->coalesceAnswer();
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

std::string CoreForwarder::upstreamUri(SoupServerMessage* message, const std::string& path) const {
  std::string uri = "http://localhost" + path;
  if (const char* query = g_uri_get_query(soup_server_message_get_uri(message))) {
    uri += "?";
    uri += query;
  }
  return uri;
}

void CoreForwarder::setCoreAuthorization(SoupMessage* upstream) const {
  soup_message_headers_replace(soup_message_get_request_headers(upstream), "Authorization",
                               ("Bearer " + controller_.secret).c_str());
}

base::Task<void> CoreForwarder::answer(GObjectRef<SoupServerMessage> message, std::string path,
                                       std::string body, std::function<void(unsigned)> answered) {
  GatewayRequest* request = GatewayRequest::of(message.get());
  if (!request || request->done())
    co_return;
  SoupServerMessage* msg = message.get();
  const std::string method = soup_server_message_get_method(msg);
  const char* query = g_uri_get_query(soup_server_message_get_uri(msg));
  if (!plainText(method, false) || (query && !plainText(query, false))) {
    respondText(msg, SOUP_STATUS_BAD_REQUEST, "bad request");
    co_return;
  }
  std::string head = method + " " + path;
  if (query) {
    head += "?";
    head += query;
  }
  head += " HTTP/1.1\r\nHost: localhost\r\n";
  forEachPassedHeader(soup_server_message_get_request_headers(msg),
                      [&head](const char* name, const char* value) {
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
  // Paused only while the core is asked: an exchange that fails at once (no core to connect
  // to) is answered within the handler.
  auto paused = std::make_shared<bool>(false);
  auto exchanged =
      exchange_.exchange(std::move(head), std::move(body), request->cancellable(),
                         [message, paused, answered = std::move(answered)](CoreAnswer* answer) {
                           if (answered)
                             answered(answer ? answer->status : 0);
                           GatewayRequest* request = GatewayRequest::of(message.get());
                           if (!request || request->done())
                             return;
                           passOn(message.get(), answer);
                           if (*paused)
                             soup_server_message_unpause(message.get());
                         });
  if (!exchanged.done()) {
    *paused = true;
    soup_server_message_pause(msg);
  }
  co_await std::move(exchanged);
}

base::Task<void> CoreForwarder::forward(GObjectRef<SoupServerMessage> message, std::string path,
                                        std::string body) {
  GatewayRequest* request = GatewayRequest::of(message.get());
  if (!request || request->done())
    co_return;
  SoupServerMessage* msg = message.get();
  soup_server_message_pause(msg);

  auto upstream = GObjectRef<SoupMessage>::adopt(
      soup_message_new(soup_server_message_get_method(msg), upstreamUri(msg, path).c_str()));
  if (!upstream) {
    respondText(msg, SOUP_STATUS_BAD_REQUEST, "bad request");
    soup_server_message_unpause(msg);
    co_return;
  }
  soup_message_add_flags(upstream.get(), SOUP_MESSAGE_NO_REDIRECT);
  copyHeaders(soup_server_message_get_request_headers(msg),
              soup_message_get_request_headers(upstream.get()));
  setCoreAuthorization(upstream.get());
  if (!body.empty()) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(upstream.get(), nullptr, bytes);
    g_bytes_unref(bytes);
  }

  auto sent = co_await base::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
    soup_session_send_async(session_.get(), upstream.get(), G_PRIORITY_DEFAULT,
                            request->cancellable(), callback, data);
  });
  GError* error = nullptr;
  auto stream =
      GObjectRef<GInputStream>::adopt(soup_session_send_finish(session_.get(), sent.get(), &error));
  if (!stream) {
    g_clear_error(&error);
    if (request->done())
      co_return;
    respondText(msg, SOUP_STATUS_BAD_GATEWAY, kNotReady);
    soup_server_message_unpause(msg);
    co_return;
  }
  if (request->done())
    co_return;

  SoupMessageHeaders* upstreamHeaders = soup_message_get_response_headers(upstream.get());
  SoupMessageBody* responseBody = soup_server_message_get_response_body(msg);
  const bool sized =
      soup_message_headers_get_encoding(upstreamHeaders) == SOUP_ENCODING_CONTENT_LENGTH;
  const goffset length = sized ? soup_message_headers_get_content_length(upstreamHeaders) : -1;

  soup_server_message_set_status(msg, soup_message_get_status(upstream.get()),
                                 soup_message_get_reason_phrase(upstream.get()));
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  copyHeaders(upstreamHeaders, headers);
  if (sized) {
    soup_message_headers_set_content_length(headers, length);
  } else if (soup_server_message_get_http_version(msg) == SOUP_HTTP_1_0) {
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_EOF);
  } else {
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  }
  // Written chunks are dropped at once: an endless stream must not pile up in memory.
  soup_message_body_set_accumulate(responseBody, FALSE);
  // The headers go out now; the body follows chunk by chunk as the core produces it.
  soup_server_message_unpause(msg);

  for (;;) {
    auto read = co_await base::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
      g_input_stream_read_bytes_async(stream.get(), kReadSize, G_PRIORITY_DEFAULT,
                                      request->cancellable(), callback, data);
    });
    GBytes* bytes = g_input_stream_read_bytes_finish(stream.get(), read.get(), &error);
    if (request->done()) {
      if (bytes)
        g_bytes_unref(bytes);
      g_clear_error(&error);
      break;
    }
    if (!bytes) {
      g_clear_error(&error);
      abortExchange(msg);
      break;
    }
    if (g_bytes_get_size(bytes) == 0) {
      g_bytes_unref(bytes);
      soup_message_body_complete(responseBody);
      soup_server_message_unpause(msg);
      break;
    }
    soup_message_body_append_bytes(responseBody, bytes);
    g_bytes_unref(bytes);
    auto written = request->waitUntilWritten();
    soup_server_message_unpause(msg);
    co_await written;
    if (request->done())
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

  void attachClient(GObjectRef<SoupWebsocketConnection> client, GSocket* socket) {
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

base::Task<void> CoreForwarder::relayWebSocket(GObjectRef<SoupServerMessage> message,
                                               std::string path) {
  GatewayRequest* request = GatewayRequest::of(message.get());
  if (!request || request->done())
    co_return;
  SoupServerMessage* msg = message.get();
  GError* error = nullptr;
  if (!soup_websocket_server_check_handshake(msg, nullptr, nullptr, nullptr, &error)) {
    const std::string text = error ? error->message : "bad WebSocket handshake";
    g_clear_error(&error);
    respondText(msg, SOUP_STATUS_BAD_REQUEST, text);
    co_return;
  }
  soup_server_message_pause(msg);

  std::string uri = upstreamUri(msg, path);
  uri.replace(0, 4, "ws");
  auto upstream = GObjectRef<SoupMessage>::adopt(soup_message_new("GET", uri.c_str()));
  if (!upstream) {
    respondText(msg, SOUP_STATUS_BAD_REQUEST, "bad request");
    soup_server_message_unpause(msg);
    co_return;
  }
  setCoreAuthorization(upstream.get());
  auto connected = co_await base::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
    soup_session_websocket_connect_async(session_.get(), upstream.get(), nullptr, nullptr,
                                         G_PRIORITY_DEFAULT, request->cancellable(), callback,
                                         data);
  });
  auto core = GObjectRef<SoupWebsocketConnection>::adopt(
      soup_session_websocket_connect_finish(session_.get(), connected.get(), &error));
  g_clear_error(&error);
  if (request->done()) {
    if (core)
      soup_websocket_connection_close(core.get(), SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    co_return;
  }
  if (!core) {
    const guint status = soup_message_get_status(upstream.get());
    if (status >= 400) {
      const char* reason = soup_message_get_reason_phrase(upstream.get());
      respondText(msg, status, reason && *reason ? reason : "refused");
    } else {
      respondText(msg, SOUP_STATUS_BAD_GATEWAY, kNotReady);
    }
    soup_server_message_unpause(msg);
    co_return;
  }
  if (!soup_websocket_server_process_handshake(msg, nullptr, nullptr, nullptr, nullptr)) {
    soup_websocket_connection_close(core.get(), SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    soup_server_message_unpause(msg);
    co_return;
  }

  auto* relay = new WebSocketRelay(this, std::move(core));
  struct Switch {
    WebSocketRelay* relay;
    GatewayRequest* request;
    bool switched = false;
  };
  auto* pending = new Switch{relay, request};
  // Once the 101 answer is written the connection belongs to the relay.
  g_signal_connect_data(
      msg, "wrote-informational", G_CALLBACK(+[](SoupServerMessage* switching, gpointer data) {
        auto* state = static_cast<Switch*>(data);
        if (state->switched)
          return;
        state->switched = true;
        GUri* clientUri = soup_server_message_get_uri(switching);
        auto socket = base::GObjectRef<GSocket>::share(soup_server_message_get_socket(switching));
        GIOStream* stream = soup_server_message_steal_connection(switching);
        state->request->markDone();
        auto client = GObjectRef<SoupWebsocketConnection>::adopt(soup_websocket_connection_new(
            stream, clientUri, SOUP_WEBSOCKET_CONNECTION_SERVER, nullptr, nullptr, nullptr));
        g_object_unref(stream);
        state->relay->attachClient(std::move(client), socket.get());
      }),
      pending,
      [](gpointer data, GClosure*) {
        auto* state = static_cast<Switch*>(data);
        if (!state->switched)
          state->relay->abandon();
        delete state;
      },
      static_cast<GConnectFlags>(0));
  soup_server_message_unpause(msg);
}

} // namespace tovira::service
