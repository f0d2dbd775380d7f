#pragma once

// The overview's node card lists, shared by the card that shows them and the controller that
// retests what the card shows, so both always mean the same nodes.

#include <vector>

#include "models/home_node_card_mode.h"
#include "models/node_info.h"

namespace tovira {

// At most five available, public nodes that did not fail: measured ones fastest first, then the
// rest, each by name without case.
std::vector<NodeInfo> recommendedNodesForOverview(const std::vector<NodeInfo>& nodes);
// The node card's list for `mode`, ids taken once, at most five.
std::vector<NodeInfo> homeNodeCardNodes(const std::vector<NodeInfo>& favorites,
                                        const std::vector<NodeInfo>& frequent,
                                        HomeNodeCardMode mode,
                                        const std::vector<NodeInfo>& recommended,
                                        const std::vector<NodeInfo>& privateNodes = {});
std::vector<NodeInfo> privateNodesOf(const std::vector<NodeInfo>& nodes);

} // namespace tovira
