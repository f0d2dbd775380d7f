/*
 * Runs a batch of latency measurements with a cap on how many are in flight, and reports each
 * result and a final summary. start() builds a shared Run whose schedule() fills the free slots;
 * each finished target comes back through completeTarget(), which counts it and schedules again.
 * finishIfReady() is called after every such step and by cancel() through the session's hook, and
 * delivers the summary once nothing is left to wait for. The counters are plain integers without
 * locking, so completions, timers and cancel() have to run on one thread.
 */
#include "nodes/node_latency_tester.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/text.h"
#include "models/runtime_error.h"

namespace tovira {

namespace {

// How one measurement ended: in time with a value or a failure, or not in time.
struct MeasureOutcome {
  bool timedOut = false;
  std::optional<std::int64_t> latencyMs;
  std::exception_ptr error;
};

// Races the measurement against its deadline. A late answer is ignored: the measurement is
// abandoned, not stopped (it bounds its own work).
base::Task<MeasureOutcome> raceAgainstDeadline(base::Task<std::optional<std::int64_t>> inner,
                                               unsigned ms, base::Clock* clock) {
  // Both callbacks hold a copy of this completion, and the one that fires first decides the
  // outcome.
  base::Completion<MeasureOutcome> race;
  auto state = inner.state();
  state->onComplete([race, state]() mutable {
    MeasureOutcome outcome;
    if (state->error()) {
      outcome.error = state->error();
    } else {
      outcome.latencyMs = state->value();
    }
    race.complete(std::move(outcome));
  });
  // Being a local of the coroutine, the timer lives across the co_await and is destroyed once the
  // race is decided.
  base::OneShotTimer deadline(
      ms,
      [race]() mutable {
        race.complete(MeasureOutcome{true, std::nullopt, nullptr});
      },
      *clock);
  co_return co_await race.task();
}

// Measures one target; always completes with a result, never fails.
base::Task<NodeLatencyTestResult> testOne(NodeLatencyTester::MeasureFunction measure,
                                          NodeLatencyTestTarget target,
                                          std::chrono::milliseconds timeout, base::Clock* clock,
                                          NodeLatencyTester::Now now, std::string sessionId) {
  const std::string host = base::trimText(target.host);
  // now() is called when the result is built, so testedAt marks the end of the measurement, not
  // its start.
  auto result = [&](NodeLatencyTestStatus status, std::optional<std::int64_t> latencyMs,
                    std::string errorMessage) {
    return NodeLatencyTestResult{
        target.nodeId, target.nodeName, status, latencyMs,  std::move(errorMessage),
        now(),         sessionId,       host,   target.port};
  };
  if (host.empty() || target.port <= 0) {
    co_return result(NodeLatencyTestStatus::failed, std::nullopt,
                     std::string(NodeLatencyTester::kEndpointInvalid));
  }
  // A separate copy is moved into the measurement, because the result lambda still reads the ids,
  // name and port from target afterwards.
  NodeLatencyTestTarget measured = target;
  measured.host = host;
  MeasureOutcome outcome;
  // Catches a measure function that throws before it returns a task; a failure inside the task
  // arrives as outcome.error instead. Both end in the same failed result below.
  try {
    auto inner = measure(std::move(measured), timeout);
    outcome = co_await raceAgainstDeadline(std::move(inner), static_cast<unsigned>(timeout.count()),
                                           clock);
  } catch (...) {
    outcome.error = std::current_exception();
  }
  if (outcome.timedOut) {
    co_return result(NodeLatencyTestStatus::timeout, std::nullopt,
                     std::string(NodeLatencyTester::kLatencyTimedOut));
  }
  if (outcome.error) {
    co_return result(NodeLatencyTestStatus::failed, std::nullopt,
                     formatRuntimeError(outcome.error));
  }
  // A measurement that ends in time with no value, or with 0 or less, falls through to the
  // "unavailable" failure.
  if (outcome.latencyMs && *outcome.latencyMs > 0)
    co_return result(NodeLatencyTestStatus::success, outcome.latencyMs, "");
  co_return result(NodeLatencyTestStatus::failed, std::nullopt,
                   std::string(NodeLatencyTester::kLatencyUnavailable));
}

} // namespace

std::string_view nodeLatencyTestStatusName(NodeLatencyTestStatus status) {
  switch (status) {
  case NodeLatencyTestStatus::testing:
    return "testing";
  case NodeLatencyTestStatus::success:
    return "success";
  case NodeLatencyTestStatus::timeout:
    return "timeout";
  case NodeLatencyTestStatus::failed:
    return "failed";
  case NodeLatencyTestStatus::cancelled:
    return "cancelled";
  }
  return "success";
}

NodeLatencyTestSession::NodeLatencyTestSession(std::string id) : state_(std::make_shared<State>()) {
  state_->id = std::move(id);
}

void NodeLatencyTestSession::cancel() {
  if (state_->cancelled)
    return;
  // Set before the hook runs, because finishIfReady() reads the flag: once it is set, targets not
  // yet started no longer hold up the summary. With measurements still in flight the hook does
  // nothing, and the last of them delivers the summary.
  state_->cancelled = true;
  // A copy: the hook may end the run, which lets go of the hook itself.
  auto hook = state_->finishHook;
  if (hook)
    hook();
}

// The counters and callbacks of one run; kept alive by the measurements in flight and by the
// session's finish hook until the summary is out.
struct NodeLatencyTester::Run : std::enable_shared_from_this<Run> {
  MeasureFunction measure;
  int concurrency = 1;
  std::chrono::milliseconds timeout{0};
  base::Clock* clock = nullptr;
  Now now;
  std::shared_ptr<NodeLatencyTestSession::State> session;
  SummaryCallback onSummary;
  ResultCallback onResult;
  std::vector<NodeLatencyTestTarget> targets;

