// `parseJson` decodes with simdjson for speed but must give exactly what nlohmann's parser gives:
// the same values, key order, integer vs real kinds, and the same refusals.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace tovira::base {
namespace {

std::string kinds(const Json& value) {
  std::string out;
  switch (value.type()) {
  case Json::value_t::object:
    out += "{";
    for (const auto& [key, member] : value.items())
      out += key + ":" + kinds(member) + ",";
    return out + "}";
  case Json::value_t::array:
    out += "[";
    for (const auto& member : value)
      out += kinds(member) + ",";
    return out + "]";
  default:
    return value.type_name() + std::string(value.is_number_unsigned() ? "u" : "") +
           std::string(value.is_number_float() ? "f" : "") + "=" + value.dump();
  }
}

TEST(ParseJson, GivesWhatNlohmannGives) {
  std::string deep;
  for (int i = 0; i < 1500; ++i)
    deep += "[";
  for (int i = 0; i < 1500; ++i)
    deep += "]";
  const std::vector<std::string> accepted = {
      R"({"b":1,"a":2.0,"c":[true,false,null],"d":{"z":"\u00e9\ud83d\ude00","y":""}})",
      R"({"k":1,"k":2,"j":3})",
      R"([0,-1,1e2,1E-2,-12.50,9223372036854775807,9223372036854775808,18446744073709551615])",
      "[18446744073709551616, -9223372036854775809, 1.7976931348623157e308]",
      " \n\t{\"\\u0000\":\"a\\\\b\\\"c\\/d\\n\"} \r\n",
      "\"just text\"",
      "42",
      "[]",
      deep,
  };
  for (const auto& text : accepted) {
    const Json expected = Json::parse(text);
    const Json actual = parseJson(text);
    EXPECT_EQ(kinds(actual), kinds(expected)) << text.substr(0, 80);
    EXPECT_EQ(actual.dump(), expected.dump()) << text.substr(0, 80);
    EXPECT_EQ(tryParseJson(text)->dump(), expected.dump()) << text.substr(0, 80);
  }

  // The one known difference: "-0" is a signed zero for nlohmann and an unsigned one here; the
  // value, its text and every reader's result are the same.
  EXPECT_EQ(parseJson("-0"), Json::parse("-0"));
  EXPECT_TRUE(parseJson("-0").is_number_integer());

  const std::vector<std::string> refused = {
      "",         " ",           "{",   "[1,]",      "{\"a\":1,}", "01",  "1.",
      "\"\xff\"", "\"\\ud800\"", "nul", "{\"a\" 1}", "[1] [2]",    "'a'", "NaN",
  };
  for (const auto& text : refused) {
    std::string expected;
    try {
      const Json parsed = Json::parse(text);
      EXPECT_TRUE(parsed.is_discarded());
      ADD_FAILURE() << "nlohmann accepts " << text;
    } catch (const nlohmann::json::exception& e) {
      expected = e.what();
    }
    try {
      const Json parsed = parseJson(text);
      EXPECT_TRUE(parsed.is_discarded());
      ADD_FAILURE() << "accepted " << text;
    } catch (const FormatError& e) {
      EXPECT_EQ(e.message(), expected) << text;
    }
    EXPECT_FALSE(tryParseJson(text).has_value()) << text;
  }
}

TEST(ParseJson, RepeatedKeyKeepsItsFirstPlaceAndTakesTheLastValue) {
  struct Case {
    std::string text;
    std::string expected; // compact, as parsed
  };
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":1,"a":2,"b":0,"a":3})", R"({"a":3,"b":0})"},
      {R"({"a":[1,2],"b":0,"a":"t"})", R"({"a":"t","b":0})"},
      // A repeated object replaces the earlier one whole, never merges with it.
      {R"({"o":{"x":1,"y":2},"p":0,"o":{"y":3}})", R"({"o":{"y":3},"p":0})"},
      {R"({"o":{"k":1,"k":2},"o":{"k":3,"j":4,"k":5}})", R"({"o":{"k":5,"j":4}})"},
      // Keys are compared as decoded text, byte for byte.
      {R"({"a":1,"\u0061":2,"A":3})", R"({"a":2,"A":3})"},
      {R"({"":1,"\u0000":2,"":3,"\u0000x":4})", R"({"":3,"\u0000":2,"\u0000x":4})"},
      {R"({"a":1,"a":null})", R"({"a":null})"},
  };
  // Each case once as it is and once behind enough distinct keys that the object is a large one.
  std::string padding;
  for (int i = 0; i < 200; ++i)
    padding += "\"pad" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  for (const Case& c : cases) {
    for (const std::string& prefix : {std::string(), padding}) {
      const std::string text = "{" + prefix + c.text.substr(1);
      SCOPED_TRACE(text.substr(0, 60) + " (" + std::to_string(text.size()) + " bytes)");
      ASSERT_TRUE(tryParseJsonFast(text).has_value());
      EXPECT_EQ(parseJson(text).dump(), "{" + prefix + c.expected.substr(1));
      EXPECT_EQ(parseJson(text).dump(), Json::parse(text).dump());
    }
  }

  // Thousands of keys, every one given again later in the reverse order, some of them twice.
  std::string text = "{";
  for (int i = 0; i < 3000; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  for (int i = 2999; i >= 0; i -= 3)
    text += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
  for (int i = 0; i < 3000; i += 7)
    text += "\"k" + std::to_string(i) + "\":{\"last\":" + std::to_string(i) + "},";
  text += "\"end\":true}";
  const Json wide = parseJson(text);
  ASSERT_EQ(wide.size(), 3001u);
  EXPECT_EQ(wide.begin().key(), "k0");
  EXPECT_EQ(wide["k0"], Json::parse(R"({"last":0})"));
  EXPECT_EQ(wide["k2999"], Json::parse("[2999]"));
  EXPECT_EQ(wide["k1"], 1);
  EXPECT_EQ(kinds(wide), kinds(Json::parse(text)));
}

} // namespace
} // namespace tovira::base
