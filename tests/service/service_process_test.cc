// The real TOVIRAService with the real proxy core beside it. As root each test gets a network
// namespace of its own (so the default port 19090 is free) and the service runs in a mount
// namespace with an empty /run, so its root runtime directory is private to the test too.

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/process.h"
#include "support/loopback_http.h"
#include "support/network_namespace.h"
#include "support/open_watch.h"
#include "support/sandbox.h"

namespace tovira::service {
namespace {

namespace fs = std::filesystem;
using base::GObjectRef;
using base::runUntilComplete;
using tovira::testing::httpRequest;

constexpr const char* kSecret = "5f4dcc3b5aa765d61d8327deb882cf995f4dcc3b5aa765d61d8327deb882cf99";

const fs::path kServicePath = fs::path(TOVIRA_BUNDLE_DIR) / "TOVIRAService";

// The command that runs `binary`: as root inside a mount namespace whose /run is a fresh tmpfs.
// `setup` is a shell command run first inside that namespace.
std::vector<std::string> serviceCommand(const fs::path& binary,
                                        const std::vector<std::string>& args,
                                        const std::string& setup = {}) {
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    argv = {"unshare",
            "--mount",
            "--propagation",
            "private",
            "--",
            "/bin/sh",
            "-c",
            "mount -t tmpfs -o mode=0755 tovira-run /run && " +
                (setup.empty() ? "" : setup + " && ") + "exec \"$0\" \"$@\""};
  }
  argv.push_back(binary.string());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// One run of the service whose output goes to files.
class ServiceRun {
public:
  ServiceRun(const fs::path& binary, const std::vector<std::string>& args, const fs::path& logs,
             const std::string& setup = {})
      : stdoutPath_(logs / "service.out"), stderrPath_(logs / "service.err") {
    // The launcher appends to what is there.
    fs::remove(stdoutPath_);
    fs::remove(stderrPath_);
    auto launcher = GObjectRef<GSubprocessLauncher>::adopt(
        g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDIN_INHERIT));
    g_subprocess_launcher_set_stdout_file_path(launcher.get(), stdoutPath_.c_str());
    g_subprocess_launcher_set_stderr_file_path(launcher.get(), stderrPath_.c_str());
    const auto command = serviceCommand(binary, args, setup);
    std::vector<const char*> argv;
    for (const auto& arg : command)
      argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    GError* error = nullptr;
    process_ = GObjectRef<GSubprocess>::adopt(
        g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error));
    if (!process_) {
      ADD_FAILURE() << "cannot start " << command.front() << ": " << error->message;
      g_error_free(error);
      exit_.complete(-1);
      return;
    }
    g_subprocess_wait_async(
        process_.get(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
          auto* done = static_cast<base::Completion<int>*>(data);
          done->complete(g_subprocess_get_if_exited(G_SUBPROCESS(source))
                             ? g_subprocess_get_exit_status(G_SUBPROCESS(source))
                             : 128 + g_subprocess_get_term_sig(G_SUBPROCESS(source)));
          delete done;
        },
        new base::Completion<int>(exit_));
  }
  ~ServiceRun() {
    if (process_ && !exit_.isCompleted()) {
      g_subprocess_force_exit(process_.get());
      base::runLoopUntil([this] { return exit_.isCompleted(); }, 5000);
    }
  }

  pid_t pid() const {
    const char* id = process_ ? g_subprocess_get_identifier(process_.get()) : nullptr;
    return id ? std::atoi(id) : 0;
  }
  bool running() const { return !exit_.isCompleted(); }
  // The exit status (128 + signal when a signal ended it), waiting up to 20 s.
  int waitForExit() {
    if (!base::runLoopUntil([this] { return exit_.isCompleted(); }, 20000))
      return -1;
    return exit_.task().result();
  }
  std::string errors() const { return tovira::testing::readFile(stderrPath_); }
  std::string output() const { return tovira::testing::readFile(stdoutPath_); }
  // The core the service started (its only child).
  pid_t corePid() const {
    std::ifstream children("/proc/" + std::to_string(pid()) + "/task/" + std::to_string(pid()) +
                           "/children");
    pid_t child = 0;
    children >> child;
    return child;
  }
  // A path as the service sees it (inside its mount namespace when running as root).
  fs::path seen(const fs::path& path) const {
    if (::geteuid() != 0)
      return path;
    return fs::path("/proc/" + std::to_string(pid()) + "/root") / path.relative_path();
  }

private:
  fs::path stdoutPath_;
  fs::path stderrPath_;
  GObjectRef<GSubprocess> process_;
  base::Completion<int> exit_;
};

