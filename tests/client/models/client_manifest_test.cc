/*
 * Feeds JSON in mixed spellings to the manifest readers and checks the structs they give and the
 * JSON they write back. Readers trim, convert and fill in defaults, and writers use one fixed set
 * of keys, so a round trip compares the first struct with the second, not the input with the
 * output. Endpoints come first, then nodes, which hold a list of endpoints, then the whole
 * manifest with its nodes, proxy groups and subscription state. One fixture table serves both the
 * endpoint and the node tests, which pick rows by position or take them all.
 */
#include "models/client_manifest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace tovira;

namespace {

// Called with the text alone, Json::parse throws on malformed input, so a typo in a fixture shows
// up as an exception and cannot pass for an endpoint the reader refused.
Json parse(const char* text) {
  return Json::parse(text);
}

// Lists the keys in iteration order. The order tests need Json to keep insertion order: with
// sorted keys "id", "type", "server" could not come out in that sequence.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items())
    keys.push_back(key);
  return keys;
}

// One endpoint per protocol the service sends, each in the spellings the service uses (auth
// objects, snake_case, texts for numbers), so the round trip covers every reader path.
struct VariantFixture {
  // Only labels failures through SCOPED_TRACE. The reader takes the protocol from "type" inside
  // the JSON, which may be spelled differently, as "ss" is for the shadowsocks row.
  const char* protocol;
  const char* json;
};

// Tests address these rows by index (0 is vless, 6 is hysteria2), so a new row belongs at the end;
// one put in between would shift the expectations onto the wrong endpoint.
const VariantFixture kVariants[] = {
    {"vless-reality", R"({"id": " tokyo-vless ", "type": "vless", "server": "a.example.net",
       "port": "443", "auth": {"uuid": "6f1c2d9e-0000-4c3d-9e2f-1a2b3c4d5e6f", "flow": "unused"},
       "flow": "xtls-rprx-vision", "security": "reality", "sni": "www.example.com",
       "reality": {"public_key": "pk", "short_id": "6ba8", "client_fingerprint": "firefox",
                   "spider-x": "/search"}, "udp": "yes", "tls": 1, "network": "tcp"})"},
    {"vmess", R"({"id": "vm-1", "type": "vmess", "server": "b.example.net", "port": 8443,
       "auth": {"uuid": "u-2", "alter_id": "64", "cipher": "aes-128-gcm"}, "network": "ws",
       "path": "/ray", "transport_host": "cdn.example.net", "tls": false, "udp": 0,
       "servername": "b.example.net", "alpn": ["h2", " http/1.1 "]})"},
    {"trojan", R"({"id": "tr-1", "type": "trojan", "server": "c.example.net", "port": 443,
       "password": "secret", "network": "grpc", "grpc_service_name": "svc",
       "allow_insecure": "1", "certificate_sha256": "AB:CD", "client_fingerprint": "safari"})"},
    {"shadowsocks", R"({"id": "ss-1", "type": "ss", "server": "d.example.net", "port": 8388,
       "auth": {"password": "pw", "cipher": "chacha20-ietf-poly1305"}, "plugin": "v2ray-plugin",
       "plugin_opts": {"mode": "websocket", "host": " cdn.example.net ", "tls": "", "mux": null},
       "udp": true})"},
    {"shadowsocksr", R"({"id": "ssr-1", "type": "ssr", "server": "e.example.net", "port": 9000,
       "password": "pw", "cipher": "aes-256-cfb", "ssr_protocol": "auth_aes128_md5",
       "ssr_protocol_param": "1:abc", "ssrObfs": "tls1.2_ticket_auth",
       "obfs_param": "cdn.example.net"})"},
    {"wireguard", R"({"id": "wg-1", "type": "wireguard", "server": "f.example.net", "port": 51820,
       "private_key": "priv", "public_key": "pub", "preshared_key": "psk",
       "address": "10.0.0.2/32, fd00::2/128", "dns": "1.1.1.1 8.8.8.8", "mtu": 1420.0,
       "reserved": "1, 2, 3", "udp": true})"},
    {"hysteria2", R"({"id": "tokyo-hysteria2", "type": "hysteria2", "server": "g.example.net",
       "port": 443, "auth": {"password": "pw", "username": "user"}, "sni": "g.example.net",
       "alpn": "h3", "skipCertVerify": false, "scene_eligible": "false"})"},
};

