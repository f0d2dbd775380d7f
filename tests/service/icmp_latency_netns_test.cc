// The one-shot "--icmp-latency" mode measured for real: the service runs in one network
// namespace and pings a peer in another over a veth pair.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/async.h"
#include "base/process.h"
#include "support/network_namespace.h"

namespace tovira::service {
namespace {

const std::string kServicePath = std::string(TOVIRA_BUNDLE_DIR) + "/TOVIRAService";

base::ProcessResult runOneShot(const std::vector<std::string>& argv) {
  base::RunOptions options;
  options.timeoutMs = 30000;
  auto run = base::runProcess(argv, options);
  return base::runUntilComplete(run);
}

TEST(IcmpLatencyOneShot, UnusableArgumentsExitTwoWithNothingPrinted) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--icmp-latency"},
                                             {"--icmp-latency", "10.0.0.1"},
                                             {"--icmp-latency", "10.0.0.1", "soon"},
                                             {"--icmp-latency", "10.0.0.1/32", "500"},
                                             {"--icmp-latency", "10.0.0.1", "500", "more"}}) {
    std::vector<std::string> argv{kServicePath};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = runOneShot(argv);
    EXPECT_EQ(result.exitCode, 2) << args.back();
    EXPECT_EQ(result.stdoutText, "");
    EXPECT_EQ(result.stderrText, "");
  }
}

// A killed test leaves its namespaces behind, and a later process may get the same id.
TEST(NamespacePairTest, AStaleNamespaceOfAnEndedProcessWithTheSameIdIsReplaced) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root (network namespaces)";
  const std::string stale = "tovira-" + std::to_string(::getpid()) + "-a";
  ASSERT_EQ(runOneShot({"ip", "netns", "add", stale}).exitCode, 0);
  tovira::testing::NamespacePair pair;
  EXPECT_TRUE(pair.ready()) << pair.failure();
}

class IcmpLatencyNamespaces : public ::testing::Test {
protected:
  void SetUp() override {
    if (!pair_.ready())
      GTEST_SKIP() << pair_.failure();
  }
  nlohmann::json measure(const std::string& host, const std::string& timeoutMs) {
    const auto result = runOneShot(
        {"ip", "netns", "exec", pair_.nameA(), kServicePath, "--icmp-latency", host, timeoutMs});
    EXPECT_EQ(result.exitCode, 0) << result.stderrText;
    EXPECT_EQ(result.stderrText, "");
    EXPECT_EQ(std::count(result.stdoutText.begin(), result.stdoutText.end(), '\n'), 1)
        << result.stdoutText;
    return nlohmann::json::parse(result.stdoutText, nullptr, false);
  }
  tovira::testing::NamespacePair pair_;
};

TEST_F(IcmpLatencyNamespaces, PeerOverTheVethPairHasAPositiveLatency) {
  const auto answer = measure(pair_.addressB(), "3000");
  ASSERT_TRUE(answer.is_object());
  EXPECT_GE(answer.value("latencyMs", 0), 1) << answer.dump();
  EXPECT_FALSE(answer.contains("error")) << answer.dump();
}

// A node on this machine (the demo's, a local proxy) is reached over loopback: the echo goes
// through no physical interface, whichever the namespace has.
TEST_F(IcmpLatencyNamespaces, ALoopbackHostIsMeasuredWithoutBindingToAnInterface) {
  for (const std::string host : {"127.0.0.1", "127.0.0.53", "::1"}) {
    SCOPED_TRACE(host);
    const auto answer = measure(host, "3000");
    ASSERT_TRUE(answer.is_object());
    EXPECT_GE(answer.value("latencyMs", 0), 1) << answer.dump();
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
  }
}

TEST_F(IcmpLatencyNamespaces, SilentHostGivesZeroAndTheFailure) {
  // On the pair's subnet, but nobody answers there.
  const std::string silent = pair_.addressB().substr(0, pair_.addressB().rfind('.')) + ".99";
  const auto answer = measure(silent, "300");
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer.value("latencyMs", -1), 0);
  EXPECT_FALSE(answer.value("error", "").empty()) << answer.dump();

  // An IPv6 literal with only IPv4 addresses on the interface.
  const auto mismatch = measure("2001:db8::1", "300");
  EXPECT_EQ(mismatch.value("error", ""), "incompatible address family") << mismatch.dump();
}

} // namespace
} // namespace tovira::service
