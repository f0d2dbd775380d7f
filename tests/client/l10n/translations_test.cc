/*
 * Pins down how an interface text is chosen and filled in. A free-form language code is reduced to
 * one of the interface languages, the key is looked up for that language, a key without an entry
 * stands for itself, and the given values then replace the {name} placeholders. The catalogue
 * tests tie the English map to the Chinese one entry by entry. The parameterised rows compare
 * exact texts, using one index for both kAppLanguages and the text columns, so the two orders must
 * agree.
 */
#include "l10n/translations.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace tovira;

namespace {

// Outer whitespace, including the no-break and ideographic spaces, is dropped, case is ignored,
// and only the part before the first "-" or "_" counts. That part must match completely: "ptbr"
// and "zhs" end up as English, and so does "-es", whose first part is empty. A dot does not
// separate, so "es.UTF-8" is not Spanish.
TEST(NormalizeAppLanguage, MapsAnyCodeOntoAnInterfaceLanguage) {
  struct Case {
    std::string_view code;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", "en"},       {"en", "en"},         {"en-US", "en"},  {"es", "es"},
      {"ES", "es"},     {" es-MX ", "es"},    {"es_419", "es"}, {"es-", "es"},
      {"pt-BR", "pt"},  {"PT_br", "pt"},      {"id", "id"},     {"id-ID", "id"},
      {"zh", "zh"},     {"zh_Hans_CN", "zh"}, {"zh-TW", "zh"},  {"\u00a0zh\u3000", "zh"},
      {"fr", "en"},     {"esp", "en"},        {"e", "en"},      {"-es", "en"},
      {"in", "en"},     {"ptbr", "en"},       {"zhs", "en"},    {"es.UTF-8", "en"},
      {"\tid\n", "id"}, {"ID_id", "id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeAppLanguage(c.code), c.expected) << "code: \"" << c.code << "\"";
  }
  EXPECT_EQ(normalizeAppLanguage(), "en");
}

TEST(Translate, FillsEveryOccurrenceOfEachPlaceholder) {
  EXPECT_EQ(t("en", "Used traffic detail", {{"used", "1.2 GB"}, {"total", "50 GB"}}),
            "Used 1.2 GB / 50 GB");
  // This key has no catalogue entry, so it serves as its own template.
  EXPECT_EQ(t("en", "{x} and {x} but not {y}", {{"x", "one"}}), "one and one but not {y}");
}

TEST(Translate, PlaceholderWithoutValueStaysAndUnusedValueChangesNothing) {
  EXPECT_EQ(t("en", "Checkout details failed: {error}"), "Checkout details failed: {error}");
  EXPECT_EQ(t("en", "Checkout details failed: {error}", {{"reason", "x"}}),
            "Checkout details failed: {error}");
}

// Each entry makes one pass over the text left by the entry before it, so the order of the list is
// part of the result. Replacing all placeholders at once would leave "{action}.example" in the
// first case.
TEST(Translate, ValuesApplyInOrderSoALaterValueFillsAnEarlierOne) {
  // The domain's value carries "{action}", which the later entry fills in as well.
  EXPECT_EQ(t("en", "Custom routing reason", {{"domain", "{action}.example"}, {"action", "Proxy"}}),
            "Custom rule: Proxy.example → Proxy");
  // An earlier entry is not applied again to what a later one inserted.
  EXPECT_EQ(t("en", "Custom routing reason", {{"domain", "a.example"}, {"action", "{domain}"}}),
            "Custom rule: a.example → {domain}");
  // A value that repeats its own placeholder is inserted once, not expanded forever.
  EXPECT_EQ(t("en", "Checkout details failed: {error}", {{"error", "{error}!"}}),
            "Checkout details failed: {error}!");
}

TEST(Translate, ValuesAreWrittenInTheirOrdinaryTextForm) {
  // A bare placeholder without a catalogue entry makes the result the value's text and nothing
  // else.
  const std::string key = "{v}";
  EXPECT_EQ(t("en", key, {{"v", 42}}), "42");
  EXPECT_EQ(t("en", key, {{"v", -7L}}), "-7");
  // The largest unsigned 64-bit number; going through a signed type would print -1.
  EXPECT_EQ(t("en", key, {{"v", 18446744073709551615ULL}}), "18446744073709551615");
  EXPECT_EQ(t("en", key, {{"v", 2.5}}), "2.5");
  EXPECT_EQ(t("en", key, {{"v", 0.1}}), "0.1");
  // Whole reals keep a ".0", and plain digits give way to an exponent at 1e21, as the next two
  // lines show.
  EXPECT_EQ(t("en", key, {{"v", 2.0}}), "2.0");
  EXPECT_EQ(t("en", key, {{"v", 1e20}}), "100000000000000000000.0");
  EXPECT_EQ(t("en", key, {{"v", 1e21}}), "1e+21");
  EXPECT_EQ(t("en", key, {{"v", true}}), "true");
  EXPECT_EQ(t("en", key, {{"v", nullptr}}), "null");
  EXPECT_EQ(t("en", key, {{"v", std::optional<int>()}}), "null");
  EXPECT_EQ(t("en", key, {{"v", std::optional<int>(3)}}), "3");
  EXPECT_EQ(t("en", key, {{"v", std::string("text")}}), "text");
  EXPECT_EQ(t("en", key, {{"v", std::string_view("view")}}), "view");
}

TEST(Translate, UnknownKeyFallsBackToItselfInEveryLanguage) {
  // These wordings are used by pages but deliberately have no catalogue entry.
  for (std::string_view language : {"en", "es", "pt-BR", "id", "zh", "fr"}) {
    EXPECT_EQ(t(language, "Retry"), "Retry") << language;
    // The fallback text still has its placeholders filled, so a missing entry does not cost the
    // reader the error detail.
    EXPECT_EQ(t(language, "Unable to open TOVIRA website: {error}", {{"error", "no browser"}}),
              "Unable to open TOVIRA website: no browser")
        << language;
  }
}

TEST(Translate, UnknownLanguageUsesTheEnglishText) {
  EXPECT_EQ(t("fr", "Overview"), "Dashboard");
  EXPECT_EQ(t("fr", "Node"), "Node");
  EXPECT_EQ(t("", "Node"), "Node");
  // The unknown code is reduced to English first, so the English override is used here and not the
  // key.
  EXPECT_EQ(t("de-DE", "Package traffic limit", {{"traffic", "100 GB"}}), "100 GB traffic");
}

TEST(TranslationCatalogs, EnglishMapHoldsOverridesElseTheKeyInTheChineseOrder) {
  const auto& catalogs = appTranslationCatalogs();
  // Must stop the test here, because front() on an empty list is undefined.
  ASSERT_FALSE(catalogs.entries().empty());
  EXPECT_EQ(catalogs.entries().front().first, "en");
  // Whatever languages are present come in the catalogue's fixed order.
  std::size_t position = 0;
  // The position only moves forward. A language that belongs before its predecessor pushes it to
  // the end of kAppLanguages, and the check below fails.
  for (const auto& [language, catalog] : catalogs.entries()) {
    while (position < kAppLanguages.size() && kAppLanguages[position] != language)
      ++position;
    EXPECT_LT(position, kAppLanguages.size()) << language << " is out of order or unknown";
  }

  const TranslationCatalog& english = *catalogs.find("en");
  // Compares addresses: the catalogue list must hand out the shared English map itself, not a copy
  // with equal content.
  EXPECT_EQ(&english, &detail::_englishText());
  // This total and the count of differing texts below are exact, so adding or removing entries
  // means updating them.
  EXPECT_EQ(english.size(), 804u);
  EXPECT_EQ(english.find("Overview"), "Dashboard");
  EXPECT_EQ(english.find("Direct mode description"), "Connect directly without a proxy node.");
  EXPECT_EQ(english.find("Smart rules prefix"), "Based on ");
  EXPECT_EQ(english.find("Node"), "Node");
  // find() tells an absent key from one whose text equals the key; t() gives the same text for
  // both.
  EXPECT_EQ(english.find("Retry"), std::nullopt);
  std::size_t differing = 0;
  for (const auto& [key, text] : english.entries())
    differing += key != text;
  EXPECT_EQ(differing, 101u);

  if (const auto* chinese = catalogs.find("zh")) {
    // Equal sizes are required before the loop, which uses one index for both lists.
    ASSERT_EQ(chinese->size(), english.size());
    for (std::size_t i = 0; i < english.size(); ++i) {
      EXPECT_EQ(english.entries()[i].first, chinese->entries()[i].first) << "entry " << i;
    }
  }
}

// The rows every translation must render exactly as given (key, then en, es, pt, id, zh).
struct TellingRow {
  std::string_view key;
  std::array<std::string_view, 5> texts;
};
const TellingRow kTellingRows[] = {
    {"Created: {days} days",
     {"Created: {days} days", "Creado hace {days} días", "Criado há {days} dias",
      "Dibuat: {days} hari lalu", "已创建：{days} 天"}},
    {"Checkout details failed: {error}",
     {"Checkout details failed: {error}", "No se pudieron cargar los detalles de pago: {error}",
      "Falha ao carregar os detalhes do pagamento: {error}",
      "Gagal memuat rincian checkout: {error}", "付款明细加载失败：{error}"}},
    {"Overview", {"Dashboard", "Panel", "Painel", "Dasbor", "控制台"}},
    {"Node", {"Node", "Nodo", "Nó", "node", "节点"}},
    {"Request timed out",
     {"Request timed out", "Se agotó el tiempo de espera de la solicitud", "A solicitação expirou",
      "Waktu permintaan habis", "请求超时，请重试"}},
    {"Error", {"Error", "Error", "Erro", "Kesalahan", "错误"}},
    {"Smart Rules",
     {"Smart Rules", "Reglas inteligentes", "Regras inteligentes", "Aturan Cerdas", "智能规则"}},
};

// The parameter is an index and not a code, because it selects both the language and its column in
// TellingRow::texts.
class TellingRows : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TellingRows, RenderExactlyInTheLanguage) {
  const std::string_view language = kAppLanguages[GetParam()];
  if (appTranslationCatalogs().find(language) == nullptr) {
    // English and Spanish always ship; the other languages' files may still be on their way.
    ASSERT_TRUE(language == "pt" || language == "id" || language == "zh") << "no " << language;
    GTEST_SKIP() << "no catalogue for " << language << " yet (client-linux/po/" << language
                 << ".po is missing)";
  }
  for (const auto& row : kTellingRows) {
    EXPECT_EQ(t(language, row.key), row.texts[GetParam()]) << row.key;
  }
  // Region forms of the code reach the same texts.
  const std::string regional = std::string(language) + "_XX";
  // Row 3 is "Node"; inserting or moving rows above it breaks this check.
  EXPECT_EQ(t(regional, "Node"), kTellingRows[3].texts[GetParam()]);
}

// The upper bound is exclusive, giving indices 0 to 4, one for each column of texts. The language
// code becomes part of the test name, where GoogleTest allows only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Languages, TellingRows, ::testing::Range<std::size_t>(0, 5),
                         [](const auto& info) { return std::string(kAppLanguages[info.param]); });

} // namespace