// Reads the fixture, writes it, then reads and writes again. The fixture itself is never compared
// with the output, because reading normalizes it: the vless row's port "443" comes back as the
// number 443.
TEST(ManifestProtocolVariant, EveryProtocolSurvivesWriteAndRead) {
  for (const auto& fixture : kVariants) {
    SCOPED_TRACE(fixture.protocol);
    const auto read = ManifestProtocolVariant::fromJson(parse(fixture.json));
    ASSERT_TRUE(read.has_value());
    const Json written = read->toJson();
    // This second read sees the writer's own spellings instead of the service's, so it fails if
    // the writer uses a key that the reader does not know.
    const auto reread = ManifestProtocolVariant::fromJson(written);
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(*reread, *read);
    // Writing must be stable as well: a second pass may not change a key, a value or a type in the
    // JSON.
    EXPECT_EQ(reread->toJson(), written);
  }
}

TEST(ManifestProtocolVariant, ReadsEachProtocolsSpellings) {
  const auto vless = *ManifestProtocolVariant::fromJson(parse(kVariants[0].json));
  // The fixture holds " tokyo-vless ", so an endpoint's id is trimmed. A node's id is not, as the
  // node tests below show.
  EXPECT_EQ(vless.id, "tokyo-vless");
  EXPECT_EQ(vless.port, 443);
  EXPECT_EQ(vless.flow, "xtls-rprx-vision"); // the endpoint's own flow wins over auth's
  EXPECT_EQ(vless.serverName, "www.example.com");
  EXPECT_EQ(vless.realityPublicKey, "pk");
  EXPECT_EQ(vless.clientFingerprint, "firefox");
  // The fixture spells this key "spider-x", while the writer uses "spiderX".
  EXPECT_EQ(vless.realitySpiderX, "/search");
  EXPECT_EQ(vless.physicalProtocol(), PhysicalProxyProtocol::vlessReality);

  const auto vmess = *ManifestProtocolVariant::fromJson(parse(kVariants[1].json));
  // The value comes from the text "64" under "alter_id" inside the auth object, so nesting,
  // spelling and conversion are covered together.
  EXPECT_EQ(vmess.alterId, 64);
  EXPECT_EQ(vmess.cipher, "aes-128-gcm");
  EXPECT_EQ(vmess.transportPath, "/ray");
  EXPECT_EQ(vmess.transportHost, "cdn.example.net");
  EXPECT_FALSE(vmess.tls);
  // The fixture has the number 0 here, and the vless row has "yes" and 1 for its flags: numbers
  // and texts are accepted next to real booleans.
  EXPECT_FALSE(vmess.udp);
  EXPECT_EQ(vmess.alpn, (std::vector<std::string>{"h2", "http/1.1"}));

  const auto trojan = *ManifestProtocolVariant::fromJson(parse(kVariants[2].json));
  // "allow_insecure" with the text "1" sets the same field that the hysteria2 row names
  // "skipCertVerify".
  EXPECT_TRUE(trojan.skipCertVerify);
  EXPECT_EQ(trojan.grpcServiceName, "svc");
  EXPECT_EQ(trojan.certificateSHA256, "AB:CD");
  EXPECT_EQ(trojan.clientFingerprint, "chrome"); // only the REALITY object names a fingerprint

  const auto ss = *ManifestProtocolVariant::fromJson(parse(kVariants[3].json));
  // Of the four options in the fixture, "tls" is an empty text and "mux" is null; both are
  // dropped, and the host loses its surrounding spaces.
  EXPECT_EQ(ss.pluginOptions, (TextMap{{"mode", "websocket"}, {"host", "cdn.example.net"}}));

  const auto ssr = *ManifestProtocolVariant::fromJson(parse(kVariants[4].json));
  // The service's "ssr_protocol" and "ssrObfs" land in plain protocol and obfs, the names under
  // which the writer stores them.
  EXPECT_EQ(ssr.protocol, "auth_aes128_md5");
  EXPECT_EQ(ssr.protocolParam, "1:abc");
  EXPECT_EQ(ssr.obfs, "tls1.2_ticket_auth");
  EXPECT_EQ(ssr.obfsParam, "cdn.example.net");

  const auto wg = *ManifestProtocolVariant::fromJson(parse(kVariants[5].json));
  // One text can carry a whole list: the addresses are parted by a comma and a space, the DNS
  // servers by a space alone.
  EXPECT_EQ(wg.addresses, (std::vector<std::string>{"10.0.0.2/32", "fd00::2/128"}));
  EXPECT_EQ(wg.dns, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  // The fixture has 1420.0, a floating-point number, which must still end up as an integer.
  EXPECT_EQ(wg.mtu, 1420);
  EXPECT_EQ(wg.reserved, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(wg.preSharedKey, "psk");

  const auto hy2 = *ManifestProtocolVariant::fromJson(parse(kVariants[6].json));
  // The text "false" reads as false. The endpoint still counts as hysteria2 two lines below,
  // because eligibility does not hold that protocol back.
  EXPECT_FALSE(hy2.sceneEligible);
  EXPECT_EQ(hy2.username, "user");
  EXPECT_EQ(hy2.physicalProtocol(), PhysicalProxyProtocol::hysteria2);
}

// A refusal is an empty optional, not an exception. The inputs cover a non-object, port 0, a port
// that is no number, a server of spaces only, and an empty type.
TEST(ManifestProtocolVariant, RefusesEndpointsWithoutTypeServerOrPort) {
  for (const char* text : {R"([])", R"("x")", R"({"server": "a", "port": 0})",
                           R"({"server": " ", "port": 1})", R"({"type": "", "server": "a",
                           "port": 1})",
                           R"({"server": "a", "port": "x"})"}) {
    EXPECT_FALSE(ManifestProtocolVariant::fromJson(parse(text)).has_value()) << text;
  }
  // The smallest endpoint that is accepted. A missing type falls back to "vless", whereas the
  // empty type in the list above is refused, so absent and empty must stay distinct in the reader.
  const auto defaults = ManifestProtocolVariant::fromJson(parse(R"({"server": "a", "port": 1})"));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->type, "vless");
  EXPECT_EQ(defaults->cipher, "auto");
  EXPECT_EQ(defaults->network, "tcp");
  EXPECT_EQ(defaults->clientFingerprint, "chrome");
  EXPECT_EQ(defaults->realitySpiderX, "/");
  // These three flags are on unless the input turns them off, so an endpoint that leaves them out
  // is treated as eligible and as using TLS and UDP.
  EXPECT_TRUE(defaults->udp && defaults->tls && defaults->sceneEligible);
}

