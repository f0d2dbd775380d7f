#pragma once

// `ConnectionReviewPromptController`: whether a finished connection earns a request for a
// rating. Only sessions of at least ten minutes count, the first prompt comes with the third
// such session, and prompts are at least thirty days apart. It keeps its count and the last
// prompt time in the preferences. The controller makes one at first use and asks it after each
// disconnect by the user of an established connection.

#include <chrono>
#include <functional>

#include "base/date_time.h"
#include "base/prefs.h"
#include "base/task.h"

namespace tovira {

class ConnectionReviewPromptController {
public:
  static constexpr const char* kCountKey = "connection_review_meaningful_session_count";
  static constexpr const char* kLastPromptKey = "connection_review_last_prompt_at";
  static constexpr std::chrono::seconds kMinimumSession{600};
  static constexpr std::int64_t kSessionsBeforeFirstPrompt = 3;
  static constexpr std::chrono::seconds kMinimumInterval{30 * 24 * 3600};

  using Now = std::function<base::DateTime()>;

  // `now` gives the current time (the system's by default).
  explicit ConnectionReviewPromptController(base::Prefs& prefs, Now now = {});

  // True when the prompt is to be shown now. Fails when the preferences refuse a write; the
  // controller then shows no prompt.
  base::Task<bool> recordCompletedSession(std::chrono::milliseconds duration);

private:
  base::Prefs& prefs_;
  Now now_;
};

} // namespace tovira
