#pragma once

// The own-node importer: turns a subscription URL or a configuration text that the user hands
// over in the import dialog into the user's own nodes, each a `ManifestNode` with exactly one
// `ManifestProtocolVariant`, named "Own · ..." and identified by a hash of its settings. The
// import coordinator calls `importRequest`; everything else is the importer's own machinery,
// kept callable (static, no state) so the readers can be tested and fuzzed on their own.
//
// Sources:
//   own_node_importer.cc       download, content recognition, identity, names, de-duplication
//   own_node_values.cc         the shared value readers, URI parts, the import-time node check
//   own_node_share_links.cc    vmess, vless, ss, ssr, trojan, hysteria2/hy2, wireguard/wg links
//   own_node_clash_entries.cc  proxy entries of Clash-style YAML and JSON lists
//   own_node_config_files.cc   WireGuard INI, V2Ray/Xray JSON, YAML documents
//
// Imported text comes from arbitrary third parties and ends up in a configuration that a root
// process loads: readers never trust a size, a depth or a number, and `_importProblem` is the
// gate every node passes before it is kept.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/http.h"
#include "base/loop.h"
#include "base/task.h"
#include "models/client_manifest.h"
#include "models/json_readers.h"

namespace tovira {

// Where an import's nodes come from; stored by name.
enum class OwnNodeImportSourceType { subscription, configuration };

// One import as the dialog (or the refresh of a stored subscription) asks for it.
struct OwnNodeImportRequest {
  OwnNodeImportSourceType sourceType = OwnNodeImportSourceType::configuration;
  std::string source;      // the subscription URL or the configuration text
  std::string displayName; // may be empty

  bool operator==(const OwnNodeImportRequest&) const = default;
};

// The one import failure whose message is written for the user; its text form is the message.
class OwnNodeImportException : public base::Error {
public:
  explicit OwnNodeImportException(std::string message) : Error(message, message) {}
};

// Defined with the own-node store and its coordinator.
class OwnNodeImportCancellation;
struct OwnNodeImportState;

// Host and port of an endpoint text ("host:port", "[v6]:port").
struct OwnNodeEndpoint {
  std::string host;
  std::int64_t port = 0; // 0 when the port text does not parse

  bool operator==(const OwnNodeEndpoint&) const = default;
};

// The parts of an RFC 3986 URI that the readers use.
struct OwnNodeUri {
  std::string scheme;               // lower case
  std::string host;                 // lower case, an IPv6 literal without its brackets
  std::optional<std::int64_t> port; // explicit port, none when the link has none
  std::string userInfo;             // as written, not decoded
  std::optional<std::string> query; // as written, not decoded; none without "?"
};

// A subscription body larger than this fails.
inline constexpr std::size_t kOwnNodeMaxDownloadBytes = 2'097'152;
// A prepared text longer than this (in UTF-16 code units) fails.
inline constexpr std::size_t kOwnNodeMaxTextUnits = 4'194'304;
// A JSON or YAML document nested deeper than this is refused before it is walked.
inline constexpr std::size_t kOwnNodeMaxDocumentDepth = 64;
// A YAML document whose aliases would expand past this many values is refused, so a small
// file cannot make the reader build an unbounded tree.
inline constexpr std::size_t kOwnNodeMaxExpandedValues = 1'000'000;

class OwnNodeImporter {
public:
  // `client` carries the subscription downloads, and `clock` times them (15 s for the response
  // head, redirects included, and 15 s for each piece of the body); no other state.
  explicit OwnNodeImporter(std::shared_ptr<base::HttpClient> client,
                           base::Clock& clock = base::loopClock());

  // One whole import: download or take the text, recognise it, read it, name and de-duplicate
  // the nodes. Fails with `OwnNodeImportException` (a message for the user; also for a display
  // name that is not UTF-8) or `OwnNodeImportCancelled`; a line of links that cannot be read is
  // left out with its reason. Bytes of a configuration that are not UTF-8 cost only the line or
  // node that holds them; the saved copy of the configuration shows them as U+FFFD.
  base::Task<OwnNodeImportState>
  importRequest(OwnNodeImportRequest request,
                std::shared_ptr<OwnNodeImportCancellation> cancellation);

  // ---- importer core ----

  // The body of a subscription at `uri` (http or https only), at most
  // `kOwnNodeMaxDownloadBytes`, as strict UTF-8.
  base::Task<std::string> _download(std::string uri,
                                    std::shared_ptr<OwnNodeImportCancellation> cancellation);
  // Recognition in the order WireGuard INI, JSON, YAML, whole-text Base64, share links. Each
  // line of links stands alone: a link of a known scheme that cannot be read, and any line that
  // is not UTF-8, is skipped, and when `skipped` is given, "line N: " and the reason are added
  // to it.
  static std::vector<ManifestNode> _parseContent(std::string_view text,
                                                 std::string_view displayName,
                                                 std::vector<std::string>* skipped = nullptr);
  static std::string _displaySourceName(std::string_view displayName, std::string_view source);
  static ManifestNode _nodeFromVariant(const ManifestProtocolVariant& variant,
                                       std::string_view name);
  // The same, taking the variant over instead of copying it.
  static ManifestNode _nodeFromVariant(ManifestProtocolVariant&& variant, std::string_view name);
  // None without a variant, with a blank server or a port of 0 or less.
  static std::optional<ManifestNode>
  _nodeFromNullableVariant(const std::optional<ManifestProtocolVariant>& variant,
                           std::string_view name);
  static std::optional<ManifestNode>
  _nodeFromNullableVariant(std::optional<ManifestProtocolVariant>&& variant, std::string_view name);
  static ManifestProtocolVariant _variantWithId(const ManifestProtocolVariant& variant,
                                                std::string id);
  // The identity map (39 keys, fixed order) whose compact JSON is hashed into the node id.
  static Json _variantToJson(const ManifestProtocolVariant& variant);
  static std::vector<ManifestNode> _deduplicateNodes(const std::vector<ManifestNode>& nodes);
  // The same, taking the nodes over instead of copying them.
  static std::vector<ManifestNode> _deduplicateNodes(std::vector<ManifestNode>&& nodes);

