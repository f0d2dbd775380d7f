// Rendering the core configuration for a large manifest, next to the core's own check of the
// same file (`-t`), so the writer's share of a connect is visible.
#include <benchmark/benchmark.h>

#include <glib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "runtime/service_config_writer.h"

namespace {

using namespace tovira;

// Gives each node three protocol entries that share its host but differ in type, port and
// credentials, so 2000 nodes carry 6000 entries. Names, hosts and ids are built from the index and
// so are unique; the loop starts at 0, so the last of 2000 is "Node 1999".
ClientManifest largeManifest(int nodes) {
  Json list = Json::array();
  for (int i = 0; i < nodes; ++i) {
    const std::string name = "Node " + std::to_string(i);
    const std::string host = "n" + std::to_string(i) + ".example.net";
    Json protocols = Json::array();
    protocols.push_back({{"id", name + "-vless"},
                         {"type", "vless"},
                         {"server", host},
                         {"port", 443},
                         {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                         {"flow", "xtls-rprx-vision"},
                         {"security", "reality"},
                         {"serverName", "www.example.com"},
                         {"reality",
                          {{"publicKey", "vROGJ60CzZAON6bRHrH5rgY97zbw4iVriD8-l6urO4E"},
                           {"shortId", "6ba85179e30d4fc2"}}}});
    protocols.push_back({{"id", name + "-hy2"},
                         {"type", "hysteria2"},
                         {"server", host},
                         {"port", 8443},
                         {"password", "secret-" + std::to_string(i)}});
    protocols.push_back({{"id", name + "-trojan"},
                         {"type", "trojan"},
                         {"server", host},
                         {"port", 2053},
                         {"password", "trojan-" + std::to_string(i)},
                         {"network", "ws"},
                         {"path", "/ws"}});
    // The outer entry repeats the host and port 443 of the vless entry, and its name is what
    // render() passes to select a node.
    list.push_back(
        {{"id", name}, {"name", name}, {"server", host}, {"port", 443}, {"protocols", protocols}});
  }
  // The finished JSON goes through ClientManifest::fromJson, so the benchmarks render a manifest
  // that was parsed rather than one put together field by field.
  return ClientManifest::fromJson(Json{{"nodes", list}});
}

// Built on the first call and kept until the program ends, so every later render() reads the same
// object and pays nothing for parsing.
const ClientManifest& manifest() {
  static const ClientManifest value = largeManifest(2000);
  return value;
}

// The one rendering that both the timed case and the core check use, so the two measure the same
// document. "Node 7" must be a name that largeManifest makes; a count of 7 or fewer there would
// leave it out.
std::string render() {
  AccountRoutingSnapshot routing;
  return renderTOVIRAServiceConfig("127.0.0.1:19090", false, "", manifest(), 20260, ProxyMode::rule,
                                   routing, ProtocolScene::automatic, "Node 7", false,
                                   std::string(64, 'a'));
}

void BM_Render2000Nodes3Variants(benchmark::State& state) {
  // Forces the static manifest to be built before the timed loop; without this call the first
  // iteration would include building and parsing 2000 nodes.
  manifest();
  for (auto _ : state)
    benchmark::DoNotOptimize(render());
  // Renders once more after the loop, when the timer has stopped, only to learn the size.
  state.counters["bytes"] = static_cast<double>(render().size());
}
BENCHMARK(BM_Render2000Nodes3Variants)->Unit(benchmark::kMillisecond);

// A manifest of 4,000 single-variant nodes and 4,000 groups without options: a group without
// options stands for every proxy, which must not make the document grow with nodes x groups.
ClientManifest wideGroupsManifest(int nodes, int groups, int optionsPerGroup = 0) {
  // These nodes have no "protocols" list: type, port and password stand on the node itself, which
  // makes each one a single variant.
  Json list = Json::array();
  for (int i = 0; i < nodes; ++i) {
    list.push_back({{"name", "N" + std::to_string(i)},
                    {"type", "trojan"},
                    {"server", "n" + std::to_string(i) + ".example.net"},
                    {"port", 443},
                    {"password", "p"}});
  }
  Json groupList = Json::array();
  for (int i = 0; i < groups; ++i) {
    // Without options the "options" key is never created, because only the push_back below adds
    // it. With them, group 1 names n7, n20, n33 and so on up to n124, and group 3999 starts at
    // n3993 and wraps to n6. The ten steps of 13 span 117, so with 4000 nodes no group names a
    // node twice. The modulo needs a node count above zero.
    Json group = {{"name", "G" + std::to_string(i)}, {"type", "select"}};
    for (int k = 0; k < optionsPerGroup; ++k)
      group["options"].push_back("n" + std::to_string((i * 7 + k * 13) % nodes));
    groupList.push_back(group);
  }
  return ClientManifest::fromJson(Json{{"nodes", list}, {"proxyGroups", groupList}});
}

// The process's peak resident memory so far, in MiB.
double peakResidentMiB() {
  // Linux reports ru_maxrss in KiB, hence the single division by 1024. The value is a high-water
  // mark that does not fall when memory is freed, so only the difference between two readings
  // tells what the work between them added.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_Render4000Nodes4000GroupsWithoutOptions(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the manifest is then built once, outside the timed loop.
  static const ClientManifest wide = wideGroupsManifest(4000, 4000);
  // Run alone (--benchmark_filter) for the peak to be this case's: before it, the manifest is
  // built; the growth after it is what rendering cost at most.
  state.counters["peak_MiB_before"] = peakResidentMiB();
  AccountRoutingSnapshot routing;
  std::size_t bytes = 0;
  std::string refusal;
  for (auto _ : state) {
    // A refusal is a valid outcome here: the exception is caught inside the loop, so the time up
    // to the refusal is what gets measured. The byte count then stays 0 and the message becomes
    // the label.
    try {
      bytes = renderTOVIRAServiceConfig("127.0.0.1:19090", false, "", wide, 20260, ProxyMode::rule,
                                        routing, ProtocolScene::automatic, "N7", false,
                                        std::string(64, 'a'))
                  .size();
    } catch (const std::exception& e) {
      refusal = e.what();
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["peak_MiB_after"] = peakResidentMiB();
  if (!refusal.empty())
    state.SetLabel("refused: " + refusal);
}
BENCHMARK(BM_Render4000Nodes4000GroupsWithoutOptions)->Unit(benchmark::kMillisecond);

// The same manifest where each group names ten nodes (in another case): it fits, and the cost
// grows with nodes plus group members.
void BM_Render4000Nodes4000GroupsOfTen(benchmark::State& state) {
  static const ClientManifest wide = wideGroupsManifest(4000, 4000, 10);
  state.counters["peak_MiB_before"] = peakResidentMiB();
  AccountRoutingSnapshot routing;
  std::size_t bytes = 0;
  // There is no try block here, unlike in the case above, since this document is expected to fit;
  // an exception would leave the function instead of turning into a label.
  for (auto _ : state) {
    bytes = renderTOVIRAServiceConfig("127.0.0.1:19090", false, "", wide, 20260, ProxyMode::rule,
                                      routing, ProtocolScene::automatic, "N7", false,
                                      std::string(64, 'a'))
                .size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["peak_MiB_after"] = peakResidentMiB();
}
BENCHMARK(BM_Render4000Nodes4000GroupsOfTen)->Unit(benchmark::kMillisecond);

void BM_CoreCheckOfTheSameFile(benchmark::State& state) {
  // The core is a separate program that may be absent from a build, so the case reports itself as
  // skipped instead of timing failed starts.
  if (access(TOVIRA_CORE_PATH, X_OK) != 0) {
    state.SkipWithError("the mihomo core is not built");
    return;
  }
  const auto dir = std::filesystem::temp_directory_path() / "tovira-bench-core-check";
  std::filesystem::create_directories(dir);
  const auto file = dir / "toviraservice.yaml";
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before the core reads it. Rendering also happens here, ahead of the loop, and is not part of
  // the measured time.
  std::ofstream(file) << render();
  // Named strings, because argv below stores only their c_str() pointers and these must stay valid
  // through all iterations.
  const std::string home = (dir / "home").string(), path = file.string();
  const char* argv[] = {TOVIRA_CORE_PATH, "-t", "-d", home.c_str(), "-f", path.c_str(), nullptr};
  for (auto _ : state) {
    // A wait status, not a bare exit code: nonzero covers an exit with an error as well as an end
    // by a signal.
    gint status = 0;
    // Blocks until the core has exited, so wall-clock time covers its whole run, while the CPU
    // time of this process leaves out the child's work. Only stdout is discarded; stderr is
    // inherited, so the core's own complaints still reach the terminal.
    g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                 nullptr, nullptr, nullptr, &status, nullptr);
    if (status != 0)
      state.SkipWithError("the core refused the rendered file");
  }
  std::filesystem::remove_all(dir);
}
// Five fixed iterations, since each one starts a whole process and the library would otherwise
// choose the count itself.
BENCHMARK(BM_CoreCheckOfTheSameFile)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