class ServiceProcess : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    std::string reason;
    isolated_ = tovira::testing::isolateNetwork(&reason);
    listenPort_ = isolated_ ? 19090 : freePort();
    mixedPort_ = isolated_ ? 20260 : freePort();
    base_ = "http://127.0.0.1:" + std::to_string(listenPort_);
    fs::create_directories(stateDir());
  }

  static int freePort() {
    auto server = GObjectRef<SoupServer>::adopt(soup_server_new(nullptr, nullptr));
    soup_server_listen_local(server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr);
    const int port = tovira::testing::serverPort(server.get());
    soup_server_disconnect(server.get());
    return port;
  }

  fs::path stateDir() const { return root() / "state"; }
  fs::path configPath() const { return stateDir() / "toviraservice.yaml"; }
  // Where the service keeps its runtime copy and the core's files.
  fs::path coreDir(const ServiceRun& run) const {
    return ::geteuid() == 0 ? run.seen("/run/tovira") : stateDir();
  }

  std::string coreConfig(const std::string& mode = "rule", bool withController = true) const {
    std::string text =
        "mixed-port: " + std::to_string(mixedPort_) + "\nmode: " + mode + "\nlog-level: info\n";
    if (withController)
      text += "external-controller: 127.0.0.1:" + std::to_string(listenPort_) + "\n";
    text += "secret: \"" + std::string(kSecret) + "\"\nproxies: []\nrules:\n  - MATCH,DIRECT\n";
    return text;
  }

  std::unique_ptr<ServiceRun> start(std::vector<std::string> extra = {}) {
    tovira::testing::writeFile(configPath(), coreConfig());
    std::vector<std::string> args = {"-f", configPath().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ServiceRun>(kServicePath, args, root());
  }

  tovira::testing::HttpReply send(const std::string& method, const std::string& path,
                                  const std::string& body = {}, bool withSecret = true) {
    std::map<std::string, std::string> headers;
    if (withSecret)
      headers["Authorization"] = std::string("Bearer ") + kSecret;
    auto reply = httpRequest(session_.get(), method, base_ + path, body, headers);
    return runUntilComplete(reply);
  }

  // Asks for GET /configs until the gateway answers 2xx (the application's readiness check) and
  // the core reports the configuration applied (it answers a moment before it has).
  bool waitReady(ServiceRun& run) {
    const std::map<std::string, std::string> headers = {
        {"Authorization", std::string("Bearer ") + kSecret}};
    auto poll = [this, &run, &headers]() -> base::Task<bool> {
      for (int attempt = 0; attempt < 400 && run.running(); ++attempt) {
        auto reply = co_await httpRequest(session_.get(), "GET", base_ + "/configs", {}, headers);
        if (reply.status >= 200 && reply.status < 300 &&
            nlohmann::json::parse(reply.body, nullptr, false).value("mixed-port", 0) ==
                mixedPort_) {
          co_return true;
        }
        co_await base::sleep(50);
      }
      co_return false;
    };
    auto ready = poll();
    return runUntilComplete(ready);
  }

  std::vector<std::string> coreConfigCopies(const ServiceRun& run) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(coreDir(run))) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".tovira-core-", 0) == 0)
        names.push_back(name);
    }
    return names;
  }

  bool isolated_ = false;
  int listenPort_ = 0;
  int mixedPort_ = 0;
  std::string base_;
  GObjectRef<SoupSession> session_ = tovira::testing::loopbackSession();
};

TEST_F(ServiceProcess, GatewayGuardsTheCoreAndOffersOnlyTheApplicationsRoutes) {
  TOVIRA_REQUIRE_CORE();
  auto run = start();
  ASSERT_TRUE(waitReady(*run)) << run->errors();

  auto unauthorized = send("GET", "/configs", {}, false);
  EXPECT_EQ(unauthorized.status, 401u);
  EXPECT_EQ(unauthorized.body, "unauthorized\n");
  auto configs = send("GET", "/configs");
  EXPECT_EQ(configs.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(configs.body).value("mixed-port", 0), mixedPort_);
  EXPECT_EQ(send("GET", "/proxies/GLOBAL").status, 200u);

  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/version"},
                                                        {"POST", "/upgrade"},
                                                        {"POST", "/upgrade/ui"},
                                                        {"POST", "/restart"},
                                                        {"POST", "/configs/geo"},
                                                        {"GET", "/debug/pprof/"},
                                                        {"GET", "/providers/proxies"},
                                                        {"GET", "/rules"}}) {
    EXPECT_EQ(send(method, path).status, 404u) << method << " " << path;
  }
  EXPECT_TRUE(run->running());
  EXPECT_EQ(run->errors(), "");
}

TEST_F(ServiceProcess, ReloadsByFilePathAndRefusesTheTrailingSlashBypass) {
  TOVIRA_REQUIRE_CORE();
  auto run = start();
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  EXPECT_EQ(coreConfigCopies(*run).size(), 1u);

  // The inline payload that "/configs/" once slipped past the reload handler.
  auto bypass = send("PUT", "/configs/?force=true", "{\"payload\":\"mode: direct\\n\"}");
  EXPECT_EQ(bypass.status, 400u);
  EXPECT_EQ(nlohmann::json::parse(send("GET", "/configs").body).value("mode", ""), "rule");

  const fs::path candidate = stateDir() / "toviraservice.candidate.yaml";
  tovira::testing::writeFile(candidate, coreConfig("global"));
  auto reload = send("PUT", "/configs?force=true", "{\"path\":\"" + candidate.string() + "\"}");
  EXPECT_EQ(reload.status, 204u) << reload.body;
  EXPECT_EQ(nlohmann::json::parse(send("GET", "/configs").body).value("mode", ""), "global");
  // Only the start's own copy is left: the reload's copy went once the core had answered.
  EXPECT_EQ(coreConfigCopies(*run).size(), 1u);
  if (::geteuid() == 0) {
    // As root, files must come straight from the state directory.
    fs::create_directories(stateDir() / "sub");
    tovira::testing::writeFile(stateDir() / "sub" / "c.yaml", coreConfig("direct"));
    auto outside = send("PUT", "/configs?force=true",
                        "{\"path\":\"" + (stateDir() / "sub" / "c.yaml").string() + "\"}");
    EXPECT_EQ(outside.status, 400u);
    EXPECT_EQ(outside.body, "config reload file is outside the runtime state directory\n");
  }
}

