/*
 * Keeps the state of one HTTP request on its libsoup message and offers two ways to answer with
 * text. attach connects the state to the message's signals, which collect the body, count the
 * request as in progress and wake a coroutine that waits for a written chunk. The finished signal,
 * the destructor and an early answer all end in markDone, whose cleanup takes effect once.
 * answerBeforeBody takes the connection away from libsoup and leaves it to an EarlyAnswer, which
 * deletes itself at the end.
 */
#include "tovira-service/gateway_request.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace tovira::service {

namespace {
constexpr const char* kDataKey = "tovira-gateway-request";
}

// Call this once per message: a second call would replace the stored request and delete the first
// while its signal handlers still point to it. The message owns the result, and inProgress must
// not be null.
GatewayRequest* GatewayRequest::attach(SoupServerMessage* message, unsigned requestLimitMs,
                                       std::shared_ptr<std::size_t> inProgress) {
  auto* request = new GatewayRequest();
  request->inProgress_ = std::move(inProgress);
  g_object_set_data_full(G_OBJECT(message), kDataKey, request,
                         [](gpointer data) { delete static_cast<GatewayRequest*>(data); });
  // The body is collected here, up to the limit, instead of growing without bound in libsoup.
  soup_message_body_set_accumulate(soup_server_message_get_request_body(message), FALSE);
  g_signal_connect(message, "got-headers", G_CALLBACK(onGotHeaders), request);
  g_signal_connect(message, "got-body", G_CALLBACK(onGotBody), request);
  g_signal_connect(message, "got-chunk", G_CALLBACK(onGotChunk), request);
  g_signal_connect(message, "wrote-chunk", G_CALLBACK(onWroteChunk), request);
  g_signal_connect(message, "wrote-body", G_CALLBACK(onWroteBody), request);
  g_signal_connect(message, "finished", G_CALLBACK(onFinished), request);

  // A client that does not finish its request (headers and body) in time loses the
  // connection; shutting the socket down (rather than closing it) lets libsoup notice and clean
  // up on its own.
  GSocket* socket = soup_server_message_get_socket(message);
  if (socket) {
    auto held = base::GObjectRef<GSocket>::share(socket);
    request->socket_ = held;
    request->requestTimer_.start(requestLimitMs,
                                 [held] { g_socket_shutdown(held.get(), TRUE, TRUE, nullptr); });
  }
  return request;
}

GatewayRequest* GatewayRequest::of(SoupServerMessage* message) {
  return static_cast<GatewayRequest*>(g_object_get_data(G_OBJECT(message), kDataKey));
}

// Covers a message dropped without its finished signal, so the shared count is still taken back.
GatewayRequest::~GatewayRequest() {
  markDone();
}

void GatewayRequest::onGotBody(SoupServerMessage*, gpointer self) {
  static_cast<GatewayRequest*>(self)->requestTimer_.cancel();
}

void GatewayRequest::onGotHeaders(SoupServerMessage*, gpointer self) {
  auto* request = static_cast<GatewayRequest*>(self);
  // Counting starts with the headers, so a connection that never sends them is not counted. The
  // flags allow one increment per request and none after markDone, since nothing would take that
  // one back.
  if (!request->counted_ && !request->done_) {
    request->counted_ = true;
    ++*request->inProgress_;
  }
}

void GatewayRequest::onGotChunk(SoupServerMessage*, GBytes* chunk, gpointer self) {
  auto* request = static_cast<GatewayRequest*>(self);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
  // A body of exactly kMaxBody bytes still fits. After the first chunk that does not, later ones
  // are dropped even if they would fit, so body_ never has a gap.
  if (request->bodyTooLarge_ || request->body_.size() + size > kMaxBody) {
    request->bodyTooLarge_ = true;
    return;
  }
  request->body_.append(data, size);
}

void GatewayRequest::onWroteChunk(SoupServerMessage*, gpointer self) {
  auto* request = static_cast<GatewayRequest*>(self);
  if (request->written_)
    request->written_->complete();
}

void GatewayRequest::onFinished(SoupServerMessage*, gpointer self) {
  static_cast<GatewayRequest*>(self)->markDone();
}

void GatewayRequest::onWroteBody(SoupServerMessage*, gpointer self) {
  static_cast<GatewayRequest*>(self)->release();
}

void GatewayRequest::coalesceAnswer() {
  if (done_ || corked_ || !socket_ || g_socket_get_family(socket_.get()) == G_SOCKET_FAMILY_UNIX) {
    return;
  }
  // Holds back partial TCP segments until release, so that separate writes can leave together.
  // corked_ stays false if the option could not be set.
  corked_ = g_socket_set_option(socket_.get(), IPPROTO_TCP, TCP_CORK, 1, nullptr);
}

void GatewayRequest::release() {
  if (!corked_)
    return;
  // corked_ is true only after coalesceAnswer has found a socket, so socket_ needs no test here.
  corked_ = false;
  g_socket_set_option(socket_.get(), IPPROTO_TCP, TCP_CORK, 0, nullptr);
}

