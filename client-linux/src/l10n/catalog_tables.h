#pragma once

#include <span>
#include <string_view>

// The translation tables compiled from client-linux/po at build time. Only the catalogue in
// translations.cc reads them; everything else goes through `t`.
namespace tovira::detail {

struct CatalogEntry {
  std::string_view key;
  std::string_view text;
};

// One language's translated entries in the order of its .po file. The English table holds the
// English text of every key (its override, or the key itself).
struct GeneratedCatalog {
  std::string_view language;
  std::span<const CatalogEntry> entries;
};

// The languages that have a catalogue, in the order en, es, pt, id, zh.
std::span<const GeneratedCatalog> generatedCatalogs();

} // namespace tovira::detail