// Ways to hide an entry that opens an unguarded controller socket from the service's YAML
// reader while the core's reader still sees it (or to bring it in without writing it).
std::vector<std::pair<std::string, std::string>> hiddenControllerForms(const fs::path& socket) {
  const std::string entry = "external-controller-unix: " + socket.string() + "\n";
  return {
      {"lone carriage return", "# note\r" + entry},
      {"next line (U+0085)", "# note\xC2\x85" + entry},
      {"line separator (U+2028)", "# note\xE2\x80\xA8" + entry},
      {"paragraph separator (U+2029)", "# note\xE2\x80\xA9" + entry},
      // "external-controller-unix" in Base64.
      {"binary key", "!!binary ZXh0ZXJuYWwtY29udHJvbGxlci11bml4: " + socket.string() + "\n"},
      {"merge key", "base: &b {external-controller-unix: " + socket.string() + "}\n<<: *b\n"},
      {"alias", "unix: &u " + socket.string() + "\nexternal-controller-unix: *u\n"},
  };
}

TEST_F(ServiceProcess, HiddenControllerEntriesNeverReachTheCoreAtStart) {
  TOVIRA_REQUIRE_CORE();
  const fs::path socket = root() / "open.sock";
  auto forms = hiddenControllerForms(socket);
  forms.emplace_back("byte-order mark", "");
  for (const auto& [form, text] : forms) {
    const std::string config =
        form == "byte-order mark" ? "\xEF\xBB\xBF" + coreConfig() : coreConfig() + text;
    tovira::testing::writeFile(configPath(), config);
    ServiceRun run(kServicePath, {"-f", configPath().string()}, root());
    EXPECT_EQ(run.waitForExit(), 1) << form;
    const std::string errors = run.errors();
    EXPECT_TRUE(errors.rfind("failed to prepare TOVIRACore config: the configuration ", 0) == 0 ||
                errors.rfind("failed to parse TOVIRAService config: the configuration ", 0) == 0)
        << form << ": " << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << form << ": " << errors;
    EXPECT_FALSE(fs::exists(socket)) << form;
  }
}

TEST_F(ServiceProcess, HiddenControllerEntriesNeverReachTheCoreOnReload) {
  TOVIRA_REQUIRE_CORE();
  auto run = start();
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  const fs::path socket = root() / "open.sock";
  for (const auto& [form, text] : hiddenControllerForms(socket)) {
    const fs::path file = stateDir() / "hidden.yaml";
    tovira::testing::writeFile(file, coreConfig("global") + text);
    auto reply = send("PUT", "/configs?force=true", "{\"path\":\"" + file.string() + "\"}");
    EXPECT_EQ(reply.status, 400u) << form;
    EXPECT_EQ(reply.body.rfind("config reload file is invalid: the configuration ", 0), 0u)
        << form << ": " << reply.body;
    EXPECT_FALSE(fs::exists(socket)) << form;
  }
  EXPECT_EQ(nlohmann::json::parse(send("GET", "/configs").body).value("mode", ""), "rule");
  EXPECT_TRUE(run->running());
}

TEST_F(ServiceProcess, ReloadFilesWithEntriesTheApplicationNeverWritesAreRefused) {
  TOVIRA_REQUIRE_CORE();
  auto run = start();
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  const struct {
    std::string entry;
    std::string key;
  } cases[] = {
      {"socks-port: 22\n", "socks-port"},
      {"redir-port: 7892\n", "redir-port"},
      {"bind-address: \"*\"\n", "bind-address"},
      {"skip-auth-prefixes:\n  - 0.0.0.0/0\n", "skip-auth-prefixes[0]"},
      {"interface-name: lo\n", "interface-name"},
      {"listeners:\n  - name: open\n    type: socks\n    port: 1081\n    listen: 0.0.0.0\n",
       "listeners"},
      {"dns:\n  enable: true\n  listen: 0.0.0.0:53\n", "dns.listen"},
      {"tun:\n  enable: false\n  auto-route: false\n", "tun.auto-route"},
      {"tun:\n  enable: false\n  auto-redirect: true\n", "tun.auto-redirect"},
      {"iptables:\n  enable: true\n", "iptables"},
      {"ntp:\n  enable: true\n  write-to-system: true\n", "ntp"},
  };
  for (const auto& c : cases) {
    const fs::path file = stateDir() / "candidate.yaml";
    tovira::testing::writeFile(file, coreConfig("global") + c.entry);
    auto reply = send("PUT", "/configs?force=true", "{\"path\":\"" + file.string() + "\"}");
    EXPECT_EQ(reply.status, 400u) << c.entry;
    EXPECT_NE(reply.body.find(c.key), std::string::npos) << c.entry << ": " << reply.body;
  }
  const auto configs = nlohmann::json::parse(send("GET", "/configs").body);
  EXPECT_EQ(configs.value("mode", ""), "rule");
  EXPECT_EQ(configs.value("socks-port", -1), 0);
  EXPECT_EQ(configs.value("redir-port", -1), 0);
  EXPECT_EQ(configs.value("bind-address", ""), "*") << "the core's default, not a file's";
  EXPECT_EQ(configs.value("interface-name", ""), "");
}

