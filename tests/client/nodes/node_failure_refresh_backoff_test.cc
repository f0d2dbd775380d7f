/*
 * Checks the gate that spaces out node refreshes, and the function that decides which failures
 * count as lost connections. A refresh opens with tryBegin, which hands out a ticket, and closes
 * when that ticket goes to complete; reset drops the open one. Time and randomness come from
 * fixture fields, so a test moves the clock by assigning now_.
 */
#include "nodes/node_failure_refresh_backoff.h"

#include <cmath>

#include <gtest/gtest.h>

#include "base/errors.h"

namespace tovira {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

class Backoff : public ::testing::Test {
protected:
  // The lambdas read the fixture's fields on each call, so a gate that already exists sees later
  // changes to now_ and random_.
  NodeFailureRefreshBackoff make() {
    return NodeFailureRefreshBackoff([this] { return now_; }, [this] { return random_; });
  }
  base::DateTime now_ = base::DateTime::local(2026, 5, 1, 9, 0);
  double random_ = 0.5;
};

TEST(NodeFailureRefreshBackoffDelay, DoublesFromThirtySecondsUpToHalfAnHour) {
  // The delay is 30 s doubled n - 1 times: 6 gives 960, while 7 would give 1920 and is held at
  // 1800. The rows for 31 and 1000 make sure that large counts stay at the cap.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {-1, 0},  {0, 0},   {1, 30},   {2, 60},   {3, 120},   {4, 240},
      {5, 480}, {6, 960}, {7, 1800}, {8, 1800}, {31, 1800}, {1000, 1800}};
  for (const auto& [n, s] : cases)
    EXPECT_EQ(NodeFailureRefreshBackoff::baseDelayAfterRefresh(n), seconds(s)) << n;
}

TEST_F(Backoff, OneRefreshAtATime) {
  auto backoff = make();
  const auto ticket = backoff.tryBegin();
  ASSERT_TRUE(ticket);
  EXPECT_FALSE(backoff.tryBegin());
  backoff.reset();
  const auto next = backoff.tryBegin();
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *ticket);
}

TEST_F(Backoff, NextRefreshWaitsTheJitteredDelayFromTheBeginningOfTheLast) {
  for (double random : {0.0, 0.5, 0.999999}) {
    random_ = random;
    auto backoff = make();
    const base::DateTime began = now_;
    const auto ticket = backoff.tryBegin();
    ASSERT_TRUE(ticket);
    // Finishing 20 s late must not push the next start back, since the wait counts from began.
    now_ = began + seconds(20);
    backoff.complete(*ticket);
    const auto wait = *backoff.nextAllowed() - began;
    EXPECT_GE(wait, seconds(30)) << random;
    EXPECT_LE(wait, seconds(36)) << random;
    // For random 0.5 the jitter is 30,000,000 * 0.2 * 0.5 = 3,000,000 microseconds, so the wait is
    // 33 s.
    EXPECT_EQ(wait, microseconds(30'000'000 + std::llround(30'000'000 * 0.2 * random)));
    now_ = began + wait - microseconds(1);
    EXPECT_FALSE(backoff.tryBegin()) << random;
    now_ = began + wait;
    EXPECT_TRUE(backoff.tryBegin()) << random;
    now_ = began;
  }
}

TEST_F(Backoff, SeventhRefreshWaitsHalfAnHourPlusJitter) {
  for (double random : {0.0, 0.999999}) {
    random_ = random;
    auto backoff = make();
    std::optional<std::int64_t> ticket;
    for (int refresh = 1; refresh <= 7; ++refresh) {
      if (backoff.nextAllowed())
        now_ = *backoff.nextAllowed();
      ticket = backoff.tryBegin();
      ASSERT_TRUE(ticket) << refresh;
      backoff.complete(*ticket);
    }
    // The clock has not moved since the seventh start, so this is its full delay: 1800 s plus at
    // most a fifth, 2160 s.
    const auto wait = *backoff.nextAllowed() - now_;
    EXPECT_GE(wait, seconds(1800));
    EXPECT_LE(wait, seconds(2160));
  }
}

TEST_F(Backoff, StaleTicketCannotEndANewerRefresh) {
  auto backoff = make();
  const auto stale = backoff.tryBegin();
  backoff.reset();
  const auto current = backoff.tryBegin();
  ASSERT_TRUE(stale && current);
  // The old ticket is ignored, so the newer refresh stays active and still blocks another.
  backoff.complete(*stale);
  EXPECT_EQ(backoff.activeTicket(), current);
  EXPECT_FALSE(backoff.tryBegin());
  backoff.complete(*current);
  EXPECT_FALSE(backoff.activeTicket());
}

TEST(NodeConnectivityFailure, OnlyTheTwoNodeTextsCount) {
  struct Case {
    std::exception_ptr failure;
    bool counts;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(base::StateError("Node failed, unable to connect ")), true},
      {std::make_exception_ptr(base::Exception("Node failed, unable to connect")), true},
      {std::make_exception_ptr(base::StateError("Selected node is missing from manifest")), true},
      {std::make_exception_ptr(base::StateError("Node failed")), false},
      {std::make_exception_ptr(base::StateError("selected node X is missing from manifest")),
       false},
      {std::make_exception_ptr(base::TimeoutError(4000)), false},
      {nullptr, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isNodeConnectivityFailure(c.failure), c.counts) << base::describeException(c.failure);
}

} // namespace
} // namespace tovira
