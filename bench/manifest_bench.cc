// Reading a large client manifest: 5,000 nodes, each with a VLESS/REALITY and a Hysteria2
// endpoint in the spellings the service uses, plus groups and a subscription. Decoded by the
// application's own decoder (`base::parseJson`) and read as the API client reads it.

#include <time.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "api/tovira_api.h"
#include "base/json.h"
#include "models/client_manifest.h"

using namespace tovira;

namespace {

constexpr int kNodes = 5000;

std::string manifestText() {
  Json nodes = Json::array();
  for (int i = 0; i < kNodes; ++i) {
    const std::string n = std::to_string(i);
    const std::string host = "node-" + n + ".nodes.example.net";
    Json vless = {
        {"id", "node-" + n + "-vless"},
        {"type", "vless"},
        {"server", host},
        {"port", 443},
        {"auth", {{"uuid", "6f1c2d9e-8a1b-4c3d-9e2f-" + std::string(12 - n.size(), '0') + n}}},
        {"flow", "xtls-rprx-vision"},
        {"security", "reality"},
        {"servername", "www.example.com"},
        {"network", "tcp"},
        {"udp", true},
        {"tls", true},
        {"reality",
         {{"public_key", "Vx3mQ9yJ2kPbZ7rT1nW5sL8aC4dF6gH0jK2lM4nP6qR"},
          {"short_id", "6ba85179e30d4fc2"},
          {"spider-x", "/"}}},
    };
    Json hysteria2 = {
        {"id", "node-" + n + "-hysteria2"},
        {"type", "hysteria2"},
        {"server", host},
        {"port", "8443"},
        {"auth", {{"password", "p-" + n}}},
        {"sni", host},
        {"alpn", "h3"},
        {"skip_cert_verify", "false"},
    };
    nodes.push_back({
        {"id", "node-" + n},
        {"nodeId", i},
        {"name", "Region " + std::to_string(i % 40) + " · " + n},
        {"type", "vless"},
        {"server", host},
        {"port", 443},
        {"nodeType", i % 50 == 0 ? "private_node" : "shared"},
        {"status", "Active"},
        {"expiresAt", "2026-12-31T23:59:59Z"},
        {"monthlyTrafficUsedBytes", 1073741824.0 * (i % 7)},
        {"monthlyTrafficLimitBytes", i % 3 == 0 ? Json(nullptr) : Json("107374182400")},
        {"auth", {{"uuid", "6f1c2d9e-8a1b-4c3d-9e2f-1a2b3c4d5e6f"}}},
        {"reality", {{"publicKey", "Vx3mQ9yJ2kPbZ7rT1nW5sL8aC4dF6gH0jK2lM4nP6qR"}}},
        {"protocols", {vless, hysteria2}},
    });
  }
  Json manifest = {
      {"defaults", {{"mixedPort", 20260}, {"mode", "rule"}, {"selectedNodeId", "node-1"}}},
      {"dns", {{"enabled", true}, {"strategy", "prefer_ipv4"}}},
      {"nodes", std::move(nodes)},
      {"proxyGroups",
       {{{"name", "Auto"},
         {"type", "url-test"},
         {"options", "node-1, node-2"},
         {"interval", 300}}}},
      {"subscription",
       {{"status", "active"},
        {"trafficMode", "limited"},
        {"trafficLimitBytes", 107374182400},
        {"usedBytes", 1073741824},
        {"queuedPlans", Json::array()}}},
  };
  return manifest.dump();
}

const std::string& text() {
  static const std::string manifest = manifestText();
  return manifest;
}

// Times `work` alone: what it returns is freed after the clock stopped, as the program frees a
// manifest elsewhere (off the loop, when the last holder lets go).
// Also reports the processor time the thread spent in that stretch (`thread_cpu_ms`, the mean
// per iteration), which a busy machine's waiting for a processor leaves out.
template <class Work> void timedWithoutFreeing(benchmark::State& state, Work work) {
  const auto threadCpu = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  };
  double cpuMs = 0;
  for (auto _ : state) {
    const double cpuStart = threadCpu();
    const auto start = std::chrono::steady_clock::now();
    auto result = work();
    const auto stop = std::chrono::steady_clock::now();
    cpuMs += threadCpu() - cpuStart;
    benchmark::DoNotOptimize(result);
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  state.counters["thread_cpu_ms"] =
      state.iterations() > 0 ? cpuMs / static_cast<double>(state.iterations()) : 0;
}

// The JSON decoding alone, by the application's decoder, as a baseline for the two below.
void BM_Parse5000NodeManifestText(benchmark::State& state) {
  timedWithoutFreeing(state, [] { return base::parseJson(text()); });
}
BENCHMARK(BM_Parse5000NodeManifestText)->Unit(benchmark::kMillisecond)->UseManualTime();

// What a manifest fetch costs after the body arrived, as the API client does it: decoding the
// text, checking the payload and reading it, taking the document over (goal: 25 ms).
void BM_ParseAndRead5000NodeManifest(benchmark::State& state) {
  std::size_t nodes = 0;
  timedWithoutFreeing(state, [&nodes] {
    Json data = base::parseJson(text());
    TOVIRAApi::_validateClientManifestPayload(data);
    ClientManifest manifest = ClientManifest::fromJson(std::move(data));
    nodes = manifest.nodes.size();
    return manifest;
  });
  if (nodes != kNodes)
    state.SkipWithError("nodes were dropped");
  state.counters["bytes"] = static_cast<double>(text().size());
  state.counters["goal_ms"] = 25;
}
BENCHMARK(BM_ParseAndRead5000NodeManifest)->Unit(benchmark::kMillisecond)->UseManualTime();

// The readers alone, on an already decoded document (which the manifest shares, not copies).
void BM_Read5000NodeManifest(benchmark::State& state) {
  const base::SharedJson decoded = base::parseJson(text());
  timedWithoutFreeing(state, [&decoded] { return ClientManifest::fromJson(decoded); });
}
BENCHMARK(BM_Read5000NodeManifest)->Unit(benchmark::kMillisecond)->UseManualTime();

// Writing every node back, as the own-node store does for its nodes.
void BM_Write5000Nodes(benchmark::State& state) {
  const ClientManifest manifest = ClientManifest::fromJson(Json::parse(text()));
  for (auto _ : state) {
    Json out = Json::array();
    for (const ManifestNode& node : manifest.nodes)
      out.push_back(node.toJson());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Write5000Nodes)->Unit(benchmark::kMillisecond);

} // namespace
