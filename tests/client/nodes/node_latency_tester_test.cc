/*
 * Checks how a latency tester works through a list of nodes: how many measurements run at once,
 * which target follows, how outcomes are reported, and what a time-out or a cancel leaves behind.
 * Most tests build a tester over heldMeasure, start a session, then call answer or advance the
 * manual clock and drain the loop so that callbacks can run. Those callbacks fill results_,
 * startedAtResult_ and summaries_, which are compared with the started_ list. The tester is a
 * local of each test and refers back to the fixture's clock and lists, so the fixture has to
 * outlive it. The last test covers the rounding of a rejection's waiting time.
 */
#include "nodes/node_latency_tester.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/loop.h"
#include "support/manual_clock.h"

namespace tovira {
namespace {

using std::chrono::milliseconds;
using Latency = std::optional<std::int64_t>;

std::vector<NodeLatencyTestTarget> targets(int count) {
  std::vector<NodeLatencyTestTarget> list;
  for (int i = 0; i < count; ++i) {
    list.push_back({"id-" + std::to_string(i), "Node " + std::to_string(i),
                    "10.0.0." + std::to_string(i + 1), 443});
  }
  return list;
}

// Drives a tester on the real loop: each measurement waits for the test to answer it, the
// time-outs run on a manual clock.
class TesterRun : public ::testing::Test {
protected:
  // Each call records its target and returns a task that stays open until answer completes it
  // under the target's name. Two targets of one name would overwrite each other in pending_.
  NodeLatencyTester::MeasureFunction heldMeasure() {
    return [this](NodeLatencyTestTarget target, milliseconds timeout) {
      EXPECT_EQ(timeout, milliseconds(4000));
      started_.push_back(target);
      ++inFlight_;
      maxInFlight_ = std::max(maxInFlight_, inFlight_);
      base::Completion<Latency> answer;
      // The task comes from the local completion while the test completes the copy in the map, so
      // both have to refer to the same pending answer.
      pending_[target.nodeName] = answer;
      auto task = answer.task();
      // The count falls when the held task completes, not when a result is reported.
      task.onComplete([this] { --inFlight_; });
      return task;
    };
  }

  // Ten slots and a 4000 ms limit are what the tests count on. Time-outs and timestamps both come
  // from clock_, so time moves only when a test advances it.
  NodeLatencyTester tester(NodeLatencyTester::MeasureFunction measure) {
    return NodeLatencyTester(std::move(measure), 10, milliseconds(4000), clock_, [this] {
      return base::DateTime::fromMilliseconds(clock_.nowMs(), false);
    });
  }

  // The result callback also notes how many measurements had started by then, which lets a test
  // tell a report made before the slot was refilled from one made after.
  NodeLatencyTestSession start(NodeLatencyTester& tester, std::vector<NodeLatencyTestTarget> list) {
    return tester.start([this](const NodeLatencyTestSummary& s) { summaries_.push_back(s); },
                        [this](const NodeLatencyTestResult& r) {
                          results_.push_back(r);
                          startedAtResult_.push_back(started_.size());
                        },
                        std::move(list), "node-latency-1");
  }

  void answer(const std::string& name, Latency latency) {
    // A name that was never started makes at() throw, so answering too early fails the test. The
    // drain afterwards lets the result callback run and the freed slot start its next target.
    pending_.at(name).complete(latency);
    base::drainLoop();
  }

  std::vector<std::string> startedNames() const {
    std::vector<std::string> names;
    for (const auto& target : started_)
      names.push_back(target.nodeName);
    return names;
  }

