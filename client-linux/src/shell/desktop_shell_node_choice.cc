// Which node is selected, and the user's node preferences: favourites, recent use and the
// overview card's list, all kept in the preferences store.

#include <algorithm>
#include <charconv>
#include <set>

#include "base/errors.h"
#include "base/prefs.h"
#include "base/text.h"
#include "models/json_readers.h"
#include "models/runtime_error.h"
#include "shell/desktop_shell_state.h"

namespace tovira {

namespace {

constexpr const char* kFavoriteNodesKey = "tovira.favorite_nodes";
constexpr const char* kRecentNodesKey = "tovira.recent_nodes";
constexpr const char* kHomeNodeCardModeKey = "tovira.home_node_card_mode";
// A selection stored as a number counts positions from here.
constexpr std::int64_t kFirstNumberedPosition = 301;

// Later use first; on an equal time the higher count.
bool usedMoreRecently(const RecentNodeUsage& a, const RecentNodeUsage& b) {
  if (a.lastUsedAt.microsecondsSinceEpoch() != b.lastUsedAt.microsecondsSinceEpoch())
    return a.lastUsedAt.microsecondsSinceEpoch() > b.lastUsedAt.microsecondsSinceEpoch();
  return a.useCount > b.useCount;
}

// A missing, blank, unreadable or non-array value gives none, so a damaged preference reads as an
// empty list and raises no error.
std::optional<base::Json> jsonArray(const std::optional<std::string>& stored) {
  const std::string text = stored ? base::trimText(*stored) : std::string();
  if (text.empty())
    return std::nullopt;
  auto decoded = base::tryParseJson(text);
  if (!decoded || !decoded->is_array())
    return std::nullopt;
  return decoded;
}

} // namespace

// An entry that cannot be used comes back with an empty nodeId. _decodeRecentNodeUsages relies on
// that to leave it out.
RecentNodeUsage RecentNodeUsage::fromJson(const base::Json& value) {
  if (!value.is_object())
    return {};
  // Two spellings of the key are read, with "nodeId" preferred when both exist. toJson writes only
  // that one.
  const base::Json* id = value.contains("nodeId")    ? &value["nodeId"]
                         : value.contains("node_id") ? &value["node_id"]
                                                     : nullptr;
  RecentNodeUsage usage;
  // An id that is not a string is taken as its JSON text, so the number 12 becomes "12".
  if (id && !id->is_null())
    usage.nodeId = base::trimText(id->is_string() ? id->get<std::string>() : id->dump());
  if (usage.nodeId.empty())
    return {};
  if (auto at = value.find("lastUsedAt"); at != value.end() && at->is_string()) {
    try {
      usage.lastUsedAt = base::DateTime::parse(at->get<std::string>());
    } catch (const std::exception&) {
      // An unreadable time counts as the epoch, so the entry sorts last.
    }
  }
  const base::Json* count = value.contains("useCount")    ? &value["useCount"]
                            : value.contains("use_count") ? &value["use_count"]
                                                          : nullptr;
  usage.useCount = count ? detail::_toInt(*count, 1) : 1;
  return usage;
}

base::Json RecentNodeUsage::toJson() const {
  base::Json out = base::Json::object();
  out["nodeId"] = nodeId;
  out["lastUsedAt"] = lastUsedAt.toUtc().toIso8601String();
  out["useCount"] = useCount;
  return out;
}

// Only a positive latency counts as measured, so -1 and 0 are passed over. On equal latencies the
// earlier node in the list is kept.
std::optional<NodeInfo> fastestMeasuredAvailableNode(const std::vector<NodeInfo>& nodes) {
  const NodeInfo* best = nullptr;
  for (const auto& node : nodes)
    if (node.available && node.latencyMs > 0 && (!best || node.latencyMs < best->latencyMs))
      best = &node;
  return best ? std::optional<NodeInfo>(*best) : std::nullopt;
}

// Tries the stored text as an id over the whole list, then as a name, then as a numbered position.
// An id match late in the list therefore beats a name match early in it, and unavailable nodes
// never match.
std::optional<std::string>
DesktopShellState::_resolveStoredNodeId(const std::vector<NodeInfo>& nodes,
                                        std::optional<std::string> stored) {
  const std::string text = stored ? base::trimText(*stored) : std::string();
  if (text.empty())
    return std::nullopt;
  for (const auto& node : nodes)
    if (node.available && node.id == text)
      return node.id;
  for (const auto& node : nodes)
    if (node.available && node.name == text)
      return node.id;
  std::int64_t number = 0;
  const char* end = text.data() + text.size();
  // The whole text must be a number that fits: "303x" stops before the end and an overflowing
  // number reports an error, so both are refused.
  if (auto [at, error] = std::from_chars(text.data(), end, number);
      error == std::errc() && at == end) {
    // "303" gives 303 - 301 = 2, the third node in the list. "300" gives -1 and is turned down by
    // the range check, which has to come before the list is indexed.
    const std::int64_t position = number - kFirstNumberedPosition;
    if (position >= 0 && position < static_cast<std::int64_t>(nodes.size()) &&
        nodes[static_cast<std::size_t>(position)].available)
      return nodes[static_cast<std::size_t>(position)].id;
  }
  return std::nullopt;
}

// Falls back in steps: the stored choice, then the fastest measured node, then the first available
// one. Nothing is returned when no node is available.
std::optional<std::string>
DesktopShellState::_resolveSelectedNodeId(const std::vector<NodeInfo>& nodes,
                                          std::optional<std::string> stored) {
  if (auto match = _resolveStoredNodeId(nodes, std::move(stored)))
    return match;
  if (auto fastest = fastestMeasuredAvailableNode(nodes))
    return fastest->id;
  for (const auto& node : nodes)
    if (node.available)
      return node.id;
  return std::nullopt;
}

std::optional<NodeInfo> DesktopShellState::_selectedNode() const {
  if (_nodes.empty())
    return std::nullopt;
  // An id that is no longer in the list falls through to the first node, so a non-empty list
  // always gives a node, whether or not it is available.
  if (_selectedNodeId)
    for (const auto& node : _nodes)
      if (node.id == *_selectedNodeId)
        return node;
  return _nodes.front();
}

std::vector<NodeInfo> DesktopShellState::_favoriteNodes() const {
  std::vector<NodeInfo> out;
  if (_nodes.empty())
    return out;
  // The result follows the order of the favourites, not of the node list. An id without a listed
  // node is skipped here but stays among the favourites, so it shows again when the node returns.
  for (const auto& id : _favoriteNodeIds) {
    auto found = std::find_if(_nodes.begin(), _nodes.end(),
                              [&](const NodeInfo& node) { return node.id == id; });
    if (found != _nodes.end())
      out.push_back(*found);
  }
  return out;
}

std::vector<NodeInfo> DesktopShellState::_frequentNodes() const {
  std::vector<NodeInfo> out;
  if (_nodes.empty() || _recentNodeUsages.empty())
    return out;
  // A copy is sorted, since this const method must leave the stored order as it is.
  auto usages = _recentNodeUsages;
  std::stable_sort(usages.begin(), usages.end(), usedMoreRecently);
  std::set<std::string> seen;
  for (const auto& usage : usages) {
    // The limit counts nodes found, not usages read, so entries for missing or unavailable nodes
    // do not use up places.
    if (out.size() >= kMaxFrequentNodes)
      break;
    if (usage.nodeId.empty() || !seen.insert(usage.nodeId).second)
      continue;
    auto found = std::find_if(_nodes.begin(), _nodes.end(), [&](const NodeInfo& node) {
      return node.available && node.id == usage.nodeId;
    });
    if (found != _nodes.end())
      out.push_back(*found);
  }
  return out;
}

std::vector<std::string>
DesktopShellState::_decodeFavoriteNodeIds(std::optional<std::string> stored) {
  std::vector<std::string> ids;
  const auto array = jsonArray(stored);
  if (!array)
    return ids;
  for (const auto& element : *array) {
    // The limit applies to accepted ids. Entries that are not strings, blanks and repeats are
    // passed over without counting, and the first occurrence sets the order.
    if (ids.size() >= kMaxFavoriteNodes)
      break;
    if (!element.is_string())
      continue;
    std::string id = base::trimText(element.get<std::string>());
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end())
      ids.push_back(std::move(id));
  }
  return ids;
}

