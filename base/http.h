#pragma once

// HTTP(S) and WebSocket client over libsoup 3, on the main loop.
//
// An `HttpClient` owns one SoupSession with its own proxy directive and trust store. API
// traffic must never follow the desktop's proxy settings (while connected those point at our
// own core), so a client goes DIRECT unless it is given a proxy URL. Trust is the system's
// roots plus the ISRG Root X1 and X2 certificates, plus any roots the caller adds.
//
// Failures are told apart by type: `HandshakeException` (the TLS handshake broke off),
// `TlsException` (any other TLS failure, such as a rejected certificate), `ClientException`
// with `socketFailure()` and `osError()` (the connection could not be made or broke),
// `ClientException` (any other failure of the client, including a closed client),
// `CancelledError` (the caller's GCancellable fired) and `TimeoutError` (the request's own
// time limit passed). `classifyHttpFailure` names the kind.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <sys/types.h>

#include "base/async.h"
#include "base/errors.h"

namespace tovira::base {

// Header fields in order; names compare without regard to case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name`, if any.
std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name);

struct HttpClientOptions {
  // Limit for making the connection (TCP and TLS handshake), in ms; 0 for none. Passing it
  // fails the request as a socket failure.
  unsigned connectTimeoutMs = 0;
  // Default limit for a whole request, in ms; 0 for none. See `HttpRequest::timeoutMs`.
  unsigned requestTimeoutMs = 0;
  // Empty: every address goes DIRECT. Otherwise all traffic goes through this proxy, such as
  // "http://127.0.0.1:8080" or "socks5://127.0.0.1:1080".
  std::string proxyUrl;
  // Whether the system's trusted roots are part of the trust store.
  bool trustSystemRoots = true;
  // Further trusted roots, each PEM text (one or more certificates).
  std::vector<std::string> extraRootCertificates;
  // When set, every connection goes to this Unix socket, whatever host the URL names.
  std::string unixSocketPath;
  // When set (with `unixSocketPath`), each new connection's peer must run as this user. It is
  // checked as soon as the connection is made, before anything is written to it; a connection
  // to anyone else is closed unused and the request fails with `UntrustedPeerError`.
  std::optional<uid_t> trustedPeerUid;
  // With `proxyUrl`: a connection the proxy does not take (nothing listens there) is made
  // directly instead, as a "PROXY …; DIRECT" choice does. A proxy that answers is used.
  bool proxyFallsBackToDirect = false;
};

// The server at the client's Unix socket runs as another user than the one it must be: nothing
// was sent to it.
class UntrustedPeerError : public Error {
public:
  explicit UntrustedPeerError(std::string message) : Error(message, message) {}
};

struct HttpRequest {
  std::string method = "GET";
  // http or https (ws or wss for `HttpClient::connectWebSocket`).
  std::string url;
  HttpHeaders headers;
  // Sent as given when set, also when empty; the caller names its type in the headers.
  std::optional<std::string> body;
  // Limit for this request in ms, overriding the client's default; 0 keeps the default. For a
  // streamed request it covers the wait for the response head, for a WebSocket the opening.
  unsigned timeoutMs = 0;
  // Firing it aborts the request (and a stream's reads) with `CancelledError`.
  GCancellable* cancellable = nullptr;
  // When false a redirect is handed to the caller as it came (status and Location), for
  // callers that bound the number of hops or check where each one goes.
  bool followRedirects = true;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  // The body's bytes as received.
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    return findHeader(headers, name);
  }
  // The body as UTF-8 text, decoded by the declared character set (see `decodeHttpBody`).
  std::string text() const;
};

// Decodes a body by the charset of its Content-Type: the named charset when there is one
// (Latin-1 when the name is unknown); otherwise UTF-8 for "application/json" and Latin-1 for
// everything else. Bytes that are malformed in the charset raise `FormatError`.
std::string decodeHttpBody(std::string_view body, std::string_view contentType);

// `text` escaped for one path segment or query value: everything but the unreserved characters
// is percent-encoded.
std::string uriComponent(const std::string& text);

