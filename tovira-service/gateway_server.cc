#include "tovira-service/gateway_server.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gio/gunixsocketaddress.h>
#include <http_parser.h>
#include <libsoup/soup.h>

#include "base/gateway_socket.h"
#include "base/text.h"
#include "tovira-service/messages.h"

namespace tovira::service {

using base::GObjectRef;

namespace {

constexpr int kListenBacklog = 128;
constexpr std::size_t kReadSize = 16 * 1024;
// Connections taken per turn of the loop, so a burst of them cannot starve those in progress.
constexpr int kAcceptsPerTurn = 32;
constexpr std::size_t kMaxHeaders = 100;
// What a connection may send ahead while its current request is answered (pipelined requests).
constexpr std::size_t kMaxPending = 64 * 1024;
// After a refusal the rest of what the client sends is read and dropped, up to a limit and a
// time, so the answer is not lost to a reset; then the connection closes.
constexpr std::size_t kDrainLimit = 64 * 1024;
constexpr unsigned kDrainMs = 1000;

std::string statusLine(unsigned status, std::string_view reason = {}) {
  const char* phrase = soup_status_get_phrase(status);
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  line += reason.empty() ? (phrase ? phrase : "Unknown") : std::string(reason);
  line += "\r\n";
  return line;
}

bool hasToken(std::string_view list, std::string_view token) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos)
      comma = list.size();
    if (base::equalsIgnoreAsciiCase(base::trimView(list.substr(pos, comma - pos)), token))
      return true;
    pos = comma + 1;
  }
  return false;
}

} // namespace

const std::string* ServerRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::equalsIgnoreAsciiCase(key, name))
      return &value;
  }
  return nullptr;
}

std::size_t ServerRequest::headerCount(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& entry : headers)
    count += base::equalsIgnoreAsciiCase(entry.first, name) ? 1 : 0;
  return count;
}

bool ServerRequest::headerHasToken(std::string_view name, std::string_view token) const {
  for (const auto& [key, value] : headers) {
    if (base::equalsIgnoreAsciiCase(key, name) && hasToken(value, token))
      return true;
  }
  return false;
}

// One accepted connection: its socket, its parser, what it still has to write, and the request
// it is answering. Owned by the server's list; every way it ends goes through `close`.
class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
public:
  ServerConnection(GatewayServer* server, std::uint64_t id, GObjectRef<GSocket> socket)
      : server_(server), id_(id), socket_(std::move(socket)) {
    http_parser_init(&parser_, HTTP_REQUEST);
    parser_.data = this;
  }
  ~ServerConnection() { stopWatching(); }

  std::uint64_t id() const { return id_; }

  void start() {
    armRequestTimer();
    watchInput();
  }

  // Ends the connection, whatever the reason: the request in progress is cancelled, the socket
  // closed, and the server forgets it (and tells its owner).
  void close() {
    if (closed_)
      return;
    closed_ = true;
    auto self = shared_from_this();
    stopWatching();
    requestTimer_.cancel();
    drainTimer_.cancel();
    next_.cancel();
    if (current_) {
      auto current = std::exchange(current_, nullptr);
      current->end();
    }
    wakeWriters();
    g_socket_close(socket_.get(), nullptr);
    server_->forget(this);
  }

  bool closed() const { return closed_; }

  void queue(std::string_view bytes) {
    if (closed_)
      return;
    out_.append(bytes);
    flush();
  }
  // As above, taking over the text when nothing else waits to be written.
  void queueTaken(std::string&& bytes) {
    if (closed_)
      return;
    if (out_.empty())
      out_ = std::move(bytes);
    else
      out_.append(bytes);
    flush();
  }

  // Completes once everything queued so far has been written (or the connection ended).
  base::Task<void> flushed() {
    if (closed_ || out_.size() == outOffset_)
      return base::completedTask();
    writers_.emplace_back();
    return writers_.back().task();
  }

  // The exchange's answer is complete: on to the next request, or the end.
  void finished(Exchange* exchange, bool close, bool drain) {
    if (exchange != current_.get())
      return;
    current_.reset();
    answering_ = false;
    if (drain) {
      draining_ = true;
      closeAfterWrite_ = true;
    } else if (close || !keepAlive_) {
      closeAfterWrite_ = true;
    }
    if (closeAfterWrite_) {
      flush();
      return;
    }
    armRequestTimer();
    if (pending_.empty() && !clientDone_) {
      // Nothing was sent ahead: the parser takes up the next request as it arrives.
      resume();
      return;
    }
    // What the client sent ahead is read in a later turn of the loop, so a long run of
    // pipelined requests never nests.
    std::weak_ptr<ServerConnection> weak = weak_from_this();
    next_.start(
        [weak] {
          if (auto self = weak.lock())
            self->resume();
        },
        G_PRIORITY_DEFAULT);
  }

  // Hands the socket over: nothing is read from it here any more.
  GObjectRef<GIOStream> takeOver() {
    takenOver_ = true;
    answering_ = false;
    stopWatching();
    requestTimer_.cancel();
    current_.reset();
    return GObjectRef<GIOStream>::adopt(
        G_IO_STREAM(g_socket_connection_factory_create_connection(socket_.get())));
  }

