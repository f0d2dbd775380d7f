/*
 * Lets tests send HTTP requests, raw bytes and WebSocket handshakes to local servers, as
 * coroutines on the GLib loop. Each helper starts a GIO or libsoup operation through
 * `base::gioAsync`, is resumed when it completes and then calls the matching finish function for
 * the result or the error. Helpers that take a session borrow it, so the caller keeps it alive
 * until the task has ended. A plain request reports a transport failure inside its reply, while
 * opening a stream or a WebSocket throws.
 */
#include "support/loopback_http.h"

#include <gio/gunixsocketaddress.h>

namespace tovira::testing {

using base::GObjectRef;

// The map keeps names as the server spelled them, so a lookup by key would miss `Content-Type`
// when asked for `content-type`; hence the scan that ignores ASCII case. A missing header and one
// with an empty value both give an empty string.
std::string HttpReply::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (g_ascii_strcasecmp(key.c_str(), name.c_str()) == 0)
      return value;
  }
  return {};
}

GObjectRef<SoupSession> loopbackSession() {
  // A null resolver overrides the system's proxy settings, which could otherwise send loopback
  // requests elsewhere. The raised limit per host lets a test keep several requests open to one
  // server, where libsoup's small default would queue them.
  return GObjectRef<SoupSession>::adopt(
      soup_session_new_with_options("proxy-resolver", nullptr, "max-conns-per-host", 64, nullptr));
}

namespace {

GObjectRef<SoupMessage> newMessage(const std::string& method, const std::string& url,
                                   const std::map<std::string, std::string>& headers) {
  auto message = GObjectRef<SoupMessage>::adopt(soup_message_new(method.c_str(), url.c_str()));
  // libsoup returns null for a URL it cannot parse or that has no host, so this is reported before
  // anything is sent.
  if (!message)
    throw base::StateError("bad URL " + url);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_message_get_request_headers(message.get()), name.c_str(),
                                value.c_str());
  }
  return message;
}

} // namespace

// The strings and the map are taken by value because the coroutine's frame must own them across
// the suspension. An HTTP error such as 404 is an ordinary reply here, with its own status and
// body.
base::Task<HttpReply> httpRequest(SoupSession* session, std::string method, std::string url,
                                  std::string body, std::map<std::string, std::string> headers) {
  auto message = newMessage(method, url, headers);
  // Any body is labelled as JSON; an empty one sets neither a body nor a content type. The message
  // keeps its own reference to the bytes, so ours is dropped at once.
  if (!body.empty()) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(message.get(), "application/json", bytes);
    g_bytes_unref(bytes);
  }
  auto result = co_await base::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
    soup_session_send_and_read_async(session, message.get(), G_PRIORITY_DEFAULT, nullptr, callback,
                                     data);
  });
  GError* error = nullptr;
  GBytes* bytes = soup_session_send_and_read_finish(session, result.get(), &error);
  HttpReply reply;
  // `status` is left at 0, which no real answer carries, so callers can tell a transport failure
  // from a server's reply.
  if (!bytes) {
    reply.body = error->message;
    g_error_free(error);
    co_return reply;
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  reply.body.assign(data, size);
  g_bytes_unref(bytes);
  reply.status = soup_message_get_status(message.get());
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_message_get_response_headers(message.get()));
  const char* name = nullptr;
  const char* value = nullptr;
  // A repeated header keeps its last value: `X-A: 1` followed by `X-A: 2` is stored as `2`.
  while (soup_message_headers_iter_next(&iter, &name, &value))
    reply.headers[name] = value;
  co_return reply;
}

// Completes once the response headers are in, leaving the body to be read by `nextLine`. A
// transport failure throws, but an HTTP error status does not, so callers check `status`.
base::Task<std::shared_ptr<HttpStream>>
HttpStream::open(SoupSession* session, std::string url,
                 std::map<std::string, std::string> headers) {
  auto stream = std::make_shared<HttpStream>();
  stream->message_ = newMessage("GET", url, headers);
  auto result = co_await base::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
    soup_session_send_async(session, stream->message_.get(), G_PRIORITY_DEFAULT, nullptr, callback,
                            data);
  });
  GError* error = nullptr;
  stream->stream_ =
      GObjectRef<GInputStream>::adopt(soup_session_send_finish(session, result.get(), &error));
  base::throwIfError(error);
  co_return stream;
}

unsigned HttpStream::status() const {
  return soup_message_get_status(message_.get());
}

// Serves lines from `buffer_` and reads more only when it holds no newline. If `a\nb` arrives and
// the body then ends, the calls give `a`, then `b`, then an empty string. A blank line within the
// body also comes back empty, and a carriage return stays on its line. Calls must not overlap, as
// a GInputStream allows one pending operation at a time.
base::Task<std::string> HttpStream::nextLine() {
  for (;;) {
    const auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      co_return line;
    }
    auto result = co_await base::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
      g_input_stream_read_bytes_async(stream_.get(), 4096, G_PRIORITY_DEFAULT, nullptr, callback,
                                      data);
    });
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(stream_.get(), result.get(), &error);
    base::throwIfError(error);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    buffer_.append(data, size);
    g_bytes_unref(bytes);
    // Zero bytes mean the end of the body, so an unfinished last line is handed out and the buffer
    // left empty.
    if (size == 0) {
      std::string rest = std::move(buffer_);
      buffer_.clear();
      co_return rest;
    }
  }
}

