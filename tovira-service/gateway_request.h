#pragma once

// What the gateway keeps for one request while libsoup serves it: the collected body, the
// time limit for reading the whole request, whether the exchange is over, and the flow control
// of a streamed answer.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <libsoup/soup.h>

#include "base/async.h"

namespace tovira::service {

class GatewayRequest {
public:
  // The largest request body kept; a bigger one is refused without being stored.
  static constexpr std::size_t kMaxBody = 1024 * 1024;
  // Time allowed for a whole request (headers and body) to arrive; a connection waiting for its
  // next request gets no longer either.
  static constexpr unsigned kRequestLimitMs = 5000;

  // Creates the state for a message as libsoup starts reading it. From the moment its headers
  // have arrived until the exchange ends (answered, failed, or handed over as a WebSocket) the
  // request counts in `inProgress`; a connection merely waiting for a request does not.
  static GatewayRequest* attach(SoupServerMessage* message, unsigned requestLimitMs,
                                std::shared_ptr<std::size_t> inProgress);
  // The state of a message; null for messages the gateway never saw start.
  static GatewayRequest* of(SoupServerMessage* message);

  const std::string& body() const noexcept { return body_; }
  bool bodyTooLarge() const noexcept { return bodyTooLarge_; }
  // Whether the exchange is over: the message must not be touched any more.
  bool done() const noexcept { return done_; }
  // Cancelled when the exchange ends, so work done for it stops.
  GCancellable* cancellable() const noexcept { return cancellable_.get(); }

  // Waits until the last appended chunk of the answer has been written (or the exchange ended),
  // so a slow reader holds back the stream instead of growing a buffer.
  base::Task<void> waitUntilWritten();

  // The exchange ends without libsoup reporting it (the connection was taken over).
  void markDone();

  // Holds back what is written to the client until the whole answer is: libsoup writes the
  // headers and the body one after the other, and sent apart they cost the client (and the
  // gateway) a second round of network work for one small answer. Released once the body is
  // written or the exchange ends. Only for answers written in one go, never for a stream.
  void coalesceAnswer();

  ~GatewayRequest();

private:
  GatewayRequest() = default;
  static void onGotHeaders(SoupServerMessage*, gpointer self);
  static void onGotBody(SoupServerMessage*, gpointer self);
  static void onGotChunk(SoupServerMessage*, GBytes* chunk, gpointer self);
  static void onWroteChunk(SoupServerMessage*, gpointer self);
  static void onFinished(SoupServerMessage*, gpointer self);
  static void onWroteBody(SoupServerMessage*, gpointer self);
  void release();

  std::string body_;
  bool bodyTooLarge_ = false;
  bool done_ = false;
  base::OneShotTimer requestTimer_;
  base::GObjectRef<GCancellable> cancellable_ =
      base::GObjectRef<GCancellable>::adopt(g_cancellable_new());
  std::optional<base::Completion<void>> written_;
  std::shared_ptr<std::size_t> inProgress_;
  bool counted_ = false;
  base::GObjectRef<GSocket> socket_;
  bool corked_ = false;
};

// Answers with a short plain-text body: the message and a line feed.
void respondText(SoupServerMessage* message, unsigned status, const std::string& text);

// Answers at once, as soon as the headers are in, without reading the body: the connection is
// taken from libsoup, the plain-text answer written with "Connection: close", and the
// connection closed. For refusals that must not wait for a body the client may never finish.
void answerBeforeBody(SoupServerMessage* message, unsigned status, const std::string& text);

} // namespace tovira::service
