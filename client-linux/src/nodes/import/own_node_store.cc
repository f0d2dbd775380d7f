#include "nodes/import/own_node_store.h"

#include <glib.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/secrets.h"
#include "base/text.h"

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
    list.push_back(node.toJson());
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
  const auto stored = co_await base::SecretStore::read(keyFor(userId));
  if (!stored || base::trimView(*stored).empty())
    co_return std::nullopt;
  // An unreadable value stays where it is: it reads as nothing until the next import.
  const auto json = base::tryParseJson(*stored);
  if (!json)
    co_return std::nullopt;
  co_return OwnNodeImportState::fromJson(*json);
}

base::Task<void> SecureOwnNodeStore::save(std::string userId, OwnNodeImportState state) {
  co_await base::SecretStore::write(keyFor(userId), base::encodeJson(state.toJson()));
}

base::Task<void> SecureOwnNodeStore::clear(std::string userId) {
  co_await base::SecretStore::remove(keyFor(userId));
}

} // namespace tovira
