// The node list: pages, their pagination keys in every spelling the service uses, and the
// loosely shaped node objects.

#include <algorithm>
#include <memory>
#include <unordered_map>

#include <glib.h>

#include "api/tovira_api.h"
#include "base/text.h"
#include "models/json_readers.h"

namespace tovira {

using base::Json;
using base::Task;
using detail::hasKey;
using detail::valueAt;
using detail::valueAtFirst;

namespace {

constexpr const char* kInvalidNodes = "invalid client nodes response";
constexpr const char* kInvalidPagination = "invalid client nodes pagination";
constexpr const char* kPaginationLimit = "client nodes pagination exceeds safe limit";
constexpr int kMaxPages = 1000;
// Page size assumed until a reply states one or the first page reveals it.
constexpr std::int64_t kFallbackPageSize = 20;

std::string trimmedText(const Json& value) {
  return detail::trimText(value.is_string() ? value.get_ref<const std::string&>()
                                            : detail::jsonText(value));
}

// `_firstText` of the values under `keys` of an object.
std::string firstText(const Json& object, std::initializer_list<std::string_view> keys) {
  std::vector<const Json*> values;
  values.reserve(keys.size());
  for (auto key : keys)
    values.push_back(&valueAt(object, key));
  return detail::_firstNonEmpty(std::span<const Json* const>(values));
}

// The pagination object: the first of "pagination", "pageInfo", "meta" that is an object.
const Json& paginationObject(const Json& page) {
  for (auto key : {"pagination", "pageInfo", "meta"}) {
    const Json& value = valueAt(page, key);
    if (value.is_object())
      return value;
  }
  // Static because a reference is returned; a local object would be gone when the caller reads it.
  static const Json empty = Json::object();
  return empty;
}

// The value of `key` at the top level, else in the pagination object.
const Json& paginationValue(const Json& page, std::string_view key) {
  // Null at the top level counts as missing, but 0 or false there is a value and hides the nested
  // one.
  const Json& top = valueAt(page, key);
  return top.is_null() ? valueAt(paginationObject(page), key) : top;
}

std::optional<std::int64_t> decimalInteger(std::string_view text) {
  auto parsed = detail::parseIntText(text);
  // Hexadecimal is not a page number.
  if (parsed && text.find_first_of("xX") != std::string_view::npos)
    return std::nullopt;
  return parsed;
}

// A URI of an endpoint text; "tcp://" in front when it names no scheme.
std::unique_ptr<GUri, decltype(&g_uri_unref)> parseEndpointUri(std::string_view text) {
  std::string uri(text);
  // Without a scheme, g_uri_parse would take the host in "example:443" for the scheme.
  if (uri.find("://") == std::string::npos)
    uri = "tcp://" + uri;
  // Null when GLib cannot parse the text, so callers test the pointer; a null unique_ptr does not
  // call the unref function.
  return {g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr), &g_uri_unref};
}

// Tells "host:443" with one colon from a bare IPv6 address such as "fe80::1", whose colons do not
// mark a port.
std::size_t colonCount(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), ':'));
}

// `_firstTag`: the first element of a non-empty list as text, or a text that is not blank.
std::optional<std::string> firstTag(const Json& value) {
  // An empty list gives no tag, while a list that starts with an empty text gives that empty text.
  // _nodeTier treats the two differently.
  if (value.is_array() && !value.empty())
    return value[0].is_string() ? value[0].get<std::string>() : detail::jsonText(value[0]);
  if (value.is_string() && !detail::trimView(value.get_ref<const std::string&>()).empty())
    return value.get<std::string>();
  return std::nullopt;
}

} // namespace

// Tries the spellings in order and moves on when a value is null or unreadable: {"total": "abc",
// "total_count": "42"} gives 42. The result 0 also means that nothing was found, so callers treat
// it as not stated.
std::int64_t TOVIRAApi::_clientNodesInt(const Json& page,
                                        std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json& value = paginationValue(page, key);
    if (value.is_null())
      continue;
    if (value.is_number()) {
      // A float is rounded; one that yields no integer counts as unreadable, and the next spelling
      // is tried.
      if (auto rounded = value.is_number_float() ? detail::roundToInt64(value.get<double>())
                                                 : std::optional(value.get<std::int64_t>()))
        return *rounded;
      continue;
    }
    if (auto parsed = decimalInteger(trimmedText(value)))
      return *parsed;
  }
  return 0;
}

