#include "nodes/import/own_node_importer.h"

#include "base/worker.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <glib.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/loop.h"
#include "base/text.h"
#include "base/worker.h"
#include "models/utf16.h"
#include "nodes/import/own_node_import_cancellation.h"
#include "nodes/import/own_node_store.h"

namespace tovira {

namespace {

using Cancellation = std::shared_ptr<OwnNodeImportCancellation>;

constexpr std::string_view kSourceEmpty = "Import source is empty";
constexpr std::string_view kNotHttp = "Subscription URL must use HTTP or HTTPS";
constexpr std::string_view kHttpStatus = "Subscription request failed with HTTP ";
constexpr std::string_view kTooLarge = "Subscription is larger than 2 MB";
constexpr std::string_view kNotUtf8 = "Subscription is not valid UTF-8";
constexpr std::string_view kDownloadFailed = "Subscription download failed: ";
constexpr std::string_view kTextTooLarge = "Configuration is larger than 4 MB";
constexpr std::string_view kNothingFound =
    "No supported WireGuard, V2Ray, or Shadowsocks nodes were found";
constexpr std::string_view kNameNotUtf8 = "The import's name is not valid UTF-8";
constexpr std::string_view kLineNotUtf8 = "the line holds bytes that are not UTF-8";
constexpr std::string_view kSourceNotUtf8 =
    "the configuration's bytes that are not UTF-8 are saved as ";
// U+FFFD REPLACEMENT CHARACTER.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// How long the response head (all redirects included) and each body chunk may take.
constexpr unsigned kHeadLimitMs = 15000;
constexpr unsigned kChunkLimitMs = 15000;
// Hops a subscription may take before its body.
constexpr int kMaxRedirects = 5;

// "Own" and U+00B7 MIDDLE DOT: every imported node's name begins with it.
constexpr std::string_view kOwnMark = "Own \xC2\xB7";
constexpr std::string_view kOwnPrefix = "Own \xC2\xB7 ";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isHttpScheme(const char* scheme) {
  if (!scheme)
    return false;
  const std::string lower = base::asciiLower(scheme);
  return lower == "http" || lower == "https";
}

// The subscription URL as the client should request it, or the user's message when it is not
// an http or https URL.
std::string checkedSubscriptionUrl(const std::string& text) {
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri)
    throw OwnNodeImportException(std::string(kNotHttp));
  const bool http = isHttpScheme(g_uri_get_scheme(uri));
  g_uri_unref(uri);
  if (!http)
    throw OwnNodeImportException(std::string(kNotHttp));
  return text;
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect leads, resolved against the URL that answered. Only http and https: a
// subscription never leaves the web for a file or another scheme.
std::string redirectTarget(const std::string& from, const std::string& location) {
  GError* error = nullptr;
  char* resolved = g_uri_resolve_relative(from.c_str(), location.c_str(), G_URI_FLAGS_NONE, &error);
  if (!resolved) {
    g_clear_error(&error);
    throw base::ClientException("Redirect location is not a valid URL");
  }
  std::string target(resolved);
  g_free(resolved);
  if (!isHttpScheme(g_uri_peek_scheme(target.c_str())))
    throw base::ClientException("Redirect leaves HTTP and HTTPS");
  return target;
}

// A GCancellable of one download that fires when the import is cancelled or a time limit of
// the download passes, so either aborts the request in flight.
class DownloadAbort {
public:
  explicit DownloadAbort(GCancellable* importCancellable)
      : abort_(base::GObjectRef<GCancellable>::adopt(g_cancellable_new())),
        import_(base::GObjectRef<GCancellable>::share(importCancellable)) {
    handler_ = g_cancellable_connect(import_.get(), G_CALLBACK(&DownloadAbort::onImportCancelled),
                                     abort_.get(), nullptr);
  }
  ~DownloadAbort() {
    if (handler_)
      g_cancellable_disconnect(import_.get(), handler_);
  }
  DownloadAbort(const DownloadAbort&) = delete;
  DownloadAbort& operator=(const DownloadAbort&) = delete;

  GCancellable* get() const { return abort_.get(); }
  void fire() const { g_cancellable_cancel(abort_.get()); }

private:
  static void onImportCancelled(GCancellable*, gpointer abort) {
    g_cancellable_cancel(static_cast<GCancellable*>(abort));
  }

