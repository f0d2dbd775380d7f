// With the real service and core on loopback (a second core plays the node): the time from the
// runtime controller's `start` to the first request served through the mixed port (each
// repetition starts, polls with curl until the destination answers, and stops), and the CPU
// use of the client, the privileged service and its core together while connected and idle for
// a minute with the traffic and log streams open (the core playing the node is not counted).
//
//   build/bench/runtime_start_bench

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "base/loop.h"
#include "base/process.h"
#include "runtime/runtime_controller.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace tovira;

class NoVpn : public ExternalVpnDetector {
public:
  base::Task<void> requireNoConflict() override { co_return; }
};

class BundleSupervisor : public DefaultTOVIRAServiceSupervisor {
public:
  base::Task<std::optional<fs::path>> findServiceFile(std::string name) override {
    co_return fs::path(TOVIRA_BUNDLE_DIR) / name;
  }
};

bool served(int mixedPort, const std::string& url) {
  base::RunOptions options;
  options.timeoutMs = 2000;
  const auto result = base::runUntilComplete(base::runProcess(
      {"curl", "-s", "--noproxy", "", "-x", "http://127.0.0.1:" + std::to_string(mixedPort), url},
      options));
  return result.succeeded() && result.stdoutText == "ok";
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Processor time of one process (user and system, its reaped children included), in seconds;
// 0 once it is gone.
double processCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return 0;
  // The fields after the command's closing parenthesis; utime is the 14th field of the line.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field && index <= 17; ++index)
    if (index >= 14)
      ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Every descendant of `pid` but `skip` (and its own descendants).
void descendants(pid_t pid, pid_t skip, std::vector<pid_t>& found) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream children(task.path() / "children");
    pid_t child = 0;
    while (children >> child) {
      if (child == skip)
        continue;
      found.push_back(child);
      descendants(child, skip, found);
    }
  }
}

// The client's own processor time with that of the service and core it started.
struct ConnectionCpu {
  double client = 0;
  double started = 0;
};

// `idle`: instead of timing starts, stay connected for 60 s with the traffic stream read once a
// second (as the live traffic view does) and the connection events open, and report the CPU
// time of the client, the service and its core over that minute (each share and the sum).
void runtimeBench(benchmark::State& state, bool idle) {
  const fs::path folder =
      fs::temp_directory_path() / ("runtime-start-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder / "node");
  ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  tovira::testing::LoopbackServer destination;
  destination.handle("/ok", [](SoupServerMessage* message, const std::string&) {
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, "ok", 2);
  });
  tovira::testing::ReservedPort nodePort;
  tovira::testing::writeFile(folder / "node" / "config.yaml",
                             "log-level: error\nmode: rule\nipv6: false\ndns:\n  enable: false\n"
                             "listeners:\n  - name: ss-in\n    type: shadowsocks\n"
                             "    listen: 127.0.0.1\n    port: " +
                                 std::to_string(nodePort.port()) +
                                 "\n    cipher: aes-128-gcm\n    password: node-secret\n"
                                 "rules:\n  - MATCH,DIRECT\n");
  base::StartOptions quiet;
  quiet.inheritStreams = false;
  auto node = base::startProcess({tovira::testing::corePath(), "-d", (folder / "node").string(),
                                  "-f", (folder / "node" / "config.yaml").string()},
                                 quiet);
  const std::string port = std::to_string(nodePort.port());
  RuntimeStartOptions options;
  options.isAdministrator = true;
  options.manifest = ClientManifest::fromJson(base::Json::parse(
      R"({"nodes": [{"id": "local", "name": "Local", "type": "ss", "server": "127.0.0.1", "port": )" +
      port + R"(, "protocols": [{"id": "s", "type": "ss", "server": "127.0.0.1", "port": )" + port +
      R"(, "cipher": "aes-128-gcm", "password": "node-secret"}]}]})"));
  options.mode = ProxyMode::global;
  options.node.name = "Local";
  LanSharingCredentials lan;
  NoVpn vpn;
  BundleSupervisor supervisor;
  // The service's gateway where it always is: a socket in /run/tovira as root, else in the
  // user's runtime folder.
  TOVIRARuntimeController controller(lan, supervisor, vpn);
  if (idle) {
    for (auto _ : state) {
      tovira::testing::ReservedPort mixed;
      options.mixedPort = mixed.port();
      base::runUntilComplete(controller.start(options));
      auto watch = controller.watchConnectionEvents([](RuntimeConnectionInfo) {});
      // The service and core started by `start`, found once: they live for the whole minute.
      std::vector<pid_t> started;
      descendants(::getpid(), node.pid(), started);
      auto sample = [&] {
        ConnectionCpu cpu{.client = cpuSeconds()};
        for (pid_t pid : started)
          cpu.started += processCpuSeconds(pid);
        return cpu;
      };
      const ConnectionCpu before = sample();
      base::PeriodicTimer poll(1000, [&] { base::detach(controller.fetchTrafficSnapshot()); });
      bool done = false;
      base::OneShotTimer minute(60000, [&] { done = true; });
      while (!done)
        g_main_context_iteration(nullptr, TRUE);
      poll.cancel();
      const ConnectionCpu after = sample();
      const double client = after.client - before.client;
      const double serviceAndCore = after.started - before.started;
      state.counters["client_cpu_percent"] = client / 60.0 * 100.0;
      state.counters["service_core_cpu_percent"] = serviceAndCore / 60.0 * 100.0;
      state.counters["cpu_percent"] = (client + serviceAndCore) / 60.0 * 100.0;
      state.counters["processes"] = static_cast<double>(1 + started.size());
      state.SetIterationTime(60.0);
      base::runUntilComplete(watch->cancel());
      base::runUntilComplete(controller.stop());
    }
  }
  if (!idle) {
    for (auto _ : state) {
      tovira::testing::ReservedPort mixed;
      options.mixedPort = mixed.port();
      const auto began = std::chrono::steady_clock::now();
      base::runUntilComplete(controller.start(options));
      while (!served(mixed.port(), destination.url("/ok"))) {
      }
      const auto took = std::chrono::steady_clock::now() - began;
      state.SetIterationTime(std::chrono::duration<double>(took).count());
      base::runUntilComplete(controller.stop());
    }
  }
  node.sendSignal(SIGKILL);
  base::runUntilComplete(node.exited());
  fs::remove_all(folder);
}
void BM_StartToFirstRequest(benchmark::State& state) {
  runtimeBench(state, false);
}
void BM_ConnectedIdleMinute(benchmark::State& state) {
  runtimeBench(state, true);
}

BENCHMARK(BM_ConnectedIdleMinute)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_StartToFirstRequest)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

} // namespace