TEST(ManifestProtocolVariant, EdgeValuesOfListsAndFlags) {
  // Splices members into a minimal valid endpoint, so `extra` must be at least one "key": value
  // pair without braces; an empty text would leave a trailing comma and fail to parse.
  const auto read = [](const char* extra) {
    return *ManifestProtocolVariant::fromJson(
        parse((std::string(R"({"server": "a", "port": 1, )") + extra + "}").c_str()));
  };
  EXPECT_TRUE(read(R"("allowInsecure": "1")").skipCertVerify);
  // "skip_cert_verify" is present, so its "no" decides and the contradicting "allowInsecure" is
  // not consulted. The line above shows that "allowInsecure" counts when it stands alone.
  EXPECT_FALSE(read(R"("skip_cert_verify": "no", "allowInsecure": true)").skipCertVerify);
  // An empty text gives a list with one zero, not an empty list.
  EXPECT_EQ(read(R"("reserved": "")").reserved, std::vector<std::int64_t>{0});
  // Entries that cannot be used become 0 instead of being dropped, so the others keep their
  // positions. Inside this list 2.0 does not count as an integer, unlike the mtu of 1420.0 above.
  EXPECT_EQ(read(R"("reserved": [1, "x", 2.0])").reserved, (std::vector<std::int64_t>{1, 0, 0}));
  EXPECT_EQ(read(R"("address": "10.0.0.2/32")").addresses, std::vector<std::string>{"10.0.0.2/32"});
  // Null counts as absent, so the reader moves on to the next spelling, here "ip".
  EXPECT_EQ(read(R"("addresses": null, "ip": ["10.1.0.2"])").addresses,
            std::vector<std::string>{"10.1.0.2"});
  EXPECT_EQ(read(R"("pluginOpts": {"a": "", "b": "1"})").pluginOptions, (TextMap{{"b", "1"}}));
}

