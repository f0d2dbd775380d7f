/*
 * Runs the latency probe against small shell scripts, and against the real service program when
 * the machine allows it. The probe asks a finder for the program, starts it with the host and the
 * time left, and turns its JSON answer on standard output into a latency, or into nothing when a
 * step fails. The script tests use a manual clock, so a deadline passes only when a test advances
 * it, although the scripts themselves run in real time. The tests with the real service use two
 * network namespaces, and the last one also puts the latency tester on top of the probe.
 */
#include "nodes/node_latency_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/loop.h"
#include "nodes/node_latency_tester.h"
#include "support/manual_clock.h"
#include "support/network_namespace.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Latency = std::optional<std::int64_t>;

const fs::path kServicePath = fs::path(TOVIRA_BUNDLE_DIR) / "TOVIRAService";

// Answers at once with a fixed path. The counter is held by pointer, so it must outlive the
// finder.
ServiceFileFinder finderOf(std::optional<fs::path> path, int* calls = nullptr) {
  return [path, calls](std::string name) {
    EXPECT_EQ(name, "TOVIRAService");
    if (calls)
      ++*calls;
    return base::completedTask(path);
  };
}

// Waits, at most `ms` of real time as a guard, until process `pid` (not our child) has ended.
bool processEnds(pid_t pid, int ms = 10000) {
  // A pidfd becomes readable when its process ends, and unlike waitpid this also works for a
  // process that is not our child.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means that the process is already gone, which counts as ended; another error does not.
  if (fd < 0)
    return errno == ESRCH;
  pollfd watch{fd, POLLIN, 0};
  const bool ended = ::poll(&watch, 1, ms) == 1;
  ::close(fd);
  return ended;
}

class StandInProbe : public testing::Sandbox {
protected:
  // A stand-in service program: a shell script with `body`, which also records its arguments.
  fs::path standIn(const std::string& body) {
    // Each script gets its own file, but they share one args file, so recordedArgs shows the
    // latest start. The arguments are written before the body runs, so the file also tells whether
    // a script was started at all.
    const fs::path path = root() / ("stand-in-" + std::to_string(++scripts_));
    testing::writeFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsPath().string() + "'\n" +
                                 body + "\n");
    // Without the execute permission the script could not be started as a program.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  fs::path argsPath() const { return root() / "args"; }
  std::string recordedArgs() const { return testing::readFile(argsPath()); }

  Latency measure(const fs::path& program, std::string host = "10.0.0.1", std::int64_t port = 443,
                  milliseconds timeout = milliseconds(4000)) {
    IcmpNodeLatencyProbe probe(finderOf(program), clock_);
    return base::runUntilComplete(probe.measure(std::move(host), port, timeout));
  }

  testing::ManualClock clock_;
  int scripts_ = 0;
};

TEST_F(StandInProbe, RefusedInputsStartNothing) {
  int calls = 0;
  IcmpNodeLatencyProbe probe(finderOf(standIn("exit 0"), &calls), clock_);
  struct Case {
    const char* host;
    std::int64_t port;
    int timeoutMs;
  };
  // A host that begins with a dash could be taken for an option by the program. The second row
  // shows that blanks are trimmed before this is checked.
  for (const Case& c :
       {Case{"-c", 443, 4000}, Case{"  -oops ", 443, 4000}, Case{"   ", 443, 4000},
        Case{"10.0.0.1", 0, 4000}, Case{"10.0.0.1", -1, 4000}, Case{"10.0.0.1", 443, 0}}) {
    EXPECT_EQ(base::runUntilComplete(probe.measure(c.host, c.port, milliseconds(c.timeoutMs))),
              std::nullopt)
        << c.host;
  }
  // The finder was not even asked, so the inputs are refused before the search and not just before
  // the start.
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(fs::exists(argsPath()));
}

