#pragma once

#include <optional>
#include <string_view>

namespace tovira {

// Which node list the overview's node card shows. Stored by `name`.
enum class HomeNodeCardMode { recommended, frequent, favorite, privateNodes };

std::string_view name(HomeNodeCardMode mode);

struct HomeNodeCardModeCodec {
  // Accepts the stored names and the older spellings ("recent", "favourite", "private", ...);
  // anything else is `recommended`. Never fails.
  static HomeNodeCardMode parse(std::optional<std::string_view> text);
};

} // namespace tovira
