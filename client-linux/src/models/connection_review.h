#pragma once

// What a finished connection was and what the user said about it: the application controller
// describes the session when the user disconnects, the review dialog adds the rating, and the
// API client sends both as feedback.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "models/protocol_scene.h"
#include "models/proxy_mode.h"

namespace tovira {

struct ConnectionReviewSession {
  ConnectionReviewSession() = default;
  // A negative duration (a clock that jumped back) is kept as zero.
  ConnectionReviewSession(std::string nodeName, std::chrono::milliseconds duration,
                          ProxyMode proxyMode, ProtocolScene protocolScene)
      : nodeName(std::move(nodeName)), duration(std::max(duration, std::chrono::milliseconds(0))),
        proxyMode(proxyMode), protocolScene(protocolScene) {}

  std::string nodeName; // empty when no node was selected
  std::chrono::milliseconds duration{0};
  ProxyMode proxyMode = ProxyMode::rule;
  ProtocolScene protocolScene = ProtocolScene::automatic;

  bool operator==(const ConnectionReviewSession&) const = default;
};

struct ClientFeedbackSubmission {
  std::int64_t rating = 0; // stars, 1 to 5
  // In the order chosen: "connection_speed", "stability", "node_quality",
  // "system_compatibility".
  std::vector<std::string> reasons;
  std::string comment; // trimmed, may be empty
  ConnectionReviewSession session;

  bool operator==(const ClientFeedbackSubmission&) const = default;
};

} // namespace tovira