// An unknown word does not count as false but passes to the next spelling. No value at all means
// the service said nothing.
std::optional<bool> TOVIRAApi::_clientNodesBool(const Json& page,
                                                std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json& value = paginationValue(page, key);
    if (value.is_boolean())
      return value.get<bool>();
    if (value.is_number())
      return value.get<double>() != 0;
    if (value.is_string()) {
      const std::string text = base::asciiLower(detail::trimText(value.get<std::string>()));
      if (text == "true" || text == "1" || text == "yes" || text == "on")
        return true;
      if (text == "false" || text == "0" || text == "no" || text == "off")
        return false;
    }
  }
  return std::nullopt;
}

namespace {

// These three hold the accepted spellings in one place, because both the page test below and
// fetchNodes ask for the same values.
std::int64_t totalPagesOf(const Json& page) {
  return TOVIRAApi::_clientNodesInt(
      page, {"totalPages", "total_pages", "pageCount", "page_count", "pages"});
}
std::int64_t totalNodesOf(const Json& page) {
  return TOVIRAApi::_clientNodesInt(page, {"total", "totalCount", "total_count"});
}
std::optional<bool> hasMoreOf(const Json& page) {
  return TOVIRAApi::_clientNodesBool(page, {"hasMore", "has_more"});
}

} // namespace

// Any one signal is enough: a higher page total, a true "has more" flag, or a node total not yet
// reached. A false flag does not end the paging by itself. With 45 nodes and size 20, page 2
// covers 40 and more follow; page 3 covers 60 and none do.
bool TOVIRAApi::_clientNodesPageHasMore(const Json& page, std::int64_t current, std::int64_t size,
                                        std::int64_t count) {
  if (current < totalPagesOf(page))
    return true;
  if (hasMoreOf(page).value_or(false))
    return true;
  if (size < 1)
    size = count;
  const std::int64_t total = totalNodesOf(page);
  return total > 0 && size > 0 && current * size < total;
}

// Lets GLib split the address first, which gives a lower-case host, and falls back on cutting the
// text by hand if GLib finds no host. Blank text and the word "null" give an empty host.
std::string TOVIRAApi::_endpointHost(std::string_view raw) {
  const std::string text = detail::trimText(raw);
  if (text.empty() || text == "null")
    return {};
  if (auto uri = parseEndpointUri(text)) {
    const char* host = g_uri_get_host(uri.get());
    if (host && *host)
      return base::asciiLower(host);
  }
  std::string_view rest(text);
  // By hand: drop the path, take what is between brackets, or what stands before a single colon.
  // Text with several colons is returned whole, as it is likely an IPv6 address without a port.
  rest = rest.substr(0, rest.find('/'));
  const auto close = rest.find(']');
  if (rest.starts_with('[') && close != std::string_view::npos && close > 1)
    return std::string(rest.substr(1, close - 1));
  if (colonCount(rest) == 1)
    return detail::trimText(rest.substr(0, rest.find(':')));
  return std::string(rest);
}

std::int64_t TOVIRAApi::_endpointPort(std::string_view raw) {
  const std::string text = detail::trimText(raw);
  if (text.empty() || text == "null")
    return 0;
  if (auto uri = parseEndpointUri(text)) {
    if (g_uri_get_port(uri.get()) > 0)
      return g_uri_get_port(uri.get());
  }
  const auto close = text.find(']');
  // In "[::1]:443" the bracket closes at index 4 and the port starts at 6. The size test requires
  // at least one character there.
  if (text.starts_with('[') && close != std::string::npos && close > 0 && close + 2 < text.size()) {
    return detail::_toInt(Json(text.substr(close + 2)));
  }
  if (colonCount(text) == 1)
    return detail::_toInt(Json(text.substr(text.find(':') + 1)));
  return 0;
}

std::string TOVIRAApi::_nodeServer(const Json& node) {
  const Json& endpoint = detail::objectAt(node, "endpoint");
  std::string text = firstText(
      node, {"server", "host", "hostname", "address", "domain", "serverAddress", "server_address"});
  // The nested endpoint is asked when the node itself names no server. Either text may include a
  // port, which _endpointHost removes.
  if (text.empty())
    text = firstText(endpoint, {"server", "host", "hostname", "address", "domain"});
  return _endpointHost(text);
}