private:
  void stopWatching() {
    for (GSource** source : {&readSource_, &writeSource_}) {
      if (*source) {
        g_source_destroy(*source);
        g_source_unref(*source);
        *source = nullptr;
      }
    }
  }

  // The time limit for the next request starts now. The timer of the last one, still running
  // as a rule, is moved on rather than made anew: it looks at the deadline when it fires.
  void armRequestTimer() {
    const unsigned limitMs = server_->options_.requestLimitMs;
    requestDeadlineUs_ = g_get_monotonic_time() + static_cast<gint64>(limitMs) * 1000;
    timingRequest_ = true;
    if (!requestTimer_.active())
      startRequestTimer(limitMs);
  }

  void startRequestTimer(unsigned ms) {
    std::weak_ptr<ServerConnection> weak = weak_from_this();
    requestTimer_.start(ms, [weak] {
      if (auto self = weak.lock())
        self->requestTimeUp();
    });
  }

  void requestTimeUp() {
    if (!timingRequest_)
      return;
    const gint64 leftUs = requestDeadlineUs_ - g_get_monotonic_time();
    if (leftUs > 0) {
      startRequestTimer(static_cast<unsigned>((leftUs + 999) / 1000));
      return;
    }
    close();
  }

  // The request is in: no limit runs until the next one is awaited. The timer may still fire
  // once, and then does nothing.
  void pauseRequestTimer() { timingRequest_ = false; }

  void watchInput() {
    if (readSource_ || closed_ || takenOver_)
      return;
    readSource_ = createSocketSource(socket_.get(), G_IO_IN);
    g_source_set_callback(readSource_, G_SOURCE_FUNC(&ServerConnection::onReadable), this, nullptr);
    g_source_attach(readSource_, nullptr);
  }

  void unwatchInput() {
    if (readSource_) {
      g_source_destroy(readSource_);
      g_source_unref(readSource_);
      readSource_ = nullptr;
    }
  }

  static gboolean onReadable(GSocket*, GIOCondition condition, gpointer data) {
    auto self = static_cast<ServerConnection*>(data)->shared_from_this();
    self->read(condition);
    return G_SOURCE_CONTINUE;
  }

  void read(GIOCondition condition) {
    char buffer[kReadSize];
    GError* error = nullptr;
    const gssize got = g_socket_receive(socket_.get(), buffer, sizeof buffer, nullptr, &error);
    if (got < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
      g_clear_error(&error);
      if (condition & (G_IO_HUP | G_IO_ERR))
        close();
      return;
    }
    g_clear_error(&error);
    if (got <= 0) {
      inputEnded(got < 0);
      return;
    }
    if (draining_) {
      drained_ += static_cast<std::size_t>(got);
      if (drained_ >= kDrainLimit)
        close();
      return;
    }
    if (answering_ || paused_) {
      // Sent ahead of the answer in progress (or before the parser took up the next request):
      // kept for later, within a limit.
      pending_.append(buffer, static_cast<std::size_t>(got));
      if (pending_.size() >= kMaxPending)
        unwatchInput();
      return;
    }
    parse(buffer, static_cast<std::size_t>(got));
  }

  void inputEnded(bool failed) {
    if (failed || draining_ || (!answering_ && !paused_)) {
      close();
      return;
    }
    // The client has said all it will (it may still read): the answer in progress goes out,
    // then the connection ends. Only a full close of the other side is watched from now on.
    keepAlive_ = false;
    clientDone_ = true;
    unwatchInput();
    watchHangUp();
  }

  void watchHangUp() {
    if (readSource_ || closed_)
      return;
    readSource_ = createSocketSource(socket_.get(), static_cast<GIOCondition>(0));
    g_source_set_callback(readSource_,
                          G_SOURCE_FUNC(+[](GSocket*, GIOCondition condition, gpointer data) {
                            if (condition & (G_IO_HUP | G_IO_ERR))
                              static_cast<ServerConnection*>(data)->shared_from_this()->close();
                            return G_SOURCE_CONTINUE;
                          }),
                          this, nullptr);
    g_source_attach(readSource_, nullptr);
  }

  // Parses what was kept while the last request was answered.
  void resume() {
    if (closed_ || answering_)
      return;
    paused_ = false;
    http_parser_pause(&parser_, 0);
    std::string pending = std::move(pending_);
    pending_.clear();
    if (!pending.empty())
      parse(pending.data(), pending.size());
    if (closed_)
      return;
    if (clientDone_) {
      // Nothing more will come: the answers to what was sent ahead go out, then the end.
      if (!answering_)
        close();
      return;
    }
    watchInput();
  }

  void parse(const char* data, std::size_t size) {
    static const http_parser_settings settings = [] {
      http_parser_settings s{};
      s.on_message_begin = &ServerConnection::onMessageBegin;
      s.on_url = &ServerConnection::onUrl;
      s.on_header_field = &ServerConnection::onHeaderField;
      s.on_header_value = &ServerConnection::onHeaderValue;
      s.on_headers_complete = &ServerConnection::onHeadersComplete;
      s.on_body = &ServerConnection::onBody;
      s.on_message_complete = &ServerConnection::onMessageComplete;
      return s;
    }();
    const std::size_t used = http_parser_execute(&parser_, &settings, data, size);
    const auto error = HTTP_PARSER_ERRNO(&parser_);
    if (draining_) {
      drained_ += size - used;
      return;
    }
    if (error != HPE_OK && error != HPE_PAUSED) {
      badRequest();
      return;
    }
    if (error == HPE_PAUSED)
      paused_ = true;
    if (!ready_)
      return;
    ready_ = false;
    // Bytes after an upgrade request belong to the protocol switched to, not to HTTP.
    if (!parser_.upgrade && used < size)
      pending_.assign(data + used, size - used);
    auto exchange = current_;
    if (exchange && server_->handlers_.request)
      server_->handlers_.request(exchange);
  }

  void badRequest() {
    if (current_ && current_->done_)
      return;
    auto exchange =
        current_ ? current_ : std::shared_ptr<Exchange>(new Exchange(weak_from_this(), id_, {}));
    current_ = exchange;
    exchange->refuse(400, "bad request");
  }

  static ServerConnection* of(http_parser* parser) {
    return static_cast<ServerConnection*>(parser->data);
  }

  static int onMessageBegin(http_parser* parser) {
    auto* self = of(parser);
    self->building_ = ServerRequest{};
    self->url_.clear();
    self->field_.clear();
    self->value_.clear();
    self->inValue_ = false;
    return 0;
  }

  static int onUrl(http_parser* parser, const char* at, std::size_t length) {
    of(parser)->url_.append(at, length);
    return 0;
  }

  void endHeader() {
    if (inValue_) {
      building_.headers.emplace_back(std::move(field_), std::move(value_));
      field_.clear();
      value_.clear();
      inValue_ = false;
    }
  }

  static int onHeaderField(http_parser* parser, const char* at, std::size_t length) {
    auto* self = of(parser);
    self->endHeader();
    if (self->building_.headers.size() >= kMaxHeaders)
      return 1;
    self->field_.append(at, length);
    return 0;
  }

  static int onHeaderValue(http_parser* parser, const char* at, std::size_t length) {
    auto* self = of(parser);
    self->inValue_ = true;
    self->value_.append(at, length);
    return 0;
  }

  static int onHeadersComplete(http_parser* parser) {
    auto* self = of(parser);
    self->endHeader();
    ServerRequest& request = self->building_;
    request.method = http_method_str(static_cast<http_method>(parser->method));
    request.http10 = parser->http_major == 1 && parser->http_minor == 0;
    // Only the origin form ("/path?query") names something here.
    const std::string& url = self->url_;
    if (url.empty() || url.front() != '/' || url.find('#') != std::string::npos) {
      self->refuseNow(400, "bad request");
      http_parser_pause(parser, 1);
      return 0;
    }
    const auto question = url.find('?');
    request.path = url.substr(0, question);
    if (question != std::string::npos)
      request.query = url.substr(question + 1);
    for (auto& [name, value] : request.headers)
      value = std::string(base::trimView(value));
    self->keepAlive_ = http_should_keep_alive(parser) != 0;
    self->current_ = std::shared_ptr<Exchange>(
        new Exchange(self->weak_from_this(), self->id_, std::move(request)));
    self->building_ = ServerRequest{};
    if (self->server_->handlers_.headers)
      self->server_->handlers_.headers(self->current_);
    if (self->closed_ || self->draining_) {
      http_parser_pause(parser, 1);
      return 0;
    }
    // A client that waits for leave to send its body gets it.
    if (self->current_->request_.headerHasToken("Expect", "100-continue"))
      self->queue("HTTP/1.1 100 Continue\r\n\r\n");
    return 0;
  }

  void refuseNow(unsigned status, const char* text) {
    current_ = std::shared_ptr<Exchange>(new Exchange(weak_from_this(), id_, {}));
    current_->refuse(status, text);
  }

  static int onBody(http_parser* parser, const char* at, std::size_t length) {
    auto* self = of(parser);
    if (!self->current_ || self->current_->done_)
      return 0;
    ServerRequest& request = self->current_->request_;
    if (request.bodyTooLarge || request.body.size() + length > GatewayServer::kMaxBody) {
      request.bodyTooLarge = true;
      request.body.clear();
      request.body.shrink_to_fit();
      return 0;
    }
    request.body.append(at, length);
    return 0;
  }

  static int onMessageComplete(http_parser* parser) {
    auto* self = of(parser);
    self->pauseRequestTimer();
    // After an upgrade the parser reads no further requests.
    self->keepAlive_ = self->keepAlive_ && http_should_keep_alive(parser) != 0 && !parser->upgrade;
    self->ready_ = self->current_ && !self->current_->done_;
    self->answering_ = self->ready_;
    // One request at a time: what follows waits until this one is answered.
    http_parser_pause(parser, 1);
    return 0;
  }

  void flush() {
    while (!closed_ && outOffset_ < out_.size()) {
      GError* error = nullptr;
      const gssize wrote =
          g_socket_send_with_blocking(socket_.get(), out_.data() + outOffset_,
                                      out_.size() - outOffset_, FALSE, nullptr, &error);
      if (wrote >= 0) {
        outOffset_ += static_cast<std::size_t>(wrote);
        continue;
      }
      const bool wait = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      g_clear_error(&error);
      if (!wait) {
        close();
        return;
      }
      if (!writeSource_) {
        writeSource_ = createSocketSource(socket_.get(), G_IO_OUT);
        g_source_set_callback(
            writeSource_, G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer data) {
              auto self = static_cast<ServerConnection*>(data)->shared_from_this();
              self->flush();
              return G_SOURCE_CONTINUE;
            }),
            this, nullptr);
        g_source_attach(writeSource_, nullptr);
      }
      return;
    }
    if (closed_)
      return;
    out_.clear();
    outOffset_ = 0;
    if (writeSource_) {
      g_source_destroy(writeSource_);
      g_source_unref(writeSource_);
      writeSource_ = nullptr;
    }
    wakeWriters();
    if (closeAfterWrite_ && !current_)
      endAfterAnswer();
  }

  void endAfterAnswer() {
    if (!draining_) {
      close();
      return;
    }
    // Refused before its body: the sending side is shut and the rest read and dropped.
    g_socket_shutdown(socket_.get(), FALSE, TRUE, nullptr);
    requestTimer_.cancel();
    std::weak_ptr<ServerConnection> weak = weak_from_this();
    drainTimer_.start(kDrainMs, [weak] {
      if (auto self = weak.lock())
        self->close();
    });
    watchInput();
  }

  void wakeWriters() {
    auto writers = std::move(writers_);
    writers_.clear();
    for (auto& writer : writers)
      writer.complete();
  }

  GatewayServer* server_;
  std::uint64_t id_;
  GObjectRef<GSocket> socket_;
  http_parser parser_{};
  ServerRequest building_;
  std::string url_;
  std::string field_;
  std::string value_;
  bool inValue_ = false;
  std::shared_ptr<Exchange> current_;
  bool ready_ = false;
  // A whole request is in and its answer not yet complete.
  bool answering_ = false;
  // The parser stopped after a request and waits for `resume`.
  bool paused_ = false;
  bool keepAlive_ = true;
  bool clientDone_ = false;
  std::string pending_;
  std::string out_;
  std::size_t outOffset_ = 0;
  std::vector<base::Completion<void>> writers_;
  GSource* readSource_ = nullptr;
  GSource* writeSource_ = nullptr;
  base::OneShotTimer requestTimer_;
  gint64 requestDeadlineUs_ = 0;
  bool timingRequest_ = false;
  base::OneShotTimer drainTimer_;
  base::IdleCallback next_;
  bool closeAfterWrite_ = false;
  bool draining_ = false;
  std::size_t drained_ = 0;
  bool takenOver_ = false;
  bool closed_ = false;

  friend class GatewayServer;
};