// The rules behind the cases: hysteria2 is recognized by type or by a part of the id, whatever the
// eligibility; vless likewise, but only while the endpoint is eligible. Letter case is ignored,
// and hysteria2 wins when an id names both, as in "edge-hysteria2-vless".
TEST(ManifestProtocolVariant, PhysicalProtocolFollowsTypeIdAndEligibility) {
  const struct {
    const char* extra;
    // nullopt is the expected answer for an endpoint that is neither of the two, such as plain
    // vmess, and for a vless one that is not eligible.
    std::optional<PhysicalProxyProtocol> protocol;
  } cases[] = {
      {R"("type": "vless", "sceneEligible": false)", std::nullopt},
      {R"("type": "vless")", PhysicalProxyProtocol::vlessReality},
      {R"("type": "Hysteria2", "sceneEligible": false)", PhysicalProxyProtocol::hysteria2},
      {R"("type": "trojan", "id": "x-VLESS-1")", PhysicalProxyProtocol::vlessReality},
      {R"("type": "trojan", "id": "x-vless", "scene_eligible": "0")", std::nullopt},
      {R"("type": "tuic", "id": "edge-hysteria2-vless")", PhysicalProxyProtocol::hysteria2},
      {R"("type": "vmess")", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto variant = ManifestProtocolVariant::fromJson(
        parse((std::string(R"({"server": "a", "port": 1, )") + c.extra + "}").c_str()));
    ASSERT_TRUE(variant.has_value()) << c.extra;
    EXPECT_EQ(variant->physicalProtocol(), c.protocol) << c.extra;
  }
}

// Pins the written layout, so a reordered, renamed, added or missing key fails here even though
// the round trip might still succeed.
TEST(ManifestProtocolVariant, WritesKeysInTheStoredOrder) {
  const auto variant = *ManifestProtocolVariant::fromJson(parse(kVariants[0].json));
  const Json written = variant.toJson();
  // The endpoint is vless, yet the keys of the other protocols, such as "privateKey" and "obfs",
  // are written too: the layout does not depend on the type.
  EXPECT_EQ(keysOf(written), (std::vector<std::string>{"id",
                                                       "type",
                                                       "server",
                                                       "port",
                                                       "uuid",
                                                       "username",
                                                       "password",
                                                       "alterId",
                                                       "cipher",
                                                       "udp",
                                                       "tls",
                                                       "security",
                                                       "flow",
                                                       "serverName",
                                                       "network",
                                                       "alpn",
                                                       "certificateSHA256",
                                                       "reality",
                                                       "path",
                                                       "host",
                                                       "serviceName",
                                                       "skipCertVerify",
                                                       "plugin",
                                                       "pluginOpts",
                                                       "protocol",
                                                       "protocolParam",
                                                       "obfs",
                                                       "obfsParam",
                                                       "privateKey",
                                                       "publicKey",
                                                       "preSharedKey",
                                                       "addresses",
                                                       "dns",
                                                       "mtu",
                                                       "reserved",
                                                       "sceneEligible"}));
  // The client fingerprint is stored only inside this nested object, which matches the reader: a
  // fingerprint beside it is ignored, as the trojan row shows.
  EXPECT_EQ(keysOf(written["reality"]),
            (std::vector<std::string>{"publicKey", "shortId", "clientFingerprint", "spiderX"}));
  // The port came in as the text "443" and has to leave as a number.
  EXPECT_TRUE(written["port"].is_number_integer());
  // This endpoint has no plugin options, and the key must still hold an object, not null.
  EXPECT_TRUE(written["pluginOpts"].is_object());
}

TEST(ManifestNode, WithEveryProtocolSurvivesWriteAndRead) {
  // Starts with an empty "protocols" list that the loop fills from the fixtures, so the node
  // carries one endpoint per table row beside its own top-level one.
  Json node = parse(R"({"id": " n-1 ", "node_id": 77, "name": " Tokyo 1 ", "type": "vless",
    "server": "a.example.net", "port": 443, "node_type": "Private_Node", "dedicated_ip": "203.0.113.9",
    "status": "Active", "status_reason": " ok ", "expires_at": "2026-01-01T00:00:00Z",
    "monthly_traffic_used_bytes": 12.5, "monthly_traffic_limit_bytes": "1000",
    "auth": {"uuid": "u-1", "alterId": 64, "server_name": "sni.example"},
    "reality": {"publicKey": "pk", "shortId": "sid"}, "protocols": []})");
  for (const auto& fixture : kVariants)
    node["protocols"].push_back(parse(fixture.json));

  const auto read = ManifestNode::fromJson(node);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->protocols.size(), std::size(kVariants));
  // The node keeps its id exactly as sent, spaces included, although its name-like neighbours such
  // as the status reason are trimmed.
  EXPECT_EQ(read->id, " n-1 ");
  // "node_id" is the number 77 in the input and becomes text.
  EXPECT_EQ(read->logicalId, "77");
  // Sent as "Private_Node"; the type and the status are lower-cased, so code that compares them
  // needs only one spelling.
  EXPECT_EQ(read->nodeType, "private_node");
  EXPECT_EQ(read->status, "active");
  EXPECT_EQ(read->statusReason, "ok");
  // The input is 12.5, so fractional byte counts are rounded, not cut off, which would give 12.
  EXPECT_EQ(read->monthlyTrafficUsedBytes, 13);
  EXPECT_EQ(read->monthlyTrafficLimitBytes, 1000);
  EXPECT_EQ(read->alterId, 64);
  // The name comes from "server_name" inside auth, since the node has no such key at its top
  // level.
  EXPECT_EQ(read->serverName, "sni.example");
  EXPECT_TRUE(read->hasHysteria2());
  EXPECT_TRUE(read->hasVlessReality());

  const Json written = read->toJson();
  // A node writes fewer keys than an endpoint: password, alpn, plugin and the like appear only in
  // the entries under "protocols", so those values survive through that list alone.
  EXPECT_EQ(keysOf(written), (std::vector<std::string>{"id",
                                                       "nodeId",
                                                       "nodeType",
                                                       "dedicatedIp",
                                                       "status",
                                                       "statusReason",
                                                       "expiresAt",
                                                       "monthlyTrafficUsedBytes",
                                                       "monthlyTrafficLimitBytes",
                                                       "name",
                                                       "type",
                                                       "server",
                                                       "port",
                                                       "uuid",
                                                       "alterId",
                                                       "cipher",
                                                       "udp",
                                                       "tls",
                                                       "security",
                                                       "flow",
                                                       "serverName",
                                                       "network",
                                                       "reality",
                                                       "protocols"}));
  const auto reread = ManifestNode::fromJson(written);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(*reread, *read);
  // Through text too, as the own-node store keeps it.
  EXPECT_EQ(*ManifestNode::fromJson(Json::parse(written.dump())), *read);
}

