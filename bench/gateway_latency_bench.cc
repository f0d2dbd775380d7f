// What the guarded gateway costs: median and 99th-percentile time of `GET /configs` through
// TOVIRAService (its gateway's Unix socket, from which it reaches its core over the core's own
// Unix socket) versus straight at a second core's Unix socket, in several runs whose order
// rotates, so drift of the machine hits every path alike. A route the gateway answers itself
// (404) shows what reaching the gateway costs before the core is asked. With `--baseline` an
// earlier TOVIRAService build (one whose gateway listens on loopback TCP, as the configuration's
// controller address says) runs beside it and is measured in the same runs; `--before` does the
// same for an earlier build whose gateway listens on its Unix socket. With `--flood`, the
// application's requests are measured once more while processes of the user "nobody" (as root)
// connect to each gateway as fast as they can. A standalone timing program, run by hand:
//
//   ./build/bench/gateway_latency_bench [requests per run] [--runs N] [--baseline <TOVIRAService>]
//                                       [--before <TOVIRAService>] [--flood]
//
// As root each service runs in a mount namespace with an empty /run, so the machine's own
// /run/tovira is never touched. Built with the tests, whose loopback helpers it uses.

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <libsoup/soup.h>

#include "support/loopback_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "3a5b9c1d7e2f4a6b8c0d1e3f5a7b9c2d4e6f8a0b1c3d5e7f9a2b4c6d8e0f1a3b";

std::string config(const std::string& controller, int mixedPort) {
  return "mixed-port: " + std::to_string(mixedPort) + "\nmode: rule\nlog-level: info\n" +
         controller + "\nsecret: \"" + kSecret + "\"\nproxies: []\nrules:\n  - MATCH,DIRECT\n";
}

GSubprocess* spawn(const std::vector<std::string>& command) {
  std::vector<const char*> argv;
  for (const auto& arg : command)
    argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process =
      g_subprocess_newv(argv.data(),
                        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                      G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                        &error);
  if (!process) {
    std::fprintf(stderr, "cannot start %s: %s\n", command[0].c_str(), error->message);
    std::exit(1);
  }
  return process;
}

// A service run as root gets a mount namespace with an empty /run of its own.
std::vector<std::string> serviceCommand(const fs::path& binary, const fs::path& configPath) {
  std::vector<std::string> command;
  if (::geteuid() == 0) {
    command = {"unshare",
               "--mount",
               "--propagation",
               "private",
               "--",
               "/bin/sh",
               "-c",
               "mount -t tmpfs tovira-run /run && exec \"$0\" \"$@\""};
  }
  command.insert(command.end(), {binary.string(), "-f", configPath.string()});
  return command;
}

SoupSession* unixSession(const std::string& path, unsigned timeoutSeconds = 0) {
  GSocketAddress* address = g_unix_socket_address_new(path.c_str());
  SoupSession* session = soup_session_new_with_options(
      "proxy-resolver", nullptr, "remote-connectable", address, "timeout", timeoutSeconds, nullptr);
  g_object_unref(address);
  return session;
}

// One request; gives its status and how long it took in microseconds.
std::pair<unsigned, double> timed(SoupSession* session, const char* method,
                                  const std::string& url) {
  SoupMessage* message = soup_message_new(method, url.c_str());
  soup_message_headers_replace(soup_message_get_request_headers(message), "Authorization",
                               (std::string("Bearer ") + kSecret).c_str());
  const auto start = Clock::now();
  GBytes* body = soup_session_send_and_read(session, message, nullptr, nullptr);
  const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  const unsigned status = soup_message_get_status(message);
  if (body)
    g_bytes_unref(body);
  g_object_unref(message);
  return {status, micros};
}

double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  const std::size_t index =
      std::min(samples.size() - 1, static_cast<std::size_t>(fraction * (samples.size() - 1) + 0.5));
  return samples[index];
}

double median(std::vector<double> values) {
  return percentile(std::move(values), 0.5);
}

// One way to the core's controller that is measured.
struct Path {
  std::string name;
  SoupSession* session = nullptr;
  std::string url;
  // Per run: median and p99.
  std::vector<double> medians;
  std::vector<double> p99s;
};

bool waitReady(Path& path) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (timed(path.session, "GET", path.url).first == 200)
      return true;
    g_usleep(25000);
  }
  return false;
}

// Where a service's gateway answers: a Unix socket (reached inside its mount namespace as root),
// or, for a build that listens on TCP, the port its configuration names.
struct Gateway {
  GSubprocess* process = nullptr;
  std::optional<int> tcpPort;
  std::string socketPath;
  SoupSession* session = nullptr;
  std::string base;
};

