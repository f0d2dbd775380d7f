// The traffic soak: the application controller connected through the real service and core
// (a second core plays the node) while loopback downloads keep the traffic stream busy and many
// short requests keep the core's log stream at a high rate of connection events; the live
// traffic refresh, the network log and the usage maintenance all run on the real clock. The
// program samples its own resident memory and the length of every list a stream feeds, and at
// the end prints the growth after the warm-up and writes the curve as a PNG plot (and a CSV).
//
//   build/bench/traffic_soak [--seconds 3600] [--sample 10] [--warmup 120]
//                            [--plot traffic-soak.png] [--csv traffic-soak.csv]
//
// As root the service keeps its gateway in a private /run of its own (a mount namespace), as
// the tests' does. With a Secret Service on the session bus the usage outbox is the real one.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/offline_cache.h"
#include "api/secure_value_store.h"
#include "api/tovira_api.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "base/process.h"
#include "client/api/api_test_support.h"
#include "client/fixtures/runtime_parts.h"
#include "client/shell/shell_test_world.h"
#include "runtime/runtime_controller.h"
#include "shell/desktop_shell_state.h"
#include "stores/lan_sharing_credentials.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"
#include "support/service_standin.h"
#include "support/standin_account.h"

namespace {

namespace fs = std::filesystem;
namespace tt = tovira::testing;
using namespace tovira;

// The times are in seconds and may be fractions; main turns the run length and the sampling
// interval into whole milliseconds for the timers.
struct Options {
  double seconds = 3600;
  double sampleSeconds = 10;
  double warmupSeconds = 120;
  std::string plot = "traffic-soak.png";
  std::string csv = "traffic-soak.csv";
};

// One reading of the process, appended in time order. The plot and the growth calculation rely on
// that order, taking the first and last elements as the start and end of the run.
struct Sample {
  double seconds = 0;
  double rssMiB = 0;
  std::size_t networkLog = 0;
  std::size_t keys = 0;
  std::size_t pending = 0;
  std::size_t logs = 0;
  std::size_t points = 0;
  // A running counter rather than a length: it goes on counting where the log itself is bounded,
  // so the difference between two samples gives the rate of rows.
  std::int64_t rows = 0;
};

// The second field of statm is the number of resident pages, so it is scaled by the page size:
// 25600 pages of 4096 bytes are 100 MiB. Unlike a peak value this one can fall again, which is
// what a curve over time needs.
double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// Creates missing parent folders first, so callers can name files in folders that do not exist
// yet. The stream closes at the end of its statement, so a process started afterwards finds the
// full text.
void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// The resident memory over time, with the warm-up shaded and the growth after it written above.
void writePlot(const std::vector<Sample>& samples, const Options& options, double growthMiB,
               const std::string& title) {
  // The margins leave a drawing area of 890 by 440 pixels, with the axis labels and titles placed
  // in the space around it.
  constexpr int kWidth = 1000;
  constexpr int kHeight = 560;
  constexpr double kLeft = 80, kRight = 30, kTop = 60, kBottom = 60;
  // A new image surface starts out black, so it is painted white before anything is drawn.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  // Needs at least one sample; main takes one before the load has run and another at the end.
  double low = samples.front().rssMiB;
  double high = low;
  for (const Sample& s : samples) {
    low = std::min(low, s.rssMiB);
    high = std::max(high, s.rssMiB);
  }
  // Widens the range by 2 MiB on each side and rounds outwards to whole numbers. Readings from
  // 97.4 to 103.1 give an axis from 95 to 106. Even a perfectly flat curve keeps a range of at
  // least 4, so y() never divides by zero.
  low = std::floor(low - 2);
  high = std::ceil(high + 2);
  // The lower bound of one second keeps x() from dividing by zero or by a tiny span in a very
  // short run.
  const double span = std::max(samples.back().seconds, 1.0);
  const double plotWidth = kWidth - kLeft - kRight;
  const double plotHeight = kHeight - kTop - kBottom;
  // Maps time to the drawing area: with a span of 3600 s, 1800 s lands at 80 + 445 = 525.
  auto x = [&](double seconds) { return kLeft + seconds / span * plotWidth; };
  // Cairo's y axis points down, so the distance is measured from the top value. On an axis from 95
  // to 106, 106 lies at 60, 100.5 at 280 and 95 at 500.
  auto y = [&](double mib) { return kTop + (high - mib) / (high - low) * plotHeight; };

  // The warm-up, not counted in the growth.
  cairo_set_source_rgb(cr, 0.93, 0.93, 0.93);
  // Cut off at the span, so that in a run shorter than the warm-up the shading stops at the right
  // edge of the drawing area.
  cairo_rectangle(cr, kLeft, kTop, x(std::min(options.warmupSeconds, span)) - kLeft, plotHeight);
  cairo_fill(cr);

  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);
  cairo_set_line_width(cr, 1);
  char label[128];
  const int steps = 8;
  // Nine marks for eight steps, both ends included; one index serves the memory lines and the time
  // labels alike.
  for (int i = 0; i <= steps; ++i) {
    const double mib = low + (high - low) * i / steps;
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
    cairo_move_to(cr, kLeft, y(mib));
    cairo_line_to(cr, kWidth - kRight, y(mib));
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    std::snprintf(label, sizeof label, "%.1f", mib);
    cairo_move_to(cr, 20, y(mib) + 4);
    cairo_show_text(cr, label);
    const double seconds = span * i / steps;
    // In runs under ten minutes the marks are less than 1.25 minutes apart, and whole minutes
    // would repeat: at 300 s the second mark is 0.625 minutes and shows as 0.6.
    std::snprintf(label, sizeof label, span < 600 ? "%.1f" : "%.0f", seconds / 60.0);
    cairo_move_to(cr, x(seconds) - 6, kHeight - kBottom + 20);
    cairo_show_text(cr, label);
  }
  cairo_move_to(cr, kWidth / 2.0 - 40, kHeight - 15);
  cairo_show_text(cr, "time (minutes)");
  // The rotation changes the coordinate system for all later drawing, so it is saved before and
  // restored after. A quarter turn to the left makes the text run upwards from its starting point,
  // which is why that point lies 60 pixels below the middle.
  cairo_save(cr);
  cairo_move_to(cr, 14, kTop + plotHeight / 2 + 60);
  cairo_rotate(cr, -M_PI / 2);
  cairo_show_text(cr, "resident memory (MiB)");
  cairo_restore(cr);

