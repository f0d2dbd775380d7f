#pragma once

// The first stage of the core configuration: which manifest nodes the core can take. A node
// that lacks its protocol's credentials, or has a value the core would refuse (a server that is
// not a host name or an address, a port out of range, a key or cipher the core does not know,
// REALITY without TLS), is left out with a reason the user can read, so one bad node cannot
// take every other node down with it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/client_manifest.h"

namespace tovira::detail {

struct DroppedNode {
  std::string name;
  std::string reason; // readable, names escaped
};

struct CheckedNodes {
  std::vector<ManifestNode> nodes; // kept, in manifest order
  std::vector<DroppedNode> dropped;
};

ManifestProtocolVariant _legacyProtocolVariant(const ManifestNode& node);
// The variants a node offers: its protocols, or the one built from its own endpoint fields.
std::vector<ManifestProtocolVariant> _nodeVariants(const ManifestNode& node);

// The protocol word written as the proxy's `type` ("shadowsocks" -> "ss", "hy2" -> "hysteria2").
std::string _mappedProxyType(std::string_view type);

// Whether a variant has what its protocol needs (the check `_validatedManifestNodes` makes of
// each variant), without copying it.
bool _variantHasCredentials(const ManifestProtocolVariant& variant);
// Throws when a variant lacks what its protocol needs; returns the nodes unchanged otherwise.
std::vector<ManifestNode> _validatedManifestNodes(const std::vector<ManifestNode>& nodes);
// Every node without its credentials or with values the core would refuse is left out.
CheckedNodes _checkedManifestNodes(const std::vector<ManifestNode>& nodes);
// Why the core would refuse this variant, or none.
std::optional<std::string> _variantProblem(const ManifestProtocolVariant& variant);

// The selected node in the manifest's own spelling: an exact match (blanks trimmed) first,
// then the first node equal ignoring case; empty for a blank selection. Throws when no node
// matches, naming the reason when the node was left out.
std::string _canonicalSelectedNodeName(std::string_view selectedName, const CheckedNodes& nodes);
std::string _canonicalSelectedNodeName(std::string_view selectedName,
                                       const std::vector<std::string>& nodeNames);

// A Shadowsocks plugin as the core runs it. Links name the client programs: obfs-local
// (simple-obfs) with "obfs" and "obfs-host" becomes the core's "obfs" with "mode" and "host";
// v2ray-plugin without a mode runs over WebSocket, its default. Anything else is as stored.
struct CorePlugin {
  std::string name;
  TextMap options;
};
CorePlugin _corePlugin(const ManifestProtocolVariant& variant);

// Whether the core reads this option of a Shadowsocks plugin as a flag: the writer writes it
// bare, and the node check lets only "true" and "false" through.
bool _isPluginFlag(std::string_view plugin, std::string_view key);

// A host name as the core and a rule line can take it: dot-separated labels of letters, digits,
// "-" and "_", each 1 to 63 bytes with a letter or digit and no "-" at either end, at most 253
// bytes in all, and a last label that is not all digits.
bool _isHostName(std::string_view text);
bool _isIpv4Literal(std::string_view text);
bool _isIpv6Literal(std::string_view text);

} // namespace tovira::detail
