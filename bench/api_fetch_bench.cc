// End to end on loopback: 5,000 nodes fetched in 50 pages, and a 5,000-node manifest, from the
// service stand-in running as its own process (tests/support/standin_service). Besides the time
// per fetch, each run reports the longest gap between two ticks of a 1 ms main-loop timer while
// the fetch ran, up to its completion: the longest stall a window would have seen.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <glib.h>

#include "api/offline_cache.h"
#include "api/tovira_api.h"
#include "base/loop.h"
#include "base/task.h"
#include "loop_stall_meter.h"
#include "nodes/import/own_node_import_coordinator.h"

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
  double worstGap = 0, worstBusy = 0;
  for (auto _ : state) {
    bench::LoopStallMeter meter;
    auto task = fetch(api);
    base::runUntilComplete(task);
    worstGap = std::max(worstGap, meter.finish());
    worstBusy = std::max(worstBusy, meter.longestBusy());
  }
  state.counters["longest_loop_gap_ms"] = worstGap;
  state.counters["longest_loop_busy_ms"] = worstBusy;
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

// What the controller does with a fetched manifest before its nodes are shown: the offline copy
// saved to the keyring, the own nodes merged in, the result kept in place of the previous one
// (which is let go). Needs a Secret Service (the test session's keyring); skipped without one.
struct Controller {
  OfflineManifestCacheStore offline{SecureValueStore("tovira.bench.")};
  OfflineAccessScope scope;
  std::optional<ClientManifest> manifest;
};

base::Task<void> fetchAndKeep(TOVIRAApi* api, Controller* controller) {
  ClientManifest fetched = co_await api->fetchManifest("bench-token");
  OfflineManifestSave save;
  save.configVersion = "bench";
  save.manifest = fetched.rawJson;
  save.scope = controller->scope;
  co_await controller->offline.save(std::move(save));
  ClientManifest merged = mergeOwnNodesIntoManifest(std::move(fetched), {}, std::nullopt);
  controller->manifest = merged;
}

void BM_FetchManifest5000NodesAndKeepOfflineCopy(benchmark::State& state) {
  Controller controller;
  controller.scope = {standIn().baseUrl, "bench-user", "bench-device"};
  try {
    base::runUntilComplete(controller.offline.clear(controller.scope));
  } catch (const std::exception& e) {
    state.SkipWithError((std::string("no Secret Service: ") + e.what()).c_str());
    return;
  }
  measure(state, [&](TOVIRAApi& api) { return fetchAndKeep(&api, &controller); });
  base::runUntilComplete(controller.offline.clear(controller.scope));
}
BENCHMARK(BM_FetchManifest5000NodesAndKeepOfflineCopy)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
