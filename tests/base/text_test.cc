/*
 * Runs tables of short strings through the helpers for trimming, white space, case mapping and
 * case-blind equality. Where a helper has a Unicode and an ASCII form, the expected results stand
 * side by side, so a character that only one of them knows shows as a difference between columns.
 * Malformed UTF-8 and embedded NULs are among the inputs, and one test takes its expected values
 * from GLib at run time.
 */
#include "base/text.h"

#include <glib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace tovira::base;

namespace {

TEST(Text, TrimmingTakesOnlyTheChosenWhiteSpaceSet) {
  struct Case {
    std::string text;
    std::string unicode; // trimView
    std::string ascii;   // trimAsciiView, C's white space
    std::string blanks;  // trimAsciiView with blanks and line breaks
  };
  const std::string nbsp = "\xc2\xa0", ideographic = "\xe3\x80\x80", bom = "\xef\xbb\xbf",
                    nextLine = "\xc2\x85", lineSeparator = "\xe2\x80\xa8",
                    zeroWidth = "\xe2\x80\x8b";
  // The vertical tab and form feed row separates the two ASCII sets: C's white space includes both
  // characters, blanks with line breaks includes neither, so the last column keeps them.
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"  \t\r\n ", "", "", ""},
      {" a b ", "a b", "a b", "a b"},
      {"\v\fname\v", "name", "name", "\v\fname\v"},
      {nbsp + "名前" + ideographic, "名前", nbsp + "名前" + ideographic,
       nbsp + "名前" + ideographic},
      {bom + "x" + nextLine + lineSeparator, "x", bom + "x" + nextLine + lineSeparator,
       bom + "x" + nextLine + lineSeparator},
      // Zero-width space is not white space; a lone lead byte of a blank stays.
      {zeroWidth + "x", zeroWidth + "x", zeroWidth + "x", zeroWidth + "x"},
      {"x\xc2", "x\xc2", "x\xc2", "x\xc2"},
      {"\xe3\x80", "\xe3\x80", "\xe3\x80", "\xe3\x80"},
      {std::string(" a\0b ", 5), std::string("a\0b", 3), std::string("a\0b", 3),
       std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trimView(c.text), c.unicode);
    // The view and the text form must agree on every input.
    EXPECT_EQ(trimText(c.text), c.unicode);
    EXPECT_EQ(trimAsciiView(c.text), c.ascii);
    EXPECT_EQ(trimAscii(c.text, kBlanksAndLineBreaks), c.blanks);
  }
  // The line break is not in the given set and stops the trimming from the right, so the tab and
  // blank before it stay, while the leading " \t" goes.
  EXPECT_EQ(trimAsciiView(" \tvalue\t \r\n", " \t"), "value\t \r\n");
}