void GatewayRequest::markDone() {
  release();
  if (done_)
    return;
  // Set before cancelling, because g_cancellable_cancel runs its handlers at once and one of them
  // may lead back here.
  done_ = true;
  requestTimer_.cancel();
  g_cancellable_cancel(cancellable_.get());
  // With the request over, no further chunk may be reported, and a waiting coroutine would never
  // go on.
  if (written_)
    written_->complete();
  if (counted_) {
    counted_ = false;
    --*inProgress_;
  }
}

base::Task<void> GatewayRequest::waitUntilWritten() {
  if (done_)
    return base::completedTask();
  // Serves one wait at a time, as each call replaces the completion before it. Call it before the
  // chunk can be reported as written; an earlier signal does not end a later wait.
  written_.emplace();
  return written_->task();
}

void respondText(SoupServerMessage* message, unsigned status, const std::string& text) {
  const std::string body = text + "\n";
  soup_server_message_set_status(message, status, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  // The body is a local string, so libsoup has to make its own copy.
  soup_server_message_set_response(message, "text/plain; charset=utf-8", SOUP_MEMORY_COPY,
                                   body.data(), body.size());
}

namespace {

// A connection taken from libsoup for an answer given before the body: the answer is written,
// the sending side shut, and what the client still sends read and dropped (up to a limit and a
// time) so the answer is not lost to a reset, then the connection is closed.
class EarlyAnswer {
public:
  // The object owns itself: no pointer to it is handed out, and finish deletes it.
  static void start(base::GObjectRef<GIOStream> stream, base::GObjectRef<GSocket> socket,
                    std::string bytes) {
    auto* answer = new EarlyAnswer(std::move(stream), std::move(bytes));
    answer->socket_ = std::move(socket);
    answer->write();
  }

private:
  // Tested after each read of up to 4096 bytes: sixteen full reads make 65536 and end the
  // draining.
  static constexpr gsize kDrainLimit = 64 * 1024;
  // Covers writing and draining together, as the timer starts in the constructor. When it fires,
  // the pending operation fails and its callback calls finish.
  static constexpr unsigned kDrainMs = 1000;

  EarlyAnswer(base::GObjectRef<GIOStream> stream, std::string bytes)
      : stream_(std::move(stream)), bytes_(std::move(bytes)) {
    // Nothing may keep the connection past this.
    timer_.start(kDrainMs, [this] { g_cancellable_cancel(cancellable_.get()); });
  }

  void write() {
    g_output_stream_write_all_async(
        g_io_stream_get_output_stream(stream_.get()), bytes_.data(), bytes_.size(),
        G_PRIORITY_DEFAULT, cancellable_.get(),
        +[](GObject* source, GAsyncResult* result, gpointer self) {
          auto* answer = static_cast<EarlyAnswer*>(self);
          GError* error = nullptr;
          const bool written =
              g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error);
          g_clear_error(&error);
          if (!written) {
            answer->finish();
            return;
          }
          // Shuts only the sending side: the client sees the end of the answer while its remaining
          // data can still be read.
          if (answer->socket_)
            g_socket_shutdown(answer->socket_.get(), FALSE, TRUE, nullptr);
          answer->drain();
        },
        this);
  }

  void drain() {
    g_input_stream_read_async(
        g_io_stream_get_input_stream(stream_.get()), buffer_, sizeof buffer_, G_PRIORITY_DEFAULT,
        cancellable_.get(),
        +[](GObject* source, GAsyncResult* result, gpointer self) {
          auto* answer = static_cast<EarlyAnswer*>(self);
          const gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
          answer->drained_ += got > 0 ? static_cast<gsize>(got) : 0;
          if (got <= 0 || answer->drained_ >= kDrainLimit) {
            answer->finish();
            return;
          }
          answer->drain();
        },
        this);
  }

  // Callbacks must return right after this call, since the object is gone. One operation is
  // pending at a time, so no other callback can still arrive for it.
  void finish() {
    g_io_stream_close(stream_.get(), nullptr, nullptr);
    delete this;
  }

  base::GObjectRef<GIOStream> stream_;
  base::GObjectRef<GSocket> socket_;
  std::string bytes_;
  base::GObjectRef<GCancellable> cancellable_ =
      base::GObjectRef<GCancellable>::adopt(g_cancellable_new());
  base::OneShotTimer timer_;
  char buffer_[4096];
  gsize drained_ = 0;
};

} // namespace

void answerBeforeBody(SoupServerMessage* message, unsigned status, const std::string& text) {
  const std::string body = text + "\n";
  // Built by hand because libsoup does not write to a connection taken from it. The length
  // includes the added line feed: "no" gives 3.
  const std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " +
                            soup_status_get_phrase(status) +
                            "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "X-Content-Type-Options: nosniff\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // Comes first to stop the request timer, which could otherwise shut the socket down in the
  // middle of the answer.
  if (GatewayRequest* request = GatewayRequest::of(message))
    request->markDone();
  base::GObjectRef<GSocket> socket;
  // Fetched while the message still has its connection.
  if (GSocket* raw = soup_server_message_get_socket(message))
    socket = base::GObjectRef<GSocket>::share(raw);
  GIOStream* stream = soup_server_message_steal_connection(message);
  if (!stream)
    return;
  EarlyAnswer::start(base::GObjectRef<GIOStream>::adopt(stream), std::move(socket), bytes);
}

} // namespace tovira::service
