/*
 * Reads a manifest document into nodes, protocol variants, proxy groups and a subscription state,
 * and writes nodes and variants back as JSON. Reading is lenient: many fields are accepted under
 * several spellings, some get defaults, and entries without their required fields are dropped. The
 * readers nest, from manifest to node to variant, and fill each record in place. Writing uses one
 * fixed spelling per field. The stored readers run the lenient reader first and then put the
 * stored texts back over its result, so the names used for writing and restoring must stay the
 * same.
 */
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
std::string protocolType(const detail::JsonFields& object) {
  const Json& type = object.at("type");
  return type.is_null() ? std::string("vless") : detail::trimText(detail::jsonText(type));
}

// `alterId` is read from the auth object first; the writer stores it on the node itself.
std::int64_t alterIdOf(const detail::JsonFields& object, const detail::JsonFields& auth) {
  // A null here means that the auth object gives no value, and the members of the node or variant
  // itself are tried instead.
  const Json& fromAuth = auth.atFirst({"alterId", "alter_id"});
  return _toInt(fromAuth.is_null() ? object.atFirst({"alterId", "alter_id"}) : fromAuth);
}

struct RealityFields {
  std::string publicKey, shortId, clientFingerprint, spiderX;
};

// The order in each list is the precedence: the reality object's own members come first, the auth
// object's last. The fingerprint is not looked up in auth; without one it becomes "chrome", and a
// missing spiderX becomes "/".
RealityFields realityOf(const Json& realityObject, const detail::JsonFields& auth) {
  const detail::JsonFields reality(realityObject);
  return {
      .publicKey =
          _firstNonEmpty({reality("publicKey"), reality("public_key"), auth("public_key")}),
      .shortId = _firstNonEmpty({reality("shortId"), reality("short_id"), auth("short_id")}),
      .clientFingerprint =
          _firstNonEmpty({reality("clientFingerprint"), reality("client_fingerprint")}, "chrome"),
      .spiderX = _firstNonEmpty({reality("spiderX"), reality("spider_x"), reality("spider-x"),
                                 auth("spider_x"), auth("spiderX")},
                                "/"),
  };
}

// These four names are the ones realityOf tries first and exactReality restores from, so a name
// changed here must change in both.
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
  // An empty stored text counts as well: a cipher written as "" comes back from the lenient
  // reading as "auto", and this sets it to "" again.
  if (member.is_string())
    field = member.get_ref<const std::string&>();
}

// Takes the stored list whole or not at all: one element that is not a text leaves the lenient
// list as it was.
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
  // The pairs are collected aside first, so a value that is not a text, found halfway through,
  // leaves the field untouched instead of half replaced.
  TextMap map;
  map.reserve(member.size());
  for (const auto& [name, element] : member.items()) {
    if (!element.is_string())
      return;
    map.emplace_back(name, element.get_ref<const std::string&>());
  }
  field = std::move(map);
}

// Points at the four members of a node or a variant, so that exactReality can serve both. The
// pointers are borrowed for the call and must not be null.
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