// Exchange --------------------------------------------------------------------------------

Exchange::Exchange(std::weak_ptr<ServerConnection> connection, std::uint64_t connectionId,
                   ServerRequest request)
    : connection_(std::move(connection)), connectionId_(connectionId),
      request_(std::move(request)) {}

Exchange::~Exchange() {
  end();
}

void Exchange::end() {
  if (done_)
    return;
  done_ = true;
  g_cancellable_cancel(cancellable_.get());
}

void Exchange::respond(unsigned status, const HeaderList& headers, std::string_view body,
                       bool close) {
  auto connection = connection_.lock();
  if (done_ || !connection || connection->closed())
    return;
  std::string bytes = statusLine(status);
  std::size_t size = bytes.size() + body.size() + 64;
  for (const auto& [name, value] : headers)
    size += name.size() + value.size() + 4;
  bytes.reserve(size);
  for (const auto& [name, value] : headers) {
    bytes += name;
    bytes += ": ";
    bytes += value;
    bytes += "\r\n";
  }
  const bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (!bodyless)
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close)
    bytes += "Connection: close\r\n";
  bytes += "\r\n";
  if (!bodyless && request_.method != "HEAD")
    bytes.append(body);
  done_ = true;
  connection->queueTaken(std::move(bytes));
  connection->finished(this, close, false);
}

