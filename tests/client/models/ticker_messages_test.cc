// The ticker's answer reader and its dismissal scope: the interval and effect rules, which
// messages are kept, the answers that are ignored whole, and a scope that is the same in every
// run.

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "models/ticker_messages.h"

using namespace tovira;

namespace {

// Joins the parts as plain text, so both arguments must already be valid JSON; a string value has
// to bring its own quotes.
std::string answerWith(const std::string& settings, const std::string& items) {
  return R"({"data":{"settings":)" + settings + R"(,"items":)" + items + "}}";
}

// A fraction is cut off first and the result is held between 3 and 60: 7.9 gives 7, 120 gives 60
// and -4 gives 3. A value that is not a number, even "10" in quotes, gives the default of 6 and
// does not spoil the answer.
TEST(TickerFeed, IntervalIsCutAndClampedAndEffectMustBeAKnownWord) {
  const std::pair<std::string, int> intervals[] = {{"1", 3},       {"120", 60}, {"7.9", 7},
                                                   {R"("10")", 6}, {"-4", 3},   {"null", 6}};
  for (const auto& [value, seconds] : intervals) {
    const auto feed = readTickerFeed(answerWith(R"({"interval_seconds":)" + value + "}", "[]"));
    ASSERT_TRUE(feed) << value;
    EXPECT_EQ(feed->intervalSeconds, seconds) << value;
  }
  // The words are compared in their exact letter case, so "SLIDE_UP" falls back to "fade" just as
  // an unknown word or a number does.
  const std::pair<std::string, std::string> effects[] = {{R"("slide_up")", "slide_up"},
                                                         {R"("slide_left")", "slide_left"},
                                                         {R"("none")", "none"},
                                                         {R"("FADE")", "fade"},
                                                         {R"("SLIDE_UP")", "fade"},
                                                         {R"("zoom")", "fade"},
                                                         {"3", "fade"}};
  for (const auto& [value, effect] : effects) {
    const auto feed = readTickerFeed(answerWith(R"({"effect":)" + value + "}", "[]"));
    ASSERT_TRUE(feed) << value;
    EXPECT_EQ(feed->effect, effect) << value;
  }
  // Settings and items of the wrong type count as absent, and the answer is still accepted with
  // its defaults. A data member of the wrong type, by contrast, refuses the whole answer.
  const auto bare = readTickerFeed(R"({"data":{"settings":[],"items":{}}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->intervalSeconds, 6);
  EXPECT_EQ(bare->effect, "fade");
  EXPECT_TRUE(bare->items.empty());
}

// Entries without a positive id or a text are dropped one by one, and the others keep their order.
TEST(TickerFeed, KeepsMessagesWithAPositiveIdAndAText) {
  const auto feed = readTickerFeed(answerWith("{}", R"([
    {"id": 5, "text": " Welcome "},
    {"id": 6.8, "revision": 2.9, "category": "tip", "text": "Tip"},
    {"id": 0, "text": "zero"},
    {"id": -3, "text": "negative"},
    {"id": 7, "text": "   "},
    {"text": "no id"},
    "not an object",
    {"id": 8, "category": 12, "text": "numbered category"}
  ])"));
  ASSERT_TRUE(feed);
  ASSERT_EQ(feed->items.size(), 3u);
  // An absent revision counts as 1 and an absent category as "info"; the text is trimmed.
  EXPECT_EQ(feed->items[0],
            (TickerItem{.id = 5, .revision = 1, .category = "info", .text = "Welcome"}));
  EXPECT_EQ(feed->items[0].dismissKey(), "5:1");
  // Fractions are cut and not rounded, so 6.8 and 2.9 give "6:2". Because the key holds the
  // revision, a later revision of a dismissed message has a different key.
  EXPECT_EQ(feed->items[1].dismissKey(), "6:2");
  EXPECT_EQ(feed->items[1].category, "tip");
  EXPECT_EQ(feed->items[2].category, "12");
}

// An id or revision of the wrong type refuses the whole answer, including the good messages beside
// it, whereas a missing id costs only its own message. The last body holds the bytes C3 28, which
// are not valid UTF-8.
TEST(TickerFeed, AnswersThatAreIgnoredWhole) {
  const std::string ignored[] = {
      "",
      "not json",
      "[]",
      R"({"data":[]})",
      R"({"items":[]})",
      answerWith("{}", R"([{"id":"7","text":"id as text"}])"),
      answerWith("{}", R"([{"id":1,"text":"fine"},{"id":2,"revision":"2","text":"x"}])"),
      answerWith("{}", R"([{"id":true,"text":"x"}])"),
      std::string(R"({"data":{"items":[{"id":1,"text":")") + "\xC3\x28" + R"("}]}})",
  };
  for (const std::string& body : ignored)
    EXPECT_FALSE(readTickerFeed(body)) << body;
}

// Only the middle part is encoded, without padding. The outer parts are plain words, so the scope
// must not depend on decoding them.
std::string tokenWithPayload(const std::string& payload) {
  return "header." + base::base64UrlEncode(payload, false) + ".signature";
}

// logout_sid comes before sid, and sid before sub; a blank member is passed over and a value is
// trimmed. The member's name is part of the scope, so equal values under different names stay
// apart. No token, or a blank one, means "guest".
TEST(TickerScope, TakesTheFirstNonBlankSessionMemberOfTheTokenPayload) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "guest"},
      {"  ", "guest"},
      {tokenWithPayload(R"({"logout_sid":"","sid":"s-42","sub":"7"})"), "user:sid:s-42"},
      {tokenWithPayload(R"({"logout_sid":" L1 ","sid":"s-42"})"), "user:logout_sid:L1"},
      {tokenWithPayload(R"({"sub":1043})"), "user:sub:1043"},
      {tokenWithPayload(R"({"email":"mia@example.com"})"), "user:email:mia@example.com"},
      // Padding left on is accepted too.
      {"h." + base::base64UrlEncode(std::string(R"({"sid":"p"})"), true) + ".s", "user:sid:p"},
  };
  for (const auto& [token, scope] : cases)
    EXPECT_EQ(tickerSessionScope(token), scope) << token.value_or("(none)");
}

TEST(TickerScope, OtherTokensTakeAHashThatIsTheSameInEveryRun) {
  // FNV-1a of "a": fixed constants, so the value does not change between runs or builds.
  EXPECT_EQ(tickerSessionScope(std::string(" a ")), "user:token:12638187200555641996");
  // These have the wrong number of parts, a payload that is not Base64 or not an object, or no
  // usable member. Each falls back to the hash of the token instead of "guest".
  const std::string opaque[] = {"opaque-token",
                                "a.b",
                                "a.b.c.d",
                                "h.!!!.s",
                                tokenWithPayload("[1,2]"),
                                tokenWithPayload(R"({"sid":"  "})")};
  for (const std::string& token : opaque) {
    const std::string scope = tickerSessionScope(token);
    EXPECT_TRUE(scope.starts_with("user:token:")) << token << " " << scope;
    EXPECT_EQ(scope, tickerSessionScope(token));
  }
  // A constant scope would pass the loop above, so this shows that the token itself enters the
  // hash.
  EXPECT_NE(tickerSessionScope(std::string("one")), tickerSessionScope(std::string("two")));
}

} // namespace