namespace {

// The readers fill a record in place (a list's new last element, say), which spares moving
// thirty-odd fields per record; false when the value reads as none.
bool readVariant(const Json& value, ManifestProtocolVariant& v) {
  // On false the record may already be partly filled, so a caller has to discard it, as fromJson
  // and readNode do.
  if (!value.is_object())
    return false;
  const detail::JsonFields own(value);
  v.type = protocolType(own);
  v.server = own.textAt("server");
  v.port = _toInt(own.at("port"));
  // Type, server and a port of at least 1 are the minimum for a variant. A missing type has become
  // "vless" by now, but an explicit empty one is refused here, before the remaining fields are
  // read.
  if (v.type.empty() || v.server.empty() || v.port < 1)
    return false;

  const detail::JsonFields fromAuth(own.at("auth"));

  v.id = own.textAt("id");
  // For the credentials the auth object wins over the variant's own member. For flow and the
  // server name it is the other way round, so the order inside the braces matters.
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
  RealityFields r = realityOf(own.at("reality"), fromAuth);
  v.realityPublicKey = std::move(r.publicKey);
  v.realityShortId = std::move(r.shortId);
  v.clientFingerprint = std::move(r.clientFingerprint);
  v.realitySpiderX = std::move(r.spiderX);

  v.alterId = alterIdOf(own, fromAuth);
  // The last argument is the value for an absent member: udp, tls and sceneEligible are on unless
  // turned off, while skipCertVerify is off unless asked for.
  v.udp = _toBool(own.at("udp"), true);
  v.tls = _toBool(own.at("tls"), true);
  v.security = own.textAt("security");
  v.skipCertVerify = _toBool(
      own.atFirst({"skipCertVerify", "skip_cert_verify", "allowInsecure", "allow_insecure"}),
      false);
  v.sceneEligible = _toBool(own.atFirst({"sceneEligible", "scene_eligible"}), true);
  v.mtu = _toInt(own.at("mtu"));

  v.alpn = detail::_stringList(own.at("alpn"));
  v.addresses = detail::_stringList(own.atFirst({"addresses", "address", "ip"}));
  v.dns = detail::_stringList(own.at("dns"));
  v.reserved = detail::_intList(own.at("reserved"));
  v.pluginOptions = detail::_stringMap(own.atFirst({"pluginOpts", "plugin_opts"}));
  return true;
}

// Declared ahead because ManifestNode::fromJson calls it before its definition further down.
bool readNode(const Json& value, ManifestNode& node);

} // namespace

std::optional<ManifestProtocolVariant> ManifestProtocolVariant::fromJson(const Json& value) {
  // The record is built inside the optional, so readVariant fills the very object that is returned
  // and nothing is moved.
  std::optional<ManifestProtocolVariant> variant(std::in_place);
  if (!readVariant(value, *variant))
    return std::nullopt;
  return variant;
}