void Exchange::respondText(unsigned status, const std::string& text, bool close) {
  respond(status,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          text + "\n", close);
}

void Exchange::refuse(unsigned status, const std::string& text) {
  auto connection = connection_.lock();
  if (done_ || !connection || connection->closed())
    return;
  const std::string body = text + "\n";
  std::string bytes = statusLine(status) +
                      "Content-Type: text/plain; charset=utf-8\r\n"
                      "X-Content-Type-Options: nosniff\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  done_ = true;
  connection->queue(bytes);
  connection->finished(this, true, true);
}

void Exchange::startStream(unsigned status, const std::string& reason, const HeaderList& headers,
                           std::optional<std::size_t> length) {
  auto connection = connection_.lock();
  if (done_ || streaming_ || !connection)
    return;
  streaming_ = true;
  std::string bytes = statusLine(status, reason);
  for (const auto& [name, value] : headers)
    bytes += name + ": " + value + "\r\n";
  if (length) {
    bytes += "Content-Length: " + std::to_string(*length) + "\r\n";
  } else if (request_.http10) {
    bytes += "Connection: close\r\n";
  } else {
    chunked_ = true;
    bytes += "Transfer-Encoding: chunked\r\n";
  }
  bytes += "\r\n";
  connection->queue(bytes);
}