  base::GObjectRef<GCancellable> abort_;
  base::GObjectRef<GCancellable> import_;
  gulong handler_ = 0;
};

// `task` within `ms` of `clock`; when the time passes the download is aborted and the caller
// gets the time-out.
template <class T>
base::Task<T> within(base::Task<T> task, std::int64_t ms, base::Clock* clock, GCancellable* abort) {
  if (ms <= 0) {
    g_cancellable_cancel(abort);
    throw base::TimeoutError(kHeadLimitMs);
  }
  try {
    co_return co_await base::withTimeout(std::move(task), static_cast<unsigned>(ms), *clock);
  } catch (const base::TimeoutError&) {
    g_cancellable_cancel(abort);
    throw;
  }
}

base::Task<std::string> fetchSubscription(std::shared_ptr<base::HttpClient> client,
                                          base::Clock* clock, std::string url,
                                          Cancellation cancellation) {
  const DownloadAbort abort(cancellation->cancellable());
  const std::int64_t deadline = clock->nowMs() + kHeadLimitMs;
  base::HttpStream stream;
  for (int hops = 0;; ++hops) {
    base::HttpRequest request;
    request.url = url;
    request.cancellable = abort.get();
    request.followRedirects = false;
    stream = co_await within(client->stream(std::move(request)), deadline - clock->nowMs(), clock,
                             abort.get());
    cancellation->check();
    const auto location = stream.header("Location");
    if (!isRedirectStatus(stream.status()) || !location)
      break;
    stream.close();
    if (hops == kMaxRedirects)
      throw base::ClientException("Redirect limit exceeded");
    url = redirectTarget(url, *location);
  }
  if (!base::isSuccessStatus(stream.status()))
    throw OwnNodeImportException(std::string(kHttpStatus) + std::to_string(stream.status()));

  std::string body;
  while (true) {
    std::optional<std::string> chunk;
    try {
      chunk = co_await within(stream.read(), kChunkLimitMs, clock, abort.get());
    } catch (...) {
      stream.close();
      throw;
    }
    if (!chunk)
      break;
    if (cancellation->isCancelled()) {
      stream.close();
      throw OwnNodeImportCancelled();
    }
    body += *chunk;
    if (body.size() > kOwnNodeMaxDownloadBytes) {
      stream.close();
      throw OwnNodeImportException(std::string(kTooLarge));
    }
  }
  if (!base::isValidUtf8(body))
    throw OwnNodeImportException(std::string(kNotUtf8));
  co_return body;
}

// Text of a failure for the user: the bare message of our own errors, else what it prints.
std::string failureText(const std::exception& error) {
  if (const auto* own = dynamic_cast<const base::Error*>(&error))
    return own->message();
  return error.what();
}

// ---- the identity text ----

// Compact JSON of the identity map, written straight from the variant: the same text as the
// map written by a JSON library with the characters above U+001F kept as they are.
class IdentityWriter {
public:
  explicit IdentityWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~IdentityWriter() { out_.push_back('}'); }

  void text(std::string_view key, std::string_view value) {
    this->key(key);
    base::appendJsonString(out_, value);
  }
  void integer(std::string_view key, std::int64_t value) {
    this->key(key);
    appendInteger(value);
  }
  void boolean(std::string_view key, bool value) {
    this->key(key);
    out_ += value ? "true" : "false";
  }
  void texts(std::string_view key, const std::vector<std::string>& values) {
    this->key(key);
    out_.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i)
        out_.push_back(',');
      base::appendJsonString(out_, values[i]);
    }
    out_.push_back(']');
  }
  void integers(std::string_view key, const std::vector<std::int64_t>& values) {
    this->key(key);
    out_.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i)
        out_.push_back(',');
      appendInteger(values[i]);
    }
    out_.push_back(']');
  }
  void map(std::string_view key, const TextMap& values) {
    this->key(key);
    out_.push_back('{');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i)
        out_.push_back(',');
      base::appendJsonString(out_, values[i].first);
      out_.push_back(':');
      base::appendJsonString(out_, values[i].second);
    }
    out_.push_back('}');
  }

private:
  // The keys are the fixed identity keys, plain ASCII words that need no escaping.
  void key(std::string_view key) {
    out_.append(first_ ? "\"" : ",\"");
    first_ = false;
    out_.append(key);
    out_.append("\":", 2);
  }
  void appendInteger(std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out_.append(digits, end);
  }

  std::string& out_;
  bool first_ = true;
};

