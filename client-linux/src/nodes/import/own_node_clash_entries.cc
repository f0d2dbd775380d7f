// Configuration entries: one proxy as a map of keys and values (an element of a Clash-style
// "proxies" list, or an object of a JSON list). Clash's hyphenated keys are read beside the
// camel-case and V2Ray-like names other tools write, so entries from different tools import
// alike.

#include <algorithm>

#include "base/text.h"
#include "nodes/import/own_node_importer.h"

namespace tovira {

namespace {

using Variant = ManifestProtocolVariant;
using detail::valueAt;
using detail::valueAtFirst;

// The text form of the first of `keys` present and not null, else `fallback`; not trimmed.
std::string text(const Json& map, std::initializer_list<std::string_view> keys,
                 std::string fallback = {}) {
  // Only an absent or null value leads to the fallback; a key that holds an empty text does not.
  const Json& value = valueAtFirst(map, keys);
  return value.is_null() ? fallback : OwnNodeImporter::_textForm(value);
}

// Static, because callers keep references to the result; a temporary would be gone by the time
// they read it.
const Json& emptyObject() {
  static const Json empty = Json::object();
  return empty;
}

// The first of `keys` present, when it is a map; else an empty map.
const Json& mapAt(const Json& map, std::initializer_list<std::string_view> keys) {
  // The key is chosen before its type is checked: when the first one present holds no map, the
  // result is empty and later keys are not tried.
  const Json& value = valueAtFirst(map, keys);
  return value.is_object() ? value : emptyObject();
}

// Both protocols take the same keys, so `type` is what tells the results apart. Transport options
// come from the entry itself or from its nested stream settings.
Variant vmessOrVless(const Json& entry, const std::string& type) {
  const Json& stream = mapAt(entry, {"streamSettings", "stream"});
  // The two sources are not merged. Any "ws-opts" that is not null hides "wsSettings" completely,
  // even when it is an empty map; the gRPC options below follow the same rule.
  const Json& ws = entry.contains("ws-opts") && !valueAt(entry, "ws-opts").is_null()
                       ? mapAt(entry, {"ws-opts"})
                       : mapAt(stream, {"wsSettings"});
  const Json& grpc = entry.contains("grpc-opts") && !valueAt(entry, "grpc-opts").is_null()
                         ? mapAt(entry, {"grpc-opts"})
                         : mapAt(stream, {"grpcSettings"});
  const Json& reality = mapAt(entry, {"reality-opts"});
  Variant v;
  v.type = type;
  v.server = text(entry, {"server", "address"});
  v.port = OwnNodeImporter::_asInt(valueAt(entry, "port"));
  v.uuid = text(entry, {"uuid", "id"});
  v.alterId = OwnNodeImporter::_asInt(valueAtFirst(entry, {"alter-id", "alterId"}));
  v.cipher = text(entry, {"cipher", "encryption"}, "auto");
  v.udp = OwnNodeImporter::_asBool(valueAt(entry, "udp"), false);
  const bool tlsFlag = OwnNodeImporter::_asBool(valueAt(entry, "tls"));
  // An explicit "security" is kept as written, and the flag only supplies "tls" when it is
  // missing. In return "security": "tls" switches v.tls on without the flag, so either spelling is
  // enough.
  if (!valueAt(entry, "security").is_null())
    v.security = OwnNodeImporter::_textForm(valueAt(entry, "security"));
  else
    v.security = tlsFlag ? "tls" : "";
  v.tls = tlsFlag || v.security == "tls";
  v.flow = text(entry, {"flow"});
  v.serverName = text(entry, {"servername", "sni"});
  v.network = text(entry, {"network", "networkType"}, "tcp");
  v.alpn = OwnNodeImporter::_stringValues(valueAt(entry, "alpn"));
  const std::string realityKey = text(reality, {"public-key", "publicKey"});
  // A key present in "reality-opts" wins even when its text is empty; the flat "public-key" is
  // read only when the nested one is absent or null. The short id follows the same order.
  v.realityPublicKey =
      !realityKey.empty() || !valueAtFirst(reality, {"public-key", "publicKey"}).is_null()
          ? realityKey
          : text(entry, {"public-key"});
  v.realityShortId = !valueAtFirst(reality, {"short-id", "shortId"}).is_null()
                         ? text(reality, {"short-id", "shortId"})
                         : text(entry, {"short-id"});
  v.clientFingerprint = text(reality, {"fingerprint"}, "chrome");
  v.transportPath = text(ws, {"path"});
  v.transportHost = OwnNodeImporter::_headerValue(valueAtFirst(ws, {"headers", "header"}));
  v.grpcServiceName = text(grpc, {"grpc-service-name", "serviceName"});
  v.skipCertVerify =
      OwnNodeImporter::_asBool(valueAtFirst(entry, {"skip-cert-verify", "allowInsecure"}));
  // Depends on the nested key alone: a flat "public-key" fills realityPublicKey but does not make
  // the variant eligible.
  v.sceneEligible = !realityKey.empty();
  return v;
}

// UDP is on here unless the entry says otherwise, whereas VMess and VLESS entries need to ask for
// it.
Variant shadowsocks(const Json& entry) {
  Variant v;
  v.type = "ss";
  v.server = text(entry, {"server", "address"});
  v.port = OwnNodeImporter::_asInt(valueAt(entry, "port"));
  v.cipher = text(entry, {"cipher", "method"}, "aes-128-gcm");
  v.password = text(entry, {"password"});
  v.udp = OwnNodeImporter::_asBool(valueAt(entry, "udp"), true);
  v.plugin = text(entry, {"plugin"});
  v.pluginOptions =
      OwnNodeImporter::_mapStringValues(valueAtFirst(entry, {"plugin-opts", "pluginOpts"}));
  v.tls = false;
  v.sceneEligible = false;
  return v;
}

// Neither the cipher nor the protocol and obfs fields have a default, so a missing one stays
// empty. Each parameter has several spellings, and the first one present counts.
Variant shadowsocksR(const Json& entry) {
  Variant v;
  v.type = "ssr";
  v.server = text(entry, {"server", "address"});
  v.port = OwnNodeImporter::_asInt(valueAt(entry, "port"));
  v.cipher = text(entry, {"cipher", "method"});
  v.password = text(entry, {"password"});
  v.protocol = text(entry, {"protocol", "ssr-protocol"});
  v.obfs = text(entry, {"obfs", "ssr-obfs"});
  v.protocolParam = text(entry, {"protocol-param", "protocol_param", "ssr-protocol-param"});
  v.obfsParam = text(entry, {"obfs-param", "obfs_param", "ssr-obfs-param"});
  v.udp = OwnNodeImporter::_asBool(valueAt(entry, "udp"), true);
  v.tls = false;
  v.sceneEligible = false;
  return v;
}

Variant trojan(const Json& entry) {
  Variant v;
  v.type = "trojan";
  v.server = text(entry, {"server", "address"});
  v.port = OwnNodeImporter::_asInt(valueAt(entry, "port"));
  v.password = text(entry, {"password"});
  v.udp = OwnNodeImporter::_asBool(valueAt(entry, "udp"), true);
  // The entry's "type" names its protocol, never its transport: without "network" it is TCP.
  v.network = text(entry, {"network"}, "tcp");
  v.serverName = text(entry, {"sni", "servername"});
  // Clash writes the transport under "ws-opts" and "grpc-opts" as for VMess; other tools
  // write it flat.
  const Json& ws = mapAt(entry, {"ws-opts"});
  const Json& grpc = mapAt(entry, {"grpc-opts"});
  // The flat key is passed as the fallback of the nested lookup: with "/a" under "ws-opts" and
  // "/b" beside it, the path is "/a".
  v.transportPath = text(ws, {"path"}, text(entry, {"path"}));
  v.transportHost = OwnNodeImporter::_headerValue(valueAtFirst(ws, {"headers", "header"}));
  // Tests for empty text rather than absence, so headers that yield no host also fall back to the
  // flat "host".
  if (v.transportHost.empty())
    v.transportHost = text(entry, {"host"});
  v.grpcServiceName = text(grpc, {"grpc-service-name", "serviceName"},
                           text(entry, {"service-name", "serviceName", "grpc-service-name"}));
  v.alpn = OwnNodeImporter::_stringValues(valueAt(entry, "alpn"));
  v.skipCertVerify =
      OwnNodeImporter::_asBool(valueAtFirst(entry, {"skip-cert-verify", "allowInsecure"}));
  // Trojan is carried over TLS, so these are fixed and the entry's own "tls" or "security" is not
  // consulted.
  v.tls = true;
  v.security = "tls";
  v.sceneEligible = false;
  return v;
}

Variant hysteria2(const Json& entry) {
  Variant v;
  v.type = "hysteria2";
  v.server = text(entry, {"server", "address"});
  v.port = OwnNodeImporter::_asInt(valueAt(entry, "port"));
  v.username = text(entry, {"username"});
  v.password = text(entry, {"password"});
  v.serverName = text(entry, {"sni", "servername"});
  v.alpn = OwnNodeImporter::_stringValues(valueAt(entry, "alpn"));
  // "fingerprint" means the certificate's hash here, while under "reality-opts" the same word
  // fills clientFingerprint. The two must not share a lookup.
  v.certificateSHA256 = text(entry, {"fingerprint", "certificateSHA256"});
  v.obfs = text(entry, {"obfs"});
  v.obfsParam = text(entry, {"obfs-password", "obfsPassword"});
  v.skipCertVerify =
      OwnNodeImporter::_asBool(valueAtFirst(entry, {"skip-cert-verify", "insecure"}));
  // UDP and TLS are set without reading the entry, since the protocol runs over QUIC.
  v.udp = true;
  v.tls = true;
  v.security = "tls";
  v.sceneEligible = false;
  return v;
}

Variant wireguard(const Json& entry) {
  Variant v;
  v.type = "wireguard";
  // "address" means the tunnel's own addresses here. That is why the server below is read from
  // "server" alone, without the alias the other protocols accept.
  v.addresses = OwnNodeImporter::_stringValues(valueAtFirst(entry, {"ip", "address", "addresses"}));
  // Clash gives the IPv6 address its own key beside the IPv4 one.
  for (auto& address : OwnNodeImporter::_stringValues(valueAt(entry, "ipv6"))) {
    // An address listed under both keys is kept once. The comparison is on the text, so two
    // spellings of one IPv6 address both stay.
    if (std::find(v.addresses.begin(), v.addresses.end(), address) == v.addresses.end())
      v.addresses.push_back(std::move(address));
  }
  v.server = text(entry, {"server"});
  v.port = OwnNodeImporter::_asInt(valueAt(entry, "port"));
  v.privateKey = text(entry, {"private-key", "privateKey"});
  v.publicKey = text(entry, {"public-key", "publicKey"});
  v.preSharedKey = text(entry, {"pre-shared-key", "preSharedKey"});
  v.dns = OwnNodeImporter::_stringValues(valueAt(entry, "dns"));
  v.mtu = OwnNodeImporter::_asInt(valueAt(entry, "mtu"));
  v.reserved = OwnNodeImporter::_intValues(valueAt(entry, "reserved"));
  v.udp = true;
  v.tls = false;
  v.sceneEligible = false;
  return v;
}

} // namespace

// Anything but a map gives an empty result. Values that are not strings are turned into text, so
// numeric or boolean plugin options are carried along too.
TextMap OwnNodeImporter::_mapStringValues(const Json& value) {
  TextMap out;
  if (!value.is_object())
    return out;
  for (const auto& [key, element] : value.items())
    out.emplace_back(key, _textForm(element));
  return out;
}

// Picks the reader by the entry's type. A result means that the type was recognised, not that the
// entry is complete: a missing server, for example, is left as empty text.
std::optional<ManifestProtocolVariant> OwnNodeImporter::_variantFromMap(const Json& map) {
  if (!map.is_object())
    return std::nullopt;
  // Trimmed and lower-cased, so " VLESS " matches; this normalised form is also what vmessOrVless
  // stores as the type.
  const std::string type = base::lowerText(base::trimView(text(map, {"type", "protocol"})));
  if (type == "vmess" || type == "vless")
    return vmessOrVless(map, type);
  // Aliases end here: the reader stores the short name, so "shadowsocks" and "ss" both give the
  // type "ss". The same holds for "shadowsocksr" and "hy2".
  if (type == "ss" || type == "shadowsocks")
    return shadowsocks(map);
  if (type == "ssr" || type == "shadowsocksr")
    return shadowsocksR(map);
  if (type == "trojan")
    return trojan(map);
  if (type == "hysteria2" || type == "hy2")
    return hysteria2(map);
  if (type == "wireguard")
    return wireguard(map);
  // An unknown or missing type gives none rather than an error, so the caller can tell it from a
  // recognised entry.
  return std::nullopt;
}

} // namespace tovira
