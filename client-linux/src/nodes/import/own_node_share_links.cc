// Share links: one line describing one endpoint (vmess, vless, ss, ssr, trojan, hysteria2/hy2,
// wireguard/wg). A line a reader cannot use gives no node; a malformed percent escape in its
// values throws, and the importer skips that line with its number and the reason.

#include <algorithm>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/text.h"
#include "nodes/import/own_node_importer.h"

namespace tovira {

namespace {

using Variant = ManifestProtocolVariant;

// Query parameters decoded as form data ("+" is a blank), in the order written. A link holds a
// handful, so a list searched from its end (the last of repeated keys counts) is cheaper than a
// map, and a link with very many still costs only a pass per key asked for.
using QueryMap = std::vector<std::pair<std::string, std::string>>;

// Turns each "+" into a blank before percent-decoding, and that order matters: an escaped plus
// ("%2B") has no "+" yet when the replacement runs, so "a+b%2Bc" becomes "a b+c". Decoding first
// would turn the escaped plus into a blank too.
std::string formDecode(std::string_view text, bool plusIsBlank = true) {
  if (!plusIsBlank || text.find('+') == std::string_view::npos)
    return OwnNodeImporter::_percentDecode(text);
  std::string plus(text);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return OwnNodeImporter::_percentDecode(plus);
}

// `plusIsBlank` false keeps a "+" as written: WireGuard links carry Base64 keys in their query,
// where a "+" is part of the key, never a blank.
QueryMap queryParameters(const std::optional<std::string>& query, bool lowerKeys,
                         bool plusIsBlank = true) {
  // `out` keeps repeated keys as separate entries in written order, because `findQueryValue`
  // depends on that order to pick the last one. Missing and empty queries both give an empty list,
  // so callers needn't tell them apart.
  QueryMap out;
  if (!query || query->empty())
    return out;
  std::string_view rest = *query;
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    // Empty pieces are skipped, so "a=1&&b=2" and a trailing "&" add no nameless parameter.
    if (!part.empty()) {
      // Only the first "=" separates, so Base64 padding stays in the value: "publickey=ab==" gives
      // "ab==". A key without "=" is kept with an empty value and still counts as present for
      // `hasQueryKey`.
      const auto eq = part.find('=');
      std::string key = formDecode(part.substr(0, eq), plusIsBlank);
      std::string value = eq == std::string_view::npos
                              ? std::string()
                              : formDecode(part.substr(eq + 1), plusIsBlank);
      // Lowering happens after decoding, so escaped letters are covered as well. A caller that
      // asks for it must look its keys up in lower case.
      if (lowerKeys)
        key = base::lowerText(key);
      out.emplace_back(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos)
      break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// The value of the last parameter named `key`, or null.
const std::string* findQueryValue(const QueryMap& query, std::string_view key) {
  // The pointer refers into `query`, so it is good only while that list lives unchanged.
  const auto found = std::find_if(query.rbegin(), query.rend(),
                                  [key](const auto& parameter) { return parameter.first == key; });
  return found == query.rend() ? nullptr : &found->second;
}

// The value of the first of `keys` present in the query, else `fallback`.
std::string queryValue(const QueryMap& query, std::initializer_list<std::string_view> keys,
                       std::string fallback = {}) {
  // The order of `keys` is a preference, not the order in the link: with {"sni", "servername"},
  // "sni" is used even when "servername" is written later. A present but empty parameter also ends
  // the search, so `fallback` stands in for absent keys only.
  for (auto key : keys) {
    if (const std::string* value = findQueryValue(query, key))
      return *value;
  }
  return fallback;
}

// Tells an absent key from one with an empty value, which `queryValue` alone cannot do when its
// fallback is empty too.
bool hasQueryKey(const QueryMap& query, std::initializer_list<std::string_view> keys) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](std::string_view key) { return findQueryValue(query, key) != nullptr; });
}

// `text` with the first occurrence of `what` removed.
std::string withoutFirst(std::string_view text, std::string_view what) {
  std::string out(text);
  if (const auto at = out.find(what); at != std::string::npos)
    out.erase(at, what.size());
  return out;
}

// The line after its first ":", with the first "//" removed.
std::string payloadAfterScheme(std::string_view line) {
  // Cuts at the first ":" so later colons, such as the one before a port, stay in the payload. The
  // caller drops the "#" name beforehand; without a ":" the result is empty.
  const auto colon = line.find(':');
  return withoutFirst(colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1),
                      "//");
}