base::Task<void> Exchange::write(std::string data) {
  auto connection = connection_.lock();
  if (done_ || !streaming_ || !connection || data.empty())
    return base::completedTask();
  if (chunked_) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    data.insert(0, size);
    data += "\r\n";
  }
  connection->queue(data);
  return connection->flushed();
}

void Exchange::finishStream() {
  auto connection = connection_.lock();
  if (done_ || !streaming_ || !connection)
    return;
  if (chunked_)
    connection->queue("0\r\n\r\n");
  done_ = true;
  connection->finished(this, !chunked_ && request_.http10, false);
}

void Exchange::abort() {
  auto connection = connection_.lock();
  end();
  if (connection)
    connection->close();
}

base::Task<GObjectRef<GIOStream>> Exchange::takeOver(std::string head) {
  auto connection = connection_.lock();
  if (done_ || !connection)
    co_return GObjectRef<GIOStream>();
  connection->queue(head);
  co_await connection->flushed();
  if (done_ || connection->closed())
    co_return GObjectRef<GIOStream>();
  done_ = true;
  co_return connection->takeOver();
}

void Exchange::release() {
  if (auto connection = connection_.lock())
    connection->close();
}

// GatewayServer ---------------------------------------------------------------------------

GatewayServer::GatewayServer(Options options, ServerHandlers handlers)
    : options_(options), handlers_(std::move(handlers)) {}