TEST_F(ServiceProcess, ReloadsNeverOpenAFifoOrADeviceNodeEvenThroughAReplacedStateFolder) {
  TOVIRA_REQUIRE_CORE();
  TOVIRA_REQUIRE_ROOT();
  auto run = start();
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  // The application's user swaps the state folder for a link to a folder holding a FIFO and a
  // device node under the names a reload will ask for.
  const fs::path trap = root() / "trap";
  fs::create_directories(trap);
  ASSERT_EQ(::mkfifo((trap / "candidate.yaml").c_str(), 0666), 0);
  ASSERT_EQ(::mknod((trap / "device.yaml").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mkfifo((stateDir() / "fifo.yaml").c_str(), 0666), 0);
  ASSERT_EQ(::mknod((stateDir() / "null.yaml").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  tovira::testing::OpenWatch watch({trap / "candidate.yaml", trap / "device.yaml",
                                    stateDir() / "fifo.yaml", stateDir() / "null.yaml"});
  ASSERT_TRUE(watch.watching());
  for (const char* name : {"fifo.yaml", "null.yaml"}) {
    auto reply =
        send("PUT", "/configs?force=true", "{\"path\":\"" + (stateDir() / name).string() + "\"}");
    EXPECT_EQ(reply.status, 400u) << name;
    EXPECT_EQ(reply.body, "config reload file is unavailable\n") << name;
  }
  fs::rename(stateDir(), root() / "state.old");
  fs::create_directory_symlink(trap, stateDir());
  for (const char* name : {"candidate.yaml", "device.yaml"}) {
    auto reply =
        send("PUT", "/configs?force=true", "{\"path\":\"" + (stateDir() / name).string() + "\"}");
    EXPECT_EQ(reply.status, 400u) << name;
    EXPECT_EQ(reply.body, "config reload file is unavailable\n") << name;
  }
  EXPECT_FALSE(watch.opened());
  EXPECT_TRUE(run->running());
}

TEST_F(ServiceProcess, TrafficLinesArriveAsTheCoreProducesThem) {
  TOVIRA_REQUIRE_CORE();
  auto run = start();
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  auto opening = tovira::testing::HttpStream::open(
      session_.get(), base_ + "/traffic", {{"Authorization", std::string("Bearer ") + kSecret}});
  auto stream = runUntilComplete(opening);
  ASSERT_EQ(stream->status(), 200u);
  for (int i = 0; i < 2; ++i) {
    auto line = stream->nextLine();
    const auto sample = nlohmann::json::parse(runUntilComplete(line));
    EXPECT_TRUE(sample.contains("up") && sample.contains("down")) << sample.dump();
  }
  stream->close();
}

TEST_F(ServiceProcess, LogLinesArriveOverTheWebSocket) {
  TOVIRA_REQUIRE_CORE();
  auto run = start();
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  auto opening = tovira::testing::openWebSocket(
      session_.get(), "ws://127.0.0.1:" + std::to_string(listenPort_) + "/logs?level=info",
      {{"Authorization", std::string("Bearer ") + kSecret}});
  auto socket = runUntilComplete(opening);
  std::vector<std::string> messages;
  g_signal_connect(socket.get(), "message",
                   G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* message, gpointer data) {
                     gsize size = 0;
                     const auto* text = static_cast<const char*>(g_bytes_get_data(message, &size));
                     static_cast<std::vector<std::string>*>(data)->emplace_back(text, size);
                   }),
                   &messages);
  // A reload makes the core log its progress.
  tovira::testing::writeFile(stateDir() / "again.yaml", coreConfig());
  EXPECT_EQ(send("PUT", "/configs?force=true",
                 "{\"path\":\"" + (stateDir() / "again.yaml").string() + "\"}")
                .status,
            204u);
  ASSERT_TRUE(base::runLoopUntil([&] { return !messages.empty(); }, 15000));
  const auto first = nlohmann::json::parse(messages.front());
  EXPECT_TRUE(first.contains("payload")) << messages.front();
  soup_websocket_connection_close(socket.get(), SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
}

TEST_F(ServiceProcess, ShutdownAnswers204AndTheServiceEndsWithTheCore) {
  TOVIRA_REQUIRE_CORE();
  auto run = start();
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  const pid_t core = run->corePid();
  ASSERT_GT(core, 0);
  const fs::path coreFiles = coreDir(*run);

  auto reply = send("POST", "/runtime/shutdown");
  EXPECT_EQ(reply.status, 204u);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(run->waitForExit(), 0);
  EXPECT_TRUE(processGone(core));
  EXPECT_EQ(run->errors(), "");
  EXPECT_EQ(run->output().find("TOVIRAService"), std::string::npos);
  if (::geteuid() != 0) {
    // The start's copy for the core is gone; the application's own file stays.
    for (const auto& entry : fs::directory_iterator(coreFiles)) {
      EXPECT_NE(entry.path().filename().string().rfind(".tovira-core-", 0), 0u);
    }
    EXPECT_TRUE(fs::exists(configPath()));
  }
}

TEST_F(ServiceProcess, EndsWithItsParentAndTakesTheCoreAlong) {
  TOVIRA_REQUIRE_CORE();
  // The stand-in parent never outlives the test, and keeps none of its output streams open
  // (which would hold the test runner until its time limit when the test fails early).
  base::StartOptions quiet;
  quiet.inheritStreams = false;
  quiet.killWithParent = true;
  auto parent = base::startProcess({"sleep", "600"}, quiet);
  struct EndParent {
    base::ChildProcess& parent;
    ~EndParent() { parent.sendSignal(SIGKILL); }
  } endParent{parent};
  auto run = start({"--parent-pid", std::to_string(parent.pid())});
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  const pid_t core = run->corePid();
  ASSERT_GT(core, 0);

  parent.sendSignal(SIGKILL);
  EXPECT_EQ(run->waitForExit(), 0);
  EXPECT_TRUE(base::runLoopUntil([&] { return processGone(core); }, 5000));
  EXPECT_EQ(run->errors(), "");
}

TEST_F(ServiceProcess, LatencyEndpointMeasuresOverThePhysicalInterface) {
  TOVIRA_REQUIRE_CORE();
  tovira::testing::NamespacePair pair;
  if (!pair.ready())
    GTEST_SKIP() << pair.failure();
  ASSERT_TRUE(pair.enterA()) << pair.failure();
  auto run = start();
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  const std::string body = "{\"host\":\"" + pair.addressB() + "\",\"port\":443,\"timeoutMs\":3000}";
  auto reply = send("POST", "/latency/test", body);
  EXPECT_EQ(reply.status, 200u);
  const auto answer = nlohmann::json::parse(reply.body);
  EXPECT_GE(answer.value("latencyMs", 0), 1) << reply.body;
  EXPECT_EQ(send("POST", "/latency/test", body).status, 429u);
}

TEST_F(ServiceProcess, TermSignalEndsTheServiceInOrder) {
  TOVIRA_REQUIRE_CORE();
  auto run = start();
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  const pid_t core = run->corePid();
  ::kill(run->pid(), SIGTERM);
  EXPECT_EQ(run->waitForExit(), 0);
  EXPECT_TRUE(processGone(core));
}

TEST_F(ServiceProcess, ATakenControllerPortEndsWithOneLineAndStatusOne) {
  TOVIRA_REQUIRE_CORE();
  // Somebody already listens where the gateway should (19090 inside the test's namespace).
  auto holder = GObjectRef<SoupServer>::adopt(soup_server_new(nullptr, nullptr));
  GError* error = nullptr;
  auto address = GObjectRef<GSocketAddress>::adopt(
      g_inet_socket_address_new_from_string("127.0.0.1", static_cast<guint>(listenPort_)));
  ASSERT_TRUE(soup_server_listen(holder.get(), address.get(),
                                 static_cast<SoupServerListenOptions>(0), &error));
  tovira::testing::writeFile(configPath(), coreConfig("rule", !isolated_));
  ServiceRun run(kServicePath, {"-f", configPath().string()}, root());
  EXPECT_EQ(run.waitForExit(), 1);
  const std::string errors = run.errors();
  EXPECT_EQ(errors.rfind("TOVIRAService controller stopped: ", 0), 0u) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

// A bundle of its own: a copy of the service beside a core that the test scripts.
class ScriptedCore : public ServiceProcess {
protected:
  fs::path bundle(const std::string& coreScript) {
    const fs::path dir = root() / "bundle";
    fs::create_directories(dir);
    fs::copy_file(kServicePath, dir / "TOVIRAService", fs::copy_options::overwrite_existing);
    if (!coreScript.empty()) {
      tovira::testing::writeFile(dir / "TOVIRACore", "#!/bin/sh\n" + coreScript + "\n");
      ::chmod((dir / "TOVIRACore").c_str(), 0755);
    }
    return dir / "TOVIRAService";
  }
  // Runs to the end; gives (status, standard error).
  std::pair<int, std::string> runToEnd(const fs::path& binary, std::vector<std::string> args) {
    ServiceRun run(binary, args, root());
    const int status = run.waitForExit();
    EXPECT_EQ(run.output(), "");
    return {status, run.errors()};
  }
};

TEST_F(ScriptedCore, TestModePassesTheCoresStatusThrough) {
  const auto seven = bundle("echo \"$@\" > \"$(dirname \"$0\")/args\"; exit 7");
  const auto killed = bundle("kill -9 $$");
  if (::geteuid() == 0)
    GTEST_SKIP() << "as root the test runs on the service's own copy (tested below)";
  EXPECT_EQ(runToEnd(seven, {"-t", "-f", "c.yaml", "-d", "/x", "--parent-pid", "1"}).first, 7);
  // Passed on exactly as given: no temporary copy, no home directory of ours.
  EXPECT_EQ(tovira::testing::readFile(root() / "bundle" / "args"), "-t -f c.yaml -d /x\n");
  EXPECT_EQ(runToEnd(killed, {"test"}).first, 255);
}

TEST_F(ScriptedCore, AsRootTheTestModeChecksOnlyTheServicesOwnCopyInItsOwnFolder) {
  TOVIRA_REQUIRE_ROOT();
  // The scripted core keeps its arguments and the file it was given to check.
  const auto seven = bundle("echo \"$@\" > \"$(dirname \"$0\")/args\"; "
                            "cp \"$5\" \"$(dirname \"$0\")/checked\"; exit 7");
  tovira::testing::writeFile(configPath(), "mode: rule # the application's\nlog-level: info\n");
  EXPECT_EQ(
      runToEnd(seven, {"-t", "-f", configPath().string(), "-d", "/x", "--parent-pid", "1"}).first,
      7);
  const std::string args = tovira::testing::readFile(root() / "bundle" / "args");
  EXPECT_EQ(args.rfind("-t -d /run/tovira -f /run/tovira/.tovira-core-", 0), 0u) << args;
  EXPECT_EQ(tovira::testing::readFile(root() / "bundle" / "checked"),
            "mode: \"rule\"\nlog-level: \"info\"\n");

  // What the filter refuses never reaches the core, nor does a test without a configuration.
  fs::remove(root() / "bundle" / "args");
  tovira::testing::writeFile(configPath(), "mode: rule # note\rexternal-controller-unix: /x\n");
  auto [status, errors] = runToEnd(seven, {"-t", "-f", configPath().string()});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors, "failed to prepare TOVIRACore config: the configuration holds a carriage "
                    "return at line 1\n");
  std::tie(status, errors) = runToEnd(seven, {"test"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors, "TOVIRAService requires -f <config> when running as controller wrapper\n");
  EXPECT_FALSE(fs::exists(root() / "bundle" / "args"));

  const auto killed = bundle("kill -9 $$");
  tovira::testing::writeFile(configPath(), "mode: rule\n");
  EXPECT_EQ(runToEnd(killed, {"test", "-f", configPath().string()}).first, 255);
}

TEST_F(ScriptedCore, UnknownArgumentsAreRefusedWithTheUsageLineAndNoCoreStarts) {
  tovira::testing::writeFile(configPath(), coreConfig("rule", !isolated_));
  const fs::path marker = root() / "bundle" / "started";
  const auto binary = bundle("touch \"$(dirname \"$0\")/started\"; sleep 30");
  const fs::path ran = root() / "post-up-ran";
  const struct {
    std::vector<std::string> args;
    std::string argument;
  } cases[] = {
      // The core runs "--post-up" through a shell once it is up.
      {{"-f", configPath().string(), "--post-up", "touch " + ran.string()}, "--post-up"},
      {{"-t", "-f", configPath().string(), "-post-up=touch " + ran.string()},
       "-post-up=touch " + ran.string()},
      {{"-f", configPath().string(), "-ext-ctl", "0.0.0.0:9090"}, "-ext-ctl"},
      // The one-shot latency option counts only as the first argument.
      {{"-t", "-f", "c.yaml", "--icmp-latency", "h", "1"}, "--icmp-latency"},
  };
  for (const auto& c : cases) {
    auto [status, errors] = runToEnd(binary, c.args);
    EXPECT_EQ(status, 1) << c.argument;
    EXPECT_EQ(errors, "invalid TOVIRAService arguments: unknown argument \"" + c.argument +
                          "\"; usage: TOVIRAService -f <config> [-d <directory>] [--parent-pid "
                          "<pid>] [-t | --test | test] | TOVIRAService --icmp-latency <host> "
                          "<timeout-ms>\n");
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(ScriptedCore, TheCoreGetsItsPrivateCopyAndTheCoreFolderWhateverFormTheOptionsTook) {
  tovira::testing::writeFile(configPath(), coreConfig("rule", !isolated_));
  const auto binary = bundle("echo \"$@\" > \"$(dirname \"$0\")/args\"; exit 0");
  const std::string coreFolder = ::geteuid() == 0 ? "/run/tovira" : stateDir().string();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-f", configPath().string()},
           {"--config", configPath().string(), "-d", "/x"},
           {"-d=/x", "--config=" + configPath().string(), "--parent-pid", "1"},
           {"-f=" + configPath().string(), "-f", "/elsewhere.yaml"},
       }) {
    auto [status, errors] = runToEnd(binary, args);
    EXPECT_EQ(status, 0) << errors;
    const std::string seen = tovira::testing::readFile(root() / "bundle" / "args");
    const std::string start = "-f " + coreFolder + "/.tovira-core-";
    EXPECT_EQ(seen.rfind(start, 0), 0u) << seen;
    EXPECT_EQ(seen.substr(seen.find(".yaml ")), ".yaml -d " + coreFolder + "\n") << seen;
  }
}

TEST_F(ScriptedCore, CoreEndingByItselfEndsTheService) {
  tovira::testing::writeFile(configPath(), coreConfig("rule", !isolated_));
  const auto clean = bundle("exit 0");
  auto [status, errors] = runToEnd(clean, {"-f", configPath().string()});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "");

  const auto killed = bundle("kill -9 $$");
  std::tie(status, errors) = runToEnd(killed, {"-f", configPath().string()});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors, "TOVIRACore stopped: signal: killed\n");
}

TEST_F(ScriptedCore, StartupFailuresAreOneLineAndStatusOne) {
  const auto withCore = bundle("sleep 30");
  const std::string noSecret = "mode: rule\n";
  tovira::testing::writeFile(stateDir() / "nosecret.yaml", noSecret);
  tovira::testing::writeFile(stateDir() / "open.yaml",
                             "external-controller: 0.0.0.0:9090\nsecret: x\n");
  tovira::testing::writeFile(stateDir() / "twolines.yaml",
                             "external-controller: \"a\\nb\"\nsecret: x\n");
  const std::string missing = (stateDir() / "missing.yaml").string();
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, "TOVIRAService requires -f <config> when running as controller wrapper"},
      {{"-f"}, "TOVIRAService requires -f <config> when running as controller wrapper"},
      {{"-f", "c", "--parent-pid", "0"},
       "invalid TOVIRAService arguments: invalid --parent-pid \"0\""},
      {{"-f", "c", "--parent-pid=x"},
       "invalid TOVIRAService arguments: invalid --parent-pid \"x\""},
      {{"-f", "c", "--parent-pid"},
       "invalid TOVIRAService arguments: --parent-pid requires a value"},
      {{"-f", (stateDir() / "nosecret.yaml").string()},
       "failed to parse TOVIRAService config: the controller secret is empty"},
      {{"-f", (stateDir() / "open.yaml").string()},
       "failed to parse TOVIRAService config: external-controller must bind to a loopback address"},
      {{"-f", (stateDir() / "twolines.yaml").string()},
       "failed to parse TOVIRAService config: external-controller is missing port: a\\nb"},
      {{"-f", missing},
       (::geteuid() == 0 ? "failed to prepare root-owned TOVIRA runtime config: open "
                         : "failed to read TOVIRAService config: open ") +
           missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto [status, errors] = runToEnd(withCore, c.args);
    EXPECT_EQ(status, 1) << c.line;
    EXPECT_EQ(errors, c.line + "\n");
  }
  // The core is looked for before anything else.
  fs::remove(root() / "bundle" / "TOVIRACore");
  auto [status, errors] = runToEnd(root() / "bundle" / "TOVIRAService", {});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors, "TOVIRACore was not found next to TOVIRAService\n");
}

