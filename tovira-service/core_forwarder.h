#pragma once

// Passes a gateway request on to the core's internal controller and its answer back: streamed
// bodies as they arrive, and the log WebSocket relayed message by message in both directions.

#include <memory>
#include <set>
#include <string>

#include <libsoup/soup.h>

#include "base/async.h"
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
  // `body`, and relays the answer. Ends when the answer has been passed on or the client left.
  // A core that cannot be reached answers 502.
  base::Task<void> forward(base::GObjectRef<SoupServerMessage> message, std::string path,
                           std::string body);

  // Opens the core's WebSocket at `path` first and only then accepts the client's, so a refusal
  // of the core reaches the client as an ordinary answer.
  base::Task<void> relayWebSocket(base::GObjectRef<SoupServerMessage> message, std::string path);

  // Closes every relayed WebSocket.
  void closeAll();

private:
  friend class WebSocketRelay;
  std::string upstreamUri(SoupServerMessage* message, const std::string& path) const;
  void setCoreAuthorization(SoupMessage* upstream) const;

  CoreController controller_;
  base::GObjectRef<SoupSession> session_;
  std::set<WebSocketRelay*> relays_;
};

} // namespace tovira::service
