// What the guarded gateway costs: median and 99th-percentile time of `GET /configs` through
// TOVIRAService (TCP on loopback to the gateway, which reaches its core over the core's Unix
// socket) versus straight at a second core's Unix socket, and their ratios. A route the gateway
// answers itself (404) shows what reaching the gateway costs before the core is asked. A standalone
// timing program (its own main), run by hand:
//
//   ./build/bench/gateway_latency_bench [requests]
//
// As root the service runs in a mount namespace with an empty /run, so the machine's own
// /run/tovira is never touched. Built with the tests, whose loopback helpers it uses.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

// One GET /configs; gives its status and how long it took in microseconds.
std::pair<unsigned, double> getConfigs(SoupSession* session, const std::string& url) {
  SoupMessage* message = soup_message_new("GET", url.c_str());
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

bool waitReady(SoupSession* session, const std::string& url) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (getConfigs(session, url).first == 200)
      return true;
    g_usleep(25000);
  }
  return false;
}

double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  const std::size_t index =
      std::min(samples.size() - 1, static_cast<std::size_t>(fraction * (samples.size() - 1) + 0.5));
  return samples[index];
}

} // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
  const fs::path bundle = fs::path(TOVIRA_CORE_PATH).parent_path();
  if (!fs::exists(bundle / "TOVIRACore") || !fs::exists(bundle / "TOVIRAService")) {
    std::fprintf(stderr, "needs %s and TOVIRAService beside it (run scripts/setup)\n",
                 TOVIRA_CORE_PATH);
    return 1;
  }
  char pattern[] = "/tmp/tovira-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  fs::create_directories(dir / "service");
  fs::create_directories(dir / "direct");
  // Held for the whole run: the service and the cores listen with SO_REUSEADDR and take them.
  const tovira::testing::ReservedPort gatewayPort;
  const tovira::testing::ReservedPort serviceMixedPort;
  const tovira::testing::ReservedPort directMixedPort;
  if (gatewayPort.port() == 0 || serviceMixedPort.port() == 0 || directMixedPort.port() == 0) {
    std::fprintf(stderr, "cannot reserve ports on 127.0.0.1\n");
    return 1;
  }
  const fs::path directSocket = dir / "direct" / "controller.sock";
  std::ofstream(dir / "service" / "toviraservice.yaml")
      << config("external-controller: 127.0.0.1:" + std::to_string(gatewayPort.port()),
                serviceMixedPort.port());
  std::ofstream(dir / "direct" / "config.yaml") << config(
      "external-controller-unix: \"" + directSocket.string() + "\"", directMixedPort.port());

  std::vector<std::string> serviceCommand;
  if (::geteuid() == 0) {
    serviceCommand = {"unshare",
                      "--mount",
                      "--propagation",
                      "private",
                      "--",
                      "/bin/sh",
                      "-c",
                      "mount -t tmpfs tovira-run /run && exec \"$0\" \"$@\""};
  }
  serviceCommand.insert(serviceCommand.end(), {(bundle / "TOVIRAService").string(), "-f",
                                               (dir / "service" / "toviraservice.yaml").string()});
  GSubprocess* service = spawn(serviceCommand);
  GSubprocess* core = spawn({(bundle / "TOVIRACore").string(), "-d", (dir / "direct").string(),
                             "-f", (dir / "direct" / "config.yaml").string()});

  SoupSession* session = soup_session_new_with_options("proxy-resolver", nullptr, nullptr);
  // The second core as the gateway reaches its own: every connection to its Unix socket.
  GSocketAddress* socketAddress = g_unix_socket_address_new(directSocket.c_str());
  SoupSession* unixSession = soup_session_new_with_options(
      "proxy-resolver", nullptr, "remote-connectable", socketAddress, nullptr);
  g_object_unref(socketAddress);
  const std::string viaGateway =
      "http://127.0.0.1:" + std::to_string(gatewayPort.port()) + "/configs";
  const std::string direct = "http://localhost/configs";
  if (!waitReady(session, viaGateway) || !waitReady(unixSession, direct)) {
    std::fprintf(stderr, "the service or the core did not become ready\n");
    return 1;
  }

  // Warm both paths (connections, caches), then alternate so drift hits both alike.
  for (int i = 0; i < 200; ++i) {
    getConfigs(session, viaGateway);
    getConfigs(unixSession, direct);
  }
  std::vector<double> gateway;
  std::vector<double> straight;
  std::vector<double> own;
  gateway.reserve(requests);
  straight.reserve(requests);
  own.reserve(requests);
  const std::string ownAnswer =
      "http://127.0.0.1:" + std::to_string(gatewayPort.port()) + "/nothing";
  for (int i = 0; i < requests; ++i) {
    gateway.push_back(getConfigs(session, viaGateway).second);
    straight.push_back(getConfigs(unixSession, direct).second);
    own.push_back(getConfigs(session, ownAnswer).second);
  }

  const double gatewayMedian = percentile(gateway, 0.5);
  const double gatewayP99 = percentile(gateway, 0.99);
  const double directMedian = percentile(straight, 0.5);
  const double directP99 = percentile(straight, 0.99);
  std::printf("GET /configs, %d requests each, keep-alive\n", requests);
  std::printf("  core's Unix socket : median %8.1f us   p99 %8.1f us\n", directMedian, directP99);
  std::printf("  through the gateway: median %8.1f us   p99 %8.1f us\n", gatewayMedian, gatewayP99);
  std::printf("  ratio gateway/direct: median %.2fx   p99 %.2fx\n", gatewayMedian / directMedian,
              gatewayP99 / directP99);
  std::printf("  gateway's own 404  : median %8.1f us   p99 %8.1f us\n", percentile(own, 0.5),
              percentile(own, 0.99));

  SoupMessage* shutdown = soup_message_new(
      "POST",
      ("http://127.0.0.1:" + std::to_string(gatewayPort.port()) + "/runtime/shutdown").c_str());
  soup_message_headers_replace(soup_message_get_request_headers(shutdown), "Authorization",
                               (std::string("Bearer ") + kSecret).c_str());
  GBytes* answer = soup_session_send_and_read(session, shutdown, nullptr, nullptr);
  if (answer)
    g_bytes_unref(answer);
  g_object_unref(shutdown);
  g_subprocess_wait(service, nullptr, nullptr);
  g_subprocess_force_exit(core);
  g_subprocess_wait(core, nullptr, nullptr);
  g_object_unref(service);
  g_object_unref(core);
  g_object_unref(session);
  g_object_unref(unixSession);
  fs::remove_all(dir);
  return 0;
}