TEST_F(ScriptedCore, AsRootOnlyACoreNobodyElseCouldHaveChangedRuns) {
  TOVIRA_REQUIRE_ROOT();
  tovira::testing::writeFile(configPath(), coreConfig("rule", !isolated_));
  const fs::path dir = root() / "bundle";
  const fs::path core = dir / "TOVIRACore";
  const fs::path marker = root() / "core-ran";
  const auto binary = bundle("touch " + marker.string() + "; exit 0");
  const struct {
    std::function<void()> arrange;
    std::string line;
  } cases[] = {
      {[&] { ASSERT_EQ(::chown(core.c_str(), 4242, 4242), 0); },
       "refusing to run TOVIRACore: " + core.string() + " is not owned by root"},
      {[&] { ASSERT_EQ(::chmod(core.c_str(), 0775), 0); },
       "refusing to run TOVIRACore: " + core.string() + " is writable by other users"},
      {[&] { ASSERT_EQ(::chmod(core.c_str(), 0757), 0); },
       "refusing to run TOVIRACore: " + core.string() + " is writable by other users"},
      {[&] { ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0); },
       "refusing to run TOVIRACore: " + dir.string() + " is not owned by root"},
      // Sticky or not, the core's own folder must be root's alone.
      {[&] { ASSERT_EQ(::chmod(dir.c_str(), 01777), 0); },
       "refusing to run TOVIRACore: " + dir.string() + " is writable by other users"},
      {[&] { ASSERT_EQ(::chmod(root().c_str(), 0777), 0); },
       "refusing to run TOVIRACore: " + root().string() + " is writable by other users"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto [status, errors] = runToEnd(binary, {"-f", configPath().string()});
    EXPECT_EQ(status, 1) << c.line;
    EXPECT_EQ(errors, c.line + "\n");
    EXPECT_FALSE(fs::exists(marker)) << c.line;
    // Back to root's own, private files.
    ASSERT_EQ(::chown(core.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(core.c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root().c_str(), 0700), 0);
  }
  // A core reached through a link is checked where it really lies.
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::rename(core, elsewhere / "real-core");
  fs::create_symlink(elsewhere / "real-core", core);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
  auto [status, errors] = runToEnd(binary, {"-f", configPath().string()});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors,
            "refusing to run TOVIRACore: " + elsewhere.string() + " is writable by other users\n");
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  std::tie(status, errors) = runToEnd(binary, {"-f", configPath().string()});
  EXPECT_EQ(status, 0) << errors;
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(ScriptedCore, AsRootTheCoreGetsNoneOfTheCallersEnvironment) {
  TOVIRA_REQUIRE_ROOT();
  tovira::testing::writeFile(configPath(), coreConfig("rule", !isolated_));
  const fs::path ran = root() / "post-up-ran";
  const auto binary = bundle("env > \"$(dirname \"$0\")/env\"; exit 0");
  // The core would run CLASH_POST_UP once it is up and serve CLASH_OVERRIDE_* controllers.
  const std::string setup = "export CLASH_POST_UP='touch " + ran.string() +
                            "' CLASH_OVERRIDE_EXTERNAL_CONTROLLER_UNIX=/tmp/open.sock "
                            "CLASH_CONFIG_STRING=bWl4ZWQtcG9ydDogMQ== SSL_CERT_FILE=/tmp/ca.pem "
                            "PATH=/tmp/evil:/usr/bin:/bin";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-f", configPath().string()},
        std::vector<std::string>{"-t", "-f", configPath().string()}}) {
    ServiceRun run(binary, args, root(), setup);
    EXPECT_EQ(run.waitForExit(), 0) << run.errors();
    EXPECT_EQ(tovira::testing::readFile(root() / "bundle" / "env"),
              "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nPWD=" +
                  fs::current_path().string() + "\n");
  }
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(ScriptedCore, TheCoreIsNeverTakenUnderAWindowsName) {
  const fs::path dir = bundle("").parent_path();
  tovira::testing::writeFile(dir / "TOVIRACore.exe", "#!/bin/sh\nexit 0\n");
  ::chmod((dir / "TOVIRACore.exe").c_str(), 0755);
  auto [status, errors] = runToEnd(dir / "TOVIRAService", {"-t"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors, "TOVIRACore was not found next to TOVIRAService\n");
}

// A stand-in for the journal's socket: the datagrams GLib's journal writer sends, each a list
// of "KEY=value" lines.
class JournalSocket {
public:
  explicit JournalSocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~JournalSocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // Every entry received so far, as its fields.
  std::vector<std::map<std::string, std::string>> entries() {
    std::vector<std::map<std::string, std::string>> result;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (got <= 0)
        return result;
      std::map<std::string, std::string> entry;
      std::istringstream lines(std::string(buffer.data(), static_cast<std::size_t>(got)));
      for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos)
          entry[line.substr(0, equals)] = line.substr(equals + 1);
      }
      result.push_back(std::move(entry));
    }
  }
  // The shell command that makes it the journal of the service's private /run.
  std::string setup() const {
    return "mkdir -p /run/systemd/journal && ln -s " + path_.string() +
           " /run/systemd/journal/socket";
  }