// The text form of the first of `keys` present (not null) in `map`, else `fallback`.
std::string mapText(const Json& map, std::initializer_list<std::string_view> keys,
                    std::string fallback = {}) {
  // Null alone selects the fallback. Numbers and booleans go through `_textForm`, so a field
  // written as 1 or "1" reads the same.
  const Json& value = detail::valueAtFirst(map, keys);
  return value.is_null() ? fallback : OwnNodeImporter::_textForm(value);
}

// v2ray-plugin writes a flag as a bare word ("tls"), which `_pluginOptions` skips: it is kept
// as the option with the value "true", so a node that needs TLS keeps it.
void keepBarePluginFlags(ManifestProtocolVariant& v, std::string_view plugin) {
  // Works on the finished result of `_pluginOptions`, so `v.plugin` and `v.pluginOptions` must be
  // set before the call.
  if (v.plugin != "v2ray-plugin")
    return;
  std::size_t start = plugin.find(';');
  while (start != std::string_view::npos) {
    const auto end = plugin.find(';', start + 1);
    // For "v2ray-plugin;tls;path=/x" the first ";" is at 12 and the next at 16, so 3 characters
    // from 13 give "tls". For the last part `end` is npos, and the resulting huge length is cut by
    // `substr` at the end of the text.
    const std::string_view part = plugin.substr(start + 1, end - start - 1);
    // A flag already among the options, written as "tls=..." or repeated bare, is not added again,
    // so an explicit value keeps precedence over "true".
    const bool known = std::any_of(v.pluginOptions.begin(), v.pluginOptions.end(),
                                   [&](const auto& entry) { return entry.first == part; });
    if (!part.empty() && part.find('=') == std::string_view::npos && !known)
      v.pluginOptions.emplace_back(std::string(part), "true");
    start = end;
  }
}

} // namespace

// Cuts at the first "#" and returns `fallback` when nothing usable follows: no "#", one at the
// very end, or a name that trims to nothing, such as "%20". Callers pass the next best name as
// `fallback`.
std::string OwnNodeImporter::_nameFromUri(std::string_view line, std::string_view fallback) {
  const auto hash = line.find('#');
  if (hash != std::string_view::npos && hash + 1 < line.size()) {
    // A name is only shown: one with a "%" that starts no escape ("HK 100% unlimited") is kept
    // as written rather than costing its link.
    const std::string_view raw = line.substr(hash + 1);
    std::string name;
    try {
      name = base::trimText(_percentDecode(raw));
    } catch (const base::FormatError&) {
      // The raw bytes are checked because the decoder also throws for text that isn't UTF-8;
      // keeping such bytes would put an invalid name on the node. An empty name here leads to the
      // fallback.
      name = base::isValidUtf8(raw) ? base::trimText(raw) : std::string();
    }
    if (!name.empty())
      return name;
  }
  return std::string(fallback);
}

// Arrays and plain values are refused even when they are valid JSON, since the reader looks its
// fields up by key. Nesting that is too deep throws instead of giving none.
std::optional<Json> OwnNodeImporter::_decodeJsonBase64(std::string_view text) {
  const auto decoded = _decodeBase64(text);
  if (!decoded)
    return std::nullopt;
  auto document = _parseJsonDocument(*decoded);
  if (!document || !document->is_object())
    return std::nullopt;
  return _plainMap(std::move(*document));
}

// Splits a plugin text of the form "name;key=value;key=value". The first part is the plugin's name
// and never becomes an option, so a text without ";" gives no options.
TextMap OwnNodeImporter::_pluginOptions(std::string_view plugin) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto semicolon = plugin.find(';', start);
    // Without a further ";" the length wraps to a very large number, which `substr` limits to the
    // rest of the text.
    parts.push_back(plugin.substr(start, semicolon - start));
    if (semicolon == std::string_view::npos)
      break;
    start = semicolon + 1;
  }
  TextMap options;
  if (parts.size() < 2)
    return options;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // Splits at the first "=", so "a=b=c" gives key "a" with value "b=c". Parts without "=" or
    // with an empty key ("=x") are left out.
    const auto eq = parts[i].find('=');
    if (eq == std::string_view::npos || eq < 1)
      continue;
    std::string key(parts[i].substr(0, eq));
    std::string value(parts[i].substr(eq + 1));
    // A repeated key takes the later value but keeps its first position, so the options hold each
    // key once.
    auto same = std::find_if(options.begin(), options.end(),
                             [&](const auto& entry) { return entry.first == key; });
    if (same != options.end())
      same->second = std::move(value);
    else
      options.emplace_back(std::move(key), std::move(value));
  }
  return options;
}

