#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/shared_list.h"
#include "models/json_readers.h"
#include "models/protocol_scene.h"
#include "models/subscription_access_state.h"

namespace tovira {

// One protocol endpoint of a node. Which fields a protocol's proxy entry uses is the
// configuration writer's business; the record checks none of them.
struct ManifestProtocolVariant {
  std::string id;     // also tells the physical protocol
  std::string type;   // vless, vmess, trojan, ss, ssr, wireguard, hysteria2, ...
  std::string server; // host name or address
  std::int64_t port = 0;
  std::string uuid; // VLESS and VMess
  std::string username;
  std::string password;
  std::int64_t alterId = 0; // VMess
  std::string cipher = "auto";
  bool udp = true;
  bool tls = true;
  std::string security; // such as "reality"
  std::string flow;     // VLESS
  std::string serverName;
  std::string network = "tcp";
  std::vector<std::string> alpn;
  std::string certificateSHA256;
  std::string realityPublicKey;
  std::string realityShortId;
  std::string clientFingerprint = "chrome";
  std::string realitySpiderX = "/";
  std::string transportPath;
  std::string transportHost;
  std::string grpcServiceName;
  bool skipCertVerify = false;
  std::string plugin; // Shadowsocks
  TextMap pluginOptions;
  std::string protocol; // ShadowsocksR
  std::string protocolParam;
  std::string obfs;
  std::string obfsParam;
  std::vector<std::string> addresses; // WireGuard
  std::vector<std::string> dns;
  std::int64_t mtu = 0;
  std::vector<std::int64_t> reserved;
  std::string privateKey;
  std::string publicKey;
  std::string preSharedKey;
  bool sceneEligible = true; // whether a VLESS endpoint may serve the protocol scenes

  // None for anything but an object, or without a type, a server or a positive port.
  static std::optional<ManifestProtocolVariant> fromJson(const Json& value);
  // What `toJson` wrote, read back exactly: texts as written (blanks and the text "null" are
  // values like any other), lists and plugin options as written. A key that is missing or
  // holds another kind of value is read as `fromJson` reads it, so older stored forms load.
  static std::optional<ManifestProtocolVariant> fromStoredJson(const Json& value);
  Json toJson() const;
  // Hysteria2 by type or id whatever `sceneEligible` says; VLESS/REALITY only when eligible.
  std::optional<PhysicalProxyProtocol> physicalProtocol() const;

  bool operator==(const ManifestProtocolVariant&) const = default;
};

// A node of the manifest: its primary endpoint, its identity and service state, and its
// protocol variants. Designated initializers are its named constructor; the own-node store
// writes nodes with `toJson` and reads them back with `fromJson`.
struct ManifestNode {
  std::string id;
  std::string name;
  std::string type;
  std::string server;
  std::int64_t port = 0;
  std::string uuid;
  std::int64_t alterId = 0;
  std::string cipher = "auto";
  bool udp = true;
  bool tls = true;
  std::string security;
  std::string flow;
  std::string serverName;
  std::string network = "tcp";
  std::string realityPublicKey;
  std::string realityShortId;
  std::string clientFingerprint = "chrome";
  std::string realitySpiderX = "/";
  std::string logicalId; // the node id of the node list
  std::string nodeType;
  std::string dedicatedIp;
  std::string status;
  std::string statusReason;
  std::string expiresAt;
  std::int64_t monthlyTrafficUsedBytes = 0;
  std::optional<std::int64_t> monthlyTrafficLimitBytes;
  std::vector<ManifestProtocolVariant> protocols;

  // None for anything but an object, or without a name, a server or a positive port.
  static std::optional<ManifestNode> fromJson(const Json& value);
  // The same for the form `toJson` wrote: its texts, lists and variants read back exactly
  // (`ManifestProtocolVariant::fromStoredJson`).
  static std::optional<ManifestNode> fromStoredJson(const Json& value);
  Json toJson() const;
  bool hasHysteria2() const;
  bool hasVlessReality() const;

  bool operator==(const ManifestNode&) const = default;
};

struct ManifestProxyGroup {
  std::string name; // never empty
  std::string type = "select";
  std::vector<std::string> options; // member names
  std::string url;
  std::int64_t interval = 0;

  // None for anything but an object or without a name.
  static std::optional<ManifestProxyGroup> fromJson(const Json& value);

  bool operator==(const ManifestProxyGroup&) const = default;
};

// What the proxy core may use, as the service describes it. Reading never fails: every field
// has a default, and only nameless, serverless or portless nodes and nameless groups are
// dropped. The object as received is kept for the offline cache.
struct ClientManifest {
  std::int64_t mixedPort = 1080;
  std::string mode = "rule";
  std::string selectedNodeId;
  bool dnsEnabled = true;
  bool preferIpv6 = false;
  // Shared until changed: copies of a manifest share its nodes, and the last holder on the
  // main loop lets them go off it.
  base::SharedList<ManifestNode> nodes;
  std::vector<ManifestProxyGroup> proxyGroups;
  SubscriptionAccessState subscription;
  // Shared, never changed: copies of a manifest share it.
  base::SharedJson rawJson;

  static ClientManifest fromJson(const Json& value);
  // Same, taking over the received object as `rawJson` instead of copying it.
  static ClientManifest fromJson(Json&& value);
  // Same, sharing the object.
  static ClientManifest fromJson(const base::SharedJson& value);

  bool operator==(const ClientManifest&) const = default;
};

} // namespace tovira