private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(ScriptedCore, EventsGoToTheJournalAndStandardErrorKeepsOnlyTheReport) {
  TOVIRA_REQUIRE_ROOT();
  JournalSocket journal(root() / "journal.sock");
  ASSERT_TRUE(journal.bound());
  tovira::testing::writeFile(configPath(), coreConfig("rule", !isolated_));
  const auto binary = bundle("exit 3");
  {
    ServiceRun run(binary, {"-f", configPath().string()}, root(), journal.setup());
    EXPECT_EQ(run.waitForExit(), 1);
    EXPECT_EQ(run.errors(), "TOVIRACore stopped: exit status 3\n");
    EXPECT_EQ(run.output(), "");
  }
  auto entries = journal.entries();
  const auto find = [&](const std::string& prefix) -> std::map<std::string, std::string> {
    for (const auto& entry : entries) {
      const auto message = entry.find("MESSAGE");
      if (message != entry.end() && message->second.rfind(prefix, 0) == 0)
        return entry;
    }
    return {};
  };
  const auto starting = find("starting " + (root() / "bundle" / "TOVIRACore").string());
  EXPECT_EQ(starting.count("MESSAGE"), 1u) << entries.size() << " entries";
  EXPECT_EQ(starting.count("GLIB_DOMAIN") ? starting.at("GLIB_DOMAIN") : "", "TOVIRAService");
  EXPECT_EQ(starting.count("PRIORITY") ? starting.at("PRIORITY") : "", "6");
  EXPECT_EQ(starting.count("SYSLOG_IDENTIFIER") ? starting.at("SYSLOG_IDENTIFIER") : "",
            "TOVIRAService");
  const auto stopped = find("TOVIRACore stopped: exit status 3");
  EXPECT_EQ(stopped.count("PRIORITY") ? stopped.at("PRIORITY") : "", "3");

  // A refused configuration: the reason in its own domain, the report on standard error.
  tovira::testing::writeFile(configPath(), coreConfig("rule", !isolated_) + "socks-port: 22\n");
  {
    ServiceRun run(binary, {"-f", configPath().string()}, root(), journal.setup());
    EXPECT_EQ(run.waitForExit(), 1);
    const std::string errors = run.errors();
    EXPECT_EQ(errors.rfind("failed to prepare TOVIRACore config: the configuration key "
                           "\"socks-port\" is not accepted at line ",
                           0),
              0u)
        << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  }
  entries = journal.entries();
  const auto refused = find("a configuration was refused: the configuration key \"socks-port\"");
  EXPECT_EQ(refused.count("GLIB_DOMAIN") ? refused.at("GLIB_DOMAIN") : "", "TOVIRAService-Config");
}