TEST_F(StandInProbe, ReadsTheLatencyOfAGoodAnswerOnly) {
  struct Case {
    const char* script;
    Latency expected;
  };
  // A good answer is an object with a positive whole number, no error text and a normal exit with
  // code 0. A null error counts as none, and output on standard error is ignored. The byte \377 is
  // not valid UTF-8 and spoils the whole answer, even though it sits in an unrelated field.
  const std::vector<Case> cases = {
      {R"(echo '{"latencyMs":42}')", 42},
      {R"(echo '{"latencyMs":42,"error":null}')", 42},
      {R"(echo '{"latencyMs":42,"error":"no ICMP echo reply"}')", std::nullopt},
      {R"(echo '{"latencyMs":0,"error":"timeout"}')", std::nullopt},
      {R"(echo '{"latencyMs":0}')", std::nullopt},
      {R"(echo '{"latencyMs":42.5}')", std::nullopt},
      {R"(echo '{"latencyMs":"42"}')", std::nullopt},
      {R"(echo '{"latencyMs":-4}')", std::nullopt},
      {R"(echo '[42]')", std::nullopt},
      {R"(echo '{"latencyMs":42')", std::nullopt},
      {R"(echo 'latency 42 ms')", std::nullopt},
      {R"(printf '{"latencyMs":42,"note":"\377"}')", std::nullopt},
      {R"(echo '{"latencyMs":42}'; exit 1)", std::nullopt},
      {R"(echo '{"latencyMs":42}'; kill -TERM $$)", std::nullopt},
      {R"(echo 'warning' >&2; echo '{"latencyMs":7}')", 7},
      {"exit 0", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(measure(standIn(c.script)), c.expected) << c.script;
}

TEST_F(StandInProbe, ProgramGetsTheTrimmedHostAndTheTimeLeftAfterFindingIt) {
  const fs::path program = standIn(R"(echo '{"latencyMs":42}')");
  IcmpNodeLatencyProbe probe(
      [this, program](std::string) -> base::Task<std::optional<fs::path>> {
        co_await base::sleep(300, clock_);
        co_return program;
      },
      clock_);
  auto measured = probe.measure("  node.example ", 443, milliseconds(4000));
  // The probe must already be waiting in the finder here, since a sleep begun after this step
  // would not end. The search uses 300 of the 4000 ms, so the program is told 3700.
  clock_.advance(300);
  EXPECT_EQ(base::runUntilComplete(measured), 42);
  EXPECT_EQ(recordedArgs(), "--icmp-latency\nnode.example\n3700\n");
}

TEST_F(StandInProbe, NoProgramOrNoTimeLeftAnswersNothing) {
  EXPECT_EQ(measure(root() / "missing"), std::nullopt);
  {
    IcmpNodeLatencyProbe probe(finderOf(std::nullopt), clock_);
    EXPECT_EQ(base::runUntilComplete(probe.measure("10.0.0.1", 443, milliseconds(4000))),
              std::nullopt);
  }
  // A search that takes the whole time leaves nothing for the program.
  const fs::path program = standIn(R"(echo '{"latencyMs":42}')");
  IcmpNodeLatencyProbe slow(
      [this, program](std::string) -> base::Task<std::optional<fs::path>> {
        co_await base::sleep(4000, clock_);
        co_return program;
      },
      clock_);
  auto measured = slow.measure("10.0.0.1", 443, milliseconds(4000));
  clock_.advance(4000);
  EXPECT_EQ(base::runUntilComplete(measured), std::nullopt);
  // Neither of the earlier probes had a script to run, so a missing args file proves that the slow
  // one started nothing.
  EXPECT_FALSE(fs::exists(argsPath()));
}

TEST_F(StandInProbe, HangingProgramIsKilledWithItsChildrenAtTheDeadline) {
  const fs::path pidFile = root() / "child.pid";
  // The pid is written before the line on standard error, so it is there when that line wakes the
  // loop. Killing just the sleep would let wait return and the script print a good answer.
  const fs::path program = standIn("sleep 1000 &\necho $! > '" + pidFile.string() +
                                   "'\necho started >&2\nwait\necho '{\"latencyMs\":42}'");
  IcmpNodeLatencyProbe probe(finderOf(program), clock_);
  auto measured = probe.measure("10.0.0.1", 443, milliseconds(4000));
  // The script's line on standard error wakes the loop once its child is running.
  ASSERT_TRUE(base::runLoopUntil([&] { return !testing::readFile(pidFile).empty(); }));
  const pid_t child = std::stoi(testing::readFile(pidFile));
  // One millisecond short of the limit the probe must still be waiting; the next step reaches 4000
  // exactly.
  clock_.advance(3999);
  EXPECT_FALSE(measured.done());
  clock_.advance(1);
  EXPECT_EQ(base::runUntilComplete(measured), std::nullopt);
  // Killing only the shell would leave the sleep running for up to 1000 s.
  EXPECT_TRUE(processEnds(child));
}

TEST_F(StandInProbe, ServiceProgramIsFoundBesideTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  const fs::path folder = root() / "install";
  fs::create_directories(folder / "bin");
  // The search depends on the working directory, which belongs to the whole process, so it is put
  // back at the end.
  fs::current_path(folder);
  EXPECT_EQ(base::runUntilComplete(findServiceFile("TOVIRAService")), std::nullopt);
  testing::writeFile(folder / "bin" / "TOVIRAService", "");
  EXPECT_EQ(base::runUntilComplete(findServiceFile("TOVIRAService")),
            folder / "bin" / "TOVIRAService");
  // With both files present, the one directly in the folder wins over the one in bin.
  testing::writeFile(folder / "TOVIRAService", "");
  EXPECT_EQ(base::runUntilComplete(findServiceFile("TOVIRAService")), folder / "TOVIRAService");
  fs::current_path(before);
}

// The real service program, run the way the application runs it, pings a peer in another
// network namespace over a veth pair.
class RealServiceProbe : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root (network namespaces); CI runs as root";
    if (!fs::exists(kServicePath))
      GTEST_SKIP() << "no service program at " << kServicePath;
    if (!pair_.ready())
      GTEST_SKIP() << pair_.failure();
    // Opened before enterA, because this path names the namespace the thread is in at that moment;
    // afterwards it would no longer lead back.
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    ASSERT_TRUE(pair_.enterA()) << pair_.failure();
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, and home_ is then still -1 with nothing to
    // restore.
    if (home_ >= 0) {
      EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0);
      ::close(home_);
    }
  }
  testing::NamespacePair pair_;
  int home_ = -1;
};

