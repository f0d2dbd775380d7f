// Own-node import at the sizes users bring: a list of 10,000 share links pasted or opened as a
// file (goal: at most 100 ms for the whole import), and a 2 MB Base64 subscription, read as
// text and downloaded from a loopback server.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libsoup/soup.h>

#include "base/encoding.h"
#include "base/http.h"
#include "base/loop.h"
#include "nodes/import/own_node_import_cancellation.h"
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

void BM_Deduplicate10000(benchmark::State& state) {
  const auto nodes = OwnNodeImporter::_parseContent(linkList(0, 10000), "");
  for (auto _ : state)
    benchmark::DoNotOptimize(OwnNodeImporter::_deduplicateNodes(nodes));
}
BENCHMARK(BM_Deduplicate10000)->Unit(benchmark::kMillisecond);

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
