/*
 * Resolves an English key and a language code to display text: `t` normalises the code, asks that
 * language's catalogue, falls back to the English map and then to the key, and fills the
 * placeholders last. The language list is fixed once by `appTranslationCatalogs`; afterwards each
 * slot is filled on first request, guarded by its own once-flag. The English map is separate
 * static data, shared by the "en" slot and the fallback.
 */
#include "l10n/translations.h"

#include "models/json_readers.h"

#include <algorithm>

#include <glib.h>

#include "base/text.h"

#include "l10n/catalog_tables.h"

namespace tovira {
namespace {

const detail::GeneratedCatalog* generatedCatalog(std::string_view language) {
  for (const auto& catalog : detail::generatedCatalogs()) {
    if (catalog.language == language)
      return &catalog;
  }
  return nullptr;
}

// The entries are views, not copies, so the generated tables must outlive the catalogue.
TranslationCatalog catalogFrom(const detail::GeneratedCatalog& generated) {
  std::vector<TranslationCatalog::Entry> entries;
  entries.reserve(generated.entries.size());
  for (const auto& entry : generated.entries)
    entries.emplace_back(entry.key, entry.text);
  return TranslationCatalog(std::move(entries));
}

// `code` must already be lower-case with "-" as separator. "pt-br" matches "pt", but "ptx" does
// not, because the character after the prefix has to be "-".
bool isLanguageOrRegion(std::string_view code, std::string_view language) {
  return code == language || (code.size() > language.size() && code.starts_with(language) &&
                              code[language.size()] == '-');
}

void replaceAll(std::string& text, std::string_view pattern, std::string_view replacement) {
  std::string::size_type at = 0;
  while ((at = text.find(pattern, at)) != std::string::npos) {
    text.replace(at, pattern.size(), replacement);
    // Continuing after the inserted text keeps a value that contains its own placeholder from
    // being expanded forever. The pattern must not be empty; `t` passes at least "{}".
    at += replacement.size();
  }
}

} // namespace

std::string TranslationValue::formatReal(double value) {
  // The same text form as every other real the application prints: 2.0 stays "2.0".
  return detail::realText(value);
}

// The index stores positions, and `emplace` ignores a key it already holds, so the first of two
// duplicate keys wins in lookups while both stay in the entry list.
TranslationCatalog::TranslationCatalog(std::vector<Entry> entries) : entries_(std::move(entries)) {
  index_.reserve(entries_.size());
  for (std::uint32_t i = 0; i < entries_.size(); ++i)
    index_.emplace(entries_[i].first, i);
}

std::optional<std::string_view> TranslationCatalog::find(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end())
    return std::nullopt;
  return entries_[it->second].second;
}

// Matches the listed codes exactly, so a regional code has to pass through `normalizeAppLanguage`
// first. An unlisted language gives null.
const TranslationCatalog* TranslationCatalogs::find(std::string_view language) const {
  for (std::size_t i = 0; i < languages_.size(); ++i) {
    if (languages_[i] != language)
      continue;
    std::call_once(built_[i], [&] {
      // Built once and never freed: the lookup runs on every view rebuild until the process ends.
      if (language == "en")
        entries_[i].second = &detail::_englishText();
      else if (const auto* generated = generatedCatalog(language))
        entries_[i].second = new TranslationCatalog(catalogFrom(*generated));
    });
    return entries_[i].second;
  }
  return nullptr;
}

std::span<const TranslationCatalogs::Entry> TranslationCatalogs::entries() const {
  // Called only for its effect: each call fills its slot, so the returned span holds no null
  // catalogue.
  for (std::string_view language : languages_)
    find(language);
  return entries_;
}

const TranslationCatalogs& appTranslationCatalogs() {
  static const TranslationCatalogs catalogs = [] {
    TranslationCatalogs languages;
    for (std::string_view language : kAppLanguages) {
      if (language == "en" || generatedCatalog(language) != nullptr) {
        languages.languages_.push_back(language);
        languages.entries_.emplace_back(language, nullptr);
      }
    }
    // A once-flag can be neither copied nor moved, so the array is allocated only when the list is
    // complete, one flag per language at the same index.
    languages.built_ = std::make_unique<std::once_flag[]>(languages.languages_.size());
    return languages;
  }();
  return catalogs;
}

std::string_view normalizeAppLanguage(std::string_view code) {
  // `normalized` is a local string; what gets returned is the matching literal, which outlives the
  // call.
  std::string normalized = base::asciiLower(detail::trimView(code));
  std::replace(normalized.begin(), normalized.end(), '_', '-');
  for (std::string_view language : {"es", "pt", "id", "zh"}) {
    if (isLanguageOrRegion(normalized, language))
      return language;
  }
  return "en";
}

std::string t(std::string_view language, std::string_view key, const TranslationValues& values) {
  const auto& catalogs = appTranslationCatalogs();
  std::optional<std::string_view> found;
  if (const auto* catalog = catalogs.find(normalizeAppLanguage(language))) {
    found = catalog->find(key);
  }
  // Covers both a language without a catalogue and a catalogue without this key.
  if (!found)
    found = detail::_englishText().find(key);
  std::string text(found.value_or(key));
  for (const auto& [name, value] : values) {
    replaceAll(text, "{" + name + "}", value.text());
  }
  return text;
}

} // namespace tovira

namespace tovira::detail {

const TranslationCatalog& _englishText() {
  static const TranslationCatalog* english = [] {
    const auto* overrides = generatedCatalog("en");
    TranslationCatalog overrideTable = overrides ? catalogFrom(*overrides) : TranslationCatalog();
    // The Chinese catalogue fixes the order; until it exists the English source's own order
    // stands in, so English texts never depend on which translations have landed.
    const auto* order = generatedCatalog("zh");
    if (order == nullptr)
      order = overrides;
    std::vector<TranslationCatalog::Entry> entries;
    if (order != nullptr) {
      entries.reserve(order->entries.size());
      for (const auto& entry : order->entries) {
        // A key without an English override becomes its own text. An override whose key is absent
        // from the ordering table is left out, so a lookup of it finds nothing here.
        entries.emplace_back(entry.key, overrideTable.find(entry.key).value_or(entry.key));
      }
    }
    return new TranslationCatalog(std::move(entries));
  }();
  return *english;
}

} // namespace tovira::detail
