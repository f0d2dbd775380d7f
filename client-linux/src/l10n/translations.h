#pragma once
// TEMPORARY stand-in for the translation lookup; replaced when the catalogue lands.
#include <string>
#include <string_view>
#include <utility>
#include <vector>
namespace tovira {
using TranslationValues = std::vector<std::pair<std::string, std::string>>;
std::string t(std::string_view language, std::string_view key, const TranslationValues& values = {});
}
