/*
 * Decides on a prompt through three gates in turn: session length, number of counted sessions, and
 * time since the last prompt. The new prompt time is stored before the answer is true, so a
 * refused write can't lead to repeated prompts.
 */
#include "commerce/connection_review_prompt_controller.h"

#include "base/errors.h"

namespace tovira {

namespace {

constexpr const char* kStoreRefused = "Connection review preferences could not be stored";

} // namespace

ConnectionReviewPromptController::ConnectionReviewPromptController(base::Prefs& prefs, Now now)
    : prefs_(prefs), now_(std::move(now)) {
  if (!now_)
    now_ = [] { return base::DateTime::nowUtc(); };
}

base::Task<bool>
ConnectionReviewPromptController::recordCompletedSession(std::chrono::milliseconds duration) {
  if (duration < kMinimumSession)
    co_return false;
  // Counted before the interval is looked at, so the count also grows while prompts are held off.
  // A stored 2 becomes 3 and passes the next gate.
  const std::int64_t count = prefs_.getInt(kCountKey).value_or(0) + 1;
  base::Task<bool> counting = prefs_.setInt(kCountKey, count);
  if (!co_await std::move(counting))
    throw base::StateError(kStoreRefused);
  if (count < kSessionsBeforeFirstPrompt)
    co_return false;
  const base::DateTime now = now_().toUtc();
  // A missing or unreadable time does not hold the prompt off.
  if (const auto stored = prefs_.getString(kLastPromptKey)) {
    // A time in the future (the clock was set back) also holds the prompt off.
    if (const auto last = base::DateTime::tryParse(*stored);
        last && now - last->toUtc() < kMinimumInterval)
      co_return false;
  }
  base::Task<bool> stamping = prefs_.setString(kLastPromptKey, now.toIso8601String());
  if (!co_await std::move(stamping))
    throw base::StateError(kStoreRefused);
  co_return true;
}

} // namespace tovira
