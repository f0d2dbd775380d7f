// Own-node import at the sizes users bring: a list of 10,000 share links pasted or opened as a
// file, and a 2 MB Base64 subscription, read as text and downloaded from a loopback server. The
// whole import as the controller runs it (import, the previous state read back, the new one
// stored in the desktop keyring) has the goal of 300 ms, no main-loop stall over 16 ms, and a
// stored form at most twice the imported text; it needs a Secret Service (the test session's
// keyring) and is skipped without one.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libsoup/soup.h>

#include "base/encoding.h"
#include "base/http.h"
#include "base/loop.h"
#include "base/secrets.h"
#include "loop_stall_meter.h"
#include "nodes/import/own_node_import_cancellation.h"
#include "nodes/import/own_node_import_coordinator.h"
#include "nodes/import/own_node_importer.h"
#include "nodes/import/own_node_store.h"
#include "support/loopback_server.h"

using namespace tovira;

namespace {

const char* const kReality = "vROGJ60CzZAON6bRHrH5rgY97zbw4iVriD8-l6urO4E";

// One realistic link of each common kind, in turn, each with its own server and name.
std::string shareLink(int i) {
  const std::string n = std::to_string(i);
  const std::string host = "n" + n + ".nodes.example.net";
  switch (i % 5) {
  case 0:
    return "vless://b831381d-6324-4d53-ad4f-8cda48b30811@" + host +
           ":443?security=reality&pbk=" + kReality +
           "&sid=6ba85179e30d4fc2&fp=chrome&flow=xtls-rprx-vision&sni=www.example.com&type=tcp"
           "#%F0%9F%87%AF%F0%9F%87%B5%20Tokyo%20" +
           n;
  case 1:
    return "trojan://p%40ss-" + n + "@" + host + ":443?sni=" + host + "&alpn=h2,http/1.1#Osaka%20" +
           n;
  case 2:
    return "ss://" + base::base64Encode("chacha20-ietf-poly1305:pa?s~w>rd" + n) + "@" + host +
           ":8388#Seoul%20" + n;
  case 3:
    return "hysteria2://secret-" + n + "@" + host + ":8443?sni=" + host + "#Taipei%20" + n;
  default:
    return "vmess://" +
           base::base64Encode(R"({"v":"2","add":")" + host +
                              R"(","port":"443","id":"b831381d-6324-4d53-ad4f-8cda48b30811",)"
                              R"("aid":"0","net":"ws","path":"/ray","tls":"tls","host":")" +
                              host + R"("})") +
           "#Singapore%20" + n;
  }
}

std::string linkList(std::size_t minBytes, int minLinks = 0) {
  std::string text;
  for (int i = 0; static_cast<int>(i) < minLinks || text.size() < minBytes; ++i) {
    text += shareLink(i);
    text += "\n";
  }
  return text;
}

// A Base64 subscription just under the 2 MB download limit.
const std::string& subscriptionBody() {
  static const std::string body = [] {
    std::string links = linkList(kOwnNodeMaxDownloadBytes / 4 * 3 - 4096);
    while (base::base64Encode(links).size() > kOwnNodeMaxDownloadBytes)
      links.erase(links.rfind('\n', links.size() - 2) + 1);
    return base::base64Encode(links);
  }();
  return body;
}

// The number of nodes imported. The result is read where the task keeps it, as the controller's
// await takes it over, so the figure does not include a copy of every node.
std::size_t runImport(OwnNodeImporter& importer, OwnNodeImportRequest request) {
  const auto task =
      importer.importRequest(std::move(request), std::make_shared<OwnNodeImportCancellation>());
  return base::runUntilComplete(task).nodes.size();
}

void BM_Import10000ShareLinks(benchmark::State& state) {
  const std::string text = linkList(0, 10000);
  OwnNodeImporter importer(std::make_shared<base::HttpClient>());
  std::size_t nodes = 0;
  for (auto _ : state)
    nodes = runImport(importer, {OwnNodeImportSourceType::configuration, text, ""});
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Import10000ShareLinks)->Unit(benchmark::kMillisecond);

// The parts of that import, to tell where its time goes: reading the links into variants and
// nodes (identity included), the check each node passes, and de-duplication.
void BM_ParseContent10000ShareLinks(benchmark::State& state) {
  const std::string text = linkList(0, 10000);
  for (auto _ : state)
    benchmark::DoNotOptimize(OwnNodeImporter::_parseContent(text, ""));
}
BENCHMARK(BM_ParseContent10000ShareLinks)->Unit(benchmark::kMillisecond);