  int total = 0;
  // Index of the first target not yet started; targets start in list order.
  int nextIndex = 0;
  int inFlight = 0;
  // Results taken before a cancellation, equal to success + timedOut + failed.
  int completed = 0;
  int success = 0;
  int timedOut = 0;
  int failed = 0;
  std::vector<std::string> failureLines;
  base::DateTime startedAt;
  bool delivered = false;

  void schedule() {
    // The index moves on before startTarget() is entered, so a nested schedule() from a target
    // that completes at once would not start the same one twice.
    while (!session->cancelled && inFlight < concurrency && nextIndex < total)
      startTarget(targets[static_cast<std::size_t>(nextIndex++)]);
    finishIfReady();
  }

  void startTarget(const NodeLatencyTestTarget& target) {
    // Counted before testOne() runs, so a target that is done immediately still has a slot to give
    // back in completeTarget().
    ++inFlight;
    auto task = testOne(measure, target, timeout, clock, now, session->id);
    task.onComplete([self = shared_from_this(), state = task.state()] {
      // Only the value is read, since testOne() turns a failed measurement into a result with
      // status failed.
      self->completeTarget(state->value());
    });
  }

  void completeTarget(const NodeLatencyTestResult& result) {
    --inFlight;
    if (!session->cancelled) {
      ++completed;
      switch (result.status) {
      case NodeLatencyTestStatus::success:
        ++success;
        break;
      case NodeLatencyTestStatus::timeout:
        ++timedOut;
        failureLines.push_back(result.nodeName + ": " + result.errorMessage);
        break;
      // testOne() produces only success, timeout and failed, so this branch counts the failed
      // ones.
      default:
        ++failed;
        failureLines.push_back(result.nodeName + ": " + result.errorMessage);
        break;
      }
      // Reported before the next target starts, so a callback that cancels the session here keeps
      // schedule() from starting more.
      if (onResult)
        onResult(result);
      schedule();
    }
    // Needed for the cancelled case, which skips schedule(). Otherwise schedule() has already made
    // this check, and the delivered flag makes the repeat harmless.
    finishIfReady();
  }

  void finishIfReady() {
    // Waits while measurements are in flight, and while targets remain unless the session is
    // cancelled.
    if (inFlight > 0 || delivered || (!session->cancelled && nextIndex < total))
      return;
    delivered = true;
    NodeLatencyTestSummary summary;
    summary.sessionId = session->id;
    summary.total = total;
    summary.concurrency = concurrency;
    summary.success = success;
    summary.timeout = timedOut;
    summary.failed = failed;
    // With 20 targets, 10 at a time and a cancellation after 3 results, 13 were started and 10 are
    // still in flight; once those end, this gives 20 - 3 = 17.
    summary.cancelled = total - completed;
    summary.elapsed = now() - startedAt;
    summary.failureLines = std::make_shared<const std::vector<std::string>>(failureLines);
    // Ends the run: the session no longer keeps it alive.
    auto keepAlive = shared_from_this();
    // Breaks an ownership cycle: the hook holds the run, the run holds the session state, and that
    // state holds the hook. Left in place, neither would be freed.
    session->finishHook = nullptr;
    session->summary.complete(summary);
    if (onSummary)
      onSummary(summary);
  }
};

// Concurrency is raised to at least 1, because with 0 no target would start and the summary would
// wait for ever on the unstarted ones.
NodeLatencyTester::NodeLatencyTester(MeasureFunction measure, int concurrency,
                                     std::chrono::milliseconds perTargetTimeout, base::Clock& clock,
                                     Now now)
    : measure_(std::move(measure)), concurrency_(std::max(1, concurrency)),
      perTargetTimeout_(perTargetTimeout), clock_(clock), now_(std::move(now)) {}

NodeLatencyTestSession NodeLatencyTester::start(SummaryCallback onSummary, ResultCallback onResult,
                                                std::vector<NodeLatencyTestTarget> targets,
                                                std::string sessionId) {
  NodeLatencyTestSession session(std::move(sessionId));
  auto run = std::make_shared<Run>();
  run->measure = measure_;
  run->concurrency = concurrency_;
  run->timeout = perTargetTimeout_;
  run->clock = &clock_;
  run->now = now_;
  run->session = session.state_;
  run->onSummary = std::move(onSummary);
  run->onResult = std::move(onResult);
  run->targets = std::move(targets);
  run->total = static_cast<int>(run->targets.size());
  run->startedAt = run->now();
  // Must be set before schedule(): an empty list delivers its summary inside that call and clears
  // the hook, and setting it later would restore the cycle for good.
  session.state_->finishHook = [run] { run->finishIfReady(); };
  run->schedule();
  return session;
}

} // namespace tovira