base::Task<void> DesktopShellState::_toggleFavoriteNode(std::string nodeId) {
  const std::string id = base::trimText(nodeId);
  if (id.empty())
    co_return;
  // The old list is kept so that it can be written back if storing the new one fails.
  const std::vector<std::string> previous = _favoriteNodeIds;
  std::vector<std::string> next = previous;
  // Removal is tested before the limit, so a full list can always be reduced.
  if (auto found = std::find(next.begin(), next.end(), id); found != next.end()) {
    next.erase(found);
  } else if (next.size() >= kMaxFavoriteNodes) {
    _showStateToast("Favorite node limit reached", "warning");
    co_return;
  } else {
    next.push_back(id);
  }
  auto encode = [](const std::vector<std::string>& ids) {
    return base::encodeJson(base::Json(ids));
  };
  std::exception_ptr failure;
  try {
    if (!inputs_.prefs)
      throw base::StateError("favorite node preference write was rejected");
    auto written = inputs_.prefs->setString(kFavoriteNodesKey, encode(next));
    if (!co_await written)
      throw base::StateError("favorite node preference write was rejected");
    // The visible favourites change only after the store accepted the new list, so a failure needs
    // no undoing in memory.
    _rebuild([&] { _favoriteNodeIds = next; });
    co_return;
  } catch (...) {
    // The exception is carried out of the handler because C++ does not allow co_await inside a
    // catch block, and the write below needs one.
    failure = std::current_exception();
  }
  // The previous list is written again so that the store agrees with what is still shown. Its
  // answer is not examined.
  if (inputs_.prefs) {
    auto restored = inputs_.prefs->setString(kFavoriteNodesKey, encode(previous));
    co_await restored;
  }
  _addLog("Error", "Favorite update failed: " + formatRuntimeError(failure));
  _showStateToast("Favorite update failed", "error");
}

