// Decoding the service's JSON bodies into documents the readers take (ordered, integer vs real
// kept): nlohmann's parser against simdjson's parser plus a copy into the same document (what
// `base::parseJson` does), on a 5,000-node manifest, on one 100-node page of the node list and
// on a 64 KB reply holding one object of 7,200 keys, where finding repeated keys is what costs.

#include <algorithm>
#include <string>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "../tests/support/service_standin.h"
#include "base/json.h"

using tovira::base::Json;

namespace {

// Built on the first call and kept, so later iterations and the other decoders read the same
// bytes.
const std::string& manifestBody() {
  static const std::string body =
      tovira::testing::ServiceStandIn::okBody(tovira::testing::standInManifest(5000));
  return body;
}

const std::string& pageBody() {
  static const std::string body = [] {
    tovira::testing::StandInJson nodes = tovira::testing::StandInJson::array();
    for (int i = 0; i < 100; ++i)
      nodes.push_back(tovira::testing::standInNode(i));
    return tovira::testing::ServiceStandIn::okBody(
        {{"groups", {{{"groupName", "All"}, {"nodes", nodes}}}}, {"page", 1}, {"pageSize", 100}});
  }();
  return body;
}

// Keys are a "k" and three base-36 digits, which keeps them distinct and equally long: 7199 is 5,
// 19, 35, giving "k5jz". Three digits would reach 46,656 keys before repeating.
const std::string& wideObjectBody() {
  static const std::string body = [] {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string fields;
    for (int i = 0; i < 7200; ++i) {
      fields += fields.empty() ? "\"k" : ",\"k";
      fields += {kDigits[i / 1296], kDigits[i / 36 % 36], kDigits[i % 36]};
      // One digit per value makes each field 9 bytes with its comma, so 7,200 fields take 64,799
      // bytes, the first having no comma.
      fields += "\":" + std::to_string(i % 10);
    }
    return R"({"success":true,"data":{)" + fields + "}}";
  }();
  return body;
}

// Taking the function rather than the text leaves a body unbuilt until a benchmark that uses it
// runs.
void BM_Nlohmann(benchmark::State& state, const std::string& (*body)()) {
  for (auto _ : state) {
    // The document is destroyed at the end of each iteration, so the time includes freeing it as
    // well as building it.
    Json decoded = Json::parse(body());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}

void BM_SimdjsonIntoDocument(benchmark::State& state, const std::string& (*body)()) {
  for (auto _ : state) {
    // Same loop and result type as the nlohmann benchmark, freeing included, so the two times
    // compare directly.
    Json decoded = tovira::base::parseJson(body());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}

void BM_SimdjsonParseOnly(benchmark::State& state, const std::string& (*body)()) {
  // Kept outside the loop so its buffers are reused from one iteration to the next. The element
  // points into them and holds only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    // No `Json` is built here, so the gap to the benchmark above shows roughly what filling the
    // document costs. `value()` throws if the body does not parse.
    auto element = parser.parse(body()).value();
    benchmark::DoNotOptimize(element);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}

} // namespace

// The second argument becomes the name's suffix, as in "BM_Nlohmann/manifest5000", which a filter
// can select.
BENCHMARK_CAPTURE(BM_Nlohmann, manifest5000, manifestBody)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SimdjsonIntoDocument, manifest5000, manifestBody)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SimdjsonParseOnly, manifest5000, manifestBody)->Unit(benchmark::kMillisecond);
// The unit changes only how times are printed; these smaller bodies would show as small fractions
// in milliseconds.
BENCHMARK_CAPTURE(BM_Nlohmann, page100, pageBody)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SimdjsonIntoDocument, page100, pageBody)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SimdjsonParseOnly, page100, pageBody)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Nlohmann, wideObject7200, wideObjectBody)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SimdjsonIntoDocument, wideObject7200, wideObjectBody)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SimdjsonParseOnly, wideObject7200, wideObjectBody)
    ->Unit(benchmark::kMicrosecond);