std::int64_t TOVIRAApi::_nodePort(const Json& node) {
  const Json& endpoint = detail::objectAt(node, "endpoint");
  const Json* present = nullptr;
  for (const Json* object : {&node, &endpoint}) {
    for (auto key : {"port", "serverPort", "server_port"}) {
      const Json& value = valueAt(*object, key);
      // Keeps the first non-null port, the node's own before the endpoint's. If that one is not
      // positive, the addresses are tried and not the other port keys: {"port": 0, "server_port":
      // 8443, "server": "a:443"} gives 443.
      if (!present && !value.is_null())
        present = &value;
    }
  }
  if (present) {
    if (const std::int64_t port = detail::_toInt(*present); port > 0)
      return port;
  }
  std::vector<const Json*> texts = {&valueAt(node, "server"), &valueAt(node, "host"),
                                    &valueAt(node, "address")};
  const Json& endpointValue = valueAt(node, "endpoint");
  // An endpoint given as plain text can hold an address itself; it ranks after the node's fields
  // and before those of an endpoint object.
  if (!endpointValue.is_object())
    texts.push_back(&endpointValue);
  for (auto key : {"server", "host", "address"})
    texts.push_back(&valueAt(endpoint, key));
  // Just the first non-empty text is examined; if it holds no port, the result is 0 even when a
  // later one does.
  return _endpointPort(detail::_firstNonEmpty(std::span<const Json* const>(texts)));
}

std::string TOVIRAApi::_nodeTier(const Json& node) {
  std::string tier = firstText(node, {"tier", "level", "lineGroup", "line_group", "group"});
  if (tier.empty()) {
    // Pool tiers come before tags. A pool tier list that begins with blank text still counts as
    // found, so the tags are not asked and the tier stays empty.
    auto tag = firstTag(valueAtFirst(node, {"poolTiers", "pool_tiers"}));
    if (!tag)
      tag = firstTag(valueAt(node, "tags"));
    tier = detail::trimText(tag.value_or(""));
  }
  return tier;
}

// List elements are trimmed but keep their inner spaces, while plain text is split at commas and
// blanks: "fast, eu hd" gives three tags. Blank entries and the word "null" are dropped.
std::vector<std::string> TOVIRAApi::_nodeTags(const Json& node) {
  const Json& tags = valueAt(node, "tags");
  std::vector<std::string> out;
  if (tags.is_array()) {
    for (const Json& element : tags) {
      std::string text = trimmedText(element);
      if (!text.empty() && text != "null")
        out.push_back(std::move(text));
    }
    return out;
  }
  if (tags.is_null())
    return out;
  const std::string text = trimmedText(tags);
  if (text.empty() || text == "null")
    return out;
  std::string part;
  // Runs one step past the end so that the last part is stored as well. A Unicode space may take
  // several bytes, hence the step by its length.
  for (std::size_t i = 0; i <= text.size();) {
    const std::size_t space = i < text.size() ? base::unicodeSpaceLengthAt(text, i) : 0;
    if (i == text.size() || text[i] == ',' || space > 0) {
      if (!part.empty())
        out.push_back(std::exchange(part, std::string()));
      i += space > 0 ? space : 1;
      continue;
    }
    part += text[i++];
  }
  return out;
}

// The first value that is neither null nor blank decides; if it cannot be read, the result is -1
// for unknown, without trying further spellings. Readable values are forced into 0 to 100, so 130
// becomes 100.
std::int64_t TOVIRAApi::_nodeLoadPercent(const Json& node) {
  for (auto key : {"load", "loadPct", "load_pct", "loadPercent", "load_percent"}) {
    const Json& value = valueAt(node, key);
    if (value.is_null() || trimmedText(value).empty())
      continue;
    std::optional<std::int64_t> load;
    if (value.is_number()) {
      load = value.is_number_float() ? detail::roundToInt64(value.get<double>())
                                     : std::optional(value.get<std::int64_t>());
    } else {
      load = decimalInteger(trimmedText(value));
    }
    if (!load)
      return -1;
    return std::clamp<std::int64_t>(*load, 0, 100);
  }
  return -1;
}