// Keeps one entry per node, the most recently used, and drops those without an id. Sorting comes
// before the cut, so the entries beyond the limit are the oldest.
std::vector<RecentNodeUsage>
DesktopShellState::_normalizeRecentNodeUsages(std::vector<RecentNodeUsage> usages) {
  std::vector<RecentNodeUsage> kept;
  for (auto& usage : usages) {
    if (usage.nodeId.empty())
      continue;
    auto same = std::find_if(kept.begin(), kept.end(), [&](const RecentNodeUsage& other) {
      return other.nodeId == usage.nodeId;
    });
    if (same == kept.end())
      kept.push_back(std::move(usage));
    else if (usedMoreRecently(usage, *same))
      *same = std::move(usage);
  }
  std::stable_sort(kept.begin(), kept.end(), usedMoreRecently);
  if (kept.size() > kMaxRecentNodes)
    kept.resize(kMaxRecentNodes);
  return kept;
}

// Builds the list as it will be after one more use of the node, without changing the member. A
// node used 4 times gets a count of 5, and a new one starts at 1.
std::vector<RecentNodeUsage> DesktopShellState::_recordedNodeUsagesFor(const NodeInfo& node) const {
  std::int64_t count = 1;
  for (const auto& usage : _recentNodeUsages)
    if (usage.nodeId == node.id) {
      count = usage.useCount + 1;
      break;
    }
  std::vector<RecentNodeUsage> usages{{node.id, base::DateTime::nowUtc(), count}};
  // The node's older entry is left out, so the new time and count do not compete with it in the
  // normalization.
  for (const auto& usage : _recentNodeUsages)
    if (usage.nodeId != node.id)
      usages.push_back(usage);
  return _normalizeRecentNodeUsages(std::move(usages));
}

// The store is held by reference across the wait, so it must outlive this task.
base::Task<void> DesktopShellState::_persistRecentNodeUsages(std::vector<RecentNodeUsage> usages,
                                                             base::Prefs& prefs) {
  base::Json array = base::Json::array();
  for (const auto& usage : usages)
    array.push_back(usage.toJson());
  // The store's answer is not examined: the list is rewritten whole at the next use.
  auto written = prefs.setString(kRecentNodesKey, base::encodeJson(array));
  co_await written;
}

std::vector<RecentNodeUsage>
DesktopShellState::_decodeRecentNodeUsages(std::optional<std::string> stored) {
  std::vector<RecentNodeUsage> usages;
  if (const auto array = jsonArray(stored))
    for (const auto& element : *array)
      if (auto usage = RecentNodeUsage::fromJson(element); !usage.nodeId.empty())
        usages.push_back(std::move(usage));
  // Stored data goes through the same normalization as new data, so repeats or an overlong list in
  // the store do not reach memory.
  return _normalizeRecentNodeUsages(std::move(usages));
}

// An unavailable node is not recorded, nor is anything recorded without a store. The list in
// memory is replaced after the write has finished, even if the store refused it.
base::Task<void> DesktopShellState::_recordNodeUsage(NodeInfo node) {
  if (!node.available || !inputs_.prefs)
    co_return;
  auto usages = _recordedNodeUsagesFor(node);
  auto written = _persistRecentNodeUsages(usages, *inputs_.prefs);
  co_await written;
  _rebuild([&] { _recentNodeUsages = std::move(usages); });
}

base::Task<void> DesktopShellState::_setHomeNodeCardMode(HomeNodeCardMode mode) {
  if (mode == _homeNodeCardMode)
    co_return;
  // The new mode is shown before it is stored. Without a store it lasts only in memory, and after
  // a refused write it stays on screen while the caller gets the exception.
  _rebuild([&] { _homeNodeCardMode = mode; });
  if (!inputs_.prefs)
    co_return;
  auto written = inputs_.prefs->setString(kHomeNodeCardModeKey, std::string(name(mode)));
  if (!co_await written)
    throw base::StateError("home node card mode preference write was rejected");
}

} // namespace tovira