// The 39 keys of the identity map in their fixed order; `Sink` is the identity writer or a
// JSON object builder, so the text and the map cannot drift apart.
template <class Sink> void writeIdentity(Sink& sink, const ManifestProtocolVariant& v) {
  sink.text("id", v.id);
  sink.text("type", v.type);
  sink.text("server", v.server);
  sink.integer("port", v.port);
  sink.text("uuid", v.uuid);
  sink.text("username", v.username);
  sink.text("password", v.password);
  sink.integer("alterId", v.alterId);
  sink.text("cipher", v.cipher);
  sink.boolean("udp", v.udp);
  sink.boolean("tls", v.tls);
  sink.text("security", v.security);
  sink.text("flow", v.flow);
  sink.text("serverName", v.serverName);
  sink.text("network", v.network);
  sink.texts("alpn", v.alpn);
  sink.text("certificateSHA256", v.certificateSHA256);
  sink.text("realityPublicKey", v.realityPublicKey);
  sink.text("realityShortId", v.realityShortId);
  sink.text("clientFingerprint", v.clientFingerprint);
  sink.text("realitySpiderX", v.realitySpiderX);
  sink.text("path", v.transportPath);
  sink.text("host", v.transportHost);
  sink.text("serviceName", v.grpcServiceName);
  sink.boolean("skipCertVerify", v.skipCertVerify);
  sink.text("plugin", v.plugin);
  sink.map("pluginOpts", v.pluginOptions);
  sink.text("protocol", v.protocol);
  sink.text("protocolParam", v.protocolParam);
  sink.text("obfs", v.obfs);
  sink.text("obfsParam", v.obfsParam);
  sink.text("privateKey", v.privateKey);
  sink.text("publicKey", v.publicKey);
  sink.text("preSharedKey", v.preSharedKey);
  sink.texts("addresses", v.addresses);
  sink.texts("dns", v.dns);
  sink.integer("mtu", v.mtu);
  sink.integers("reserved", v.reserved);
  sink.boolean("sceneEligible", v.sceneEligible);
}

class IdentityMapBuilder {
public:
  IdentityMapBuilder() : out_(39) {}
  void text(std::string_view key, const std::string& value) { out_.add(std::string(key), value); }
  void integer(std::string_view key, std::int64_t value) { out_.add(std::string(key), value); }
  void boolean(std::string_view key, bool value) { out_.add(std::string(key), value); }
  void texts(std::string_view key, const std::vector<std::string>& values) {
    out_.add(std::string(key), values);
  }
  void integers(std::string_view key, const std::vector<std::int64_t>& values) {
    out_.add(std::string(key), values);
  }
  void map(std::string_view key, const TextMap& values) {
    detail::JsonObjectWriter options(values.size());
    for (const auto& [name, value] : values)
      options.add(name, value);
    out_.add(std::string(key), options.take());
  }
  Json take() { return out_.take(); }

private:
  detail::JsonObjectWriter out_;
};

std::string identityId(const ManifestProtocolVariant& variant) {
  // Room for the text of a typical link (its keys alone take some 470 bytes), so it is written
  // without growing, and still below the allocator's large blocks (1 KB), whose every request
  // would first tidy up all small blocks freed since the last one.
  std::string text;
  text.reserve(960);
  {
    IdentityWriter writer(text);
    writeIdentity(writer, variant);
  }
  // "own:" and the first 20 hex digits of the digest, written straight into the id.
  const base::Sha256Digest digest = base::sha256(text);
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string id = "own:";
  id.reserve(4 + 20);
  for (std::size_t i = 0; i < 10; ++i) {
    id.push_back(kDigits[digest[i] >> 4]);
    id.push_back(kDigits[digest[i] & 0x0f]);
  }
  return id;
}