// The node's own fields must also reach the single endpoint made from them: "alter_id" stands at
// the top level here, and both the node and protocols[0] have to report 64.
TEST(ManifestNode, WithoutLimitOrProtocolListRoundTrips) {
  const auto read = ManifestNode::fromJson(parse(
      R"({"id": 5, "name": "VMess", "type": "vmess", "server": "v.example", "port": 80,
          "auth": {"uuid": "u"}, "alter_id": 64})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->id, "5");
  EXPECT_EQ(read->alterId, 64);
  // No limit is nullopt, which keeps it apart from a limit of 0 bytes.
  EXPECT_EQ(read->monthlyTrafficLimitBytes, std::nullopt);
  ASSERT_EQ(read->protocols.size(), 1u);
  EXPECT_EQ(read->protocols[0].alterId, 64);
  const Json written = read->toJson();
  // A missing limit is written as an explicit null, so the key is present. That matters here too,
  // since [] on a const Json needs an existing key.
  EXPECT_TRUE(written["monthlyTrafficLimitBytes"].is_null());
  const auto reread = ManifestNode::fromJson(written);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(*reread, *read);
  // This time the endpoint comes from the written "protocols" list and is no longer derived from
  // the node, and the value must be the same.
  EXPECT_EQ(reread->protocols[0].alterId, 64);
}

