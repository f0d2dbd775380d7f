#pragma once

// Paces the node-list refreshes that follow a broken or missing node: one at a time, and each
// further one since the last reset only after an exponentially growing, jittered delay counted
// from the beginning of the previous one. The controller holds one for its whole life.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

#include "base/date_time.h"

namespace tovira {

class NodeFailureRefreshBackoff {
public:
  using Now = std::function<base::DateTime()>;
  // Uniform reals in [0, 1).
  using Random = std::function<double()>;

  static constexpr std::chrono::seconds kBaseDelay{30};
  static constexpr std::chrono::seconds kMaximumDelay{1800};
  static constexpr double kJitterFraction = 0.2;

  explicit NodeFailureRefreshBackoff(Now now = &base::DateTime::now, Random random = {});

  // A ticket when a refresh may begin now (the caller must `complete` it), else none.
  std::optional<std::int64_t> tryBegin();
  // Ends the refresh of `ticket`; any other ticket changes nothing.
  void complete(std::int64_t ticket);
  // Forgets all history; a refresh still running can no longer end a later one.
  void reset();

  // 0 below 1; 30 s × 2^min(n − 1, 30), at most 1800 s.
  static std::chrono::microseconds baseDelayAfterRefresh(std::int64_t n);

  std::optional<base::DateTime> nextAllowed() const { return nextAllowed_; }
  std::optional<std::int64_t> activeTicket() const { return activeTicket_; }

private:
  Now now_;
  Random random_;
  std::int64_t refreshes_ = 0;
  std::optional<base::DateTime> nextAllowed_;
  std::optional<std::int64_t> activeTicket_;
  std::int64_t ticketSequence_ = 0;
};

// Whether connecting failed because the chosen node is broken or missing: the failure's
// user-facing text, trimmed, is one of the two node texts.
bool isNodeConnectivityFailure(std::exception_ptr failure);
bool isNodeConnectivityFailure(const std::exception& failure);

} // namespace tovira