// Removes the first U+FEFF anywhere in the text.
std::string_view withoutFirstByteOrderMark(std::string_view text, std::string& storage) {
  const auto at = text.find(kByteOrderMark);
  if (at == std::string_view::npos)
    return text;
  storage.reserve(text.size() - kByteOrderMark.size());
  storage.assign(text.substr(0, at));
  storage.append(text.substr(at + kByteOrderMark.size()));
  return storage;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// False when the text holds an ASCII character that is neither white space nor one of either
// Base64 alphabet, which no Base64 decoding survives. (Other characters are left to the
// decoder, which drops some of them as white space.)
bool mayBeBase64(std::string_view text) {
  for (char c : text) {
    const bool ok = static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z') ||
                    (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
                    c == '-' || c == '_' || c == '=' || c == ' ' || (c >= '\t' && c <= '\r');
    if (!ok)
      return false;
  }
  return true;
}

// The most nodes a list of links reserves room for before it is read.
constexpr std::size_t kMaxReservedNodes = 32768;

bool isLineBreak(char c) {
  return c == '\r' || c == '\n';
}

// The scheme of a line in lower case: the text before its first ":", or empty.
std::string linkScheme(std::string_view line) {
  const auto colon = line.find(':');
  return colon == std::string_view::npos ? std::string() : base::asciiLower(line.substr(0, colon));
}

// The text with each byte that is not part of strict UTF-8 replaced by U+FFFD, the rest as it
// is: the keyring keeps text, and a configuration read from a file in another encoding is saved
// beside its nodes all the same.
std::string withReplacementCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    if (base::nextCodePoint(text, i) < 0) {
      out.append(kReplacementCharacter);
      ++i;
      continue;
    }
    out.append(text.substr(start, i - start));
  }
  return out;
}

bool isShareLinkScheme(std::string_view line) {
  static constexpr std::string_view kSchemes[] = {
      "vmess", "vless", "ss", "ssr", "trojan", "hysteria2", "hy2", "wireguard", "wg"};
  const std::string scheme = linkScheme(line);
  return std::find(std::begin(kSchemes), std::end(kSchemes), scheme) != std::end(kSchemes);
}

} // namespace

OwnNodeImporter::OwnNodeImporter(std::shared_ptr<base::HttpClient> client, base::Clock& clock)
    : client_(std::move(client)), clock_(&clock) {}