  // ---- the gate every imported node passes ----

  // Why the configuration could not take this node, in words the user can read (names and
  // values escaped), or none. Refuses: control characters (C0, DEL, C1), line and paragraph
  // separators or invalid UTF-8 in any text field and in the name; a value the configuration
  // writer writes bare (type, security, network, client fingerprint, plugin option keys) that
  // is not a plain token; a node without what its protocol needs; a value the core would refuse
  // (server, port 1..65535, keys, ciphers).
  static std::optional<std::string> _importProblem(const ManifestNode& node);

  // ---- shared value readers (null stands for a missing value) ----

  // The text form: a text itself, an integer in decimal, a real in its shortest form, a boolean
  // as true or false, null as the empty text.
  static std::string _textForm(const Json& value);
  // A number's integer part (reals cut toward zero, clamped to 64 bits); a text parsed as a
  // decimal integer; else 0. A real that is NaN or infinite has no integer value: it fails the
  // import with an `OwnNodeImportException` and never reaches a conversion.
  static std::int64_t _asInt(const Json& value);
  static bool _asBool(const Json& value, bool fallback = false);
  // Split on runs of commas and white space, empty parts dropped.
  static std::vector<std::string> _splitValues(std::string_view text);
  static std::vector<std::string> _stringValues(const Json& value);
  static std::vector<std::int64_t> _intValues(const Json& value);
  static std::string _stripCidr(std::string_view text);
  static std::optional<OwnNodeEndpoint> _parseEndpoint(std::string_view text);
  // Lenient Base64 (either alphabet, white space and padding optional) of strict UTF-8 text.
  static std::optional<std::string> _decodeBase64(std::string_view text);
  // Maps become objects with text keys; a non-map gives an empty object. Refuses (with an
  // `OwnNodeImportException`) values nested deeper than `kOwnNodeMaxDocumentDepth`.
  static Json _plainMap(const Json& value);
  // The same for a document as the JSON reader gives it (no repeated keys), taken over instead
  // of rebuilt: only its depth is checked.
  static Json _plainMap(Json&& value);
  static Json _plainValue(const Json& value);
  // The "Host" entry of a header map (key compared ignoring case), trimmed; else empty.
  static std::string _headerValue(const Json& value);

  // One JSON document; none for a syntax error. Refuses (with an `OwnNodeImportException`) a
  // document nested deeper than `kOwnNodeMaxDocumentDepth`, while it is read.
  static std::optional<Json> _parseJsonDocument(std::string_view text);
  // One YAML document as JSON values (plain scalars typed as YAML's core schema reads them,
  // when they read back unchanged; quoted scalars stay texts); none for a syntax error or more
  // than one document. Refuses (with an `OwnNodeImportException`) a document nested deeper than
  // `kOwnNodeMaxDocumentDepth` or whose aliases expand past the limits.
  static std::optional<Json> _parseYamlDocument(std::string_view text);

  // RFC 3986 parts of a link; none when it does not parse.
  static std::optional<OwnNodeUri> _parseUri(std::string_view text);
  // Strict percent-decoding into UTF-8 ("+" stays "+"); a `base::FormatError` for a malformed
  // escape or bytes that are not UTF-8.
  static std::string _percentDecode(std::string_view text);

  // ---- share links ----

  static std::optional<ManifestNode> _parseShareUri(std::string_view line,
                                                    std::string_view displayName);
  static std::optional<ManifestProtocolVariant> _variantFromVmessUri(std::string_view line);
  static std::optional<ManifestProtocolVariant> _variantFromVlessUri(std::string_view line);
  static std::optional<ManifestProtocolVariant> _variantFromSsUri(std::string_view line);
  static std::optional<ManifestProtocolVariant> _variantFromSsrUri(std::string_view line);
  static std::optional<ManifestProtocolVariant> _variantFromTrojanUri(std::string_view line);
  static std::optional<ManifestProtocolVariant> _variantFromHysteria2Uri(std::string_view line);
  static std::optional<ManifestProtocolVariant> _variantFromWireGuardUri(std::string_view line);
  static std::string _nameFromUri(std::string_view line, std::string_view fallback);
  // A JSON object (as a plain map) inside Base64, or none.
  static std::optional<Json> _decodeJsonBase64(std::string_view text);
  static TextMap _pluginOptions(std::string_view plugin);

  // ---- configuration files ----

  // Fails with an `OwnNodeImportException` for an INI text with both section headers but without
  // an interface private key, an address or a peer.
  static std::vector<ManifestNode> _parseWireGuard(std::string_view text,
                                                   std::string_view displayName);
  static std::vector<ManifestNode> _parseJson(std::string_view text, std::string_view displayName);
  static std::vector<ManifestNode> _parseYaml(std::string_view text, std::string_view displayName);
  static std::optional<ManifestProtocolVariant> _variantFromV2RayOutbound(const Json& value);
  static std::string _nameFromMap(std::string_view fallback, const Json& value);

  // ---- configuration entries ----

  static std::optional<ManifestProtocolVariant> _variantFromMap(const Json& map);
  static TextMap _mapStringValues(const Json& value);

private:
  std::shared_ptr<base::HttpClient> client_;
  base::Clock* clock_;
};

} // namespace tovira