  cairo_set_source_rgb(cr, 0.15, 0.39, 0.92);
  cairo_set_line_width(cr, 2);
  // The first point only moves the pen and the others extend the same path, so one stroke after
  // the loop draws the whole curve.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i == 0)
      cairo_move_to(cr, x(samples[i].seconds), y(samples[i].rssMiB));
    else
      cairo_line_to(cr, x(samples[i].seconds), y(samples[i].rssMiB));
  }
  cairo_stroke(cr);

  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_font_size(cr, 15);
  cairo_move_to(cr, kLeft, 25);
  cairo_show_text(cr, title.c_str());
  cairo_set_font_size(cr, 13);
  std::snprintf(label, sizeof label, "growth after the warm-up: %+.2f MiB (limit 5 MB)", growthMiB);
  cairo_move_to(cr, kLeft, 45);
  cairo_show_text(cr, label);

  cairo_surface_write_to_png(surface, options.plot.c_str());
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

// A shell loop of curl through the mixed port, ended by TERM or by the end of this program.
base::ChildProcess loadLoop(const std::string& curlArguments) {
  // Without inherited streams the load processes do not write into the table of samples on the
  // terminal.
  base::StartOptions quiet;
  quiet.inheritStreams = false;
  // A shell runs a trap only after a foreground command has ended, but at once while it waits;
  // curl therefore runs in the background with "wait", so that TERM ends the loop promptly even
  // during a large download. The empty --noproxy overrides any exclusion from the environment that
  // would let localhost bypass the proxy. The arguments are pasted into the script as they are, so
  // the caller must quote whatever the shell would expand.
  return base::startProcess({"/bin/sh", "-c",
                             // The loop also ends with the soak, however the soak ends.
                             "trap 'exit 0' TERM; while kill -0 " + std::to_string(::getpid()) +
                                 " 2>/dev/null; do curl -s --noproxy '' " + curlArguments +
                                 " >/dev/null 2>&1 & wait $!; done"},
                            quiet);
}