TEST_F(ScriptedCore, AParentThatIsAlreadyGoneEndsTheServiceAtOnce) {
  tovira::testing::writeFile(configPath(), coreConfig("rule", !isolated_));
  auto gone = base::startProcess({"true"}, {});
  const pid_t pid = gone.pid();
  runUntilComplete(gone.exited());
  const auto binary = bundle("sleep 30");
  auto [status, errors] =
      runToEnd(binary, {"-f", configPath().string(), "--parent-pid", std::to_string(pid)});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "");
}

TEST_F(ServiceProcess, RealCoreTestModeChecksTheConfiguration) {
  TOVIRA_REQUIRE_CORE();
  tovira::testing::writeFile(stateDir() / "good.yaml", coreConfig());
  tovira::testing::writeFile(stateDir() / "bad.yaml", "rules: [\n");
  ServiceRun good(kServicePath,
                  {"-t", "-d", stateDir().string(), "-f", (stateDir() / "good.yaml").string()},
                  root());
  EXPECT_EQ(good.waitForExit(), 0);
  ServiceRun bad(kServicePath,
                 {"-t", "-d", stateDir().string(), "-f", (stateDir() / "bad.yaml").string()},
                 root());
  EXPECT_NE(bad.waitForExit(), 0);
}

} // namespace
} // namespace tovira::service
