// TEMPORARY stand-in for the translation lookup; replaced when the catalogue lands.
#include "l10n/translations.h"
namespace tovira {
std::string t(std::string_view language, std::string_view key, const TranslationValues&) {
  if (language == "zh" && key == "Domain rule") return "域名规则";
  return std::string(key);
}
}
