// The lenient readers on one node object as the service sends it: every field read the way the
// node and endpoint readers read them, so a slow coercion shows here first.

#include <benchmark/benchmark.h>

#include "models/json_readers.h"

using namespace tovira;
using namespace tovira::detail;

namespace {

// The object is parsed once, on the first call, and lives until the program ends, so references
// into it stay valid. The sample mixes forms on purpose-built keys: port is text, tls is a number,
// udp is text and statusReason is null.
const Json& nodeObject() {
  static const Json node = Json::parse(R"({
    "id": "jp-tokyo-01", "nodeId": 1042, "name": " Tokyo 01 ", "type": "vless",
    "server": "tokyo-01.nodes.example.net", "port": "443", "nodeType": "Shared",
    "dedicatedIp": "", "status": "Active", "statusReason": null,
    "expiresAt": "2026-12-31T23:59:59Z", "monthlyTrafficUsedBytes": 1.073741824E9,
    "monthlyTrafficLimitBytes": "107374182400", "udp": "true", "tls": 1,
    "security": "reality", "flow": "xtls-rprx-vision", "servername": "www.example.com",
    "network": "tcp", "alpn": "h2, http/1.1",
    "auth": {"uuid": "6f1c2d9e-8a1b-4c3d-9e2f-1a2b3c4d5e6f", "alter_id": "0"},
    "reality": {"public_key": "Vx3mQ9yJ2kPbZ7rT1nW5sL8aC4dF6gH0jK2lM4nP6qR",
                "short_id": "6ba85179e30d4fc2", "spider-x": "/"},
    "reserved": "1, 2, 3", "pluginOpts": {" mode ": "websocket", "host": "cdn.example.com",
                                          "tls": null},
    "tags": ["streaming", " gaming ", null], "loadPercent": 37.5
  })");
  return node;
}

// Each pass builds its strings, lists and map anew, so their allocation is part of the measured
// time. Parsing is not, because nodeObject() is called before the loop.
void BM_ReadNodeWithLenientReaders(benchmark::State& state) {
  const Json& node = nodeObject();
  for (auto _ : state) {
    const Json& auth = objectAt(node, "auth");
    const Json& reality = objectAt(node, "reality");
    std::string name = textAt(node, "name");
    std::string server = textAt(node, "server");
    std::int64_t port = _toInt(valueAt(node, "port"));
    // The sample holds nodeId as the number 1042, so this read goes from a number to text.
    std::string logicalId = textOf(valueAtFirst(node, {"nodeId", "node_id"}));
    std::string nodeType = lowerText(textOf(valueAtFirst(node, {"nodeType", "node_type"})));
    std::string status = lowerText(textAt(node, "status"));
    // The used figure is written as a real with an exponent (1.073741824E9, which is 2^30) and the
    // limit as text (107374182400, which is 100 times 2^30). The limit does not fit in 32 bits.
    std::int64_t used = _toInt(valueAtFirst(node, {"monthlyTrafficUsedBytes"}));
    std::int64_t limit = _toInt(valueAtFirst(node, {"monthlyTrafficLimitBytes"}));
    bool udp = _toBool(valueAt(node, "udp"), true);
    bool tls = _toBool(valueAt(node, "tls"), true);
    // The list holds addresses, which must stay valid until the call returns. In the sample only
    // auth has a uuid.
    std::string uuid = _firstNonEmpty({&valueAt(auth, "uuid"), &valueAt(node, "uuid")});
    std::string serverName =
        _firstNonEmpty({&valueAt(node, "serverName"), &valueAt(node, "servername"),
                        &valueAt(auth, "server_name")});
    std::string publicKey =
        _firstNonEmpty({&valueAt(reality, "publicKey"), &valueAt(reality, "public_key"),
                        &valueAt(auth, "public_key")});
    std::string spiderX = _firstNonEmpty(
        {&valueAt(reality, "spiderX"), &valueAt(reality, "spider_x"), &valueAt(reality, "spider-x"),
         &valueAt(auth, "spider_x"), &valueAt(auth, "spiderX")},
        "/");
    std::int64_t alterId = _toInt(valueAtFirst(auth, {"alterId", "alter_id"}));
    // Here alpn is one comma-separated string, while tags is an array with a padded entry and a
    // null.
    auto alpn = _stringList(valueAt(node, "alpn"));
    auto tags = _stringList(valueAt(node, "tags"));
    auto reserved = _intList(valueAt(node, "reserved"));
    auto options = _stringMap(valueAtFirst(node, {"pluginOpts", "plugin_opts"}));
    std::int64_t load = _toInt(valueAt(node, "loadPercent"), -1);
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(server);
    // One sum makes all seven results count as used; the two bools add 0 or 1.
    benchmark::DoNotOptimize(port + used + limit + alterId + load + udp + tls);
    benchmark::DoNotOptimize(logicalId);
    benchmark::DoNotOptimize(nodeType);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(uuid);
    benchmark::DoNotOptimize(serverName);
    benchmark::DoNotOptimize(publicKey);
    benchmark::DoNotOptimize(spiderX);
    benchmark::DoNotOptimize(alpn);
    benchmark::DoNotOptimize(tags);
    benchmark::DoNotOptimize(reserved);
    benchmark::DoNotOptimize(options);
  }
}
BENCHMARK(BM_ReadNodeWithLenientReaders);

// The size runs 1, 10, 37, 118 and so on, then restarts at 1 once past 2^52. The check follows
// each step, so the product stays below 2^54 and cannot overflow.
void BM_FormatAndParseTraffic(benchmark::State& state) {
  std::int64_t bytes = 1;
  for (auto _ : state) {
    const std::string text = _formatBytes(bytes);
    benchmark::DoNotOptimize(_parseTrafficBytes(text));
    bytes = bytes * 3 + 7;
    if (bytes > (std::int64_t{1} << 52))
      bytes = 1;
  }
}
BENCHMARK(BM_FormatAndParseTraffic);

// The value runs 0.1, 0.147, 0.21139 and so on. Without the restart above 1e30 it would grow to
// infinity, and later passes would format that instead of ordinary numbers.
void BM_RealTextForm(benchmark::State& state) {
  double value = 0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(realText(value));
    value = value * 1.37 + 0.01;
    if (value > 1e30)
      value = 0.1;
  }
}
BENCHMARK(BM_RealTextForm);

} // namespace