base::Task<OwnNodeImportState>
OwnNodeImporter::importRequest(OwnNodeImportRequest request,
                               std::shared_ptr<OwnNodeImportCancellation> cancellation) {
  cancellation->check();
  std::string source = base::trimText(request.source);
  if (source.empty())
    throw OwnNodeImportException(std::string(kSourceEmpty));
  // The name goes into every node's name, so it must be text; a file name in another encoding
  // is refused rather than shown with bytes changed.
  if (!base::isValidUtf8(request.displayName))
    throw OwnNodeImportException(std::string(kNameNotUtf8));
  // (Not a conditional expression: GCC destroys a temporary of a co_await there twice.) A
  // configuration is read where it is, not copied.
  std::string downloaded;
  std::string_view text = source;
  if (request.sourceType == OwnNodeImportSourceType::subscription) {
    downloaded = co_await _download(source, cancellation);
    text = downloaded;
  }
  cancellation->check();

  // Reading thousands of links is pure work on the text: a worker does it, with its own copy.
  struct Parsed {
    std::vector<ManifestNode> nodes;
    std::vector<std::string> leftOut;
  };
  std::function<Parsed()> parsing = [content = std::string(text),
                                     displayName = request.displayName]() {
    Parsed parsed;
    parsed.nodes = _parseContent(content, displayName, &parsed.leftOut);
    // A node the configuration cannot take is left out here, with its reason, rather than in
    // the configuration writer, where it would be left out at every connection.
    std::erase_if(parsed.nodes, [&parsed](const ManifestNode& node) {
      auto problem = _importProblem(node);
      if (problem)
        parsed.leftOut.push_back(std::move(*problem));
      return problem.has_value();
    });
    if (parsed.nodes.empty()) {
      if (parsed.leftOut.empty())
        throw OwnNodeImportException(std::string(kNothingFound));
      throw OwnNodeImportException(std::string(kNothingFound) + " (" + parsed.leftOut.front() +
                                   ")");
    }
    parsed.nodes = _deduplicateNodes(std::move(parsed.nodes));
    return parsed;
  };
  downloaded.clear();
  Parsed parsed;
  std::exception_ptr failure;
  try {
    parsed = co_await base::runOnWorker<Parsed>(std::move(parsing));
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancel while the worker read wins over what it found.
  cancellation->check();
  if (failure)
    std::rethrow_exception(failure);

  // What cannot be read as UTF-8 cost only the lines and nodes that held it (each reported);
  // the copy of the configuration kept beside the nodes marks where it stood.
  if (!base::isValidUtf8(source)) {
    source = withReplacementCharacters(source);
    parsed.leftOut.push_back(std::string(kSourceNotUtf8) + std::string(kReplacementCharacter));
  }
  OwnNodeImportState state;
  state.sourceType = request.sourceType;
  state.name = _displaySourceName(request.displayName, source);
  state.source = std::move(source);
  state.updatedAt = base::DateTime::now();
  state.nodes = std::move(parsed.nodes);
  state.leftOut = std::move(parsed.leftOut);
  co_return state;
}

base::Task<std::string>
OwnNodeImporter::_download(std::string uri,
                           std::shared_ptr<OwnNodeImportCancellation> cancellation) {
  const std::string url = checkedSubscriptionUrl(uri);
  try {
    co_return co_await fetchSubscription(client_, clock_, url, cancellation);
  } catch (const OwnNodeImportCancelled&) {
    throw;
  } catch (const base::CancelledError&) {
    throw OwnNodeImportCancelled();
  } catch (const OwnNodeImportException&) {
    throw;
  } catch (const std::exception& error) {
    // A failure that raced the user's cancel is the cancel.
    if (cancellation->isCancelled())
      throw OwnNodeImportCancelled();
    throw OwnNodeImportException(std::string(kDownloadFailed) + failureText(error));
  }
}

std::vector<ManifestNode> OwnNodeImporter::_parseContent(std::string_view input,
                                                         std::string_view displayName,
                                                         std::vector<std::string>* skipped) {
  std::string storage;
  const std::string_view text = base::trimView(withoutFirstByteOrderMark(input, storage));
  if (text.empty())
    return {};
  // Counted only when the bytes could exceed the limit: a UTF-16 unit takes at least one byte.
  if (text.size() > kOwnNodeMaxTextUnits && detail::utf16Length(text) > kOwnNodeMaxTextUnits)
    throw OwnNodeImportException(std::string(kTextTooLarge));

  // Each format is tried only when the text holds what it cannot match without (its header
  // lines, its first character, its key, only Base64 characters), so a long list of links is
  // not walked line by line four times before it is read.
  if (contains(text, "[Interface]") && contains(text, "[Peer]")) {
    if (auto nodes = _parseWireGuard(text, displayName); !nodes.empty())
      return nodes;
  }
  if (auto nodes = _parseJson(text, displayName); !nodes.empty())
    return nodes;
  if (contains(text, "proxies")) {
    if (auto nodes = _parseYaml(text, displayName); !nodes.empty())
      return nodes;
  }
  if (const auto decoded = mayBeBase64(text) ? _decodeBase64(text) : std::nullopt) {
    // Each level is shorter than the one before, so the recursion ends.
    if (base::trimView(*decoded) != text)
      return _parseContent(*decoded, displayName, skipped);
  }

  // Room for a node per line, up to a bound: the vector is not moved as it grows, and a text
  // of many short lines does not reserve more than a large import needs.
  std::vector<ManifestNode> nodes;
  nodes.reserve(std::min<std::size_t>(
      static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1, kMaxReservedNodes));
  std::size_t at = 0;
  std::size_t lineNumber = 1;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && !isLineBreak(text[end]))
      ++end;
    const std::string_view line = base::trimView(text.substr(at, end - at));
    const std::size_t number = lineNumber;
    // Lines are numbered as an editor shows them: CR LF is one break, a lone CR or LF one each.
    while (end < text.size() && isLineBreak(text[end])) {
      if (text[end] == '\n' || end + 1 == text.size() || text[end + 1] != '\n')
        ++lineNumber;
      ++end;
    }
    at = end;
    if (line.empty() || line.front() == '#' || line.front() == ';')
      continue;
    // Checked before the line is read, so no part of it (a name, a value) is dropped or
    // replaced on the way: the line goes as a whole.
    if (!base::isValidUtf8(line)) {
      if (skipped)
        skipped->push_back("line " + std::to_string(number) + ": " + std::string(kLineNotUtf8));
      continue;
    }
    try {
      if (auto node = _parseShareUri(line, displayName))
        nodes.push_back(std::move(*node));
      else if (skipped && isShareLinkScheme(line))
        skipped->push_back("line " + std::to_string(number) + ": the " + linkScheme(line) +
                           " link lacks a part it needs or is malformed");
    } catch (const base::FormatError& error) {
      // One damaged link costs only itself.
      if (skipped)
        skipped->push_back("line " + std::to_string(number) + ": " + error.message());
    } catch (const OwnNodeImportException& error) {
      if (skipped)
        skipped->push_back("line " + std::to_string(number) + ": " + error.message());
    }
  }
  return nodes;
}

std::string OwnNodeImporter::_displaySourceName(std::string_view displayName,
                                                std::string_view source) {
  const std::string_view name = base::trimView(displayName);
  return std::string(name.empty() ? base::trimView(source) : name);
}