TEST(Text, UnicodeSpaceIsWhiteSpacePropertyPlusByteOrderMark) {
  for (char32_t c : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u,
                     0x200Au, 0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u, 0xFEFFu}) {
    EXPECT_TRUE(isUnicodeSpace(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Several of these lie right beside a blank: 0x08 and 0x0E enclose the run 0x09 to 0x0D, and
  // 0x200B follows 0x200A.
  for (char32_t c : {0x00u, 0x08u, 0x0Eu, 0x1Cu, 0x41u, 0x180Eu, 0x200Bu, 0x2060u, 0xFFFEu}) {
    EXPECT_FALSE(isUnicodeSpace(c)) << std::hex << static_cast<unsigned>(c);
  }
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape.
  const std::string text = "a\xe2\x80\x89"
                           "b";
  EXPECT_EQ(unicodeSpaceLengthAt(text, 0), 0u);
  // The blank takes bytes 1 to 3 of five. Index 2 falls inside it and gives 0, and so does the
  // index just past the end.
  EXPECT_EQ(unicodeSpaceLengthAt(text, 1), 3u);
  EXPECT_EQ(unicodeSpaceLengthAt(text, 2), 0u);
  EXPECT_EQ(unicodeSpaceLengthAt(text, text.size()), 0u);

  // A pattern's white space is the same set without the next-line control.
  struct Case {
    std::string text;
    std::size_t unicode, pattern;
  };
  // "\xc2\x85" is the row where the sets part, 2 against 0. A lone "\xc2" is an incomplete
  // sequence and has length 0 in both.
  const std::vector<Case> cases = {
      {"\t", 1, 1},           {"\xc2\xa0", 2, 2}, {"\xc2\x85", 2, 0}, {"\xef\xbb\xbf", 3, 3},
      {"\xe3\x80\x80", 3, 3}, {"x", 0, 0},        {"\xc2", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicodeSpaceLengthAt(c.text, 0), c.unicode) << c.text;
    EXPECT_EQ(patternSpaceLengthAt(c.text, 0), c.pattern) << c.text;
  }
}

TEST(Text, CaseMapsUnicodeOrAsciiOnlyAsAsked) {
  struct Case {
    std::string text;
    std::string lower, upper;           // Unicode
    std::string asciiLower, asciiUpper; // ASCII letters only
  };
  // Unicode upper case can change the number of letters: "straße" becomes "STRASSE", while the
  // ASCII form leaves the ß alone and gives "STRAßE".
  const std::vector<Case> cases = {
      {"", "", "", "", ""},
      {"MiXeD-09_", "mixed-09_", "MIXED-09_", "mixed-09_", "MIXED-09_"},
      {"ÄRGER.example", "ärger.example", "ÄRGER.EXAMPLE", "Ärger.example", "ÄRGER.EXAMPLE"},
      {"straße", "straße", "STRASSE", "straße", "STRAßE"},
      // Not UTF-8: only the ASCII letters change, the other bytes stay.
      {"A\xff"
       "b",
       "a\xff"
       "b",
       "A\xff"
       "B",
       "a\xff"
       "b",
       "A\xff"
       "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lowerText(c.text), c.lower);
    EXPECT_EQ(upperText(c.text), c.upper);
    EXPECT_EQ(asciiLower(c.text), c.asciiLower);
    EXPECT_EQ(asciiUpper(c.text), c.asciiUpper);
  }
}

// Names are mostly ASCII words around a character without case (a middle dot, an emoji, CJK);
// upper-casing them in place must give what GLib's full mapping gives for every text.
TEST(Text, UpperCaseOfMixedNamesIsGLibs) {
  // Some of these change their size in bytes: the ligature U+FB01 takes three and becomes the two
  // letters "FI". An in-place mapping must cope with that even after plain ASCII words.
  const std::vector<std::string> texts = {
      "Node 7 \u00b7 Hysteria2",
      "\U0001f1ed\U0001f1f0 hong kong \u00b7 vless",
      "\u9999\u6e2f-01",
      "caf\u00e9 \u00b7 a",
      "stra\u00dfe \u00b7 x",
      "\ufb01le \u00b7 y",
      "\u24d0 circled",
      "roman \u217b",
      "iota \u0345 \u00b7 z",
      "dot i\u0307 \u00b7 w",
      "\u01c5 title",
      "\u00b5 micro",
  };
  for (const auto& text : texts) {
    // GLib allocates the result, and the caller frees it. EXPECT_EQ does not leave the loop on a
    // mismatch, so the free is always reached.
    gchar* expected = g_utf8_strup(text.c_str(), -1);
    EXPECT_EQ(upperText(text), expected) << text;
    g_free(expected);
  }
}

TEST(Text, AsciiCaseInsensitiveEquality) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The last two rows differ in case or letter only after a NUL. A comparison that stopped there
  // would call "a\0B" and "a\0C" equal.
  const std::vector<Case> cases = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"Date", "Dates", false},
      {"Ä", "ä", false}, // ASCII letters only
      {std::string("a\0B", 3), std::string("A\0b", 3), true},
      {std::string("a\0B", 3), std::string("a\0C", 3), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(equalsIgnoreAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

} // namespace
