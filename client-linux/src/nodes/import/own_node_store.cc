#include "nodes/import/own_node_store.h"

#include <glib.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/secrets.h"
#include "base/text.h"
#include "base/worker.h"

namespace tovira {

namespace {

constexpr std::string_view kKeyPrefix = "tovira.own_nodes.";

std::optional<OwnNodeImportSourceType> sourceTypeNamed(std::string_view text) {
  for (auto type :
       {OwnNodeImportSourceType::subscription, OwnNodeImportSourceType::configuration}) {
    if (name(type) == text)
      return type;
  }
  return std::nullopt;
}

// The stored texts are read as texts only; anything else counts as missing.
std::string trimmedTextAt(const Json& object, std::string_view key) {
  const Json& value = detail::valueAt(object, key);
  return value.is_string() ? base::trimText(value.get_ref<const std::string&>()) : std::string();
}

// The values a stored node or variant leaves out because reading the key when absent gives
// them back: an import of share links fills few of the thirty-odd fields, so writing every one
// made the stored form nearly ten times the text imported. A key not listed here, or holding
// any other value, is always written; older stored forms, which wrote every key, read the same.
struct OmittedValue {
  std::string_view key;
  Json value;
};

// The endpoint fields a node holds as its variants do, with the same values read when absent.
std::vector<OmittedValue> withEndpointValues(std::vector<OmittedValue> values) {
  values.insert(values.end(), {
                                  {"id", ""},
                                  {"type", "vless"},
                                  {"uuid", ""},
                                  {"alterId", 0},
                                  {"cipher", "auto"},
                                  {"udp", true},
                                  {"tls", true},
                                  {"security", ""},
                                  {"flow", ""},
                                  {"serverName", ""},
                                  {"network", "tcp"},
                              });
  return values;
}

const std::vector<OmittedValue>& omittedNodeValues() {
  static const std::vector<OmittedValue> values = withEndpointValues({
      {"nodeId", ""},
      {"nodeType", ""},
      {"dedicatedIp", ""},
      {"status", ""},
      {"statusReason", ""},
      {"expiresAt", ""},
      {"monthlyTrafficUsedBytes", 0},
      {"monthlyTrafficLimitBytes", nullptr},
  });
  return values;
}

const std::vector<OmittedValue>& omittedVariantValues() {
  static const std::vector<OmittedValue> values = withEndpointValues({
      {"username", ""},
      {"password", ""},
      {"alpn", Json::array()},
      {"certificateSHA256", ""},
      {"path", ""},
      {"host", ""},
      {"serviceName", ""},
      {"skipCertVerify", false},
      {"plugin", ""},
      {"pluginOpts", Json::object()},
      {"protocol", ""},
      {"protocolParam", ""},
      {"obfs", ""},
      {"obfsParam", ""},
      {"privateKey", ""},
      {"publicKey", ""},
      {"preSharedKey", ""},
      {"addresses", Json::array()},
      {"dns", Json::array()},
      {"mtu", 0},
      {"reserved", Json::array()},
      {"sceneEligible", true},
  });
  return values;
}

const std::vector<OmittedValue>& omittedRealityValues() {
  static const std::vector<OmittedValue> values = {
      {"publicKey", ""}, {"shortId", ""}, {"clientFingerprint", "chrome"}, {"spiderX", "/"}};
  return values;
}

bool omitted(const std::vector<OmittedValue>& values, const std::string& key, const Json& value) {
  for (const auto& entry : values) {
    if (entry.key == key)
      return entry.value == value && entry.value.type() == value.type();
  }
  return false;
}

// `written` without the keys whose value reads back the same when absent. "protocols" always
// stays: without it, the node itself would be read as its one variant.
Json compacted(Json written, const std::vector<OmittedValue>& values) {
  Json out = Json::object();
  auto& kept = out.get_ref<Json::object_t&>();
  auto& fields = written.get_ref<Json::object_t&>();
  kept.reserve(fields.size());
  for (auto& [key, value] : fields) {
    if (key == "reality" && value.is_object()) {
      value = compacted(std::move(value), omittedRealityValues());
      if (value.empty())
        continue;
    } else if (key == "protocols" && value.is_array()) {
      for (Json& variant : value) {
        if (variant.is_object())
          variant = compacted(std::move(variant), omittedVariantValues());
      }
    } else if (omitted(values, key, value)) {
      continue;
    }
    kept.Container::emplace_back(key, std::move(value));
  }
  return out;
}

// The shortest of the node's stored forms that reads back as the very node: without the keys
// reading gives back anyway, and for a node of one variant that repeats the node's own fields,
// one object for both (read without "protocols", a node is its own one variant). Each form is
// read back before it is taken; a node no shorter form keeps is written whole.
Json storedNode(const ManifestNode& node) {
  Json compact = compacted(node.toJson(), omittedNodeValues());
  const auto readsBack = [&node](const Json& form) {
    const auto back = ManifestNode::fromJson(form);
    return back && *back == node;
  };
  if (node.protocols.size() == 1) {
    Json merged = Json::object();
    auto& fields = merged.get_ref<Json::object_t&>();
    const Json* variant = nullptr;
    for (const auto& [key, value] : compact.get_ref<const Json::object_t&>()) {
      if (key == "protocols")
        variant = &value.front();
      else
        fields.Container::emplace_back(key, value);
    }
    bool clash = variant == nullptr || !variant->is_object();
    if (!clash) {
      for (const auto& [key, value] : variant->get_ref<const Json::object_t&>()) {
        auto same = merged.find(key);
        if (same == merged.end())
          fields.Container::emplace_back(key, value);
        else if (*same != value)
          clash = true;
      }
    }
    if (!clash && readsBack(merged))
      return merged;
  }
  if (readsBack(compact))
    return compact;
  return node.toJson();
}

} // namespace

std::string_view name(OwnNodeImportSourceType type) {
  return type == OwnNodeImportSourceType::subscription ? "subscription" : "configuration";
}

bool OwnNodeImportState::canRefresh() const {
  if (sourceType != OwnNodeImportSourceType::subscription)
    return false;
  GUri* uri = g_uri_parse(source.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri)
    return false;
  const std::string scheme = base::asciiLower(g_uri_get_scheme(uri));
  g_uri_unref(uri);
  return scheme == "http" || scheme == "https";
}

Json OwnNodeImportState::toJson() const {
  detail::JsonObjectWriter out(5);
  out.add("source_type", std::string(tovira::name(sourceType)));
  out.add("source", source);
  out.add("name", name);
  out.add("updated_at", updatedAt ? updatedAt->toIso8601String() : std::string());
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(nodes.size());
  for (const auto& node : nodes)
    list.push_back(storedNode(node));
  out.add("nodes", std::move(list));
  return out.take();
}

std::optional<OwnNodeImportState> OwnNodeImportState::fromJson(const Json& value) {
  if (!value.is_object())
    return std::nullopt;
  const auto type = sourceTypeNamed(trimmedTextAt(value, "source_type"));
  if (!type)
    return std::nullopt;
  OwnNodeImportState state;
  state.sourceType = *type;
  state.source = trimmedTextAt(value, "source");
  if (state.source.empty())
    return std::nullopt;
  state.name = trimmedTextAt(value, "name");
  state.updatedAt = base::DateTime::tryParse(trimmedTextAt(value, "updated_at"));
  const Json& nodes = detail::valueAt(value, "nodes");
  if (nodes.is_array()) {
    state.nodes.reserve(nodes.size());
    for (const Json& element : nodes) {
      if (auto node = ManifestNode::fromStoredJson(element))
        state.nodes.push_back(std::move(*node));
    }
  }
  if (state.nodes.empty())
    return std::nullopt;
  return state;
}

std::string SecureOwnNodeStore::keyFor(std::string_view userId) {
  return std::string(kKeyPrefix) + base::sha256Hex(base::trimView(userId));
}

base::Task<std::optional<OwnNodeImportState>> SecureOwnNodeStore::load(std::string userId) {
  if (base::trimView(userId).empty())
    co_return std::nullopt;
  auto stored = co_await base::SecretStore::read(keyFor(userId));
  if (!stored || base::trimView(*stored).empty())
    co_return std::nullopt;
  // Decoding thousands of nodes is worker work. An unreadable value stays where it is: it reads
  // as nothing until the next import.
  std::function<std::optional<OwnNodeImportState>()> reading =
      [text = std::move(*stored)]() -> std::optional<OwnNodeImportState> {
    const auto json = base::tryParseJson(text);
    if (!json)
      return std::nullopt;
    return OwnNodeImportState::fromJson(*json);
  };
  co_return co_await base::runOnWorker<std::optional<OwnNodeImportState>>(std::move(reading));
}

base::Task<void> SecureOwnNodeStore::save(std::string userId, OwnNodeImportState state) {
  // So is encoding them; the worker takes the state over.
  // (Taken over inside the work, so the nodes are freed on the worker too.)
  std::function<std::string()> encoding = [state = std::move(state)]() mutable {
    const OwnNodeImportState taken = std::move(state);
    return base::encodeJson(taken.toJson());
  };
  std::string text = co_await base::runOnWorker<std::string>(std::move(encoding));
  co_await base::SecretStore::write(keyFor(userId), std::move(text));
}

base::Task<void> SecureOwnNodeStore::clear(std::string userId) {
  co_await base::SecretStore::remove(keyFor(userId));
}

} // namespace tovira
