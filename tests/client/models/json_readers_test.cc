/*
 * Checks the helpers that turn loosely typed JSON into texts, numbers, flags, lists and maps, and
 * those that format or parse byte counts and dates. Most tests are tables of an input and its
 * expected result, and bad input is expected to give a fallback or an empty result, not an
 * exception. The last two tests cover field lookup, first directly on an object and then through
 * the indexed reader, which must agree with the direct one.
 */
#include "models/json_readers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/time_zone.h"

using namespace tovira;
using namespace tovira::detail;

namespace {

// A text handed straight to `Json` becomes a JSON string, so the arrays and objects in the tables
// are built through this instead.
Json parse(const char* text) {
  return Json::parse(text);
}

using LocalZone = tovira::testing::ScopedTimeZone;

TEST(JsonText, PrintsValuesTheWayTheReadersCompareThem) {
  const struct {
    Json value;
    const char* text;
  } cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {42, "42"},
      {-7, "-7"},
      {parse("18446744073709551615"), "18446744073709551615"},
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000.0"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-9, "1.25e-9"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {" a ", " a "},
      {parse(R"([1, "b", null, 2.0])"), "[1, b, null, 2.0]"},
      {parse(R"({"k": "v", "n": 3})"), "{k: v, n: 3}"},
  };
  // Reals keep a ".0" so that 2.0 stays distinct from the integer 2. Plain digits are used from
  // 0.000001 up to 1e20; 1e-7 and 1e21 already switch to an exponent. Texts inside lists and
  // objects are printed without quotes.
  for (const auto& c : cases) {
    EXPECT_EQ(jsonText(c.value), c.text) << c.value.dump();
  }
}

