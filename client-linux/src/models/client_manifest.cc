#include "models/client_manifest.h"

#include <algorithm>
#include <utility>

namespace tovira {

namespace {

using detail::_firstNonEmpty;
using detail::_toBool;
using detail::_toInt;
using detail::objectAt;
using detail::textAt;
using detail::textOf;
using detail::valueAt;
using detail::valueAtFirst;

// The protocol word of a node or endpoint: "vless" when absent or null; an explicit empty text
// stays empty.
std::string protocolType(const Json& object) {
  const Json& type = valueAt(object, "type");
  return type.is_null() ? std::string("vless") : detail::trimText(detail::jsonText(type));
}

// `alterId` is read from the auth object first; the writer stores it on the node itself.
std::int64_t alterIdOf(const Json& object, const Json& auth) {
  const Json& fromAuth = valueAtFirst(auth, {"alterId", "alter_id"});
  return _toInt(fromAuth.is_null() ? valueAtFirst(object, {"alterId", "alter_id"}) : fromAuth);
}

struct RealityFields {
  std::string publicKey, shortId, clientFingerprint, spiderX;
};

RealityFields realityOf(const Json& reality, const Json& auth) {
  return {
      .publicKey = _firstNonEmpty({&valueAt(reality, "publicKey"), &valueAt(reality, "public_key"),
                                   &valueAt(auth, "public_key")}),
      .shortId = _firstNonEmpty({&valueAt(reality, "shortId"), &valueAt(reality, "short_id"),
                                 &valueAt(auth, "short_id")}),
      .clientFingerprint = _firstNonEmpty(
          {&valueAt(reality, "clientFingerprint"), &valueAt(reality, "client_fingerprint")},
          "chrome"),
      .spiderX = _firstNonEmpty({&valueAt(reality, "spiderX"), &valueAt(reality, "spider_x"),
                                 &valueAt(reality, "spider-x"), &valueAt(auth, "spider_x"),
                                 &valueAt(auth, "spiderX")},
                                "/"),
  };
}

Json realityJson(const std::string& publicKey, const std::string& shortId,
                 const std::string& clientFingerprint, const std::string& spiderX) {
  return detail::JsonObjectWriter(4)
      .add("publicKey", publicKey)
      .add("shortId", shortId)
      .add("clientFingerprint", clientFingerprint)
      .add("spiderX", spiderX)
      .take();
}

bool containsText(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Stored values read back as written: a text member replaces what the lenient reading made of
// it; anything else leaves that reading in place.
void exactText(const Json& object, std::string_view key, std::string& field) {
  const Json& member = valueAt(object, key);
  if (member.is_string())
    field = member.get_ref<const std::string&>();
}

void exactTexts(const Json& object, std::string_view key, std::vector<std::string>& field) {
  const Json& member = valueAt(object, key);
  if (!member.is_array() ||
      !std::all_of(member.begin(), member.end(), [](const Json& e) { return e.is_string(); }))
    return;
  field.clear();
  field.reserve(member.size());
  for (const Json& element : member)
    field.push_back(element.get_ref<const std::string&>());
}

void exactTextMap(const Json& object, std::string_view key, TextMap& field) {
  const Json& member = valueAt(object, key);
  if (!member.is_object())
    return;
  TextMap map;
  map.reserve(member.size());
  for (const auto& [name, element] : member.items()) {
    if (!element.is_string())
      return;
    map.emplace_back(name, element.get_ref<const std::string&>());
  }
  field = std::move(map);
}

struct ExactRealityFields {
  std::string *publicKey, *shortId, *clientFingerprint, *spiderX;
};

void exactReality(const Json& object, ExactRealityFields fields) {
  const Json& reality = objectAt(object, "reality");
  exactText(reality, "publicKey", *fields.publicKey);
  exactText(reality, "shortId", *fields.shortId);
  exactText(reality, "clientFingerprint", *fields.clientFingerprint);
  exactText(reality, "spiderX", *fields.spiderX);
}

} // namespace

// --- ManifestProtocolVariant ---------------------------------------------------------------

std::optional<ManifestProtocolVariant> ManifestProtocolVariant::fromJson(const Json& value) {
  if (!value.is_object())
    return std::nullopt;
  ManifestProtocolVariant v;
  v.type = protocolType(value);
  v.server = textAt(value, "server");
  v.port = _toInt(valueAt(value, "port"));
  if (v.type.empty() || v.server.empty() || v.port < 1)
    return std::nullopt;

  const Json& auth = objectAt(value, "auth");
  const Json& reality = objectAt(value, "reality");
  const auto own = [&](std::string_view key) { return &valueAt(value, key); };
  const auto fromAuth = [&](std::string_view key) { return &valueAt(auth, key); };

  v.id = textAt(value, "id");
  v.uuid = _firstNonEmpty({fromAuth("uuid"), own("uuid")});
  v.username = _firstNonEmpty({fromAuth("username"), own("username")});
  v.password = _firstNonEmpty({fromAuth("password"), own("password")});
  v.cipher = _firstNonEmpty({fromAuth("cipher"), own("cipher")}, "auto");
  v.flow = _firstNonEmpty({own("flow"), fromAuth("flow")});
  v.serverName =
      _firstNonEmpty({own("serverName"), own("servername"), own("sni"), fromAuth("server_name")});
  v.network = _firstNonEmpty({own("network")}, "tcp");
  v.certificateSHA256 = _firstNonEmpty({own("certificateSHA256"), own("certificate_sha256")});
  v.transportPath = _firstNonEmpty({own("path"), own("transportPath"), own("transport_path")});
  v.transportHost = _firstNonEmpty({own("host"), own("transportHost"), own("transport_host")});
  v.grpcServiceName = _firstNonEmpty(
      {own("serviceName"), own("service_name"), own("grpcServiceName"), own("grpc_service_name")});
  v.plugin = _firstNonEmpty({own("plugin")});
  v.protocol = _firstNonEmpty({own("protocol"), own("ssrProtocol"), own("ssr_protocol")});
  v.protocolParam = _firstNonEmpty({own("protocolParam"), own("protocol_param"),
                                    own("ssrProtocolParam"), own("ssr_protocol_param")});
  v.obfs = _firstNonEmpty({own("obfs"), own("ssrObfs"), own("ssr_obfs")});
  v.obfsParam = _firstNonEmpty(
      {own("obfsParam"), own("obfs_param"), own("ssrObfsParam"), own("ssr_obfs_param")});
  v.privateKey = _firstNonEmpty({own("privateKey"), own("private_key")});
  v.publicKey = _firstNonEmpty({own("publicKey"), own("public_key")});
  v.preSharedKey = _firstNonEmpty(
      {own("preSharedKey"), own("pre_shared_key"), own("presharedKey"), own("preshared_key")});
  RealityFields r = realityOf(reality, auth);
  v.realityPublicKey = std::move(r.publicKey);
  v.realityShortId = std::move(r.shortId);
  v.clientFingerprint = std::move(r.clientFingerprint);
  v.realitySpiderX = std::move(r.spiderX);

  v.alterId = alterIdOf(value, auth);
  v.udp = _toBool(valueAt(value, "udp"), true);
  v.tls = _toBool(valueAt(value, "tls"), true);
  v.security = textAt(value, "security");
  v.skipCertVerify = _toBool(valueAtFirst(value, {"skipCertVerify", "skip_cert_verify",
                                                  "allowInsecure", "allow_insecure"}),
                             false);
  v.sceneEligible = _toBool(valueAtFirst(value, {"sceneEligible", "scene_eligible"}), true);
  v.mtu = _toInt(valueAt(value, "mtu"));

  v.alpn = detail::_stringList(valueAt(value, "alpn"));
  v.addresses = detail::_stringList(valueAtFirst(value, {"addresses", "address", "ip"}));
  v.dns = detail::_stringList(valueAt(value, "dns"));
  v.reserved = detail::_intList(valueAt(value, "reserved"));
  v.pluginOptions = detail::_stringMap(valueAtFirst(value, {"pluginOpts", "plugin_opts"}));
  return v;
}

std::optional<ManifestProtocolVariant> ManifestProtocolVariant::fromStoredJson(const Json& value) {
  auto v = fromJson(value);
  if (!v)
    return v;
  exactText(value, "id", v->id);
  exactText(value, "type", v->type);
  exactText(value, "server", v->server);
  exactText(value, "uuid", v->uuid);
  exactText(value, "username", v->username);
  exactText(value, "password", v->password);
  exactText(value, "cipher", v->cipher);
  exactText(value, "security", v->security);
  exactText(value, "flow", v->flow);
  exactText(value, "serverName", v->serverName);
  exactText(value, "network", v->network);
  exactTexts(value, "alpn", v->alpn);
  exactText(value, "certificateSHA256", v->certificateSHA256);
  exactReality(
      value, {&v->realityPublicKey, &v->realityShortId, &v->clientFingerprint, &v->realitySpiderX});
  exactText(value, "path", v->transportPath);
  exactText(value, "host", v->transportHost);
  exactText(value, "serviceName", v->grpcServiceName);
  exactText(value, "plugin", v->plugin);
  exactTextMap(value, "pluginOpts", v->pluginOptions);
  exactText(value, "protocol", v->protocol);
  exactText(value, "protocolParam", v->protocolParam);
  exactText(value, "obfs", v->obfs);
  exactText(value, "obfsParam", v->obfsParam);
  exactText(value, "privateKey", v->privateKey);
  exactText(value, "publicKey", v->publicKey);
  exactText(value, "preSharedKey", v->preSharedKey);
  exactTexts(value, "addresses", v->addresses);
  exactTexts(value, "dns", v->dns);
  return v;
}

Json ManifestProtocolVariant::toJson() const {
  detail::JsonObjectWriter out(36);
  out.add("id", id);
  out.add("type", type);
  out.add("server", server);
  out.add("port", port);
  out.add("uuid", uuid);
  out.add("username", username);
  out.add("password", password);
  out.add("alterId", alterId);
  out.add("cipher", cipher);
  out.add("udp", udp);
  out.add("tls", tls);
  out.add("security", security);
  out.add("flow", flow);
  out.add("serverName", serverName);
  out.add("network", network);
  out.add("alpn", alpn);
  out.add("certificateSHA256", certificateSHA256);
  out.add("reality",
          realityJson(realityPublicKey, realityShortId, clientFingerprint, realitySpiderX));
  out.add("path", transportPath);
  out.add("host", transportHost);
  out.add("serviceName", grpcServiceName);
  out.add("skipCertVerify", skipCertVerify);
  out.add("plugin", plugin);
  detail::JsonObjectWriter options(pluginOptions.size());
  for (const auto& [key, text] : pluginOptions)
    options.add(key, text);
  out.add("pluginOpts", options.take());
  out.add("protocol", protocol);
  out.add("protocolParam", protocolParam);
  out.add("obfs", obfs);
  out.add("obfsParam", obfsParam);
  out.add("privateKey", privateKey);
  out.add("publicKey", publicKey);
  out.add("preSharedKey", preSharedKey);
  out.add("addresses", addresses);
  out.add("dns", dns);
  out.add("mtu", mtu);
  out.add("reserved", reserved);
  out.add("sceneEligible", sceneEligible);
  return out.take();
}

std::optional<PhysicalProxyProtocol> ManifestProtocolVariant::physicalProtocol() const {
  const std::string loweredType = detail::lowerText(type);
  const std::string loweredId = detail::lowerText(id);
  if (loweredType == "hysteria2" || containsText(loweredId, "hysteria2")) {
    return PhysicalProxyProtocol::hysteria2;
  }
  if (sceneEligible && (loweredType == "vless" || containsText(loweredId, "vless"))) {
    return PhysicalProxyProtocol::vlessReality;
  }
  return std::nullopt;
}

// --- ManifestNode --------------------------------------------------------------------------

std::optional<ManifestNode> ManifestNode::fromJson(const Json& value) {
  if (!value.is_object())
    return std::nullopt;
  ManifestNode node;
  node.name = textAt(value, "name");
  node.server = textAt(value, "server");
  node.port = _toInt(valueAt(value, "port"));
  if (node.name.empty() || node.server.empty() || node.port < 1)
    return std::nullopt;

  // The node's id is kept exactly as sent: the node list matches it verbatim.
  const Json& id = valueAt(value, "id");
  node.id = id.is_null() ? std::string() : detail::jsonText(id);
  node.logicalId = textOf(valueAtFirst(value, {"nodeId", "node_id"}));
  node.nodeType = detail::lowerText(textOf(valueAtFirst(value, {"nodeType", "node_type"})));
  node.dedicatedIp = textOf(valueAtFirst(value, {"dedicatedIp", "dedicated_ip"}));
  node.status = detail::lowerText(textAt(value, "status"));
  node.statusReason = textOf(valueAtFirst(value, {"statusReason", "status_reason"}));
  node.expiresAt = textOf(valueAtFirst(value, {"expiresAt", "expires_at"}));
  node.monthlyTrafficUsedBytes =
      _toInt(valueAtFirst(value, {"monthlyTrafficUsedBytes", "monthly_traffic_used_bytes"}));
  const Json& limit =
      valueAtFirst(value, {"monthlyTrafficLimitBytes", "monthly_traffic_limit_bytes"});
  if (!limit.is_null())
    node.monthlyTrafficLimitBytes = _toInt(limit);

  node.type = protocolType(value);

  const Json& auth = objectAt(value, "auth");
  const Json& reality = objectAt(value, "reality");
  node.uuid = _firstNonEmpty({&valueAt(auth, "uuid"), &valueAt(value, "uuid")});
  node.cipher = _firstNonEmpty({&valueAt(auth, "cipher"), &valueAt(value, "cipher")}, "auto");
  node.flow = _firstNonEmpty({&valueAt(value, "flow"), &valueAt(auth, "flow")});
  node.serverName = _firstNonEmpty({&valueAt(value, "serverName"), &valueAt(value, "servername"),
                                    &valueAt(auth, "server_name")});
  node.network = _firstNonEmpty({&valueAt(value, "network")}, "tcp");
  node.alterId = alterIdOf(value, auth);
  node.udp = _toBool(valueAt(value, "udp"), true);
  node.tls = _toBool(valueAt(value, "tls"), true);
  node.security = textAt(value, "security");
  RealityFields r = realityOf(reality, auth);
  node.realityPublicKey = std::move(r.publicKey);
  node.realityShortId = std::move(r.shortId);
  node.clientFingerprint = std::move(r.clientFingerprint);
  node.realitySpiderX = std::move(r.spiderX);

  const Json& protocols = valueAt(value, "protocols");
  if (protocols.is_array()) {
    node.protocols.reserve(protocols.size());
    for (const Json& element : protocols) {
      if (auto variant = ManifestProtocolVariant::fromJson(element)) {
        node.protocols.push_back(std::move(*variant));
      }
    }
  } else if (auto self = ManifestProtocolVariant::fromJson(value)) {
    node.protocols.push_back(std::move(*self));
  }
  return node;
}

std::optional<ManifestNode> ManifestNode::fromStoredJson(const Json& value) {
  auto node = fromJson(value);
  if (!node)
    return node;
  exactText(value, "name", node->name);
  exactText(value, "type", node->type);
  exactText(value, "server", node->server);
  exactText(value, "uuid", node->uuid);
  exactText(value, "cipher", node->cipher);
  exactText(value, "security", node->security);
  exactText(value, "flow", node->flow);
  exactText(value, "serverName", node->serverName);
  exactText(value, "network", node->network);
  exactReality(value, {&node->realityPublicKey, &node->realityShortId, &node->clientFingerprint,
                       &node->realitySpiderX});
  const Json& protocols = valueAt(value, "protocols");
  if (protocols.is_array()) {
    node->protocols.clear();
    for (const Json& element : protocols) {
      if (auto variant = ManifestProtocolVariant::fromStoredJson(element))
        node->protocols.push_back(std::move(*variant));
    }
  }
  return node;
}

Json ManifestNode::toJson() const {
  detail::JsonObjectWriter out(24);
  out.add("id", id);
  out.add("nodeId", logicalId);
  out.add("nodeType", nodeType);
  out.add("dedicatedIp", dedicatedIp);
  out.add("status", status);
  out.add("statusReason", statusReason);
  out.add("expiresAt", expiresAt);
  out.add("monthlyTrafficUsedBytes", monthlyTrafficUsedBytes);
  out.add("monthlyTrafficLimitBytes",
          monthlyTrafficLimitBytes ? Json(*monthlyTrafficLimitBytes) : Json(nullptr));
  out.add("name", name);
  out.add("type", type);
  out.add("server", server);
  out.add("port", port);
  out.add("uuid", uuid);
  out.add("alterId", alterId);
  out.add("cipher", cipher);
  out.add("udp", udp);
  out.add("tls", tls);
  out.add("security", security);
  out.add("flow", flow);
  out.add("serverName", serverName);
  out.add("network", network);
  out.add("reality",
          realityJson(realityPublicKey, realityShortId, clientFingerprint, realitySpiderX));
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(protocols.size());
  for (const ManifestProtocolVariant& variant : protocols)
    list.push_back(variant.toJson());
  out.add("protocols", std::move(list));
  return out.take();
}

bool ManifestNode::hasHysteria2() const {
  for (const auto& variant : protocols) {
    if (variant.physicalProtocol() == PhysicalProxyProtocol::hysteria2)
      return true;
  }
  return false;
}

bool ManifestNode::hasVlessReality() const {
  for (const auto& variant : protocols) {
    if (variant.physicalProtocol() == PhysicalProxyProtocol::vlessReality)
      return true;
  }
  return false;
}

// --- ManifestProxyGroup --------------------------------------------------------------------

std::optional<ManifestProxyGroup> ManifestProxyGroup::fromJson(const Json& value) {
  if (!value.is_object())
    return std::nullopt;
  ManifestProxyGroup group;
  group.name = textAt(value, "name");
  if (group.name.empty())
    return std::nullopt;
  const Json& type = valueAt(value, "type");
  group.type = type.is_null() ? std::string("select") : detail::trimText(detail::jsonText(type));
  group.options = detail::_stringList(valueAt(value, "options"));
  group.url = textAt(value, "url");
  group.interval = _toInt(valueAt(value, "interval"));
  return group;
}

// --- ClientManifest ------------------------------------------------------------------------

namespace {

ClientManifest readManifest(const Json& value) {
  ClientManifest manifest;
  const Json& defaults = objectAt(value, "defaults");
  const Json& dns = objectAt(value, "dns");

  manifest.mixedPort = _toInt(valueAtFirst(defaults, {"mixedPort", "mixed_port"}), 1080);
  manifest.mode = _firstNonEmpty({&valueAt(defaults, "mode")}, "rule");
  manifest.selectedNodeId = _firstNonEmpty(
      {&valueAt(defaults, "selectedNodeId"), &valueAt(defaults, "selected_node_id")});
  manifest.dnsEnabled = _toBool(valueAt(dns, "enabled"), true);
  const bool strategyPrefersIpv6 =
      containsText(detail::lowerText(detail::jsonText(valueAt(dns, "strategy"))), "ipv6");
  manifest.preferIpv6 =
      _toBool(valueAtFirst(dns, {"preferIpv6", "prefer_ipv6"}), strategyPrefersIpv6);

  const Json& nodes = valueAt(value, "nodes");
  if (nodes.is_array()) {
    manifest.nodes.reserve(nodes.size());
    for (const Json& element : nodes) {
      if (auto node = ManifestNode::fromJson(element))
        manifest.nodes.push_back(std::move(*node));
    }
  }
  const Json* groups = &valueAt(value, "proxyGroups");
  if (!groups->is_array())
    groups = &valueAt(value, "proxy_groups");
  if (groups->is_array()) {
    for (const Json& element : *groups) {
      if (auto group = ManifestProxyGroup::fromJson(element)) {
        manifest.proxyGroups.push_back(std::move(*group));
      }
    }
  }

  const Json& subscription = valueAt(value, "subscription");
  if (subscription.is_object()) {
    // The top level's access message explains the subscription better than its own copy.
    Json copy = subscription;
    const Json* message = &valueAtFirst(value, {"accessMessage", "access_message"});
    if (message->is_null())
      message = &valueAtFirst(subscription, {"accessMessage", "access_message"});
    copy["accessMessage"] = *message;
    manifest.subscription = SubscriptionAccessState::fromJson(copy);
  }
  return manifest;
}

} // namespace

ClientManifest ClientManifest::fromJson(const Json& value) {
  if (!value.is_object())
    return {};
  ClientManifest manifest = readManifest(value);
  manifest.rawJson = value;
  return manifest;
}

ClientManifest ClientManifest::fromJson(Json&& value) {
  if (!value.is_object())
    return {};
  ClientManifest manifest = readManifest(value);
  manifest.rawJson = std::move(value);
  return manifest;
}

} // namespace tovira