std::optional<ManifestProtocolVariant> ManifestProtocolVariant::fromStoredJson(const Json& value) {
  auto v = fromJson(value);
  if (!v)
    return v;
  // Only texts, text lists and the text map are restored; numbers and flags stay as the lenient
  // pass read them. A new text field needs a line here as well as in toJson, or an empty stored
  // text may come back as a default.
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
  // For the transport fields the stored name is shorter than the member's name; it has to match
  // the key that toJson writes.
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
  // 36 is the number of members added below, so it changes together with them.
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
  // The options become a nested object, which exactTextMap reads back under the same "pluginOpts"
  // key.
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

namespace {

bool isAsciiText(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLowered(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only the text is lowered, not the word, so callers must pass the word in lower case: "VLESS"
// matches the word "vless", but no text would match the word "VLESS".
bool equalsLowered(std::string_view text, std::string_view word) {
  // The sizes must be compared first, since std::equal reads as many characters of the word as the
  // text has.
  return text.size() == word.size() &&
         std::equal(text.begin(), text.end(), word.begin(),
                    [](char a, char b) { return asciiLowered(a) == b; });
}

bool containsLowered(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(),
                     [](char a, char b) { return asciiLowered(a) == b; }) != text.end();
}

} // namespace

std::optional<PhysicalProxyProtocol> ManifestProtocolVariant::physicalProtocol() const {
  // Asked for every proxy several times while a configuration is written: ASCII texts (all
  // but exotic ones) are compared in place; the others through their Unicode lower case.
  if (isAsciiText(type) && isAsciiText(id)) {
    // Hysteria2 is tested first and wins when both match: type "vless" with an id of
    // "node-hysteria2" gives hysteria2. It is also independent of sceneEligible, which only holds
    // back the vless result.
    if (equalsLowered(type, "hysteria2") || containsLowered(id, "hysteria2"))
      return PhysicalProxyProtocol::hysteria2;
    if (sceneEligible && (equalsLowered(type, "vless") || containsLowered(id, "vless")))
      return PhysicalProxyProtocol::vlessReality;
    return std::nullopt;
  }
  // The same decisions as above in the same order; a change to one path must be made in the other,
  // or the result would depend on whether the texts are ASCII.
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
  std::optional<ManifestNode> node(std::in_place);
  if (!readNode(value, *node))
    return std::nullopt;
  return node;
}

namespace {

// Returns false for a value that is not an object or lacks a name, a server or a port of at least
// 1. The node may be partly filled by then, and the callers drop it.
bool readNode(const Json& value, ManifestNode& node) {
  if (!value.is_object())
    return false;
  const detail::JsonFields own(value);
  node.name = own.textAt("name");
  node.server = own.textAt("server");
  node.port = _toInt(own.at("port"));
  if (node.name.empty() || node.server.empty() || node.port < 1)
    return false;

  // The node's id is kept exactly as sent: the node list matches it verbatim.
  const Json& id = own.at("id");
  node.id = id.is_null() ? std::string() : detail::jsonText(id);
  node.logicalId = textOf(own.atFirst({"nodeId", "node_id"}));
  node.nodeType = detail::lowerText(textOf(own.atFirst({"nodeType", "node_type"})));
  node.dedicatedIp = textOf(own.atFirst({"dedicatedIp", "dedicated_ip"}));
  node.status = detail::lowerText(own.textAt("status"));
  node.statusReason = textOf(own.atFirst({"statusReason", "status_reason"}));
  node.expiresAt = textOf(own.atFirst({"expiresAt", "expires_at"}));
  node.monthlyTrafficUsedBytes =
      _toInt(own.atFirst({"monthlyTrafficUsedBytes", "monthly_traffic_used_bytes"}));
  const Json& limit = own.atFirst({"monthlyTrafficLimitBytes", "monthly_traffic_limit_bytes"});
  // An absent limit leaves the optional empty, which is different from a limit of 0. The writer
  // stores the empty case as null, and that reads back as empty here.
  if (!limit.is_null())
    node.monthlyTrafficLimitBytes = _toInt(limit);

  node.type = protocolType(own);

  const detail::JsonFields auth(own.at("auth"));
  node.uuid = _firstNonEmpty({auth("uuid"), own("uuid")});
  node.cipher = _firstNonEmpty({auth("cipher"), own("cipher")}, "auto");
  node.flow = _firstNonEmpty({own("flow"), auth("flow")});
  node.serverName = _firstNonEmpty({own("serverName"), own("servername"), auth("server_name")});
  node.network = _firstNonEmpty({own("network")}, "tcp");
  node.alterId = alterIdOf(own, auth);
  node.udp = _toBool(own.at("udp"), true);
  node.tls = _toBool(own.at("tls"), true);
  node.security = own.textAt("security");
  RealityFields r = realityOf(own.at("reality"), auth);
  node.realityPublicKey = std::move(r.publicKey);
  node.realityShortId = std::move(r.shortId);
  node.clientFingerprint = std::move(r.clientFingerprint);
  node.realitySpiderX = std::move(r.spiderX);

  // Without a protocols list the node's own members are read as its single variant. An empty list
  // is still a list: it leaves the node with no variants and does not fall back to the node's
  // members.
  const Json& protocols = own.at("protocols");
  if (protocols.is_array()) {
    node.protocols.reserve(protocols.size());
    for (const Json& element : protocols) {
      // The new last element is filled directly and taken off again when it does not read as a
      // variant, so no half-read record stays in the list.
      if (!readVariant(element, node.protocols.emplace_back()))
        node.protocols.pop_back();
    }
  } else if (!readVariant(value, node.protocols.emplace_back())) {
    node.protocols.pop_back();
  }
  // The node is kept even if none of its variants could be read.
  return true;
}

} // namespace

std::optional<ManifestNode> ManifestNode::fromStoredJson(const Json& value) {
  auto node = fromJson(value);
  if (!node)
    return node;
  // The id needs no line here because readNode does not trim it. Members that are not restored,
  // such as status and nodeType, keep the lower-cased form of the lenient pass.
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
  // The lenient pass has already filled the variants, so they are cleared and read again with
  // their stored texts. If the stored value has no list, the variant made from the node itself
  // stays.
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
  // 24 is the number of members added below, so it changes together with them.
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
  // The space is reserved on the array inside the JSON value, so that adding the variants does not
  // keep moving the list.
  list.get_ref<Json::array_t&>().reserve(protocols.size());
  for (const ManifestProtocolVariant& variant : protocols)
    list.push_back(variant.toJson());
  out.add("protocols", std::move(list));
  return out.take();
}

// Asks the variants and not the node's own type, which counts only if the node itself was read as
// a variant.
bool ManifestNode::hasHysteria2() const {
  for (const auto& variant : protocols) {
    if (variant.physicalProtocol() == PhysicalProxyProtocol::hysteria2)
      return true;
  }
  return false;
}

// A vless variant that is not scene eligible does not count, nor does one whose id contains
// "hysteria2", because physicalProtocol decides.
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
  // A group without a name is refused, and readManifest then leaves it out.
  if (group.name.empty())
    return std::nullopt;
  const Json& type = valueAt(value, "type");
  // Only an absent or null type becomes "select"; an explicit empty text stays empty.
  group.type = type.is_null() ? std::string("select") : detail::trimText(detail::jsonText(type));
  group.options = detail::_stringList(valueAt(value, "options"));
  group.url = textAt(value, "url");
  group.interval = _toInt(valueAt(value, "interval"));
  return group;
}

// --- ClientManifest ------------------------------------------------------------------------

namespace {

// Expects an object, which each fromJson overload checks first. It does not set rawJson: the
// overloads do that afterwards, by copying, moving or sharing the document.
ClientManifest readManifest(const Json& value) {
  ClientManifest manifest;
  const Json& defaults = objectAt(value, "defaults");
  const Json& dns = objectAt(value, "dns");

  manifest.mixedPort = _toInt(valueAtFirst(defaults, {"mixedPort", "mixed_port"}), 1080);
  manifest.mode = _firstNonEmpty({&valueAt(defaults, "mode")}, "rule");
  manifest.selectedNodeId = _firstNonEmpty(
      {&valueAt(defaults, "selectedNodeId"), &valueAt(defaults, "selected_node_id")});
  manifest.dnsEnabled = _toBool(valueAt(dns, "enabled"), true);
  // The strategy text only supplies the default: "prefer_ipv6" gives true and "ipv4_only" false,
  // and an explicit preferIpv6 member overrides either.
  const bool strategyPrefersIpv6 =
      containsText(detail::lowerText(detail::jsonText(valueAt(dns, "strategy"))), "ipv6");
  manifest.preferIpv6 =
      _toBool(valueAtFirst(dns, {"preferIpv6", "prefer_ipv6"}), strategyPrefersIpv6);

  const Json& nodes = valueAt(value, "nodes");
  if (nodes.is_array()) {
    manifest.nodes.reserve(nodes.size());
    for (const Json& element : nodes) {
      if (!readNode(element, manifest.nodes.emplace_back()))
        manifest.nodes.pop_back();
    }
  }
  // The second spelling is tried whenever the first is not a list, not only when it is absent. An
  // empty proxyGroups list is accepted and ends the search.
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
    // The top level's message is preferred, and the subscription's own is used only when that is
    // null. If both are null, the copy gets a null message.
    const Json* message = &valueAtFirst(value, {"accessMessage", "access_message"});
    if (message->is_null())
      message = &valueAtFirst(subscription, {"accessMessage", "access_message"});
    // Written to the copy because the input is const and is kept as rawJson: the changed message
    // must not show up there.
    copy["accessMessage"] = *message;
    manifest.subscription = SubscriptionAccessState::fromJson(copy);
  }
  return manifest;
}

} // namespace

ClientManifest ClientManifest::fromJson(const Json& value) {
  // Anything but an object gives an empty manifest, with rawJson left at its default too.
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
  // The move has to come last, since readManifest still reads from the value.
  manifest.rawJson = std::move(value);
  return manifest;
}

// The handle must hold a document, because it is dereferenced before anything is checked. The raw
// document is assigned from the handle and not from the JSON behind it.
ClientManifest ClientManifest::fromJson(const base::SharedJson& value) {
  if (!value->is_object())
    return {};
  ClientManifest manifest = readManifest(*value);
  manifest.rawJson = value;
  return manifest;
}

} // namespace tovira