Gateway startGateway(const fs::path& binary, const fs::path& folder, int tcpPort, int mixedPort,
                     bool tcp) {
  fs::create_directories(folder);
  std::ofstream(folder / "toviraservice.yaml")
      << config("external-controller: 127.0.0.1:" + std::to_string(tcpPort), mixedPort);
  Gateway gateway;
  gateway.process = spawn(serviceCommand(binary, folder / "toviraservice.yaml"));
  if (tcp) {
    gateway.tcpPort = tcpPort;
    gateway.session = soup_session_new_with_options("proxy-resolver", nullptr, nullptr);
    gateway.base = "http://127.0.0.1:" + std::to_string(tcpPort);
  } else {
    const std::string pid = g_subprocess_get_identifier(gateway.process);
    gateway.socketPath =
        ::geteuid() == 0
            ? "/proc/" + pid + "/root/run/tovira/gateway/controller.sock"
            : (fs::path(g_get_user_runtime_dir()) / "tovira" / "controller.sock").string();
    gateway.session = unixSession(gateway.socketPath);
    gateway.base = "http://localhost";
  }
  return gateway;
}

// Processes of "nobody" that connect to a gateway again and again (and close at once), until
// stopped. For a socket gateway they first join the service's mount namespace, so they reach the
// socket by the path the application uses.
class Flood {
public:
  Flood(const Gateway& gateway, int processes) {
    const std::string mountNamespace =
        "/proc/" + std::string(g_subprocess_get_identifier(gateway.process)) + "/ns/mnt";
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0)
        run(gateway, mountNamespace);
      children_.push_back(pid);
    }
  }
  ~Flood() {
    for (pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }

private:
  [[noreturn]] static void run(const Gateway& gateway, const std::string& mountNamespace) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!gateway.tcpPort) {
      const int ns = ::open(mountNamespace.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNS) != 0)
        ::_exit(1);
    }
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(1);
    for (;;) {
      int fd;
      if (gateway.tcpPort) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(*gateway.tcpPort));
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      } else {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                      "/run/tovira/gateway/controller.sock");
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      }
      ::close(fd);
    }
  }

  std::vector<pid_t> children_;
};

void stopGateway(Gateway& gateway) {
  SoupMessage* shutdown = soup_message_new("POST", (gateway.base + "/runtime/shutdown").c_str());
  soup_message_headers_replace(soup_message_get_request_headers(shutdown), "Authorization",
                               (std::string("Bearer ") + kSecret).c_str());
  GBytes* answer = soup_session_send_and_read(gateway.session, shutdown, nullptr, nullptr);
  if (answer)
    g_bytes_unref(answer);
  g_object_unref(shutdown);
  // A gateway that ran out of connections (the baseline after a flood) cannot take the request:
  // the signal ends it as well.
  g_subprocess_send_signal(gateway.process, SIGTERM);
  g_subprocess_wait(gateway.process, nullptr, nullptr);
  g_object_unref(gateway.process);
  g_object_unref(gateway.session);
}

} // namespace