  testing::ManualClock clock_;
  std::vector<NodeLatencyTestTarget> started_;
  std::map<std::string, base::Completion<Latency>> pending_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  std::vector<NodeLatencyTestResult> results_;
  // How many measurements had started when each result was reported.
  std::vector<std::size_t> startedAtResult_;
  std::vector<NodeLatencyTestSummary> summaries_;
};

// Nothing drains the loop before the first assertion, so the summary has to arrive during start
// itself. It can still be awaited from the session afterwards, and a late cancel must not deliver
// it again.
TEST_F(TesterRun, EmptyListDeliversTheSummaryBeforeStartReturns) {
  auto run = tester(heldMeasure());
  auto session = start(run, {});
  ASSERT_EQ(summaries_.size(), 1u);
  const auto& summary = summaries_.front();
  EXPECT_EQ(summary.sessionId, "node-latency-1");
  EXPECT_EQ(summary.total, 0);
  EXPECT_EQ(summary.concurrency, 10);
  EXPECT_EQ(summary.success + summary.timeout + summary.failed + summary.cancelled, 0);
  EXPECT_TRUE(summary.failureLines->empty());
  auto awaited = session.summary();
  EXPECT_EQ(base::runUntilComplete(awaited).total, 0);
  session.cancel();
  base::drainLoop();
  EXPECT_EQ(summaries_.size(), 1u);
}

TEST_F(TesterRun, EachFreedSlotTakesTheNextTargetInListOrderAfterItsResult) {
  auto run = tester(heldMeasure());
  auto session = start(run, targets(25));
  // Ten measured at once, the first ten of the list, before start returned.
  EXPECT_EQ(startedNames(),
            (std::vector<std::string>{"Node 0", "Node 1", "Node 2", "Node 3", "Node 4", "Node 5",
                                      "Node 6", "Node 7", "Node 8", "Node 9"}));
  answer("Node 7", 70);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].nodeName, "Node 7");
  EXPECT_EQ(results_[0].status, NodeLatencyTestStatus::success);
  EXPECT_EQ(results_[0].latencyMs, 70);
  EXPECT_EQ(results_[0].errorMessage, "");
  EXPECT_EQ(results_[0].sessionId, "node-latency-1");
  // Reported before its slot was refilled, then the next target in list order started.
  EXPECT_EQ(startedAtResult_[0], 10u);
  EXPECT_EQ(started_.size(), 11u);
  EXPECT_EQ(started_.back().nodeName, "Node 10");

  // Eleven had started; two more answers free two slots, making thirteen, so the latest is index
  // 12.
  answer("Node 2", 20);
  answer("Node 0", 5);
  EXPECT_EQ(startedNames().back(), "Node 12");
  // Answering in list order works because each answer starts another target well ahead of i. The
  // latencies are 10 or more, since 0 would count as a failure.
  for (int i = 0; i < 25; ++i) {
    const std::string name = "Node " + std::to_string(i);
    if (name != "Node 7" && name != "Node 2" && name != "Node 0")
      answer(name, 10 + i);
  }
  EXPECT_EQ(maxInFlight_, 10);
  EXPECT_EQ(results_.size(), 25u);
  ASSERT_EQ(summaries_.size(), 1u);
  EXPECT_EQ(summaries_[0].success, 25);
  EXPECT_EQ(summaries_[0].cancelled, 0);
  EXPECT_EQ(base::runUntilComplete(session.summary()).success, 25);
}

// With 25 targets of 1 s and ten slots the work falls into waves of 10, 10 and 5, which gives the
// 3 s of elapsed time. One second is well below the 4000 ms limit, so nothing times out.
TEST_F(TesterRun, TwentyFiveOneSecondMeasurementsNeverExceedTen) {
  auto run = tester([this](NodeLatencyTestTarget, milliseconds) -> base::Task<Latency> {
    ++inFlight_;
    maxInFlight_ = std::max(maxInFlight_, inFlight_);
    co_await base::sleep(1000, clock_);
    --inFlight_;
    co_return 42;
  });
  auto session = start(run, targets(25));
  // The drain has to follow each advance: the next wave starts its sleep at the clock's current
  // time, so it must be under way before the clock moves again.
  for (int second = 0; second < 3; ++second) {
    clock_.advance(1000);
    base::drainLoop();
  }
  EXPECT_EQ(maxInFlight_, 10);
  EXPECT_EQ(results_.size(), 25u);
  ASSERT_EQ(summaries_.size(), 1u);
  EXPECT_EQ(summaries_[0].success, 25);
  EXPECT_EQ(summaries_[0].cancelled, 0);
  EXPECT_EQ(summaries_[0].elapsed, std::chrono::seconds(3));
}