// Whether a status is one of the 2xx successes.
inline bool isSuccessStatus(int status) {
  return status >= 200 && status <= 299;
}

// A response whose body is read as it arrives. Reads may wait; one read at a time.
class HttpStream {
public:
  struct Impl;
  HttpStream() = default;
  explicit HttpStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  int status() const;
  const std::string& reason() const;
  const HttpHeaders& headers() const;
  std::optional<std::string> header(std::string_view name) const {
    return findHeader(headers(), name);
  }

  // The next bytes as they arrive (at most 64 KiB); none at the end of the body.
  Task<std::optional<std::string>> read();
  // The next line without its "\n" (or "\r\n"); a last line without a line break counts;
  // none at the end of the body.
  Task<std::optional<std::string>> readLine();
  // Stops the transfer and drops the connection; later reads fail with a `ClientException`.
  // Also happens when the last copy of the stream goes away.
  void close();

private:
  std::shared_ptr<Impl> impl_;
};

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

// How much of what arrives on a WebSocket while nobody reads is kept. Past either limit the
// oldest queued messages are dropped: the streams read this way (logs, traffic, connections)
// are shown newest first in bounded lists, so a reader that fell behind wants to resume at the
// newest entries, not to lose the connection or to grow with the backlog. The newest message is
// always kept; libsoup already caps one message at 128 KiB.
struct WebSocketLimits {
  std::size_t maxQueuedMessages = 1000;
  std::size_t maxQueuedBytes = 4 * 1024 * 1024;
};

// An open WebSocket. Messages that arrive while nobody reads are queued in order, within its
// `WebSocketLimits`.
class WebSocket {
public:
  struct Impl;
  WebSocket() = default;
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  bool isOpen() const;
  // The subprotocol the server chose; empty when none.
  std::string protocol() const;
  void sendText(std::string_view text);
  void sendBinary(std::string_view data);
  // The next message; none once the connection has closed cleanly. A connection that broke
  // raises its failure after the queued messages. One receive at a time.
  Task<std::optional<WebSocketMessage>> receive();
  // Starts the closing handshake with `code` and waits until the connection has closed.
  Task<void> close(unsigned short code = 1000, std::string reason = {});
  // The close code the peer sent (0 while open or when it sent none).
  unsigned short closeCode() const;
  // Messages dropped unread because the queue was full.
  std::size_t droppedMessages() const;

private:
  std::shared_ptr<Impl> impl_;
};

class HttpClient {
public:
  struct Impl;
  explicit HttpClient(HttpClientOptions options = {});
  HttpClient(HttpClient&&) noexcept = default;
  HttpClient& operator=(HttpClient&&) noexcept = default;
  ~HttpClient();

  // Sends a request and reads the whole response.
  Task<HttpResponse> send(HttpRequest request);
  // Sends a request and gives the response as soon as its head has arrived.
  Task<HttpStream> stream(HttpRequest request);
  // Opens a WebSocket at a ws or wss URL (the request's method and body are not used).
  Task<WebSocket> connectWebSocket(HttpRequest request, std::vector<std::string> protocols = {},
                                   WebSocketLimits limits = {});

  // Closes the client at once: requests and streams in flight fail with a `ClientException`,
  // and so does every later request. Open WebSockets stay open.
  void close();
  bool isClosed() const;

private:
  std::shared_ptr<Impl> impl_;
};

// The trust store of the clients: the system's roots when asked for, ISRG Root X1 and X2, and
// `extraPem`. The store without extras is built once per process and shared.
GObjectRef<GTlsDatabase> createTrustDatabase(bool systemRoots = true,
                                             const std::vector<std::string>& extraPem = {});
// The two ISRG roots, PEM text.
const std::string& isrgRootX1Pem();
const std::string& isrgRootX2Pem();

enum class HttpFailure { none, tlsHandshake, tls, socket, client, aborted, timeout };
// The kind of a failure raised by this client; `none` for anything else.
HttpFailure classifyHttpFailure(std::exception_ptr error);

} // namespace tovira::base
