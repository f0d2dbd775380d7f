/*
 * Maps the node card modes to their stored words and back through a single table, so a new mode
 * needs an entry here.
 */
#include "models/home_node_card_mode.h"

#include "models/enum_names.h"

namespace tovira {

namespace {

// Lenient reading lower-cases its input before comparing, so "privateNodes" is found only through
// the alias "privatenodes".
constexpr EnumNames<HomeNodeCardMode, 4> kHomeNodeCardModeNames = {{
    {HomeNodeCardMode::recommended, "recommended"},
    {HomeNodeCardMode::frequent, "frequent", {"recent", "recently_used"}},
    {HomeNodeCardMode::favorite, "favorite", {"favourite", "favorites"}},
    {HomeNodeCardMode::privateNodes, "privateNodes", {"private", "private_nodes", "privatenodes"}},
}};

} // namespace

std::string_view name(HomeNodeCardMode mode) {
  return enumName(kHomeNodeCardModeNames, mode);
}

HomeNodeCardMode HomeNodeCardModeCodec::parse(std::optional<std::string_view> text) {
  return enumFromLenientText(kHomeNodeCardModeNames, text, HomeNodeCardMode::recommended);
}

} // namespace tovira
