#include "base/json.h"

namespace tovira::base {

// ---- JSON ----

Json parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw FormatError(e.what());
  }
}

std::optional<Json> tryParseJson(std::string_view text) noexcept {
  try {
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
      return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::string encodeJson(const Json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    throw FormatError(e.what());
  }
}

} // namespace tovira::base