// The order is the rule. "connectable" decides alone, even against a false "enabled"; then a false
// "enabled" or "visible" refuses; then "available" decides; the status comes last. The status must
// already be lower case, as _nodeInfo passes it.
bool TOVIRAApi::_nodeAvailable(const Json& node, const std::string& status) {
  if (hasKey(node, "connectable"))
    return detail::_toBool(valueAt(node, "connectable"));
  const bool hasEnabled = hasKey(node, "enabled");
  if (hasEnabled && !detail::_toBool(valueAt(node, "enabled")))
    return false;
  const bool hasVisible = hasKey(node, "visible") || hasKey(node, "is_visible");
  if (hasVisible && !detail::_toBool(valueAtFirst(node, {"visible", "is_visible"})))
    return false;
  if (hasKey(node, "available") || hasKey(node, "is_available"))
    return detail::_toBool(valueAtFirst(node, {"available", "is_available"}));
  // Reaching this point means that any enabled or visible key present was true, so one of them is
  // enough. A node with no such key and no status is not offered.
  if (status.empty())
    return hasEnabled || hasVisible;
  return status != "offline" && status != "maintenance" && status != "disabled";
}

NodeInfo TOVIRAApi::_nodeInfo(const Json& node, const Json& group) {
  NodeInfo info;
  info.name = detail::textAt(node, "name");
  info.id = firstText(node, {"id", "node_id", "nodeId", "code"});
  // fetchNodes merges nodes by id, so nodes without one are told apart by name, which
  // _parseClientNodesPage requires to be non-empty.
  if (info.id.empty())
    info.id = info.name;
  info.region = firstText(node, {"region", "country", "countryName", "country_name"});
  if (info.region.empty())
    info.region = firstText(group, {"groupName", "group_name"});
  info.tier = _nodeTier(node);
  info.latencyMs = detail::_toInt(valueAtFirst(node, {"latencyMs", "latency_ms"}));
  info.status = detail::lowerText(firstText(node, {"status"}));
  info.available = _nodeAvailable(node, info.status);
  info.server = _nodeServer(node);
  info.port = _nodePort(node);
  info.cityName = firstText(node, {"city", "cityName", "city_name"});
  info.cityCode = firstText(node, {"cityCode", "city_code"});
  info.countryCode = detail::upperText(firstText(node, {"countryCode", "country_code"}));
  info.loadPercent = _nodeLoadPercent(node);
  info.routeCategory = detail::lowerText(
      firstText(node, {"routeCategory", "route_category", "nodeType", "node_type"}));
  info.routeCategories =
      detail::_stringList(valueAtFirst(node, {"routeCategories", "route_categories"}));
  info.tags = _nodeTags(node);
  info.ownProtocol = "";
  info.isOwnNode = false;
  info.nodeType = detail::lowerText(firstText(node, {"nodeType", "node_type"}));
  info.dedicatedIp = firstText(node, {"dedicatedIp", "dedicated_ip"});
  info.statusReason = firstText(node, {"statusReason", "status_reason"});
  info.expiresAt = firstText(node, {"expiresAt", "expires_at"});
  // The first non-null value ends the search even if it is blank, unlike firstText. A start time
  // stands in when no creation time is given.
  for (auto key : {"createdAt", "created_at", "startsAt", "starts_at"}) {
    const Json& value = valueAt(node, key);
    if (!value.is_null()) {
      info.createdAt = trimmedText(value);
      break;
    }
  }
  info.monthlyTrafficUsedBytes =
      detail::_toInt(valueAtFirst(node, {"monthlyTrafficUsedBytes", "monthly_traffic_used_bytes"}));
  const Json& limit =
      valueAtFirst(node, {"monthlyTrafficLimitBytes", "monthly_traffic_limit_bytes"});
  // A missing limit leaves the field at its default, so it is not confused with a limit read from
  // the reply.
  if (!limit.is_null())
    info.monthlyTrafficLimitBytes = detail::_toInt(limit);
  return info;
}