// Closes synchronously and ignores errors. Lines already buffered can still be taken afterwards,
// but a `nextLine` that needs to read again throws.
void HttpStream::close() {
  if (stream_)
    g_input_stream_close(stream_.get(), nullptr, nullptr);
}

GObjectRef<SoupSession> unixSocketSession(const std::string& path) {
  auto address = GObjectRef<GSocketAddress>::adopt(g_unix_socket_address_new(path.c_str()));
  // `remote-connectable` replaces the address libsoup would dial, while the URL still supplies the
  // path and the Host header. Both limits are raised because the total would otherwise cap the
  // connections below the limit per host.
  return GObjectRef<SoupSession>::adopt(
      soup_session_new_with_options("remote-connectable", address.get(), "proxy-resolver", nullptr,
                                    "max-conns-per-host", 64, "max-conns", 64, nullptr));
}

namespace {

// Connects, writes the whole request and gathers bytes without parsing them as HTTP. It ends only
// when the peer closes or the read fails, so a request to a server that keeps connections open
// should ask for `Connection: close`.
base::Task<std::string> exchangeOn(GObjectRef<GSocketConnectable> address, std::string request) {
  auto client = GObjectRef<GSocketClient>::adopt(g_socket_client_new());
  auto connected = co_await base::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
    g_socket_client_connect_async(client.get(), address.get(), nullptr, callback, data);
  });
  GError* error = nullptr;
  auto connection = GObjectRef<GSocketConnection>::adopt(
      g_socket_client_connect_finish(client.get(), connected.get(), &error));
  base::throwIfError(error);
  GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(connection.get()));
  GInputStream* input = g_io_stream_get_input_stream(G_IO_STREAM(connection.get()));
  auto written = co_await base::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
    g_output_stream_write_all_async(output, request.data(), request.size(), G_PRIORITY_DEFAULT,
                                    nullptr, callback, data);
  });
  g_output_stream_write_all_finish(output, written.get(), nullptr, &error);
  base::throwIfError(error);
  std::string response;
  for (;;) {
    auto read = co_await base::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
      g_input_stream_read_bytes_async(input, 4096, G_PRIORITY_DEFAULT, nullptr, callback, data);
    });
    GBytes* bytes = g_input_stream_read_bytes_finish(input, read.get(), &error);
    // A read error, such as a reset after the reply, ends the exchange like a normal close and
    // keeps what arrived. Errors while connecting or writing throw instead.
    if (!bytes) {
      g_clear_error(&error);
      break;
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    response.append(data, size);
    g_bytes_unref(bytes);
    if (size == 0)
      break;
  }
  co_return response;
}

} // namespace

base::Task<std::string> rawHttpExchange(int port, std::string request) {
  auto address = GObjectRef<GSocketConnectable>::adopt(
      G_SOCKET_CONNECTABLE(g_inet_socket_address_new_from_string("127.0.0.1", port)));
  return exchangeOn(std::move(address), std::move(request));
}

base::Task<std::string> rawSocketExchange(std::string path, std::string request) {
  auto address = GObjectRef<GSocketConnectable>::adopt(
      G_SOCKET_CONNECTABLE(g_unix_socket_address_new(path.c_str())));
  return exchangeOn(std::move(address), std::move(request));
}

base::Task<GObjectRef<SoupWebsocketConnection>>
openWebSocket(SoupSession* session, std::string url, std::map<std::string, std::string> headers) {
  auto message = newMessage("GET", url, headers);
  auto result = co_await base::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
    soup_session_websocket_connect_async(session, message.get(), nullptr, nullptr,
                                         G_PRIORITY_DEFAULT, nullptr, callback, data);
  });
  GError* error = nullptr;
  auto connection = GObjectRef<SoupWebsocketConnection>::adopt(
      soup_session_websocket_connect_finish(session, result.get(), &error));
  // A refused handshake still has an HTTP status, which is added to the text, as in `(status
  // 403)`. It is 0 when no response came.
  if (!connection) {
    const std::string text = std::string(error->message) + " (status " +
                             std::to_string(soup_message_get_status(message.get())) + ")";
    g_error_free(error);
    throw base::StateError(text);
  }
  co_return connection;
}

// The message type is ignored, so binary messages are collected too, and the explicit size keeps
// embedded zero bytes. The handler stays connected for the life of the socket.
void collectMessages(SoupWebsocketConnection* socket, std::vector<std::string>* messages) {
  g_signal_connect(socket, "message",
                   G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* message, gpointer data) {
                     gsize size = 0;
                     const auto* text = static_cast<const char*>(g_bytes_get_data(message, &size));
                     static_cast<std::vector<std::string>*>(data)->emplace_back(text, size);
                   }),
                   messages);
}

} // namespace tovira::testing
