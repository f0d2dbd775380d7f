#pragma once

// One latency test over a list of nodes: at most `concurrency` measurements at a time, each
// bounded by a per-target time-out, a result per node as soon as it is done and one summary at
// the end. The application controller builds a tester for every run and binds the measure
// function to its own measurement (the one-shot probe while disconnected, the running service's
// latency endpoint while connected).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date_time.h"
#include "base/loop.h"
#include "base/task.h"
#include "models/node_latency_rejected_exception.h"

namespace tovira {

// The lower-case names are the status texts of the latency cache.
enum class NodeLatencyTestStatus { testing, success, timeout, failed, cancelled };
std::string_view nodeLatencyTestStatusName(NodeLatencyTestStatus status);

struct NodeLatencyTestTarget {
  std::string nodeId;
  std::string nodeName;
  // Empty when the node has no endpoint.
  std::string host;
  // 0 when the node has no endpoint.
  std::int64_t port = 0;
  bool operator==(const NodeLatencyTestTarget&) const = default;
};

struct NodeLatencyTestResult {
  std::string nodeId;
  std::string nodeName;
  // success, timeout or failed.
  NodeLatencyTestStatus status = NodeLatencyTestStatus::failed;
  // Set only for success, always above 0.
  std::optional<std::int64_t> latencyMs;
  // Empty for success.
  std::string errorMessage;
  base::DateTime testedAt;
  std::string sessionId;
  // Trimmed.
  std::string host;
  std::int64_t port = 0;
  bool operator==(const NodeLatencyTestResult&) const = default;
};

struct NodeLatencyTestSummary {
  std::string sessionId;
  int total = 0;
  int concurrency = 0;
  int success = 0;
  int timeout = 0;
  int failed = 0;
  // Targets whose result was not counted: 0 unless the session was cancelled.
  int cancelled = 0;
  std::chrono::microseconds elapsed{0};
  // "<node name>: <error message>" per timeout or failure, in completion order; frozen.
  std::shared_ptr<const std::vector<std::string>> failureLines =
      std::make_shared<const std::vector<std::string>>();
};

// The handle of one run. Copies share the run. Cancelling is final: no further target starts,
// measurements in flight run on but are neither counted nor reported, and the summary comes
// when the last of them has ended.
class NodeLatencyTestSession {
public:
  explicit NodeLatencyTestSession(std::string id);

  const std::string& id() const noexcept { return state_->id; }
  bool isCancelled() const noexcept { return state_->cancelled; }
  // Completes with the summary (delivered at most once).
  base::Task<NodeLatencyTestSummary> summary() const { return state_->summary.task(); }
  // Marks the session cancelled and lets the run finish; a second call does nothing.
  void cancel();

private:
  friend class NodeLatencyTester;
  struct State {
    std::string id;
    base::Completion<NodeLatencyTestSummary> summary;
    std::function<void()> finishHook;
    bool cancelled = false;
  };
  std::shared_ptr<State> state_;
};

class NodeLatencyTester {
public:
  // Completes with a latency in milliseconds, or none when no measurement was obtained; may
  // fail.
  using MeasureFunction = std::function<base::Task<std::optional<std::int64_t>>(
      NodeLatencyTestTarget target, std::chrono::milliseconds timeout)>;
  using SummaryCallback = std::function<void(const NodeLatencyTestSummary&)>;
  using ResultCallback = std::function<void(const NodeLatencyTestResult&)>;
  using Now = std::function<base::DateTime()>;

  static constexpr int kConcurrency = 10;
  static constexpr std::chrono::milliseconds kPerTargetTimeout{4000};

  static constexpr std::string_view kEndpointInvalid = "node endpoint invalid";
  static constexpr std::string_view kLatencyUnavailable = "node latency unavailable";
  static constexpr std::string_view kLatencyTimedOut = "node latency timed out";

  // `clock` runs the per-target time-outs; `now` stamps results and times the run (local time).
  explicit NodeLatencyTester(MeasureFunction measure, int concurrency = kConcurrency,
                             std::chrono::milliseconds perTargetTimeout = kPerTargetTimeout,
                             base::Clock& clock = base::loopClock(),
                             Now now = &base::DateTime::now);

  // Starts the run and returns its session at once; the first measurements have been started
  // by then, and an empty list has already delivered its summary.
  NodeLatencyTestSession start(SummaryCallback onSummary, ResultCallback onResult,
                               std::vector<NodeLatencyTestTarget> targets, std::string sessionId);

private:
  struct Run;
  MeasureFunction measure_;
  int concurrency_;
  std::chrono::milliseconds perTargetTimeout_;
  base::Clock& clock_;
  Now now_;
};

} // namespace tovira
