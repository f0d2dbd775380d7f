// A latency test of 200 nodes at 10 in flight, each measured by the real service program's
// one-shot ICMP mode against a peer in another network namespace (the way the application
// measures while disconnected). Reports the run's wall time against the ideal, which is
// ceil(200 / 10) times one probe's own time, as a ratio (goal: at most 1.10), and the client's
// peak process count (itself and every descendant) and CPU time during the run.
//
// Needs root (network namespaces) and a built service program; run as
//   build/bench/node_latency_probe_bench --benchmark_counters_tabular=true

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/loop.h"
#include "nodes/node_latency_probe.h"
#include "nodes/node_latency_tester.h"
#include "support/network_namespace.h"

namespace {

namespace fs = std::filesystem;
using namespace tovira;
using Clock = std::chrono::steady_clock;

constexpr int kTargets = 200;
constexpr int kInFlight = 10;
constexpr int kSingleRuns = 20;

const fs::path kServicePath = fs::path(TOVIRA_BUNDLE_DIR) / "TOVIRAService";

// This process and all its descendants, through the kernel's lists of children.
int processTreeSize(pid_t pid) {
  int count = 1;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    std::ifstream children(task.path() / "children");
    pid_t child = 0;
    while (children >> child)
      count += processTreeSize(child);
  }
  return count;
}

double cpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

ServiceFileFinder serviceFinder() {
  return [](std::string) { return base::completedTask(std::optional<fs::path>(kServicePath)); };
}

// The namespaces live for the whole program and are removed at its end; the main thread (and
// so every probe it starts) moves into side a.
testing::NamespacePair* namespaces(std::string* failure) {
  static testing::NamespacePair pair;
  static const bool entered = pair.ready() && pair.enterA();
  if (!entered) {
    *failure = pair.ready() ? "cannot enter the namespace" : pair.failure();
    return nullptr;
  }
  return &pair;
}

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// state.range(0): 1 samples the process tree every 5 ms on the client's loop (which costs the
// client some CPU of its own), 0 runs without sampling.
void BM_TwoHundredProbesTenInFlight(benchmark::State& state) {
  const bool sample = state.range(0) != 0;
  std::string failure;
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for the network namespaces");
    return;
  }
  if (!fs::exists(kServicePath)) {
    state.SkipWithError("no service program in the bundle");
    return;
  }
  testing::NamespacePair* pair = namespaces(&failure);
  if (!pair) {
    state.SkipWithError(failure.c_str());
    return;
  }
  IcmpNodeLatencyProbe probe(serviceFinder());
  const std::string peer = pair->addressB();

  // One probe's own time: the median of single measurements one after another.
  std::vector<double> singles;
  for (int i = 0; i < kSingleRuns; ++i) {
    const auto began = Clock::now();
    const auto latency =
        base::runUntilComplete(probe.measure(peer, 443, std::chrono::milliseconds(4000)));
    singles.push_back(std::chrono::duration<double>(Clock::now() - began).count());
    if (!latency) {
      state.SkipWithError("the peer did not answer a single probe");
      return;
    }
  }
  const double single = medianOf(singles);
  const double ideal = single * ((kTargets + kInFlight - 1) / kInFlight);

  std::vector<NodeLatencyTestTarget> targets;
  for (int i = 0; i < kTargets; ++i)
    targets.push_back({"node-" + std::to_string(i), "Node " + std::to_string(i), peer, 443});

  double wall = 0;
  double clientCpu = 0;
  double childCpu = 0;
  int peakProcesses = 0;
  int succeeded = 0;
  for (auto _ : state) {
    NodeLatencyTester tester(
        [&probe](NodeLatencyTestTarget target, std::chrono::milliseconds timeout) {
          return probe.measure(target.host, target.port, timeout);
        },
        kInFlight);
    int peak = 1;
    base::PeriodicTimer sampler;
    if (sample)
      sampler.start(5, [&peak] { peak = std::max(peak, processTreeSize(::getpid())); });
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    const double childBefore = cpuSeconds(RUSAGE_CHILDREN);
    const auto began = Clock::now();
    auto session = tester.start([](const NodeLatencyTestSummary&) {},
                                [](const NodeLatencyTestResult&) {}, targets, "node-latency-1");
    const auto summary = base::runUntilComplete(session.summary());
    const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    sampler.cancel();
    state.SetIterationTime(elapsed);
    wall = elapsed;
    clientCpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    childCpu = cpuSeconds(RUSAGE_CHILDREN) - childBefore;
    peakProcesses = peak;
    succeeded = summary.success;
  }
  state.counters["single_probe_ms"] = single * 1000;
  state.counters["ideal_ms"] = ideal * 1000;
  state.counters["wall_ms"] = wall * 1000;
  state.counters["ratio"] = wall / ideal;
  if (sample)
    state.counters["peak_processes"] = peakProcesses;
  state.counters["client_cpu_ms"] = clientCpu * 1000;
  state.counters["client_cpu_pct"] = 100 * clientCpu / wall;
  state.counters["probes_cpu_ms"] = childCpu * 1000;
  state.counters["succeeded"] = succeeded;
  // The least wall time the CPU work of the run allows on this machine's cores.
  state.counters["cpu_bound_ms"] =
      (clientCpu + childCpu) * 1000 / static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(BM_TwoHundredProbesTenInFlight)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace
