#pragma once

// Passes a gateway request on to the core's internal controller and its answer back: streamed
// bodies as they arrive, and the log WebSocket relayed message by message in both directions.

#include <functional>
#include <memory>
#include <set>
#include <string>

#include <libsoup/soup.h>

#include "base/async.h"
#include "tovira-service/core_exchange.h"
#include "tovira-service/gateway_server.h"
#include "tovira-service/proxy_config.h"

namespace tovira::service {

class WebSocketRelay;

class CoreForwarder {
public:
  // Every request goes to the core's controller socket, with the core's own secret in place of
  // whatever the client sent.
  explicit CoreForwarder(CoreController controller);
  ~CoreForwarder();
  CoreForwarder(const CoreForwarder&) = delete;
  CoreForwarder& operator=(const CoreForwarder&) = delete;

  // Sends the request to `path` (already checked and encoded) with the request's query and
  // `body`, reads the core's whole answer and passes it on. For every route whose answer ends.
  // Ends when the answer has been passed on or the client left. A core that cannot be reached
  // answers 502.
  // `answered`, when given, runs as soon as the core has answered (or failed), before the
  // answer is passed on, with the core's status (0 when the core gave no answer).
  base::Task<void> answer(std::shared_ptr<Exchange> exchange, std::string path, std::string body,
                          std::function<void(unsigned)> answered = {});

  // As `answer`, but the answer is relayed as it arrives: for the core's streams.
  base::Task<void> forward(std::shared_ptr<Exchange> exchange, std::string path, std::string body);

  // Opens the core's WebSocket at `path` first and only then accepts the client's, so a refusal
  // of the core reaches the client as an ordinary answer.
  base::Task<void> relayWebSocket(std::shared_ptr<Exchange> exchange, std::string path);

  // Closes every relayed WebSocket.
  void closeAll();

private:
  friend class WebSocketRelay;
  std::string upstreamUri(const ServerRequest& request, const std::string& path) const;
  void setCoreAuthorization(SoupMessage* upstream) const;

  CoreController controller_;
  CoreExchange exchange_;
  base::GObjectRef<SoupSession> session_;
  std::set<WebSocketRelay*> relays_;
};

} // namespace tovira::service
