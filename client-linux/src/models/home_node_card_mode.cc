#include "models/home_node_card_mode.h"

#include "models/json_readers.h"

namespace tovira {

std::string_view name(HomeNodeCardMode mode) {
  switch (mode) {
  case HomeNodeCardMode::frequent:
    return "frequent";
  case HomeNodeCardMode::favorite:
    return "favorite";
  case HomeNodeCardMode::privateNodes:
    return "privateNodes";
  case HomeNodeCardMode::recommended:
    break;
  }
  return "recommended";
}

HomeNodeCardMode HomeNodeCardModeCodec::parse(std::optional<std::string_view> text) {
  const std::string word = detail::lowerText(detail::trimView(text.value_or("")));
  if (word == "frequent" || word == "recent" || word == "recently_used") {
    return HomeNodeCardMode::frequent;
  }
  if (word == "favorite" || word == "favourite" || word == "favorites") {
    return HomeNodeCardMode::favorite;
  }
  if (word == "private" || word == "private_nodes" || word == "privatenodes") {
    return HomeNodeCardMode::privateNodes;
  }
  return HomeNodeCardMode::recommended;
}

} // namespace tovira
