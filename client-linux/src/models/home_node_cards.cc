/*
 * Picks the nodes the overview card shows. `recommendedNodesForOverview` filters and ranks a full
 * node list, `privateNodesOf` extracts the private ones, and `homeNodeCardNodes` chooses among
 * ready-made lists by mode, then removes repeated ids and cuts to `kCardNodes`. The results are
 * copies, so they don't depend on the input lists afterwards.
 */
#include "models/home_node_cards.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>

#include "base/text.h"

namespace tovira {

namespace {

constexpr std::size_t kCardNodes = 5;

bool recommendable(const NodeInfo& node) {
  if (node.nodeType == "private_node")
    return false;
  const LatencyStatus status = node.latencyStatus();
  return status != LatencyStatus::failed && status != LatencyStatus::cancelled &&
         status != LatencyStatus::unavailable;
}

} // namespace

std::vector<NodeInfo> recommendedNodesForOverview(const std::vector<NodeInfo>& nodes) {
  // Pointers, so five hundred nodes are sorted without copying them.
  std::vector<const NodeInfo*> kept;
  kept.reserve(nodes.size());
  for (const NodeInfo& node : nodes)
    if (recommendable(node))
      kept.push_back(&node);
  // A kept node is available and did not fail: a positive latency is a measured one.
  auto before = [](const NodeInfo* a, const NodeInfo* b) {
    // Measured nodes must be split off first: an unmeasured latency of zero would otherwise rank
    // as the fastest. Latencies of 90, 0 and 40 come out as 40, 90, 0.
    const bool am = a->latencyMs > 0, bm = b->latencyMs > 0;
    if (am != bm)
      return am;
    if (am && a->latencyMs != b->latencyMs)
      return a->latencyMs < b->latencyMs;
    return base::lowerText(a->name) < base::lowerText(b->name);
  };
  // Capping the count keeps the middle iterator of `partial_sort` within the list when fewer than
  // five nodes remain.
  const std::size_t count = std::min(kCardNodes, kept.size());
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(count), kept.end(),
                    before);
  std::vector<NodeInfo> result;
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    result.push_back(*kept[i]);
  return result;
}

std::vector<NodeInfo> homeNodeCardNodes(const std::vector<NodeInfo>& favorites,
                                        const std::vector<NodeInfo>& frequent,
                                        HomeNodeCardMode mode,
                                        const std::vector<NodeInfo>& recommended,
                                        const std::vector<NodeInfo>& privateNodes) {
  // Points at the caller's list to avoid a copy; `recommended` is also the choice for a mode value
  // outside the cases.
  const std::vector<NodeInfo>* source = &recommended;
  switch (mode) {
  case HomeNodeCardMode::recommended:
    break;
  case HomeNodeCardMode::frequent:
    source = &frequent;
    break;
  case HomeNodeCardMode::favorite:
    source = &favorites;
    break;
  case HomeNodeCardMode::privateNodes:
    source = &privateNodes;
    break;
  }
  std::vector<NodeInfo> taken;
  std::set<std::string> ids;
  for (const NodeInfo& node : *source) {
    if (taken.size() >= kCardNodes)
      break;
    // `insert` reports whether the id was new, so the first node with an id wins and the source
    // order is kept. Repeats don't use up a place on the card.
    if (ids.insert(node.id).second)
      taken.push_back(node);
  }
  return taken;
}

std::vector<NodeInfo> privateNodesOf(const std::vector<NodeInfo>& nodes) {
  std::vector<NodeInfo> result;
  for (const NodeInfo& node : nodes)
    if (node.nodeType == "private_node")
      result.push_back(node);
  return result;
}

} // namespace tovira
