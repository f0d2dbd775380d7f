// End to end on loopback: 5,000 nodes fetched in 50 pages, and a 5,000-node manifest, from the
// service stand-in running as its own process (tests/support/standin_service). Besides the time
// per fetch, each run reports the longest gap between two ticks of a 1 ms main-loop timer while
// the fetch ran: the longest stall a window would have seen.

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <glib.h>

#include "api/tovira_api.h"
#include "base/loop.h"

using namespace tovira;

namespace {

// The stand-in process, started once and stopped at exit.
struct StandInProcess {
  GPid pid = 0;
  std::string baseUrl;

  StandInProcess() {
    const std::string program = std::string(TOVIRA_BUILD_DIR) + "/tests/standin_service";
    const char* argv[] = {program.c_str(), "--nodes", "5000", "--page-size", "100", nullptr};
    int out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                  G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr, &out,
                                  nullptr, &error)) {
      std::fprintf(stderr, "cannot start the stand-in: %s\n", error->message);
      g_error_free(error);
      return;
    }
    FILE* lines = fdopen(out, "r");
    char line[256] = {};
    if (std::fgets(line, sizeof line, lines))
      baseUrl = g_strstrip(line);
  }
  ~StandInProcess() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      g_spawn_close_pid(pid);
    }
  }
};

StandInProcess& standIn() {
  static StandInProcess process;
  return process;
}

// Ticks every millisecond and keeps the longest gap between two ticks.
class StallMeter {
public:
  StallMeter() {
    last_ = g_get_monotonic_time();
    id_ = g_timeout_add(1, &StallMeter::tick, this);
  }
  ~StallMeter() { g_source_remove(id_); }
  double longestGapMs() const { return static_cast<double>(longest_) / 1000.0; }

private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<StallMeter*>(data);
    const gint64 now = g_get_monotonic_time();
    self->longest_ = std::max(self->longest_, now - self->last_);
    self->last_ = now;
    return G_SOURCE_CONTINUE;
  }
  guint id_ = 0;
  gint64 last_ = 0;
  gint64 longest_ = 0;
};

TOVIRAApi makeApi() {
  return TOVIRAApi({.baseUrl = standIn().baseUrl, .loadDeviceIdentity = [] {
                      return base::completedTask(ClientDeviceIdentity::current("bench-device"));
                    }});
}

template <class Fetch> void measure(benchmark::State& state, Fetch fetch) {
  if (standIn().baseUrl.empty()) {
    state.SkipWithError("the stand-in did not start");
    return;
  }
  TOVIRAApi api = makeApi();
  double worstGap = 0;
  for (auto _ : state) {
    StallMeter meter;
    auto task = fetch(api);
    base::runUntilComplete(task);
    worstGap = std::max(worstGap, meter.longestGapMs());
  }
  state.counters["longest_loop_gap_ms"] = worstGap;
}

void BM_FetchNodes5000In50Pages(benchmark::State& state) {
  measure(state, [&](TOVIRAApi& api) {
    auto task = api.fetchNodes("bench-token");
    return task;
  });
}
BENCHMARK(BM_FetchNodes5000In50Pages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FetchManifest5000Nodes(benchmark::State& state) {
  measure(state, [&](TOVIRAApi& api) {
    auto task = api.fetchManifest("bench-token");
    return task;
  });
}
BENCHMARK(BM_FetchManifest5000Nodes)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