ManifestNode OwnNodeImporter::_nodeFromVariant(const ManifestProtocolVariant& variant,
                                               std::string_view name) {
  return _nodeFromVariant(ManifestProtocolVariant(variant), name);
}

ManifestNode OwnNodeImporter::_nodeFromVariant(ManifestProtocolVariant&& variant,
                                               std::string_view name) {
  std::string id = identityId(variant);
  std::string nodeName(base::trimView(name));
  if (nodeName.empty())
    nodeName = base::upperText(variant.type) + " " + variant.server;
  if (!nodeName.starts_with(kOwnMark))
    nodeName = std::string(kOwnPrefix) + nodeName;
  // The node's own endpoint fields mirror its one variant; service state stays empty.
  ManifestNode node;
  node.id = id;
  node.name = std::move(nodeName);
  node.type = variant.type;
  node.server = variant.server;
  node.port = variant.port;
  node.uuid = variant.uuid;
  node.alterId = variant.alterId;
  node.cipher = variant.cipher;
  node.udp = variant.udp;
  node.tls = variant.tls;
  node.security = variant.security;
  node.flow = variant.flow;
  node.serverName = variant.serverName;
  node.network = variant.network;
  node.realityPublicKey = variant.realityPublicKey;
  node.realityShortId = variant.realityShortId;
  node.clientFingerprint = variant.clientFingerprint;
  node.realitySpiderX = variant.realitySpiderX;
  variant.id = std::move(id);
  node.protocols.push_back(std::move(variant));
  return node;
}

std::optional<ManifestNode>
OwnNodeImporter::_nodeFromNullableVariant(const std::optional<ManifestProtocolVariant>& variant,
                                          std::string_view name) {
  return _nodeFromNullableVariant(std::optional<ManifestProtocolVariant>(variant), name);
}

std::optional<ManifestNode>
OwnNodeImporter::_nodeFromNullableVariant(std::optional<ManifestProtocolVariant>&& variant,
                                          std::string_view name) {
  if (!variant || base::trimView(variant->server).empty() || variant->port <= 0)
    return std::nullopt;
  return _nodeFromVariant(std::move(*variant), name);
}

ManifestProtocolVariant OwnNodeImporter::_variantWithId(const ManifestProtocolVariant& variant,
                                                        std::string id) {
  ManifestProtocolVariant copy = variant;
  copy.id = std::move(id);
  return copy;
}

Json OwnNodeImporter::_variantToJson(const ManifestProtocolVariant& variant) {
  IdentityMapBuilder builder;
  writeIdentity(builder, variant);
  return builder.take();
}

std::vector<ManifestNode>
OwnNodeImporter::_deduplicateNodes(const std::vector<ManifestNode>& nodes) {
  return _deduplicateNodes(std::vector<ManifestNode>(nodes));
}

std::vector<ManifestNode> OwnNodeImporter::_deduplicateNodes(std::vector<ManifestNode>&& nodes) {
  std::unordered_set<std::string_view> seenIds;
  std::unordered_set<std::string> usedNames;
  // Per name (lower case), the counter to try first. Every counter below it was taken when it
  // was tried, and taken names stay taken, so starting there gives the same names as counting
  // from 2 each time, without the quadratic cost of many nodes under one name.
  std::unordered_map<std::string, int> nextCounter;
  seenIds.reserve(nodes.size());
  usedNames.reserve(nodes.size());
  // Kept nodes move down over the dropped ones, in place; the ids seen are those of kept nodes,
  // which stay where they were put, so the views into them stay valid.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    ManifestNode& node = nodes[i];
    if (seenIds.contains(node.id))
      continue;
    std::string lowered = base::lowerText(node.name);
    if (usedNames.contains(lowered)) {
      int& counter = nextCounter.try_emplace(lowered, 2).first->second;
      std::string candidate;
      do {
        candidate = node.name + " (" + std::to_string(counter++) + ")";
      } while (usedNames.contains(lowered = base::lowerText(candidate)));
      // Rebuilt with the new name; id, fields and variant stay as they were.
      node.name = std::move(candidate);
    }
    usedNames.insert(std::move(lowered));
    if (kept != i)
      nodes[kept] = std::move(node);
    seenIds.insert(nodes[kept].id);
    ++kept;
  }
  nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(kept), nodes.end());
  return std::move(nodes);
}

} // namespace tovira
