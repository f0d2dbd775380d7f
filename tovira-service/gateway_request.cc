#include "tovira-service/gateway_request.h"

namespace tovira::service {

namespace {
constexpr const char* kDataKey = "tovira-gateway-request";
}

GatewayRequest* GatewayRequest::attach(SoupServerMessage* message, unsigned headerLimitMs,
                                       std::shared_ptr<std::size_t> inProgress) {
  auto* request = new GatewayRequest();
  request->inProgress_ = std::move(inProgress);
  g_object_set_data_full(G_OBJECT(message), kDataKey, request,
                         [](gpointer data) { delete static_cast<GatewayRequest*>(data); });
  // The body is collected here, up to the limit, instead of growing without bound in libsoup.
  soup_message_body_set_accumulate(soup_server_message_get_request_body(message), FALSE);
  g_signal_connect(message, "got-headers", G_CALLBACK(onGotHeaders), request);
  g_signal_connect(message, "got-chunk", G_CALLBACK(onGotChunk), request);
  g_signal_connect(message, "wrote-chunk", G_CALLBACK(onWroteChunk), request);
  g_signal_connect(message, "finished", G_CALLBACK(onFinished), request);

  // A client that does not finish its headers in time loses the connection; shutting the
  // socket down (rather than closing it) lets libsoup notice and clean up on its own.
  GSocket* socket = soup_server_message_get_socket(message);
  if (socket) {
    auto held = base::GObjectRef<GSocket>::share(socket);
    request->headerTimer_.start(headerLimitMs,
                                [held] { g_socket_shutdown(held.get(), TRUE, TRUE, nullptr); });
  }
  return request;
}

GatewayRequest* GatewayRequest::of(SoupServerMessage* message) {
  return static_cast<GatewayRequest*>(g_object_get_data(G_OBJECT(message), kDataKey));
}

GatewayRequest::~GatewayRequest() {
  markDone();
}

void GatewayRequest::onGotHeaders(SoupServerMessage*, gpointer self) {
  auto* request = static_cast<GatewayRequest*>(self);
  request->headerTimer_.cancel();
  if (!request->counted_ && !request->done_) {
    request->counted_ = true;
    ++*request->inProgress_;
  }
}

void GatewayRequest::onGotChunk(SoupServerMessage*, GBytes* chunk, gpointer self) {
  auto* request = static_cast<GatewayRequest*>(self);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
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

void GatewayRequest::markDone() {
  if (done_)
    return;
  done_ = true;
  headerTimer_.cancel();
  g_cancellable_cancel(cancellable_.get());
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
  written_.emplace();
  return written_->task();
}

void respondText(SoupServerMessage* message, unsigned status, const std::string& text) {
  const std::string body = text + "\n";
  soup_server_message_set_status(message, status, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_server_message_set_response(message, "text/plain; charset=utf-8", SOUP_MEMORY_COPY,
                                   body.data(), body.size());
}

} // namespace tovira::service
