/*
 * Admits one refresh at a time by ticket and recognises failures by their formatted text. A
 * successful tryBegin counts the refresh, fixes the next permitted time and occupies the slot
 * until complete gets the same ticket or reset clears it. Refused calls change nothing, so asking
 * often does not lengthen the wait.
 */
#include "nodes/node_failure_refresh_backoff.h"

#include <cmath>
#include <memory>
#include <random>
#include <string_view>

#include "base/text.h"
#include "models/runtime_error.h"

namespace tovira {

namespace {

constexpr std::string_view kNodeFailed = "Node failed, unable to connect";
constexpr std::string_view kNodeMissing = "Selected node is missing from manifest";

NodeFailureRefreshBackoff::Random defaultRandom() {
  // std::function needs a copyable target, so the engine is shared: copies of the function advance
  // one sequence.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

bool isNodeText(const std::string& text) {
  const std::string_view trimmed = base::trimView(text);
  return trimmed == kNodeFailed || trimmed == kNodeMissing;
}

} // namespace

NodeFailureRefreshBackoff::NodeFailureRefreshBackoff(Now now, Random random)
    : now_(std::move(now)), random_(random ? std::move(random) : defaultRandom()) {}

std::chrono::microseconds NodeFailureRefreshBackoff::baseDelayAfterRefresh(std::int64_t n) {
  if (n < 1)
    return std::chrono::microseconds(0);
  // Capping the exponent keeps the shift and the microsecond product within 64 bits. The sixth
  // refresh gives 30 s × 32 = 960 s; the seventh would give 1920 s and is cut to 1800 s.
  const std::int64_t exponent = std::min<std::int64_t>(n - 1, 30);
  const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(kBaseDelay) *
                     (std::int64_t(1) << exponent);
  return std::min<std::chrono::microseconds>(delay, kMaximumDelay);
}

std::optional<std::int64_t> NodeFailureRefreshBackoff::tryBegin() {
  if (activeTicket_)
    return std::nullopt;
  const base::DateTime now = now_();
  if (nextAllowed_ && now.isBefore(*nextAllowed_))
    return std::nullopt;
  const std::int64_t n = ++refreshes_;
  const auto base = baseDelayAfterRefresh(n);
  // Jitter is added after the cap, so a 1800 s base can become nearly 2160 s.
  const auto extra = std::chrono::microseconds(static_cast<std::int64_t>(
      std::round(static_cast<double>(base.count()) * kJitterFraction * random_())));
  nextAllowed_ = now + base + extra;
  activeTicket_ = ++ticketSequence_;
  return activeTicket_;
}

void NodeFailureRefreshBackoff::complete(std::int64_t ticket) {
  if (activeTicket_ && *activeTicket_ == ticket)
    activeTicket_.reset();
}

void NodeFailureRefreshBackoff::reset() {
  refreshes_ = 0;
  nextAllowed_.reset();
  activeTicket_.reset();
  // The sequence never restarts, so a ticket from before the reset cannot equal a later one.
  ++ticketSequence_;
}

bool isNodeConnectivityFailure(const std::exception& failure) {
  return isNodeText(formatRuntimeError(failure));
}

bool isNodeConnectivityFailure(std::exception_ptr failure) {
  if (!failure)
    return false;
  return isNodeText(formatRuntimeError(failure));
}

} // namespace tovira