TEST(ManifestNode, WithoutProtocolListIsItsOwnSingleVariant) {
  const auto node = ManifestNode::fromJson(
      parse(R"({"id": " n-1 ", "name": "A", "server": "a.example", "port": "443"})"));
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->id, " n-1 ");
  EXPECT_EQ(node->type, "vless");
  ASSERT_EQ(node->protocols.size(), 1u);
  // The derived endpoint trims the id it takes from the node, so the two differ: " n-1 " against
  // "n-1".
  EXPECT_EQ(node->protocols[0].id, "n-1");
  EXPECT_EQ(node->protocols[0].server, "a.example");

  // A list that is present but empty is respected. Only a missing list makes the node its own
  // endpoint.
  const auto emptyList = ManifestNode::fromJson(
      parse(R"({"name": "A", "server": "a.example", "port": 1, "protocols": []})"));
  EXPECT_TRUE(emptyList->protocols.empty());
  // {"port": 1} has no server and 3 is no object, so both entries are dropped. The node stays
  // valid and its own address is not put in their place.
  const auto allBad = ManifestNode::fromJson(
      parse(R"({"name": "A", "server": "a.example", "port": 1, "protocols": [{"port": 1}, 3]})"));
  EXPECT_TRUE(allBad->protocols.empty());
  // The node's type defaults to "vless", yet both answers are false: they depend on the endpoint
  // list, which is empty.
  EXPECT_FALSE(allBad->hasHysteria2() || allBad->hasVlessReality());

  // An empty type is allowed on a node but refused on an endpoint, so the node is read and ends up
  // without the endpoint it would otherwise derive.
  const auto emptyType = ManifestNode::fromJson(
      parse(R"({"name": "A", "type": "", "server": "a.example", "port": 1})"));
  ASSERT_TRUE(emptyType.has_value());
  EXPECT_EQ(emptyType->type, "");
  EXPECT_TRUE(emptyType->protocols.empty());
}

// Valid JSON of the wrong kind is no error: reading always hands back a usable manifest, and these
// expectations spell out its defaults.
TEST(ClientManifest, NonObjectsReadAsTheDefaultManifest) {
  for (const char* text : {"[]", "\"manifest\"", "null", "42"}) {
    const ClientManifest manifest = ClientManifest::fromJson(parse(text));
    EXPECT_EQ(manifest, ClientManifest{}) << text;
    EXPECT_EQ(manifest.mixedPort, 1080);
    EXPECT_EQ(manifest.mode, "rule");
    EXPECT_TRUE(manifest.dnsEnabled);
    EXPECT_FALSE(manifest.preferIpv6);
    // The raw document becomes an empty object here, not the list, text, null or number that was
    // passed in.
    EXPECT_TRUE(manifest.rawJson->is_object() && manifest.rawJson->empty());
    EXPECT_EQ(manifest.subscription, SubscriptionAccessState::unknown());
  }
}

// Values are trimmed, null and empty ones are skipped, and the word "null" as a mode counts as
// none. With "mixedPort" null the port comes from "mixed_port", giving 3. The strategy is compared
// without regard to case, and an explicit preferIpv6 overrides it: "prefer_ipv6" with "no" gives
// false.
TEST(ClientManifest, ReadsDefaultsAndDnsLeniently) {
  const struct {
    const char* json;
    std::int64_t port;
    const char* mode;
    bool preferIpv6;
  } cases[] = {
      {R"({"defaults": {"mixedPort": "7890", "mode": "null"}})", 7890, "rule", false},
      {R"({"defaults": {"mixed_port": 7891, "mode": " global "}})", 7891, "global", false},
      {R"({"defaults": {"mixedPort": null, "mixed_port": 3, "mode": ""}})", 3, "rule", false},
      {R"({"defaults": [], "dns": {"strategy": "prefer_IPv6"}})", 1080, "rule", true},
      {R"({"dns": {"strategy": "ipv4_only"}})", 1080, "rule", false},
      {R"({"dns": {"strategy": "prefer_ipv6", "preferIpv6": "no"}})", 1080, "rule", false},
      {R"({"dns": {"prefer_ipv6": "1"}})", 1080, "rule", true},
  };
  for (const auto& c : cases) {
    const ClientManifest manifest = ClientManifest::fromJson(parse(c.json));
    EXPECT_EQ(manifest.mixedPort, c.port) << c.json;
    EXPECT_EQ(manifest.mode, c.mode) << c.json;
    EXPECT_EQ(manifest.preferIpv6, c.preferIpv6) << c.json;
  }
  EXPECT_FALSE(ClientManifest::fromJson(parse(R"({"dns": {"enabled": "false"}})")).dnsEnabled);
  EXPECT_EQ(
      ClientManifest::fromJson(parse(R"({"defaults": {"selected_node_id": 9}})")).selectedNodeId,
      "9");
}