namespace {

// A link's variant and the remark it carries inside its payload (VMess "ps", ShadowsocksR
// "remarks"), which names the node when the link has no "#" name.
struct LinkRead {
  // Empty when the payload could not be read; the remark is then empty as well and no node
  // results.
  std::optional<ManifestProtocolVariant> variant;
  std::string remark;
};

// Declared ahead so the public readers below can call them. Those readers drop the remark, while
// `_parseShareUri` calls these directly to use it for the name.
LinkRead readVmessUri(std::string_view line);
LinkRead readSsrUri(std::string_view line);

} // namespace

std::optional<ManifestProtocolVariant>
OwnNodeImporter::_variantFromVmessUri(std::string_view line) {
  return readVmessUri(line).variant;
}

std::optional<ManifestProtocolVariant> OwnNodeImporter::_variantFromSsrUri(std::string_view line) {
  return readSsrUri(line).variant;
}

namespace {

// Reads the form whose whole payload is a Base64 JSON object. Only an undecodable payload gives an
// empty result here; a blank server or a port of 0 is turned away later, by
// `_nodeFromNullableVariant`.
LinkRead readVmessUri(std::string_view line) {
  // The Base64 payload never holds "#", so a name written after it is not part of it.
  const std::string payload = payloadAfterScheme(line.substr(0, line.find('#')));
  const auto map = OwnNodeImporter::_decodeJsonBase64(payload);
  if (!map)
    return {};
  using I = OwnNodeImporter;
  Variant v;
  v.type = "vmess";
  v.server = mapText(*map, {"add", "address"});
  // `_asInt` takes the port as a number or as text, so 443 and "443" are equal; a missing or
  // unreadable one becomes 0, which later drops the node.
  v.port = I::_asInt(detail::valueAt(*map, "port"));
  v.uuid = mapText(*map, {"id", "uuid"});
  v.alterId = I::_asInt(detail::valueAtFirst(*map, {"aid", "alterId"}));
  v.cipher = mapText(*map, {"scy", "cipher"}, "auto");
  v.network = mapText(*map, {"net", "network"}, "tcp");
  v.security = base::lowerText(mapText(*map, {"tls"}));
  // TLS counts as on for any word other than "none", compared after lowering. A missing field
  // gives an empty text and leaves it off.
  v.tls = !v.security.empty() && v.security != "none";
  v.serverName = mapText(*map, {"sni", "host"});
  v.transportPath = mapText(*map, {"path"});
  v.transportHost = mapText(*map, {"host"});
  v.grpcServiceName = mapText(*map, {"serviceName"});
  // Links of gRPC nodes commonly carry the service name as their path.
  if (v.grpcServiceName.empty() && base::lowerText(v.network) == "grpc")
    v.grpcServiceName = v.transportPath;
  v.alpn = I::_splitValues(mapText(*map, {"alpn"}));
  v.skipCertVerify = I::_asBool(detail::valueAt(*map, "allowInsecure"));
  v.udp = true;
  v.sceneEligible = false;
  // The remark travels beside the variant because the variant itself is not given a name;
  // `_parseShareUri` decides whether it is needed.
  return {std::move(v), base::trimText(mapText(*map, {"ps"}))};
}

} // namespace

std::optional<ManifestProtocolVariant>
OwnNodeImporter::_variantFromVlessUri(std::string_view line) {
  const auto uri = _parseUri(line);
  // The port must be explicit here, unlike the Trojan and Hysteria2 readers, which fall back to
  // 443.
  if (!uri || uri->host.empty() || !uri->port || *uri->port < 1)
    return std::nullopt;
  // Keys are lowered, so "serviceName" and "allowInsecure" in a link match the lower-case names
  // used below. A mixed-case name added to these lookups would never match.
  const QueryMap query = queryParameters(uri->query, true);
  Variant v;
  v.type = "vless";
  v.server = uri->host;
  v.port = *uri->port;
  v.uuid = _percentDecode(uri->userInfo);
  v.security = base::lowerText(queryValue(query, {"security"}));
  // REALITY counts as TLS too; any other value, or none, leaves `tls` false while `security` keeps
  // the text.
  v.tls = v.security == "tls" || v.security == "reality";
  v.flow = queryValue(query, {"flow"});
  v.serverName = queryValue(query, {"sni", "servername"});
  v.network = queryValue(query, {"type", "network"}, "tcp");
  v.alpn = _splitValues(queryValue(query, {"alpn"}));
  v.realityPublicKey = queryValue(query, {"pbk", "publickey"});
  v.realityShortId = queryValue(query, {"sid", "shortid"});
  v.clientFingerprint = queryValue(query, {"fp"}, "chrome");
  v.realitySpiderX = queryValue(query, {"spx"}, "/");
  v.transportPath = queryValue(query, {"path"});
  v.transportHost = queryValue(query, {"host"});
  v.grpcServiceName = queryValue(query, {"servicename"});
  v.skipCertVerify = _asBool(queryValue(query, {"allowinsecure"}));
  v.sceneEligible = v.security == "reality";
  v.udp = true;
  return v;
}