GatewayServer::~GatewayServer() {
  closeAll();
}

void GatewayServer::serve(GObjectRef<GSocket> listener) {
  listener_ = std::move(listener);
  g_socket_set_blocking(listener_.get(), FALSE);
  watchListener();
}

void GatewayServer::watchListener() {
  if (listenSource_ || !listener_)
    return;
  listenSource_ = createSocketSource(listener_.get(), G_IO_IN);
  g_source_set_callback(listenSource_, G_SOURCE_FUNC(&GatewayServer::onAcceptable), this, nullptr);
  g_source_attach(listenSource_, nullptr);
}

gboolean GatewayServer::onAcceptable(GSocket*, GIOCondition, gpointer self) {
  static_cast<GatewayServer*>(self)->accept();
  return G_SOURCE_CONTINUE;
}

void GatewayServer::accept() {
  for (int i = 0; i < kAcceptsPerTurn && listener_; ++i) {
    GError* error = nullptr;
    auto socket = GObjectRef<GSocket>::adopt(g_socket_accept(listener_.get(), nullptr, &error));
    if (!socket) {
      const bool empty = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      g_clear_error(&error);
      if (!empty && listenSource_) {
        // Out of descriptors (or another passing failure): accepting pauses instead of
        // spinning on a queue it cannot take from, and resumes on its own.
        g_source_destroy(listenSource_);
        g_source_unref(listenSource_);
        listenSource_ = nullptr;
        acceptPause_.start(options_.acceptPauseMs, [this] { watchListener(); });
      }
      return;
    }
    // Only the application's user and root are served; anyone else is closed before a byte of
    // theirs is read.
    const auto uid = base::peerUid(g_socket_get_fd(socket.get()));
    if (!uid || (*uid != options_.peerUid && *uid != 0)) {
      ++refused_;
      g_socket_close(socket.get(), nullptr);
      continue;
    }
    g_socket_set_blocking(socket.get(), FALSE);
    const std::uint64_t id = ++nextId_;
    auto connection = std::make_shared<ServerConnection>(this, id, std::move(socket));
    connections_.push_back(connection);
    if (handlers_.opened)
      handlers_.opened(id);
    if (!connection->closed())
      connection->start();
  }
}

