#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovira {

// The interface languages, in the catalogue's order; "en" is the default.
inline constexpr std::array<std::string_view, 5> kAppLanguages = {"en", "es", "pt", "id", "zh"};

// One placeholder value in the text form it is written with: a text unchanged, a missing value
// (nullptr, std::nullopt or a default-constructed value) as "null", numbers in their ordinary
// decimal form, booleans as "true" or "false".
class TranslationValue {
public:
  TranslationValue() : text_("null") {}
  TranslationValue(std::nullptr_t) : TranslationValue() {}
  TranslationValue(std::nullopt_t) : TranslationValue() {}
  TranslationValue(std::string text) : text_(std::move(text)) {}
  TranslationValue(std::string_view text) : text_(text) {}
  TranslationValue(const char* text) : text_(text == nullptr ? "null" : text) {}
  template <typename T>
  requires std::same_as<T, bool> TranslationValue(T value) : text_(value ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) TranslationValue(T value)
      : text_(std::to_string(value)) {}
  template <std::floating_point T> TranslationValue(T value) : text_(formatReal(value)) {}
  template <typename T>
  TranslationValue(const std::optional<T>& value)
      : TranslationValue(value ? TranslationValue(*value) : TranslationValue()) {}

  const std::string& text() const { return text_; }

private:
  static std::string formatReal(double value);
  std::string text_;
};

// Placeholder name → value, applied in this order (a value may itself hold a later placeholder).
using TranslationValues = std::vector<std::pair<std::string, TranslationValue>>;

// An unmodifiable key → text map of one language that keeps its entries' order.
class TranslationCatalog {
public:
  using Entry = std::pair<std::string_view, std::string_view>;

  TranslationCatalog() = default;
  explicit TranslationCatalog(std::vector<Entry> entries);

  std::span<const Entry> entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  std::optional<std::string_view> find(std::string_view key) const;
  bool contains(std::string_view key) const { return index_.contains(key); }

private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, std::uint32_t> index_;
};

// Language code → catalogue, in the order en, es, pt, id, zh. Each language's catalogue is
// built once, when it is first asked for: a session shows one language, and the index of every
// other would only take memory. The texts live in the program's constant tables for the whole
// process.
class TranslationCatalogs {
public:
  using Entry = std::pair<std::string_view, const TranslationCatalog*>;

  // Every language's catalogue (building those not asked for yet).
  std::span<const Entry> entries() const;
  const TranslationCatalog* find(std::string_view language) const;

private:
  friend const TranslationCatalogs& appTranslationCatalogs();
  std::vector<std::string_view> languages_;
  mutable std::vector<Entry> entries_;
  mutable std::unique_ptr<std::once_flag[]> built_;
};

const TranslationCatalogs& appTranslationCatalogs();

// Maps any language code (stored preference, tray, account data) onto an interface language:
// "es", "es-MX" and "ES_mx" give "es"; anything unknown or empty gives "en".
std::string_view normalizeAppLanguage(std::string_view code = {});

// The text of `key` (its English wording) in `language`, else in English, else the key itself,
// with every "{name}" of `values` filled in. Never fails.
std::string t(std::string_view language, std::string_view key,
              const TranslationValues& values = {});

} // namespace tovira

namespace tovira::detail {

// The English map: one entry per key of the Chinese map, in its order, holding the English
// override of the key or else the key itself.
const TranslationCatalog& _englishText();

} // namespace tovira::detail