std::optional<ManifestProtocolVariant>
OwnNodeImporter::_variantFromTrojanUri(std::string_view line) {
  const auto uri = _parseUri(line);
  if (!uri || uri->host.empty())
    return std::nullopt;
  // Keys stay as written, so each accepted spelling must be listed in the lookups below.
  const QueryMap query = queryParameters(uri->query, false);
  Variant v;
  v.type = "trojan";
  v.server = uri->host;
  v.port = uri->port.value_or(443);
  v.password = _percentDecode(uri->userInfo);
  v.network = queryValue(query, {"type", "network"}, "tcp");
  // Without a server name in the link, the host doubles as the TLS name; an IP host is passed on
  // in the same way.
  v.serverName = queryValue(query, {"sni", "servername"}, uri->host);
  v.transportPath = queryValue(query, {"path"});
  v.transportHost = queryValue(query, {"host"});
  v.grpcServiceName = queryValue(query, {"serviceName", "service_name", "grpc-service-name"});
  v.alpn = _splitValues(queryValue(query, {"alpn"}));
  v.skipCertVerify = _asBool(queryValue(query, {"allowInsecure"}));
  v.udp = true;
  // TLS is set whatever the link says, because Trojan runs over TLS; a "security" parameter is not
  // read.
  v.tls = true;
  v.security = "tls";
  v.sceneEligible = false;
  return v;
}

std::optional<ManifestProtocolVariant>
OwnNodeImporter::_variantFromHysteria2Uri(std::string_view line) {
  const auto uri = _parseUri(line);
  if (!uri || uri->host.empty())
    return std::nullopt;
  const QueryMap query = queryParameters(uri->query, false);
  Variant v;
  v.type = "hysteria2";
  v.server = uri->host;
  v.port = uri->port.value_or(443);
  // The whole user part becomes the password, so credentials written as "user:pass" stay one text
  // with the colon. `username` comes solely from the "user" parameter.
  v.password = _percentDecode(uri->userInfo);
  v.username = queryValue(query, {"user"});
  v.serverName = queryValue(query, {"sni"}, uri->host);
  v.alpn = _splitValues(queryValue(query, {"alpn"}));
  v.certificateSHA256 = queryValue(query, {"pinSHA256", "certificateSHA256"});
  // Obfuscation ("salamander") and its password: a server that uses it answers nothing else.
  v.obfs = queryValue(query, {"obfs"});
  v.obfsParam = queryValue(query, {"obfs-password", "obfs_password", "obfsPassword"});
  v.skipCertVerify = _asBool(queryValue(query, {"insecure", "allowInsecure"}));
  v.udp = true;
  v.tls = true;
  v.security = "tls";
  v.sceneEligible = false;
  return v;
}