TEST(JsonText, RealsReadBackToTheSameNumber) {
  // These include the smallest positive and the largest finite double, and 0.1 + 0.2, which needs
  // 17 digits to read back unchanged.
  for (double value : {0.1 + 0.2, 1.0 / 3, 5e-324, 1.7976931348623157e308, 123456789.125}) {
    const std::string text = realText(value);
    // If parsing fails this stays 0, which equals none of the values, so the comparison also
    // catches unreadable text.
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, value) << text;
    // A dot or an exponent has to be present, or the text could be taken for an integer.
    EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

TEST(ToInt, CoercesEveryJsonType) {
  const struct {
    Json value;
    std::int64_t expected;
  } cases[] = {
      {42, 42},
      {-42, -42},
      {" 42 ", 42},
      {"+7", 7},
      {"-0x10", -16},
      {"0x1F", 31},
      {"4.0", -1},
      {"", -1},
      {"1 2", -1},
      {"٣", -1},
      {4.5, 5},
      {-4.5, -5},
      {2.5, 3},
      {-2.4, -2},
      {true, -1},
      {nullptr, -1},
      {parse("[1]"), -1},
      {parse(R"({"a": 1})"), -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", -1},
      {parse("18446744073709551615"), INT64_MAX},
      // Numbers beyond 64 bits are clamped; non-finite reals take the fallback.
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {9223372036854775808.0, INT64_MAX},
      {std::numeric_limits<double>::infinity(), -1},
      {std::numeric_limits<double>::quiet_NaN(), -1},
  };
  // The fallback is -1, which no row expects as a converted value. Texts must be whole integers,
  // decimal or hex, so "4.0" fails while the real 4.5 is rounded, with ties going away from zero.
  // Range is handled differently too: the text "9223372036854775808" falls back, but the real of
  // that size is clamped. It is 2^63, one above INT64_MAX, so a plain cast would be undefined.
  for (const auto& c : cases) {
    EXPECT_EQ(_toInt(c.value, -1), c.expected) << c.value.dump();
  }
  // Without a fallback argument, unreadable text gives 0.
  EXPECT_EQ(_toInt("x"), 0);
  EXPECT_EQ(_toInt64(" 12 "), 12);
}

TEST(ToBool, ReadsWordsAndDigitsButNotReals) {
  const struct {
    Json value;
    std::optional<bool> expected; // none: the fallback
  } cases[] = {
      {true, true},
      {false, false},
      {" YES ", true},
      {"True", true},
      {"1", true},
      {1, true},
      {0, false},
      {"no", false},
      {" FALSE", false},
      {1.0, std::nullopt},
      {nullptr, std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {2, std::nullopt},
      {parse("[]"), std::nullopt},
  };
  for (const auto& c : cases) {
    // Both fallbacks are tried because one alone could not tell a real answer from a fallback that
    // happens to match it. The integer 1 is true, but the real 1.0 and the integer 2 follow the
    // fallback.
    for (bool fallback : {false, true}) {
      EXPECT_EQ(_toBool(c.value, fallback), c.expected.value_or(fallback))
          << c.value.dump() << " fallback " << fallback;
    }
  }
}

TEST(FirstNonEmpty, SkipsBlankNullAndAbsentValues) {
  const Json null, blank = "  ", nullWord = "null", a = " a ", number = 2.0;
  // The word "null" is skipped like a real null, and the chosen text comes back trimmed.
  EXPECT_EQ(_firstNonEmpty({&null, &blank, &nullWord, &a}), "a");
  // A null pointer stands for an absent value and is skipped.
  EXPECT_EQ(_firstNonEmpty({nullptr, &number, &a}), "2.0");
  EXPECT_EQ(_firstNonEmpty({}, "auto"), "auto");
  // The fallback is returned as given, without the trimming a chosen value gets.
  EXPECT_EQ(_firstNonEmpty({&null, &blank}, " keep "), " keep ");
}

TEST(StringList, SplitsTextsAndTrimsListElements) {
  const struct {
    Json value;
    std::vector<std::string> expected;
  } cases[] = {
      {"a, b  c,,d", {"a", "b", "c", "d"}},
      {",a", {"a"}},
      {"a\u3000b\u00a0", {"a", "b"}},
      {"", {}},
      {parse(R"([1, null, " ", " x ", 2.5, true])"), {"1", "null", "x", "2.5", "true"}},
      {5, {}},
      {nullptr, {}},
      {parse(R"({"a": "b"})"), {}},
  };
  // Texts split at commas and whitespace, including the ideographic and no-break spaces, and empty
  // pieces vanish. In a list a null element becomes the word "null", while blank elements are
  // dropped.
  for (const auto& c : cases) {
    EXPECT_EQ(_stringList(c.value), c.expected) << c.value.dump();
  }
}

TEST(IntList, ParsesEveryElementWithoutDroppingAny) {
  const struct {
    Json value;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {"1, 2, x", {1, 2, 0}},
      {"", {0}},
      {",5", {0, 5}},
      {parse(R"([3, "4", 2.0, null, " 7 "])"), {3, 4, 0, 0, 7}},
      {true, {}},
  };
  // Positions are kept, unlike in `_stringList`: an unreadable element becomes 0, so "" gives {0}
  // and ",5" gives {0, 5}. The real 2.0 also gives 0 here, although `_toInt` rounds reals.
  for (const auto& c : cases) {
    EXPECT_EQ(_intList(c.value), c.expected) << c.value.dump();
  }
}

TEST(StringMap, TrimsAndDropsEmptyEntriesKeepingOrder) {
  const Json object =
      parse(R"({" k ": " v ", "e": "", "n": null, "": "x", "z": 1, "k": "later", "w": "null"})");
  // " k " and "k" trim to the same key, so the later value replaces the first and one entry is
  // left. An empty key, an empty value, a null and the word "null" each drop their entry.
  const TextMap map = _stringMap(object);
  // Copied into a vector so that the comparison also covers the order of the entries.
  const std::vector<std::pair<std::string, std::string>> entries(map.begin(), map.end());
  EXPECT_EQ(entries,
            (std::vector<std::pair<std::string, std::string>>{{"k", "later"}, {"z", "1"}}));
  EXPECT_TRUE(_stringMap(parse("[1]")).empty());
  EXPECT_TRUE(_stringMap("a=b").empty());
}

TEST(SameStringList, ComparesElementByElement) {
  const std::vector<std::string> a{"x", "y"};
  EXPECT_TRUE(_sameStringList(a, a));
  EXPECT_TRUE(_sameStringList(a, {"x", "y"}));
  EXPECT_FALSE(_sameStringList(a, {"y", "x"}));
  EXPECT_FALSE(_sameStringList(a, {"x"}));
}

TEST(FormatBytes, PicksUnitAndPlaces) {
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {-5, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.3 KB"}, // a tie rounds away from zero
      {1536, "1.5 KB"},
      {102399, "100.0 KB"},
      {102400, "100 KB"},
      {1048575, "1024 KB"},
      {1073741824, "1.0 GB"},
      {int64_t{2048} << 40, "2048 TB"},
      {INT64_MAX, "8388608 TB"},
  };
  // The unit is picked before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
  // and prints 1024. Below 100 units one decimal is shown, from 100 on none: 102399 bytes is
  // 99.999 KB and prints "100.0 KB", while 102400 prints "100 KB". TB is the largest unit, so
  // bigger amounts just grow: 2^63 / 2^40 is 8388608.
  for (const auto& c : cases) {
    EXPECT_EQ(_formatBytes(c.bytes), c.text) << c.bytes;
  }
}

TEST(ParseTrafficBytes, ReadsNumberAndUnit) {
  const struct {
    const char* text;
    std::int64_t bytes;
  } cases[] = {
      {"12.5 GB", 13421772800},
      {"1,024 KB", 1048576},
      {"3 kb", 3072},
      {"1.5 MB", 1572864},
      {"2.5", 3},
      {"-2.5", -3},
      {"7 bytes", 7},
      {"  1\t TB extra words", 1099511627776},
      {"", 0},
      {"abc GB", 0},
      {"NaN GB", 0},
      {"Infinity TB", 0},
      {"1e400 TB", 0},
      {"1e30 TB", INT64_MAX},
      {"0x10", 0},
  };
  // Units are powers of 1024 in either letter case, and a missing unit means bytes: 12.5 GB is
  // 12.5 * 1024^3 = 13421772800. A number that is not finite gives 0, also when it overflows while
  // being read, as 1e400 does. 1e30 is finite and only its product is too large, so it is clamped.
  for (const auto& c : cases) {
    EXPECT_EQ(_parseTrafficBytes(c.text), c.bytes) << c.text;
  }
}

TEST(DateOnly, PrintsTheLocalDateOfIsoTexts) {
  LocalZone zone("Asia/Tokyo"); // UTC+9, no daylight saving
  const struct {
    const char* text;
    const char* date;
  } cases[] = {
      {"", ""},
      {"2024-05-01", "2024-05-01"},
      {"20240501", "2024-05-01"},
      {"2024-05-01T10:00:00", "2024-05-01"},
      {"2024-05-01 23:59:59.123456789", "2024-05-01"},
      {"2024-05-01T10:00:00Z", "2024-05-01"},
      {"2024-05-01T20:00:00Z", "2024-05-02"}, // late in the UTC day is the next local day
      {"2024-05-01T20:00:00.5+00:00", "2024-05-02"},
      {"2024-05-01T20:00:00-0500", "2024-05-02"},
      {"2024-05-01T01:00+09", "2024-05-01"},
      {"2024-05-01T14Z", "2024-05-01"},
      {"2023-12-31T23:00:00z", "2024-01-01"},
      {"0099-01-01", "0099-01-01"},
      // Not dates: returned as they are.
      {" 2024-05-01", " 2024-05-01"},
      {"2024-05-01 ", "2024-05-01 "},
      {"yesterday", "yesterday"},
      {"2024-13-01", "2024-13-01"},
      {"2023-02-29", "2023-02-29"},
      {"2024-05-01T25:00", "2024-05-01T25:00"},
      {"2024-05-01Z", "2024-05-01Z"},
      {"2024-05-01T10:00:00+", "2024-05-01T10:00:00+"},
  };
  // A text without a zone is already local and keeps its date. With a zone it is shifted first:
  // 20:00-0500 is 01:00 UTC on 2 May, 10:00 in Tokyo. Invalid text comes back untouched, spaces
  // included, so callers cannot assume the result is a date.
  for (const auto& c : cases) {
    EXPECT_EQ(_dateOnly(c.text), c.date) << c.text;
  }
}

TEST(ValueAt, TreatsAbsentAndNullAlikeForElse) {
  const Json object = parse(R"({"a": null, "b": " x ", "c": 0})");
  EXPECT_TRUE(valueAt(object, "missing").is_null());
  EXPECT_TRUE(valueAt(parse("[1]"), "a").is_null());
  // A null is passed over like a missing key, so "b" answers, and its text is not trimmed here.
  EXPECT_EQ(valueAtFirst(object, {"a", "b"}), " x ");
  // Zero is a real value and ends the search.
  EXPECT_EQ(valueAtFirst(object, {"c", "b"}), 0);
  // Unlike the value readers, this tells a stored null from an absent key.
  EXPECT_TRUE(hasKey(object, "a"));
  EXPECT_EQ(textAt(object, "a"), "");
  EXPECT_EQ(textAt(object, "b"), "x");
  // "b" holds a text, yet an object comes back, so further reads can be chained without a type
  // check.
  EXPECT_TRUE(objectAt(object, "b").is_object());
}

// The indexed reader answers exactly as `valueAt` does, for small objects and for large ones,
// also for keys that share their length, beginning and end and differ only in the middle.
TEST(JsonFields, FindsWhatValueAtFinds) {
  // Returns exactly `count` distinct keys: the ten fixed ones first, then numbered ones. For a
  // small count the resize cuts the list, so 3 leaves "", "a" and "ab".
  const auto keysOf = [](int count) {
    std::vector<std::string> keys = {"",
                                     "a",
                                     "ab",
                                     "monthly_traffic_used_bytes",
                                     "monthly_traffic_limit_bytes",
                                     "prefix--1--suffix",
                                     "prefix--2--suffix",
                                     "spider-x",
                                     "spider_x",
                                     "spiderX"};
    for (int i = static_cast<int>(keys.size()); i < count; ++i)
      keys.push_back("field-" + std::to_string(i) + "-of-many");
    keys.resize(static_cast<std::size_t>(count));
    return keys;
  };
  const std::vector<std::string> absent = {
      "b", "spider-X", "prefix--3--suffix", "field-999-of-many", "monthly_traffic_used_byte", " a"};
  for (int count : {0, 3, 10, 32, 33, 200}) {
    SCOPED_TRACE(count);
    const auto keys = keysOf(count);
    Json object = Json::object();
    // Each value is the index of its key, so a lookup that hits the wrong field shows up as a
    // wrong number.
    for (std::size_t i = 0; i < keys.size(); ++i)
      object[keys[i]] = static_cast<int>(i);
    const JsonFields fields(object);
    for (const auto& key : keys) {
      // Comparing addresses proves that the reader hands out the stored value and not a copy. The
      // object must therefore outlive the reader and any reference taken from it.
      EXPECT_EQ(&fields.at(key), &valueAt(object, key)) << key;
      EXPECT_EQ(fields.textAt(key), textAt(object, key)) << key;
    }
    for (const auto& key : absent)
      EXPECT_TRUE(fields.at(key).is_null()) << key;
    if (count >= 5) {
      // "b" is absent, so the next name asked for wins: keys[4] holds 4. The order of the request
      // decides, since keys[1] stands earlier in the object.
      EXPECT_EQ(fields.atFirst({"b", keys[4], keys[1]}), 4);
    }
  }
  // A value that is not an object has no fields.
  for (const Json& value : {Json(nullptr), Json(7), parse(R"(["a"])")}) {
    const JsonFields fields(value);
    EXPECT_TRUE(fields.at("a").is_null());
    EXPECT_TRUE(fields.objectAt("a").is_object());
  }
}

} // namespace