TEST_F(TesterRun, OutcomesOfOneTargetBecomeTheirStatusAndText) {
  struct Case {
    const char* name;
    std::function<base::Task<Latency>()> measure;
    NodeLatencyTestStatus status;
    const char* error;
  };
  // Zero, a negative number and no value are one failure with one text. A time-out raised by the
  // measurement itself counts as failed, not as timeout, and a measure function that throws before
  // returning a task is reported like a failed task. The rejection text keeps its {seconds}
  // placeholder.
  const std::vector<Case> cases = {
      {"answers 0", [] { return base::completedTask(Latency(0)); }, NodeLatencyTestStatus::failed,
       "node latency unavailable"},
      {"answers -3", [] { return base::completedTask(Latency(-3)); }, NodeLatencyTestStatus::failed,
       "node latency unavailable"},
      {"answers nothing", [] { return base::completedTask(Latency()); },
       NodeLatencyTestStatus::failed, "node latency unavailable"},
      {"rejected",
       [] {
         return base::failedTask<Latency>(NodeLatencyRejectedException(
             NodeLatencyRejectedException::kMessageTemplate, milliseconds(1500)));
       },
       NodeLatencyTestStatus::failed,
       "Testing too frequently. Please try again in {seconds} seconds."},
      {"own time-out in time", [] { return base::failedTask<Latency>(base::TimeoutError(800)); },
       NodeLatencyTestStatus::failed, "Request timed out"},
      {"throws before a task",
       []() -> base::Task<Latency> { throw base::StateError("service gone"); },
       NodeLatencyTestStatus::failed, "service gone"},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so the previous case's reports are cleared to keep the counts
    // at one.
    results_.clear();
    summaries_.clear();
    auto run = tester([&c](NodeLatencyTestTarget, milliseconds) { return c.measure(); });
    auto session = start(run, targets(1));
    base::runUntilComplete(session.summary());
    ASSERT_EQ(results_.size(), 1u) << c.name;
    EXPECT_EQ(results_[0].status, c.status) << c.name;
    EXPECT_EQ(results_[0].errorMessage, c.error) << c.name;
    EXPECT_EQ(results_[0].latencyMs, std::nullopt) << c.name;
    ASSERT_EQ(summaries_.size(), 1u);
    EXPECT_EQ(summaries_[0].failed, 1) << c.name;
    // A failure line is the node name, a colon and the error text, for example "Node 0: service
    // gone".
    EXPECT_EQ(*summaries_[0].failureLines,
              std::vector<std::string>{std::string("Node 0: ") + c.error});
  }
}

TEST_F(TesterRun, InvalidEndpointsAreNotMeasuredAndHostsAreTrimmed) {
  auto run = tester(heldMeasure());
  auto session = start(run, {{"a", "Blank host", "  ", 443},
                             {"b", "No port", "10.0.0.1", 0},
                             {"c", "Padded", "  node.example \t", 8443}});
  // Checked before any drain, so the valid target is measured during start, and the two invalid
  // ones never reach the measure function.
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].host, "node.example");
  EXPECT_EQ(started_[0].port, 8443);
  base::drainLoop();
  ASSERT_EQ(results_.size(), 2u);
  for (const auto& result : results_) {
    EXPECT_EQ(result.status, NodeLatencyTestStatus::failed);
    EXPECT_EQ(result.errorMessage, "node endpoint invalid");
  }
  answer("Padded", 31);
  ASSERT_EQ(results_.size(), 3u);
  EXPECT_EQ(results_[2].host, "node.example");
  ASSERT_EQ(summaries_.size(), 1u);
  EXPECT_EQ(summaries_[0].failed, 2);
  EXPECT_EQ(summaries_[0].success, 1);
}

TEST_F(TesterRun, TimeOutAbandonsTheMeasurementAndIgnoresItsLateAnswer) {
  auto run = tester(heldMeasure());
  auto session = start(run, targets(2));
  // Answered at time 0, which leaves Node 0 as the one measurement the clock can time out.
  answer("Node 1", 12);
  // The limit is hit exactly: nothing at 3999 ms, a time-out at 4000 ms.
  clock_.advance(3999);
  base::drainLoop();
  EXPECT_EQ(results_.size(), 1u);
  clock_.advance(1);
  base::drainLoop();
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_EQ(results_[1].nodeName, "Node 0");
  EXPECT_EQ(results_[1].status, NodeLatencyTestStatus::timeout);
  EXPECT_EQ(results_[1].errorMessage, "node latency timed out");
  ASSERT_EQ(summaries_.size(), 1u);
  EXPECT_EQ(summaries_[0].timeout, 1);
  EXPECT_EQ(*summaries_[0].failureLines,
            std::vector<std::string>{"Node 0: node latency timed out"});

  answer("Node 0", 80); // too late
  EXPECT_EQ(results_.size(), 2u);
  EXPECT_EQ(summaries_.size(), 1u);
}