std::vector<NodeInfo> TOVIRAApi::_parseClientNodesPage(const Json& page) {
  const Json& groups = valueAt(page, "groups");
  if (!groups.is_array())
    throw base::StateError(kInvalidNodes);
  // A null under one spelling says nothing, so it must not hide a list under the other.
  const Json& privateNodes = valueAtFirst(page, {"privateNodes", "private_nodes"});
  // Wrapped as a group so that private nodes pass the same checks as the others; the group name
  // becomes their region when they have none.
  const Json privateGroup =
      privateNodes.is_array() ? Json{{"groupName", "Private"}, {"nodes", privateNodes}} : Json();
  std::vector<NodeInfo> nodes;
  auto readGroup = [&](const Json& group) {
    const Json& list = valueAt(group, "nodes");
    if (!group.is_object() || !list.is_array())
      throw base::StateError(kInvalidNodes);
    for (const Json& node : list) {
      if (!node.is_object() || detail::textAt(node, "name").empty())
        throw base::StateError(kInvalidNodes);
      nodes.push_back(_nodeInfo(node, group));
    }
  };
  std::size_t count = 0;
  // This just sizes the vector. A malformed group counts as 0 here and is refused by readGroup
  // afterwards.
  for (const Json& group : groups)
    count += valueAt(group, "nodes").is_array() ? valueAt(group, "nodes").size() : 0;
  nodes.reserve(count);
  // The private group is read last, so when a node appears in both, fetchNodes ends up with the
  // private version.
  for (const Json& group : groups)
    readGroup(group);
  if (!privateGroup.is_null())
    readGroup(privateGroup);
  return nodes;
}

Task<std::vector<NodeInfo>> TOVIRAApi::fetchNodes(std::string token) {
  const ApiRequestOptions options{.token = token, .maxBodyBytes = kLargeRouteBodyBytes};
  // The first request names no page and is taken as page 1, so page 1 must not be asked for again.
  std::vector<std::int64_t> seenPages = {1};
  std::int64_t fallbackPageSize = kFallbackPageSize;
  std::int64_t requestedPage = 1;
  std::vector<NodeInfo> nodes;
  std::unordered_map<std::string, std::size_t> indexById;

  Task<Json> first = _request("/client/nodes", options);
  Json data = co_await std::move(first);
  for (int pass = 0; pass < kMaxPages; ++pass) {
    if (!data.is_object())
      throw base::StateError(kInvalidNodes);
    std::vector<NodeInfo> pageNodes = _parseClientNodesPage(data);
    const auto count = static_cast<std::int64_t>(pageNodes.size());
    for (auto& node : pageNodes) {
      // The map holds each id's position in the list. A repeated id overwrites the earlier entry
      // in place, so the order of first appearance stays and the later data wins.
      auto [it, added] = indexById.try_emplace(node.id, nodes.size());
      if (added)
        nodes.push_back(std::move(node));
      else
        nodes[it->second] = std::move(node);
    }

    std::int64_t current =
        _clientNodesInt(data, {"page", "currentPage", "current_page", "pageIndex", "page_index"});
    // A reply that does not state its page is taken to be the page that was asked for.
    if (current < 1)
      current = requestedPage;
    std::int64_t size =
        _clientNodesInt(data, {"pageSize", "page_size", "perPage", "per_page", "limit"});
    // Without a stated size the last one is kept. If page 1 shows that more follows, its own
    // length is taken: 50 nodes lead to a request for page 2 with size 50, whereas 20 would make
    // page 2 overlap page 1.
    if (size < 1) {
      size = fallbackPageSize;
      const bool moreSignalled = totalPagesOf(data) > 1 || hasMoreOf(data).value_or(false) ||
                                 (totalNodesOf(data) > 0 && count < totalNodesOf(data));
      if (current == 1 && count > 0 && moreSignalled)
        size = count;
    }
    std::int64_t next = _clientNodesInt(data, {"nextPage", "next_page"});
    // A stated next page counts if it lies beyond the current one; otherwise the totals and flags
    // decide whether to go on by one.
    if (next <= current)
      next = _clientNodesPageHasMore(data, current, size, count) ? current + 1 : current;
    if (next <= current)
      co_return nodes;
    // The current page comes from the reply, so a next page above it may still be an old one. If
    // the reply to page 2 calls itself page 1 and names 2 as next, this stops the loop.
    if (std::find(seenPages.begin(), seenPages.end(), next) != seenPages.end())
      throw base::StateError(kInvalidPagination);
    seenPages.push_back(next);

    const std::string path =
        "/client/nodes?page=" + std::to_string(next) + "&page_size=" + std::to_string(size);
    Task<Json> request = _request(path, options);
    fallbackPageSize = size;
    requestedPage = next;
    if (pass + 1 == kMaxPages) {
      // The request has gone out; its reply is not read.
      detach(std::move(request), "client nodes page past the limit");
      break;
    }
    data = co_await std::move(request);
  }
  // Reached after the last allowed page still pointed to another one; the nodes gathered so far
  // are dropped, so the caller does not take a partial list for the full one.
  throw base::StateError(kPaginationLimit);
}

} // namespace tovira