std::optional<ManifestProtocolVariant>
OwnNodeImporter::_variantFromWireGuardUri(std::string_view line) {
  std::string text(line);
  if (const auto at = text.find("wg://"); at != std::string::npos)
    text.replace(at, 5, "wireguard://");
  const auto uri = _parseUri(text);
  if (!uri || uri->host.empty())
    return std::nullopt;
  const QueryMap query = queryParameters(uri->query, false, false);
  Variant v;
  v.type = "wireguard";
  v.server = uri->host;
  v.port = uri->port.value_or(51820);
  // The key in the user part has precedence over the query. It is percent-decoded because "/" and
  // "=" from Base64 are commonly escaped there; a "+" stays a "+".
  v.privateKey = !uri->userInfo.empty() ? _percentDecode(uri->userInfo)
                                        : queryValue(query, {"privatekey", "private_key"});
  v.publicKey = queryValue(query, {"publickey", "public_key", "peerPublicKey", "peer_public_key"});
  // Several addresses may be given, split at commas or white space, and each is stored without its
  // prefix length.
  for (const auto& address :
       _splitValues(queryValue(query, {"address", "local_address", "localAddress"})))
    v.addresses.push_back(_stripCidr(address));
  v.preSharedKey = queryValue(query, {"presharedkey", "pre_shared_key"});
  v.dns = _splitValues(queryValue(query, {"dns"}));
  // The presence test keeps the variant's own default when the link names no MTU; reading
  // unconditionally would store 0. A value that is not a number still gives 0.
  if (hasQueryKey(query, {"mtu"}))
    v.mtu = _asInt(Json(queryValue(query, {"mtu"})));
  if (hasQueryKey(query, {"reserved"}))
    v.reserved = _intValues(Json(queryValue(query, {"reserved"})));
  v.udp = true;
  v.tls = false;
  v.sceneEligible = false;
  // Entries may be empty after `_stripCidr`, so a non-empty list alone does not prove there is an
  // address.
  const bool anyAddress = std::any_of(v.addresses.begin(), v.addresses.end(),
                                      [](const std::string& a) { return !a.empty(); });
  // A tunnel needs both keys and an address, so a link lacking one of them gives no node instead
  // of a half-filled one.
  if (v.privateKey.empty() || v.publicKey.empty() || !anyAddress)
    return std::nullopt;
  return v;
}

std::optional<ManifestProtocolVariant> OwnNodeImporter::_variantFromSsUri(std::string_view line) {
  // The parsed URI serves as a syntax check and supplies the query; server and credentials come
  // from `body`, since they may be inside Base64.
  const auto uri = _parseUri(line);
  if (!uri)
    return std::nullopt;
  const std::string body = payloadAfterScheme(line.substr(0, line.find('#')));
  std::string credentials;
  std::optional<OwnNodeEndpoint> endpoint;
  // An "@" in the body means the endpoint is readable and only the credentials may be encoded.
  // Without one, the entire body has to be Base64 of "cipher:password@host:port".
  if (const auto at = body.rfind('@'); at != std::string::npos) {
    const std::string_view before = std::string_view(body).substr(0, at);
    const std::string_view after = std::string_view(body).substr(at + 1);
    auto decoded = _decodeBase64(before);
    // Base64 is tried first: "YWVzOnB3" gives "aes:pw". Plain credentials contain a ":", which is
    // in neither Base64 alphabet, so they reach the percent-decoder.
    credentials = decoded ? std::move(*decoded) : _percentDecode(before);
    endpoint = _parseEndpoint(after.substr(0, after.find_first_of("/?")));
  } else {
    const auto decoded = _decodeBase64(body);
    if (!decoded)
      return std::nullopt;
    // The last "@" separates, so a password may contain "@" itself: "aes:p@w@host:1" gives
    // "aes:p@w" and "host:1".
    const auto innerAt = decoded->rfind('@');
    if (innerAt == std::string::npos || innerAt < 1)
      return std::nullopt;
    credentials = decoded->substr(0, innerAt);
    endpoint = _parseEndpoint(std::string_view(*decoded).substr(innerAt + 1));
  }
  if (!endpoint)
    return std::nullopt;
  // The first colon ends the cipher name, so further colons belong to the password.
  const auto colon = credentials.find(':');
  if (colon == std::string::npos || colon < 1)
    return std::nullopt;
  Variant v;
  v.type = "ss";
  v.server = endpoint->host;
  v.port = endpoint->port;
  v.cipher = credentials.substr(0, colon);
  v.password = credentials.substr(colon + 1);
  // `_parseEndpoint` reports an unreadable port as 0, which is caught here along with an empty
  // host or password.
  if (v.server.empty() || v.port < 1 || v.cipher.empty() || v.password.empty())
    return std::nullopt;
  const QueryMap query = queryParameters(uri->query, false);
  const std::string plugin = queryValue(query, {"plugin"});
  // The query decoding has already turned "%3B" into ";", so the text before the first ";" is the
  // plugin's name. Options come next and bare flags last, as `keepBarePluginFlags` compares
  // against both.
  v.plugin = plugin.substr(0, plugin.find(';'));
  v.pluginOptions = _pluginOptions(plugin);
  keepBarePluginFlags(v, plugin);
  v.udp = true;
  v.tls = false;
  v.sceneEligible = false;
  return v;
}