int main(int argc, char** argv) {
  int requests = 2000;
  int runs = 5;
  bool flood = false;
  std::optional<fs::path> baseline;
  std::optional<fs::path> before;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--baseline" && i + 1 < argc)
      baseline = fs::absolute(argv[++i]);
    else if (arg == "--before" && i + 1 < argc)
      before = fs::absolute(argv[++i]);
    else if (arg == "--flood")
      flood = true;
    else
      requests = std::max(100, std::atoi(arg.c_str()));
  }
  const fs::path bundle = fs::path(TOVIRA_CORE_PATH).parent_path();
  if (!fs::exists(bundle / "TOVIRACore") || !fs::exists(bundle / "TOVIRAService")) {
    std::fprintf(stderr, "needs %s and TOVIRAService beside it (run scripts/setup)\n",
                 TOVIRA_CORE_PATH);
    return 1;
  }
  char pattern[] = "/tmp/tovira-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  ::chmod(dir.c_str(), 0755);
  fs::create_directories(dir / "direct");
  // Held for the whole run: the services and the cores listen with SO_REUSEADDR and take them.
  const tovira::testing::ReservedPort gatewayPort;
  const tovira::testing::ReservedPort baselinePort;
  const tovira::testing::ReservedPort serviceMixedPort;
  const tovira::testing::ReservedPort baselineMixedPort;
  const tovira::testing::ReservedPort beforePort;
  const tovira::testing::ReservedPort beforeMixedPort;
  const tovira::testing::ReservedPort directMixedPort;
  const fs::path directSocket = dir / "direct" / "controller.sock";
  std::ofstream(dir / "direct" / "config.yaml") << config(
      "external-controller-unix: \"" + directSocket.string() + "\"", directMixedPort.port());

  Gateway gateway = startGateway(bundle / "TOVIRAService", dir / "service", gatewayPort.port(),
                                 serviceMixedPort.port(), false);
  std::optional<Gateway> old;
  if (baseline) {
    old = startGateway(*baseline, dir / "baseline", baselinePort.port(), baselineMixedPort.port(),
                       true);
  }
  std::optional<Gateway> earlier;
  if (before) {
    earlier =
        startGateway(*before, dir / "before", beforePort.port(), beforeMixedPort.port(), false);
  }
  GSubprocess* core = spawn({(bundle / "TOVIRACore").string(), "-d", (dir / "direct").string(),
                             "-f", (dir / "direct" / "config.yaml").string()});
  SoupSession* coreSession = unixSession(directSocket.string());

  std::vector<Path> paths;
  paths.push_back({"core's Unix socket", coreSession, "http://localhost/configs", {}, {}});
  paths.push_back({"gateway (socket)", gateway.session, gateway.base + "/configs", {}, {}});
  if (old)
    paths.push_back({"gateway (baseline)", old->session, old->base + "/configs", {}, {}});
  if (earlier)
    paths.push_back({"gateway (before)", earlier->session, earlier->base + "/configs", {}, {}});
  paths.push_back({"gateway's own 404", gateway.session, gateway.base + "/nothing", {}, {}});
  for (auto& path : paths) {
    if (path.url.find("/nothing") == std::string::npos && !waitReady(path)) {
      std::fprintf(stderr, "%s did not become ready\n", path.name.c_str());
      return 1;
    }
  }
  // Warm every path (connections, caches).
  for (int i = 0; i < 200; ++i) {
    for (auto& path : paths)
      timed(path.session, "GET", path.url);
  }
  // Runs of `requests` each; the paths' order rotates from run to run.
  for (int run = 0; run < runs; ++run) {
    for (std::size_t k = 0; k < paths.size(); ++k) {
      Path& path = paths[(k + static_cast<std::size_t>(run)) % paths.size()];
      std::vector<double> samples;
      samples.reserve(static_cast<std::size_t>(requests));
      for (int i = 0; i < requests; ++i)
        samples.push_back(timed(path.session, "GET", path.url).second);
      path.medians.push_back(median(samples));
      path.p99s.push_back(percentile(samples, 0.99));
    }
  }

  std::printf("GET /configs, %d runs of %d requests per path, keep-alive, rotating order\n", runs,
              requests);
  std::printf("  %-20s %s\n", "", "median of the runs' medians / p99s, then each run (us)");
  const Path& direct = paths[0];
  for (const auto& path : paths) {
    std::printf("  %-20s median %8.1f  p99 %8.1f   runs:", path.name.c_str(), median(path.medians),
                median(path.p99s));
    for (std::size_t r = 0; r < path.medians.size(); ++r)
      std::printf(" %.0f/%.0f", path.medians[r], path.p99s[r]);
    std::printf("\n");
  }
  for (std::size_t k = 1; k < paths.size(); ++k) {
    if (paths[k].url.find("/nothing") != std::string::npos)
      continue;
    std::printf("  ratio %s / core: median %.2fx  p99 %.2fx\n", paths[k].name.c_str(),
                median(paths[k].medians) / median(direct.medians),
                median(paths[k].p99s) / median(direct.p99s));
  }

  if (flood) {
    std::vector<Gateway*> gateways = {&gateway};
    if (old)
      gateways.push_back(&*old);
    for (Gateway* target : gateways) {
      const std::string url = target->base + "/configs";
      std::vector<double> samples;
      int failed = 0;
      {
        Flood connecting(*target, 2);
        g_usleep(200000);
        // Given up after a few requests in a row that got no answer within 5 s.
        for (int i = 0, missed = 0; i < std::min(requests, 1000) && missed < 3; ++i) {
          // A new connection for every request, as after each of the application's pauses.
          SoupSession* fresh =
              target->tcpPort
                  ? soup_session_new_with_options("proxy-resolver", nullptr, "timeout", 5u, nullptr)
                  : unixSession(target->socketPath, 5);
          const auto [status, micros] = timed(fresh, "GET", url);
          g_object_unref(fresh);
          if (status == 200) {
            samples.push_back(micros);
            missed = 0;
          } else {
            ++failed;
            ++missed;
          }
        }
      }
      std::printf("during a connect flood of \"nobody\", new connection per request, %s:\n",
                  target->tcpPort ? "gateway (baseline)" : "gateway (socket)");
      if (samples.empty())
        std::printf("  no request answered (%d failed)\n", failed);
      else
        std::printf("  median %8.1f us  p99 %8.1f us  answered %zu, failed %d\n",
                    percentile(samples, 0.5), percentile(samples, 0.99), samples.size(), failed);
    }
  }

  stopGateway(gateway);
  if (old)
    stopGateway(*old);
  if (earlier)
    stopGateway(*earlier);
  g_subprocess_force_exit(core);
  g_subprocess_wait(core, nullptr, nullptr);
  g_object_unref(core);
  g_object_unref(coreSession);
  fs::remove_all(dir);
  return 0;
}