TEST_F(RealServiceProbe, PeerInAnotherNamespaceHasAPositiveLatency) {
  IcmpNodeLatencyProbe probe(finderOf(kServicePath));
  const Latency latency =
      base::runUntilComplete(probe.measure(pair_.addressB(), 443, milliseconds(4000)));
  ASSERT_TRUE(latency.has_value());
  EXPECT_GT(*latency, 0);
}

TEST_F(RealServiceProbe, TesterBoundToTheProbeReportsPeerAndSilentHost) {
  IcmpNodeLatencyProbe probe(finderOf(kServicePath));
  // A short per-target limit: the silent host only ever runs into it.
  NodeLatencyTester tester(
      [&probe](NodeLatencyTestTarget target, milliseconds timeout) {
        return probe.measure(target.host, target.port, timeout);
      },
      NodeLatencyTester::kConcurrency, milliseconds(1000));
  const std::string silent = pair_.addressB().substr(0, pair_.addressB().rfind('.')) + ".99";
  std::vector<NodeLatencyTestResult> results;
  auto session =
      tester.start([](const NodeLatencyTestSummary&) {},
                   [&](const NodeLatencyTestResult& r) { results.push_back(r); },
                   {{"peer", "Peer", pair_.addressB(), 443}, {"silent", "Silent", silent, 443}},
                   "node-latency-7");
  const auto summary = base::runUntilComplete(session.summary());
  EXPECT_EQ(summary.success, 1);
  // The silent host may end as a failure or as a timeout, depending on which limit is hit first,
  // so the sum is checked.
  EXPECT_EQ(summary.failed + summary.timeout, 1);
  ASSERT_EQ(results.size(), 2u);
  // Results are told apart by id, so the order in which the two targets finish does not matter.
  for (const auto& result : results) {
    if (result.nodeId == "peer") {
      EXPECT_EQ(result.status, NodeLatencyTestStatus::success);
      EXPECT_GT(result.latencyMs.value_or(0), 0);
    } else {
      EXPECT_NE(result.status, NodeLatencyTestStatus::success);
    }
  }
}

} // namespace
} // namespace tovira