namespace {

LinkRead readSsrUri(std::string_view line) {
  using I = OwnNodeImporter;
  const std::string payload = payloadAfterScheme(line.substr(0, line.find('#')));
  // Percent-decoding comes first because Base64 padding may arrive as "%3D". The views below all
  // point into `decoded`, which must outlive them; the variant takes copies.
  const auto decoded = I::_decodeBase64(I::_percentDecode(payload));
  if (!decoded)
    return {};
  const std::string_view text = *decoded;
  const auto split = text.find("/?");
  const std::string_view main = text.substr(0, split);
  const std::string_view parameters =
      split == std::string_view::npos ? std::string_view() : text.substr(split + 2);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto colon = main.find(':', start);
    parts.push_back(main.substr(start, colon - start));
    if (colon == std::string_view::npos)
      break;
    start = colon + 1;
  }
  // Six fields are required, in this order: host, port, protocol, cipher, obfs and the Base64
  // password.
  if (parts.size() < 6)
    return {};
  // Joined again so that host and port pass through the same reader as in the other links.
  const auto endpoint = I::_parseEndpoint(std::string(parts[0]) + ":" + std::string(parts[1]));
  if (!endpoint)
    return {};
  // Searches the raw parameter text for `key`. Unlike the query list, the first match counts here,
  // and an absent key gives an empty text.
  const auto parameter = [&](std::string_view key) -> std::string {
    std::size_t from = 0;
    while (from <= parameters.size()) {
      const auto found = parameters.find(key, from);
      if (found == std::string_view::npos)
        return {};
      const std::size_t afterKey = found + key.size();
      // A hit counts only at the start or after "&" and directly before "=", so a key that is
      // merely part of a longer key or of a value is passed over and the search goes on one
      // character later.
      if ((found == 0 || parameters[found - 1] == '&') && afterKey < parameters.size() &&
          parameters[afterKey] == '=') {
        const std::string_view raw =
            parameters.substr(afterKey + 1, parameters.find('&', afterKey + 1) - afterKey - 1);
        std::string value = I::_percentDecode(raw);
        auto fromBase64 = I::_decodeBase64(value);
        // Values are normally Base64 ("SEs" gives "HK"); one that does not decode is kept as plain
        // text.
        return fromBase64 ? std::move(*fromBase64) : value;
      }
      from = found + 1;
    }
    return {};
  };
  Variant v;
  v.type = "ssr";
  v.server = endpoint->host;
  v.port = endpoint->port;
  v.protocol = std::string(parts[2]);
  v.cipher = std::string(parts[3]);
  v.obfs = std::string(parts[4]);
  auto password = I::_decodeBase64(parts[5]);
  v.password = password ? std::move(*password) : I::_percentDecode(parts[5]);
  v.protocolParam = parameter("protoparam");
  v.obfsParam = parameter("obfsparam");
  v.udp = true;
  v.tls = false;
  v.sceneEligible = false;
  return {std::move(v), base::trimText(parameter("remarks"))};
}

} // namespace

std::optional<ManifestNode> OwnNodeImporter::_parseShareUri(std::string_view line,
                                                            std::string_view displayName) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  // Only the scheme is lowered for choosing a reader; the line goes on unchanged, since Base64 and
  // passwords depend on case.
  const std::string scheme = base::asciiLower(line.substr(0, colon));
  if (scheme == "vmess" || scheme == "ssr") {
    LinkRead read = scheme == "vmess" ? readVmessUri(line) : readSsrUri(line);
    // The name is chosen in the order "#" name, remark, `displayName`.
    const std::string name =
        _nameFromUri(line, read.remark.empty() ? displayName : std::string_view(read.remark));
    return _nodeFromNullableVariant(std::move(read.variant), name);
  }
  // The remaining schemes carry no remark, so one function pointer suits them all. An unknown
  // scheme returns before any parsing.
  std::optional<Variant> (*reader)(std::string_view) = nullptr;
  if (scheme == "vless")
    reader = _variantFromVlessUri;
  else if (scheme == "ss")
    reader = _variantFromSsUri;
  else if (scheme == "trojan")
    reader = _variantFromTrojanUri;
  else if (scheme == "hysteria2" || scheme == "hy2")
    reader = _variantFromHysteria2Uri;
  else if (scheme == "wireguard" || scheme == "wg")
    reader = _variantFromWireGuardUri;
  else
    return std::nullopt;
  const std::string name = _nameFromUri(line, displayName);
  // The variant passes through `_nodeFromNullableVariant`, so a reader returning none and a
  // variant without a usable server or port both end as no node.
  return _nodeFromNullableVariant(reader(line), name);
}

} // namespace tovira