// Reads the arguments as pairs of flag and value, so every option needs a value. An unknown flag
// ends the program with status 2, before anything has been started.
Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--seconds")
      options.seconds = std::stod(value);
    else if (flag == "--sample")
      options.sampleSeconds = std::stod(value);
    else if (flag == "--warmup")
      options.warmupSeconds = std::stod(value);
    else if (flag == "--plot")
      options.plot = value;
    else if (flag == "--csv")
      options.csv = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      std::exit(2);
    }
  }
  return options;
}

} // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  std::string reason;
  const std::string core = tt::corePath(&reason);
  if (core.empty()) {
    std::fprintf(stderr, "traffic_soak: %s\n", reason.c_str());
    return 2;
  }
  // The process id in the name gives each run a folder of its own, so two soaks do not overwrite
  // each other's configuration.
  const fs::path folder =
      fs::temp_directory_path() / ("traffic-soak-" + std::to_string(::getpid()));
  fs::create_directories(folder / "node");
  fs::create_directories(folder / "config");
  ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  ::setenv("SUDO_UID", "1000", 1);
  ::setenv("PKEXEC_UID", "1000", 1);

  // The destination, a program of its own (an HTTP server in the measured process would count
  // its own buffers): a large body for the traffic stream, a small one for many connections.
  fs::create_directories(folder / "www");
  // 8 << 20 bytes are 8 MiB, enough for a single request to keep the stream busy for a while.
  writeFile(folder / "www" / "big", std::string(8u << 20, 'x'));
  writeFile(folder / "www" / "small", "ok");
  tt::ReservedPort destinationPort;
  base::StartOptions quietServer;
  quietServer.inheritStreams = false;
  auto destination =
      base::startProcess({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                          (folder / "www").string(), std::to_string(destinationPort.port())},
                         quietServer);
  // The server needs time to start; the load must not begin before its port accepts connections.
  base::runLoopUntil([&] { return tt::acceptsTcp(destinationPort.port()); }, 10000);
  // The connection checks' answer (a request a minute) stays here.
  tt::LoopbackServer probes;
  tt::serveDelayProbe(probes, "/generate_204");

  tt::ReservedPort nodePort;
  tt::ReservedPort mixedPort;
  // The second core accepts shadowsocks on its port and sends everything straight on to the
  // destination. Cipher and password must equal those in the manifest below, or the first core
  // cannot talk to this node.
  writeFile(folder / "node" / "config.yaml",
            "log-level: error\nmode: rule\nipv6: false\ndns:\n  enable: false\nlisteners:\n"
            "  - name: ss-in\n    type: shadowsocks\n    listen: 127.0.0.1\n    port: " +
                std::to_string(nodePort.port()) +
                "\n    cipher: aes-128-gcm\n    password: node-secret\n    udp: false\n"
                "rules:\n  - MATCH,DIRECT\n");
  base::StartOptions quiet;
  quiet.inheritStreams = false;
  auto node = base::startProcess(
      {core, "-d", (folder / "node").string(), "-f", (folder / "node" / "config.yaml").string()},
      quiet);
  base::runLoopUntil([&] { return tt::acceptsTcp(nodePort.port()); }, 10000);

  // The service as root keeps its gateway in a /run of its own.
  fs::path serviceFile = fs::path(TOVIRA_BUNDLE_DIR) / "TOVIRAService";
  if (::geteuid() == 0) {
    fs::create_directories(folder / "run");
    const fs::path launcher = folder / "launcher" / "TOVIRAService";
    // The inner shell receives the private run folder as $0 and the service with its arguments as
    // "$@". The bind mount over /run happens in a new mount namespace with private propagation, so
    // the rest of the system does not see it. Each stage uses exec, so the process the supervisor
    // starts becomes the service itself instead of staying a parent shell.
    writeFile(launcher, "#!/bin/sh\nexec unshare --mount --propagation private -- "
                        "/bin/sh -c 'mount --bind \"$0\" /run && exec \"$@\"' '" +
                            (folder / "run").string() + "' '" + TOVIRA_BUNDLE_DIR +
                            "/TOVIRAService' \"$@\"\n");
    ::chmod(launcher.c_str(), 0755);
    serviceFile = launcher;
  }

  // The service stand-in: the account, its node and manifest, the usage route.
  tt::ServiceStandIn standIn;
  auto account = std::make_shared<tt::StandInAccountRoutes>();
  // Thirty days ahead, so the subscription does not run out during the soak; the account and the
  // manifest share this one value and cannot disagree.
  const std::string expiresAt =
      (base::DateTime::nowUtc() + std::chrono::hours(24 * 30)).toIso8601String();
  account->subscription["end_at"] = expiresAt;
  standIn.addRoutes(account);
  const int port = nodePort.port();
  // The node's single protocol variant, with the same address, port, cipher and password as the
  // node entry that contains it.
  const tt::StandInJson ss = {{"id", "local-ss"},        {"type", "ss"},
                              {"server", "127.0.0.1"},   {"port", port},
                              {"cipher", "aes-128-gcm"}, {"password", "node-secret"}};
  const tt::StandInJson manifest = {
      {"version", 3},
      {"defaults", {{"mixedPort", mixedPort.port()}, {"mode", "rule"}, {"logLevel", "info"}}},
      {"nodes",
       {{{"id", "local"},
         {"name", "Local"},
         {"type", "ss"},
         {"server", "127.0.0.1"},
         {"port", port},
         {"cipher", "aes-128-gcm"},
         {"password", "node-secret"},
         {"protocols", tt::StandInJson::array({ss})}}}},
      {"proxyGroups", {{{"name", "Auto"}, {"type", "select"}, {"proxies", {"Local"}}}}},
      {"subscription",
       {{"status", "active"},
        {"expiresAt", expiresAt},
        {"trafficMode", "unlimited"},
        {"trafficLimitBytes", nullptr}}}};
  standIn.setManifest(manifest);
  standIn.setNodes({{{"id", "local"},
                     {"name", "Local"},
                     {"status", "online"},
                     {"server", "127.0.0.1:" + std::to_string(port)},
                     {"latency_ms", 5}}},
                   100, tt::PaginationStyle::none);

  TOVIRAApi api(TOVIRAApiOptions{.settings = tt::testApiSettings(),
                                 .baseUrl = standIn.baseUrl(),
                                 .loadDeviceIdentity = tt::fixedIdentity()});
  base::Prefs prefs(folder / "config" / "tovira" / "preferences.json");
  // Includes the process id so that this run's stored secrets stay apart from others; the outbox
  // under this prefix is cleared at the end.
  const std::string keyringPrefix = "soak." + std::to_string(::getpid()) + ".";
  LanSharingCredentials lan(keyringPrefix + "lan");
  tt::NoVpn vpn;
  tt::BundleSupervisor supervisor(serviceFile);
  // Both gateway roles get the same endpoint, made for this run's folder, so the soak takes the
  // same path whether or not it runs as root.
  const GatewayEndpoint gateway = tt::testGatewayEndpoint(folder);
  TOVIRARuntimeController runtime(
      lan, supervisor, vpn,
      RuntimeControllerOptions{.rootGateway = gateway,
                               .userGateway = gateway,
                               .primaryDelayProbeUrl = probes.url("/generate_204"),
                               .secondaryDelayProbeUrl = probes.url("/generate_204")});
  const bool keyring = std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
  std::optional<OfflineUsageOutboxStore> outbox;
  // Without a session bus the optional stays empty and the shell state receives a null pointer for
  // the outbox; the title of the plot then says "off".
  if (keyring)
    outbox.emplace(SecureValueStore(keyringPrefix));
  tt::RecordingSystemSettings systemSettings;
  systemSettings.administrator.complete(::geteuid() == 0);

  // The shell state is given plain pointers to the preferences, runtime, API and outbox. These are
  // declared earlier in main and so are destroyed later, an order that has to be kept when moving
  // them.
  auto state = std::make_unique<DesktopShellState>(DesktopShellInputs{
      .languageCode = "en",
      .prefs = &prefs,
      .runtime = &runtime,
      .api = &api,
      .systemSettings = &systemSettings,
      .hostName = [] { return std::string("soak"); },
      .offlineUsageOutbox = outbox ? &*outbox : nullptr,
      .lanSharingCredentials = &lan,
  });
  // Writes the signed-in account, the manifest and the one selected node directly into the state.
  // It runs before startUp and again once the nodes have loaded, so the connection starts from
  // these values whatever startup has put into the fields. With autoConnect off, connecting is
  // left to the explicit toggle below.
  auto signIn = [&] {
    state->_auth = tt::signedInAuth(*account);
    state->_runningAsAdministrator = ::geteuid() == 0;
    state->_settings =
        state->_settings.copyWith({.mixedPort = mixedPort.port(), .autoConnect = false});
    state->_manifest = ClientManifest::fromJson(manifest);
    NodeInfo local;
    local.id = "local";
    local.name = "Local";
    local.server = "127.0.0.1";
    local.port = port;
    state->_nodes = {local};
    state->_selectedNodeId = "local";
  };
  signIn();
  state->startUp();
  // Waits for startup's node loading to finish before the second signIn, since a list arriving
  // later could replace the node and selection set there.
  base::runLoopUntil([&] { return !state->_loadingNodes; }, 5000);
  signIn();
  state->_showLogs = true;
  // The toggle connects here because the state is not connected yet; the same call after the
  // sampling disconnects.
  base::runUntilComplete(state->_toggleConnection(ViewHandle{}));
  if (!state->_connected) {
    std::fprintf(stderr, "traffic_soak: the connection failed: %s\n",
                 state->_logs.empty() ? "" : state->_logs.front().message.c_str());
    return 1;
  }

  // The load: two large downloads without a pause, and batches of short requests, each its own
  // connection through the core (and so one connection event each).
  const std::string proxy = "-x http://127.0.0.1:" + std::to_string(mixedPort.port()) + " ";
  const std::string host = "http://localhost:" + std::to_string(destinationPort.port());
  std::vector<base::ChildProcess> load;
  for (int i = 0; i < 2; ++i)
    load.push_back(loadLoop(proxy + host + "/big"));
  // Three loops with up to 8 transfers at a time make up to 24 requests in parallel. Curl expands
  // [1-40] into 40 URLs per start, and the inner single quotes keep the shell from treating the ?
  // and brackets as a file pattern. "Connection: close" prevents reuse, so that each request opens
  // a new connection.
  for (int i = 0; i < 3; ++i)
    load.push_back(loadLoop("--parallel --parallel-max 8 -H 'Connection: close' " + proxy + "'" +
                            host + "/small?[1-40]'"));

  std::vector<Sample> samples;
  // A steady clock, so that a change of the system time during a long run cannot distort the curve
  // or the rate.
  const auto began = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  // Called directly for the first and last reading and by the timer in between. It reads the shell
  // state, so the timer must be cancelled before that state is torn down.
  auto sample = [&] {
    // The stand-in lives in this process and keeps every request it was asked for a test to
    // read; the soak reads none of them.
    standIn.clearRequests();
    samples.push_back(Sample{.seconds = elapsed(),
                             .rssMiB = residentMiB(),
                             .networkLog = state->_networkLog.size(),
                             .keys = state->_recordedConnectionKeys.size(),
                             .pending = state->_pendingConnectionEvents.size(),
                             .logs = state->_logs.size(),
                             .points = state->_trafficPoints->size(),
                             .rows = state->_networkLogSequence});
    const Sample& s = samples.back();
    std::printf("%7.0f s  %7.2f MiB  rows %lld  network log %zu  keys %zu  pending %zu  log %zu  "
                "points %zu\n",
                s.seconds, s.rssMiB, static_cast<long long>(s.rows), s.networkLog, s.keys,
                s.pending, s.logs, s.points);
    // Flushes every row, so progress also shows up at once when the output goes to a pipe or a
    // file.
    std::fflush(stdout);
  };
  sample();
  base::PeriodicTimer sampling(static_cast<unsigned>(options.sampleSeconds * 1000), sample);
  bool done = false;
  base::OneShotTimer end(static_cast<unsigned>(options.seconds * 1000), [&] { done = true; });
  // Blocks until an event is ready, handles it and then checks the flag. The application's own
  // timers and streams are served by this same loop, so the program idles between events instead
  // of spinning.
  while (!done)
    g_main_context_iteration(nullptr, TRUE);
  // The shutdown below runs the main loop again; a timer still active would add samples from a
  // state that is disconnecting.
  sampling.cancel();
  // Taken while the load is still running, so the final reading reflects the same conditions as
  // the ones before it.
  sample();

  // Each loop is told to end and waited for before disconnecting, so no new requests are started
  // against a proxy that is going away.
  for (auto& child : load) {
    child.sendSignal(SIGTERM);
    base::runUntilComplete(child.exited());
  }
  // Must be read before the toggle, which ends the connection and would make every run look as if
  // it had been lost.
  const bool stillConnected = state->_connected;
  base::runUntilComplete(state->_toggleConnection(ViewHandle{}));
  // Fetched while the state is still intact, because clearing the outbox needs the scope after the
  // teardown.
  const OfflineAccessScope scope = state->_offlineScope();
  state->tearDown();
  // Lets callbacks that are already queued run before the outbox is cleared and the runtime is
  // stopped.
  base::drainLoop();
  if (outbox && scope.isValid())
    base::runUntilComplete(outbox->clear(scope));
  // Disconnecting may already have stopped the runtime, so it is stopped here only if it still
  // runs. The node and the destination go last, after everything that talks to them.
  if (runtime.running())
    base::runUntilComplete(runtime.stop());
  node.sendSignal(SIGKILL);
  base::runUntilComplete(node.exited());
  destination.sendSignal(SIGKILL);
  base::runUntilComplete(destination.exited());

  // The growth: the highest reading of the last quarter against the lowest after the warm-up's
  // end, so a single collection of freed memory at either end does not hide a trend.
  double settled = 0;
  double last = 0;
  bool seen = false;
  std::size_t maxLog = 0, maxKeys = 0, maxPending = 0, maxLogs = 0, maxPoints = 0;
  // The list maxima cover the whole run, warm-up included, because their limits hold at all times;
  // only the memory figures below skip the warm-up.
  for (const Sample& s : samples) {
    maxLog = std::max(maxLog, s.networkLog);
    maxKeys = std::max(maxKeys, s.keys);
    maxPending = std::max(maxPending, s.pending);
    maxLogs = std::max(maxLogs, s.logs);
    maxPoints = std::max(maxPoints, s.points);
    if (s.seconds < options.warmupSeconds)
      continue;
    // The baseline comes only from the first readings after the warm-up. With the defaults the
    // window ends at 120 + 15 = 135 s, so it takes the readings near 120 s and 130 s and keeps the
    // lower. A minimum over all later samples could pick a dip near the end and report growth that
    // did not happen.
    if (!seen || s.seconds < options.warmupSeconds + options.sampleSeconds * 1.5) {
      settled = seen ? std::min(settled, s.rssMiB) : s.rssMiB;
      seen = true;
    }
    // In a run of 3600 s this covers the readings from 2700 s on, of which the highest counts.
    if (s.seconds >= samples.back().seconds * 0.75)
      last = std::max(last, s.rssMiB);
  }
  // Stays 0 when no sample reached the end of the warm-up. It can also be negative, which is why
  // it is printed with a sign.
  const double growth = seen ? last - settled : 0;
  // Divides the rows added by the time between the first and last sample: 180000 rows in 3600 s
  // are 50 per second. The check on the number of samples avoids dividing by a zero interval.
  const double rowsPerSecond =
      samples.size() > 1 ? static_cast<double>(samples.back().rows - samples.front().rows) /
                               (samples.back().seconds - samples.front().seconds)
                         : 0;

  // Every sample is written, warm-up included, with the columns in the order of the header.
  std::ofstream csv(options.csv);
  csv << "seconds,rss_mib,network_log,keys,pending,logs,points,rows\n";
  for (const Sample& s : samples)
    csv << s.seconds << ',' << s.rssMiB << ',' << s.networkLog << ',' << s.keys << ',' << s.pending
        << ',' << s.logs << ',' << s.points << ',' << s.rows << '\n';
  char title[160];
  std::snprintf(title, sizeof title,
                "traffic soak: %.0f min, %.0f network-log rows/s, usage outbox %s",
                samples.back().seconds / 60.0, rowsPerSecond, keyring ? "on" : "off");
  writePlot(samples, options, growth, title);

  std::printf("\nduration %.0f s, warm-up %.0f s, connected to the end: %s\n",
              samples.back().seconds, options.warmupSeconds, stillConnected ? "yes" : "no");
  // The limit of 4.77 MiB appears here, in the exit status below and, as 5 MB, in the label of the
  // plot; a change has to reach all three.
  std::printf("resident memory after the warm-up %.2f MiB, at the end %.2f MiB, growth %+.2f MiB "
              "(limit 5 MB = 4.77 MiB): %s\n",
              settled, last, growth, growth <= 4.77 ? "met" : "NOT met");
  std::printf("network-log rows made %.0f/s; largest lists: network log %zu (limit %zu), keys %zu "
              "(limit %zu), pending events %zu (limit %zu), log %zu (limit %zu), chart points %zu "
              "(limit %zu)\n",
              rowsPerSecond, maxLog, DesktopShellState::kMaxNetworkLogEntries, maxKeys,
              DesktopShellState::kMaxRecordedConnectionKeys, maxPending,
              DesktopShellState::kMaxPendingConnectionEvents, maxLogs,
              DesktopShellState::kMaxLogEntries, maxPoints, DesktopShellState::kMaxTrafficPoints);
  std::printf("plot: %s, samples: %s\n", options.plot.c_str(), options.csv.c_str());
  // The plot and the CSV are written to the paths from the options, so removing the run's folder
  // does not touch them unless they were placed inside it.
  fs::remove_all(folder);
  // Success needs both a growth within the limit and a connection that held to the end; a dropped
  // connection would leave little traffic and so make the memory figure meaningless.
  return growth <= 4.77 && stillConnected ? 0 : 1;
}
