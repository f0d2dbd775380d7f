#pragma once

// How the network log tells the client's own traffic (to the service and to its proxy servers)
// from the user's, and which node a connection's chain names. Pure functions of their inputs;
// the controller's network log calls them once per batch.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/client_manifest.h"
#include "models/connection_events.h"
#include "models/node_info.h"

namespace tovira {

// The API base, every listed node's server, and each manifest node's server and server name
// with those of its protocol variants and their host headers. Blank texts may be among them.
std::vector<std::string>
connectionLogServerEndpoints(const std::string& apiBase, const std::vector<NodeInfo>& nodes,
                             const std::optional<ClientManifest>& manifest);

// The comparable form of an endpoint: an address in its canonical lower-case text, else the
// host of the text read as a URL ("http://" assumed), normalised as routing compares hosts.
std::string normalizeConnectionLogEndpoint(std::string_view text);

// Whether the event's host, destination address or rule payload is one of `endpoints`.
bool isConnectionLogServerTarget(const RuntimeConnectionInfo& event,
                                 const std::vector<std::string>& endpoints);

// The manifest's name of the node a proxy chain goes through, looked up by id or name from the
// chain's last entry to its first; none without a manifest or a match.
std::optional<std::string> routingManifestNodeName(const std::vector<std::string>& chains,
                                                   const std::optional<ClientManifest>& manifest);

} // namespace tovira