TEST_F(TesterRun, CancelStopsStartsAndReportsAndSummarisesOnceTheFlightHasLanded) {
  auto run = tester(heldMeasure());
  auto session = start(run, targets(25));
  ASSERT_EQ(started_.size(), 10u);
  session.cancel();
  EXPECT_TRUE(session.isCancelled());
  EXPECT_TRUE(summaries_.empty());
  for (int i = 0; i < 9; ++i)
    answer("Node " + std::to_string(i), 10);
  EXPECT_TRUE(results_.empty());
  EXPECT_EQ(started_.size(), 10u);
  EXPECT_TRUE(summaries_.empty());
  // The last one times out instead of answering.
  clock_.advance(4000);
  base::drainLoop();
  EXPECT_TRUE(results_.empty());
  ASSERT_EQ(summaries_.size(), 1u);
  const auto& summary = summaries_[0];
  // All 25 count as cancelled: nine answered after the cancel, one timed out and fifteen never
  // started.
  EXPECT_EQ(summary.total, 25);
  EXPECT_EQ(summary.cancelled, 25);
  EXPECT_EQ(summary.success + summary.timeout + summary.failed, 0);
  session.cancel();
  base::drainLoop();
  EXPECT_EQ(summaries_.size(), 1u);
  EXPECT_EQ(base::runUntilComplete(session.summary()).cancelled, 25);
}

// The two answers free two slots, so all twelve targets have started before the cancel. One
// success and one failure were reported (an answer of 0 fails), which leaves 12 - 2 = 10
// cancelled.
TEST_F(TesterRun, CancelAfterSomeResultsCountsOnlyWhatWasNotReported) {
  auto run = tester(heldMeasure());
  auto session = start(run, targets(12));
  answer("Node 4", 10);
  answer("Node 5", 0);
  EXPECT_EQ(results_.size(), 2u);
  session.cancel();
  // Nothing in flight remains unanswered except the ten started; answer them all.
  for (const auto& target : std::vector<NodeLatencyTestTarget>(started_)) {
    // Node 4 and Node 5 were completed before the cancel and must not be completed twice.
    if (!pending_.at(target.nodeName).isCompleted())
      answer(target.nodeName, 10);
  }
  EXPECT_EQ(results_.size(), 2u);
  ASSERT_EQ(summaries_.size(), 1u);
  EXPECT_EQ(summaries_[0].success, 1);
  EXPECT_EQ(summaries_[0].failed, 1);
  EXPECT_EQ(summaries_[0].cancelled, 10);
}

TEST_F(TesterRun, CancelWithNothingInFlightSummarisesAtOnce) {
  auto run =
      tester([](NodeLatencyTestTarget, milliseconds) { return base::completedTask(Latency(9)); });
  auto session = start(run, targets(3));
  base::drainLoop();
  ASSERT_EQ(summaries_.size(), 1u);
  session.cancel();
  EXPECT_EQ(summaries_.size(), 1u);
  EXPECT_EQ(summaries_[0].success, 3);
  EXPECT_EQ(summaries_[0].cancelled, 0);
}

// Part of a second counts as a whole one, so 1 ms gives 1 and 60001 ms gives 61, while zero and
// negative waits give 0.
TEST(NodeLatencyRejectedException, RetryAfterSecondsRoundsUp) {
  const std::vector<std::pair<int, std::int64_t>> cases = {{1500, 2}, {1000, 1}, {0, 0},
                                                           {-20, 0},  {1, 1},    {60001, 61}};
  for (const auto& [ms, seconds] : cases) {
    NodeLatencyRejectedException rejected(NodeLatencyRejectedException::kMessageTemplate,
                                          milliseconds(ms));
    EXPECT_EQ(rejected.retryAfterSeconds(), seconds) << ms;
  }
}

} // namespace
} // namespace tovira
