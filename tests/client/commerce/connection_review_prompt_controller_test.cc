// The connection-review prompt rule against the real preferences file and a clock the test sets.

#include "commerce/connection_review_prompt_controller.h"

#include <chrono>

#include "base/prefs.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

using base::DateTime;
using base::runUntilComplete;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

class ConnectionReviewPromptTest : public testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    prefs = std::make_unique<base::Prefs>(base::Prefs::defaultPath());
    controller.emplace(*prefs, [this] { return now; });
  }
  void TearDown() override {
    controller.reset();
    prefs.reset();
    Sandbox::TearDown();
  }

  bool record(milliseconds duration) {
    return runUntilComplete(controller->recordCompletedSession(duration));
  }

  std::unique_ptr<base::Prefs> prefs;
  DateTime now = DateTime::utc(2026, 12, 1, 12);
  std::optional<ConnectionReviewPromptController> controller;
};

TEST_F(ConnectionReviewPromptTest, TheThirdLongSessionPromptsThenThirtyDaysPass) {
  constexpr milliseconds kLong = seconds(600);
  struct Step {
    hours after; // time moved on before the session ends
    milliseconds duration;
    bool prompt;
    std::int64_t count;
  } steps[] = {
      {hours(0), milliseconds(599'999), false, 0}, // not counted
      {hours(0), kLong, false, 1},
      {hours(1), kLong, false, 2},
      {hours(1), kLong, true, 3},
      {hours(24), kLong, false, 4},
      {hours(30 * 24 - 26), kLong, false, 5}, // two hours short of 30 days after the prompt
      {hours(2), kLong, true, 6},             // exactly 30 days after it
  };
  const DateTime start = now;
  for (const auto& step : steps) {
    now = now + step.after;
    EXPECT_EQ(record(step.duration), step.prompt) << (now - start).count();
    EXPECT_EQ(prefs->getInt(ConnectionReviewPromptController::kCountKey).value_or(0), step.count);
  }
  EXPECT_EQ(prefs->getString(ConnectionReviewPromptController::kLastPromptKey),
            now.toUtc().toIso8601String());
  EXPECT_TRUE(prefs->getString(ConnectionReviewPromptController::kLastPromptKey)->ends_with("Z"));
}

TEST_F(ConnectionReviewPromptTest, LastPromptTimesInTheFutureHoldOffAndUnreadableOnesDoNot) {
  ASSERT_TRUE(runUntilComplete(prefs->setInt(ConnectionReviewPromptController::kCountKey, 5)));
  const DateTime future = now + hours(24 * 10);
  struct Case {
    std::string stored;
    DateTime at;
    bool prompt;
  } cases[] = {
      {future.toIso8601String(), now, false},
      {future.toIso8601String(), future + hours(24 * 30) - seconds(1), false},
      {future.toIso8601String(), future + hours(24 * 30), true},
      {"not a time", now, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(runUntilComplete(
        prefs->setString(ConnectionReviewPromptController::kLastPromptKey, c.stored)));
    now = c.at;
    EXPECT_EQ(record(seconds(754)), c.prompt) << c.stored;
  }
}

} // namespace
} // namespace tovira