void GatewayServer::forget(ServerConnection* connection) {
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->get() == connection) {
      auto keep = *it;
      connections_.erase(it);
      if (handlers_.closed)
        handlers_.closed(connection->id());
      return;
    }
  }
}

void GatewayServer::drop(std::uint64_t id) {
  for (auto& connection : connections_) {
    if (connection->id() == id) {
      auto keep = connection;
      keep->close();
      return;
    }
  }
}

void GatewayServer::closeAll() {
  acceptPause_.cancel();
  if (listenSource_) {
    g_source_destroy(listenSource_);
    g_source_unref(listenSource_);
    listenSource_ = nullptr;
  }
  if (listener_) {
    g_socket_close(listener_.get(), nullptr);
    listener_ = {};
  }
  while (!connections_.empty()) {
    auto connection = connections_.front();
    connection->close();
  }
}

GSource* createSocketSource(GSocket* socket, GIOCondition condition, GCancellable* cancellable) {
  GSource* source = g_socket_create_source(socket, condition, cancellable);
  g_source_set_can_recurse(source, TRUE);
  return source;
}

base::GObjectRef<GSocket> listenOnUnixSocket(const std::filesystem::path& path, uid_t owner) {
  if (path.string().size() >= sizeof(sockaddr_un{}.sun_path))
    throw ServiceError(path.string() + ": path too long for a socket");
  // A socket left by an earlier run; anything else in its place is not ours to remove.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode))
      throw ServiceError(path.string() + " exists and is not a socket");
    ::unlink(path.c_str());
  }
  GError* error = nullptr;
  auto socket = GObjectRef<GSocket>::adopt(
      g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &error));
  auto address = GObjectRef<GSocketAddress>::adopt(g_unix_socket_address_new(path.c_str()));
  // Made with no rights for others at all, and only then handed to the user: at no moment can
  // anyone else connect.
  const mode_t previous = ::umask(0177);
  const bool bound = socket && g_socket_bind(socket.get(), address.get(), FALSE, &error);
  ::umask(previous);
  if (bound && ((::geteuid() == 0 && ::chown(path.c_str(), owner, 0) != 0) ||
                ::chmod(path.c_str(), 0600) != 0)) {
    const int code = errno;
    ::unlink(path.c_str());
    throw ServiceError(systemErrorText("chown", path.string(), code));
  }
  if (bound)
    g_socket_set_listen_backlog(socket.get(), kListenBacklog);
  if (!bound || !g_socket_listen(socket.get(), &error)) {
    std::string text = error ? error->message : "cannot listen on " + path.string();
    g_clear_error(&error);
    if (bound)
      ::unlink(path.c_str());
    throw ServiceError(text);
  }
  return socket;
}

} // namespace tovira::service