// One bad entry must not cost the user the others. Port 0, a blank name, a missing server and a
// bare text are dropped, leaving A and B in their order. "proxyGroups" is an object here, so the
// reader goes on to the list under "proxy_groups".
TEST(ClientManifest, DropsBadNodesAndGroupsKeepingOrder) {
  const Json raw = parse(R"({
    "nodes": [
      {"name": "A", "server": "a.example", "port": 1},
      {"name": "zero port", "server": "b.example", "port": 0},
      {"name": "  ", "server": "c.example", "port": 1},
      {"name": "no server", "port": 1},
      "not a node",
      {"name": "B", "server": "d.example", "port": 2}
    ],
    "proxyGroups": {"not": "a list"},
    "proxy_groups": [
      {"name": "Auto", "type": "url-test", "options": "A, B", "url": "http://t/204",
       "interval": "300"},
      {"name": ""},
      {"name": "Pick"}
    ]
  })");
  const ClientManifest manifest = ClientManifest::fromJson(raw);
  // Asserted, not merely expected, because the lines below index into the list; the groups are
  // guarded in the same way.
  ASSERT_EQ(manifest.nodes.size(), 2u);
  EXPECT_EQ(manifest.nodes[0].name, "A");
  EXPECT_EQ(manifest.nodes[1].name, "B");
  ASSERT_EQ(manifest.proxyGroups.size(), 2u);
  // The options text "A, B" is split into two names, and the interval "300" becomes a number.
  EXPECT_EQ(manifest.proxyGroups[0],
            (ManifestProxyGroup{"Auto", "url-test", {"A", "B"}, "http://t/204", 300}));
  // A group needs only a name; the type falls back to "select" and the rest stays empty or 0.
  EXPECT_EQ(manifest.proxyGroups[1], (ManifestProxyGroup{"Pick", "select", {}, "", 0}));
  // The raw document keeps what the parsed lists dropped, including the bad nodes.
  EXPECT_EQ(manifest.rawJson, raw);
  EXPECT_EQ(ClientManifest::fromJson(Json(raw)), manifest);
}

TEST(ClientManifest, SubscriptionTakesTheTopLevelAccessMessageFirst) {
  // Returns the subscription by value, so it outlives the temporary manifest it is taken from.
  const auto read = [](const char* text) {
    return ClientManifest::fromJson(parse(text)).subscription;
  };
  // The order is top-level "accessMessage", top-level "access_message", then the one inside the
  // subscription. The next two reads remove the winners one by one to show each fallback.
  const auto topFirst = read(R"({"accessMessage": "top", "access_message": "snake",
    "subscription": {"status": "suspended", "accessMessage": "inner"}})");
  EXPECT_EQ(topFirst.accessMessage, "top");
  EXPECT_EQ(topFirst.kind, SubscriptionAccessKind::serverBlocked);
  EXPECT_EQ(read(R"({"access_message": "snake", "subscription": {"access_message": "inner"}})")
                .accessMessage,
            "snake");
  EXPECT_EQ(read(R"({"subscription": {"access_message": "inner"}})").accessMessage, "inner");
  // Without a subscription object the state is unknown whatever the top level says.
  EXPECT_EQ(read(R"({"accessMessage": "blocked", "subscription": "active"})"),
            SubscriptionAccessState::unknown());
  // A null limit together with the unlimited mode must not be taken for a used-up allowance.
  const auto active = read(R"({"subscription": {"status": "active", "trafficMode": "unlimited",
    "trafficLimitBytes": null}})");
  EXPECT_EQ(active.kind, SubscriptionAccessKind::available);
}

} // namespace