void BM_NodeFromVariant10000(benchmark::State& state) {
  std::vector<ManifestProtocolVariant> variants;
  for (const auto& node : OwnNodeImporter::_parseContent(linkList(0, 10000), ""))
    variants.push_back(OwnNodeImporter::_variantWithId(node.protocols.front(), ""));
  for (auto _ : state) {
    for (const auto& variant : variants)
      benchmark::DoNotOptimize(OwnNodeImporter::_nodeFromVariant(variant, "Tokyo"));
  }
}
BENCHMARK(BM_NodeFromVariant10000)->Unit(benchmark::kMillisecond);

void BM_ImportCheck10000(benchmark::State& state) {
  const auto nodes = OwnNodeImporter::_parseContent(linkList(0, 10000), "");
  for (auto _ : state) {
    for (const auto& node : nodes)
      benchmark::DoNotOptimize(OwnNodeImporter::_importProblem(node));
  }
}
BENCHMARK(BM_ImportCheck10000)->Unit(benchmark::kMillisecond);

// De-duplication as the import runs it, taking the nodes over; the copy it takes over is made
// outside the timed stretch, and the result is freed outside it too.
void BM_Deduplicate10000(benchmark::State& state) {
  const auto nodes = OwnNodeImporter::_parseContent(linkList(0, 10000), "");
  for (auto _ : state) {
    auto copy = nodes;
    const auto start = std::chrono::steady_clock::now();
    auto unique = OwnNodeImporter::_deduplicateNodes(std::move(copy));
    const auto stop = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(unique);
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
}
BENCHMARK(BM_Deduplicate10000)->Unit(benchmark::kMillisecond)->UseManualTime();

// The whole import of 10,000 links as the controller runs it, through the coordinator, with the
// keyring store: the import, the previous state read back, the new one written. Each round
// replaces the state the round before stored, as a user importing again does.
void BM_Import10000ShareLinksWithStore(benchmark::State& state) {
  const std::string text = linkList(0, 10000);
  const std::string user = "bench-own-node-user";
  try {
    base::runUntilComplete(base::SecretStore::remove(SecureOwnNodeStore::keyFor(user)));
  } catch (const std::exception& e) {
    state.SkipWithError((std::string("no Secret Service: ") + e.what()).c_str());
    return;
  }
  auto importer = std::make_shared<OwnNodeImporter>(std::make_shared<base::HttpClient>());
  auto store = std::make_shared<SecureOwnNodeStore>();
  OwnNodeImportCoordinator coordinator;
  double worstStall = 0, worstBusy = 0;
  std::size_t nodes = 0;
  for (auto _ : state) {
    bench::LoopStallMeter meter;
    auto run = coordinator.run(importer, nullptr, nullptr,
                               {OwnNodeImportSourceType::configuration, text, ""}, store, user);
    nodes = base::runUntilComplete(run).nodes.size();
    worstStall = std::max(worstStall, meter.finish());
    worstBusy = std::max(worstBusy, meter.longestBusy());
  }
  const auto stored =
      base::runUntilComplete(base::SecretStore::read(SecureOwnNodeStore::keyFor(user)));
  const auto readBack = base::runUntilComplete(store->load(user));
  if (!readBack || readBack->nodes.size() != nodes)
    state.SkipWithError("the stored nodes did not read back");
  base::runUntilComplete(base::SecretStore::remove(SecureOwnNodeStore::keyFor(user)));
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["imported_bytes"] = static_cast<double>(text.size());
  state.counters["stored_bytes"] = stored ? static_cast<double>(stored->size()) : 0;
  state.counters["stored_per_imported"] =
      stored ? static_cast<double>(stored->size()) / static_cast<double>(text.size()) : 0;
  state.counters["longest_loop_gap_ms"] = worstStall;
  state.counters["longest_loop_busy_ms"] = worstBusy;
  state.counters["goal_ms"] = 300;
}
BENCHMARK(BM_Import10000ShareLinksWithStore)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_Import2MBSubscriptionText(benchmark::State& state) {
  const std::string& body = subscriptionBody();
  OwnNodeImporter importer(std::make_shared<base::HttpClient>());
  std::size_t nodes = 0;
  for (auto _ : state)
    nodes = runImport(importer, {OwnNodeImportSourceType::configuration, body, ""});
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_Import2MBSubscriptionText)->Unit(benchmark::kMillisecond);

void BM_Import2MBSubscriptionDownload(benchmark::State& state) {
  testing::LoopbackServer server;
  server.handle("/sub", [](SoupServerMessage* msg, const std::string&) {
    const std::string& body = subscriptionBody();
    soup_server_message_set_status(msg, 200, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, body.data(),
                                     body.size());
  });
  OwnNodeImporter importer(std::make_shared<base::HttpClient>());
  std::size_t nodes = 0;
  for (auto _ : state) {
    nodes = runImport(importer, {OwnNodeImportSourceType::subscription, server.url("/sub"), ""});
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_Import2MBSubscriptionDownload)->Unit(benchmark::kMillisecond);

} // namespace
