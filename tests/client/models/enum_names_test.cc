/*
 * Checks a compile-time table that gives each enum value a name and reads words back, either
 * exactly or leniently. One small table serves both directions.
 */
#include "models/enum_names.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

using namespace tovira;

namespace {

// `unlisted` has no entry in the table below, which is what exercises the fallback.
enum class Colour { none, red, darkBlue, unlisted };

// Order matters: the first entry also names values that are missing here. The inner lists hold
// extra words that are accepted when reading but not printed.
constexpr EnumNames<Colour, 3> kColours = {{
    {Colour::none, "none"},
    {Colour::red, "red", {"rouge", "rot"}},
    {Colour::darkBlue, "darkBlue", {"darkblue"}},
}};

TEST(EnumNames, NamesValuesAndFallsBackToTheFirstEntry) {
  EXPECT_EQ(enumName(kColours, Colour::red), "red");
  EXPECT_EQ(enumName(kColours, Colour::darkBlue), "darkBlue");
  EXPECT_EQ(enumName(kColours, Colour::unlisted), "none");
  static_assert(enumName(kColours, Colour::red) == "red");
}

TEST(EnumNames, ReadsNamesAndOtherWordsExactlyOrLeniently) {
  const struct {
    std::optional<std::string_view> text;
    std::optional<Colour> exact;
    Colour lenient;
  } cases[] = {
      {"red", Colour::red, Colour::red},
      {"rot", Colour::red, Colour::red},
      {" ROUGE ", std::nullopt, Colour::red},
      {"darkBlue", Colour::darkBlue, Colour::darkBlue},
      {"DarkBlue", std::nullopt, Colour::darkBlue},
      {"", std::nullopt, Colour::none},
      {"blue", std::nullopt, Colour::none},
      {std::nullopt, std::nullopt, Colour::none},
  };
  // Only the lenient reader trims and ignores case, so " ROUGE " is red there and nothing in the
  // exact one.
  for (const auto& c : cases) {
    const std::string_view shown = c.text.value_or("<none>");
    EXPECT_EQ(enumFromWord(kColours, c.text.value_or("")), c.exact) << shown;
    EXPECT_EQ(enumFromLenientText(kColours, c.text, Colour::none), c.lenient) << shown;
  }
}

} // namespace
