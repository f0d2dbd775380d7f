// The real TOVIRAService with the real proxy core beside it. As root each test gets a network
// namespace of its own (so the default port 19090 is free) and the service runs in a mount
// namespace with an empty /run, so its root runtime directory is private to the test too.

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/files.h"
#include "base/process.h"
#include "support/loopback_http.h"
#include "support/loopback_server.h"
#include "support/network_namespace.h"
#include "support/open_watch.h"
#include "support/process_gone.h"
#include "support/sandbox.h"

namespace tovira::service {
namespace {

using tovira::testing::processGone;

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

// Whether a SIGTERM sent to `pid` waits to be delivered (bit 15 of the process's shared pending
// set, in hex).
bool termSignalWaiting(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
  }
  return false;
}

// A stream socket connected to the Unix socket at `path` (blocking unless asked); -1 when the
// connection fails.
int connectUnix(const std::string& path, bool nonBlocking = false) {
  const int fd =
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      !(nonBlocking && errno == EAGAIN)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One run of the service whose output goes to files.
class ServiceRun {
public:
  // `setup`, when given, is a shell step run before the service; `descriptorLimit`, when given,
  // is the service's limit of open files (soft and hard).
  ServiceRun(const fs::path& binary, const std::vector<std::string>& args, const fs::path& logs,
             const std::string& setup = {}, rlim_t descriptorLimit = 0)
      : stdoutPath_(logs / "service.out"), stderrPath_(logs / "service.err"),
        descriptorLimit_(descriptorLimit) {
    // The launcher appends to what is there.
    fs::remove(stdoutPath_);
    fs::remove(stderrPath_);
    auto launcher = GObjectRef<GSubprocessLauncher>::adopt(
        g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDIN_INHERIT));
    g_subprocess_launcher_set_stdout_file_path(launcher.get(), stdoutPath_.c_str());
    g_subprocess_launcher_set_stderr_file_path(launcher.get(), stderrPath_.c_str());
    if (descriptorLimit_ > 0) {
      g_subprocess_launcher_set_child_setup(
          launcher.get(),
          +[](gpointer data) {
            const rlim_t value = *static_cast<rlim_t*>(data);
            const rlimit limit{value, value};
            ::setrlimit(RLIMIT_NOFILE, &limit);
          },
          &descriptorLimit_, nullptr);
    }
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
  // Whether the service's child is the core by now (and no longer a step before it).
  bool coreRunning() const {
    const pid_t core = corePid();
    return core > 0 &&
           tovira::testing::readFile("/proc/" + std::to_string(core) + "/comm") == "TOVIRACore\n";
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
  rlim_t descriptorLimit_ = 0;
  GObjectRef<GSubprocess> process_;
  base::Completion<int> exit_;
};

class ServiceProcess : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    std::string reason;
    isolated_ = tovira::testing::isolateNetwork(&reason);
    if (!isolated_) {
      listenReservation_.emplace();
      mixedReservation_.emplace();
    }
    listenPort_ = isolated_ ? 19090 : listenReservation_->port();
    mixedPort_ = isolated_ ? 20260 : mixedReservation_->port();
    fs::create_directories(stateDir());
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

  std::unique_ptr<ServiceRun> start(std::vector<std::string> extra = {},
                                    rlim_t descriptorLimit = 0) {
    tovira::testing::writeFile(configPath(), coreConfig());
    std::vector<std::string> args = {"-f", configPath().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto run =
        std::make_unique<ServiceRun>(kServicePath, args, root(), std::string(), descriptorLimit);
    socket_ = gatewaySocket(*run);
    session_ = tovira::testing::unixSocketSession(socket_);
    return run;
  }

  // Where the service's gateway listens, as this process reaches it.
  static std::string gatewaySocket(const ServiceRun& run) {
    return (::geteuid() == 0 ? run.seen("/run/tovira/gateway/controller.sock")
                             : fs::path(g_get_user_runtime_dir()) / "tovira" / "controller.sock")
        .string();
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
    // Also for a run the test started by itself: requests go to that run's gateway.
    socket_ = gatewaySocket(run);
    session_ = tovira::testing::unixSocketSession(socket_);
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
  // Outside a network namespace of its own the test holds the service's and the core's ports
  // for the whole test; both listen with SO_REUSEADDR, so they still get them.
  std::optional<tovira::testing::ReservedPort> listenReservation_;
  std::optional<tovira::testing::ReservedPort> mixedReservation_;
  int listenPort_ = 0;
  int mixedPort_ = 0;
  // Requests name this host; they go to the gateway's socket.
  std::string base_ = "http://localhost";
  std::string socket_;
  GObjectRef<SoupSession> session_;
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
      {"socks-port: 22\n", "key in the document"},
      {"redir-port: 7892\n", "key in the document"},
      {"bind-address: \"*\"\n", "key in the document"},
      {"skip-auth-prefixes:\n  - 0.0.0.0/0\n", "skip-auth-prefixes[0]"},
      {"interface-name: lo\n", "key in the document"},
      {"listeners:\n  - name: open\n    type: socks\n    port: 1081\n    listen: 0.0.0.0\n",
       "key in the document"},
      {"dns:\n  enable: true\n  listen: 0.0.0.0:53\n", "key in dns "},
      {"tun:\n  enable: false\n  auto-route: false\n", "tun.auto-route"},
      {"tun:\n  enable: false\n  auto-redirect: true\n", "key in tun "},
      {"iptables:\n  enable: true\n", "key in the document"},
      {"ntp:\n  enable: true\n  write-to-system: true\n", "key in the document"},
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
  auto opening =
      tovira::testing::openWebSocket(session_.get(), "ws://localhost/logs?level=info",
                                     {{"Authorization", std::string("Bearer ") + kSecret}});
  auto socket = runUntilComplete(opening);
  std::vector<std::string> messages;
  tovira::testing::collectMessages(socket.get(), &messages);
  // A reload makes the core log its progress. The core hands its log subscribers lines on its
  // own schedule, so on a busy machine a line can miss a subscription that is just starting:
  // reload again until one arrives.
  tovira::testing::writeFile(stateDir() / "again.yaml", coreConfig());
  for (int attempt = 0; attempt < 5 && messages.empty(); ++attempt) {
    EXPECT_EQ(send("PUT", "/configs?force=true",
                   "{\"path\":\"" + (stateDir() / "again.yaml").string() + "\"}")
                  .status,
              204u);
    base::runLoopUntil([&] { return !messages.empty(); }, 3000);
  }
  ASSERT_FALSE(messages.empty());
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

// A process of another user, "nobody", that runs `work` (system calls only) and reports one
// number back.
class NobodyProcess {
public:
  explicit NobodyProcess(std::function<int(int commands)> work) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(1);
      char ready = 'r';
      if (::write(fromChild[1], &ready, 1) != 1)
        ::_exit(1);
      const int result = work(toChild[0]);
      if (::write(fromChild[1], &result, sizeof result) != sizeof result)
        ::_exit(1);
      ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    command_ = toChild[1];
    answer_ = fromChild[0];
    char ready = 0;
    ready_ = ::read(answer_, &ready, 1) == 1 && ready == 'r';
  }
  ~NobodyProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(command_);
    ::close(answer_);
  }
  bool ready() const { return ready_; }
  // Tells the work to end and gives its number.
  int finish() {
    char stop = 's';
    if (::write(command_, &stop, 1) != 1)
      return -1;
    int result = -1;
    if (::read(answer_, &result, sizeof result) != sizeof result)
      return -1;
    return result;
  }

private:
  pid_t pid_ = -1;
  int command_ = -1;
  int answer_ = -1;
  bool ready_ = false;
};

// Listens on `fd` and takes every connection, counting the bytes they send, until told to stop.
int collectBytes(int listener, int commands) {
  pollfd polled[2] = {{listener, POLLIN, 0}, {commands, POLLIN, 0}};
  int received = 0;
  std::vector<int> clients;
  for (bool stopping = false; !stopping;) {
    if (::poll(polled, 2, 20) < 0)
      continue;
    for (int client; (client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;)
      clients.push_back(client);
    for (int client : clients) {
      char buffer[4096];
      for (ssize_t got; (got = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
        received += static_cast<int>(got);
    }
    stopping = polled[1].revents != 0;
  }
  return received;
}

TEST_F(ServiceProcess, AnotherUserOnTheOldControllerPortReceivesNothingAndTheServiceRuns) {
  TOVIRA_REQUIRE_CORE();
  if (!isolated_)
    GTEST_SKIP() << "needs root (network namespaces and another user); CI runs as root";
  // "nobody" listens where the gateway once did (19090 inside the test's namespace) before the
  // service starts.
  const int port = listenPort_;
  NobodyProcess squatter([port](int commands) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0)
      return -1;
    return collectBytes(fd, commands);
  });
  ASSERT_TRUE(squatter.ready());
  auto run = start();
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  EXPECT_EQ(send("PATCH", "/configs", "{\"mode\":\"global\"}").status, 204u);
  EXPECT_EQ(send("POST", "/runtime/shutdown").status, 204u);
  EXPECT_EQ(run->waitForExit(), 0) << run->errors();
  EXPECT_EQ(squatter.finish(), 0);
}

// Bytes a process holds in memory (its resident set), in KiB.
long residentKiBOf(pid_t pid);

// Writes `requests` at once on one connection to the socket at `path` and reads until `answers`
// answers are in or the connection ends; gives what arrived and whether it ended.
std::pair<std::string, bool> pipelinedExchange(const std::string& path, const std::string& requests,
                                               std::size_t answers);

TEST_F(ServiceProcess, TenThousandConnectionsOfTheApplicationLeaveNothingBehind) {
  TOVIRA_REQUIRE_CORE();
  auto run = start();
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  const std::string request = "GET /configs HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                              std::string(kSecret) + "\r\n\r\n";
  // One connection per request, closed by the client once its answer is in: what the
  // application does after every pause longer than the gateway keeps an idle connection.
  const auto connectOnce = [&] {
    const int fd = connectUnix(socket_);
    if (fd < 0)
      return false;
    const timeval guard{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    bool answered = false;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      std::string received;
      char buffer[4096];
      for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        received.append(buffer, static_cast<std::size_t>(got));
        const auto end = received.find("\r\n\r\n");
        const auto length = received.find("Content-Length: ");
        if (end != std::string::npos && length != std::string::npos &&
            received.size() >= end + 4 + std::stoul(received.substr(length + 16))) {
          answered = received.rfind("HTTP/1.1 200", 0) == 0;
          break;
        }
      }
    }
    ::close(fd);
    return answered;
  };
  // A few first, so what the service sets up once (its connections to the core) is in place.
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(connectOnce());
  const long start = residentKiBOf(run->pid());
  int failures = 0;
  for (int i = 0; i < 10000; ++i)
    failures += connectOnce() ? 0 : 1;
  EXPECT_EQ(failures, 0);
  const long end = residentKiBOf(run->pid());
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps freed memory in quarantine (256 MB by default) and pads every
  // allocation: what the service holds then says nothing about what it keeps per connection.
  // Every connection is still answered, and the service still stops on request.
  (void)start;
  (void)end;
#else
  EXPECT_LE(end - start, 2048) << "resident " << start << " KiB before, " << end << " after";
#endif
  EXPECT_EQ(send("POST", "/runtime/shutdown").status, 204u);
  EXPECT_EQ(run->waitForExit(), 0) << run->errors();
}

TEST_F(ServiceProcess, ThreePipelinedRequestsGetThreeAnswers) {
  TOVIRA_REQUIRE_CORE();
  auto run = start();
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  const std::string auth = "Authorization: Bearer " + std::string(kSecret) + "\r\n";
  const std::string requests = "GET /configs HTTP/1.1\r\nHost: x\r\n" + auth +
                               "\r\nGET /proxies/GLOBAL HTTP/1.1\r\nHost: x\r\n" + auth +
                               "\r\nGET /configs HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
  const auto [received, closed] = pipelinedExchange(socket_, requests, 3);
  std::vector<std::size_t> answers;
  for (std::size_t at = 0; (at = received.find("HTTP/1.1 200", at)) != std::string::npos; ++at)
    answers.push_back(at);
  ASSERT_EQ(answers.size(), 3u) << received;
  EXPECT_NE(received.find("\"name\":\"GLOBAL\"", answers[1]), std::string::npos) << received;
  EXPECT_FALSE(closed);
}

TEST_F(ServiceProcess, AConnectFloodOfAnotherUserLeavesTheApplicationAnswered) {
  TOVIRA_REQUIRE_CORE();
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root (another user); CI runs as root";
  auto run = start();
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  // "nobody" connects to the gateway's socket as fast as it can, and counts what it receives.
  const std::string path = socket_;
  NobodyProcess flood([path](int commands) {
    int received = 0;
    pollfd stop{commands, POLLIN, 0};
    while (::poll(&stop, 1, 0) == 0) {
      const int fd = connectUnix(path, true);
      if (fd < 0)
        continue;
      const std::string request = "GET /configs HTTP/1.1\r\nHost: x\r\n\r\n";
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      char buffer[256];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      received += got > 0 ? static_cast<int>(got) : 0;
      ::close(fd);
    }
    return received;
  });
  ASSERT_TRUE(flood.ready());
  for (int i = 0; i < 200; ++i) {
    session_ = tovira::testing::unixSocketSession(socket_);
    ASSERT_EQ(send("GET", "/configs").status, 200u) << i;
  }
  EXPECT_EQ(flood.finish(), 0);
  EXPECT_TRUE(run->running());
}

// The TCP ports on which a process listens, read from its network namespace's tables.
std::set<int> listeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fds, error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) == 0)
      inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream lines("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && inodes.count(inode))
        ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// Another local user who listens on every port it can get in the range the system hands out
// for "any free port", leaving one free port for the moment it is released: the way to catch a
// port that a program reserves, closes and hands to someone else to listen on. Connections to
// the test's servers keep working because the system picks their own ports from the other half.
class PortSquatter {
public:
  static constexpr int kLow = 40000;
  static constexpr int kHigh = 40999;

  PortSquatter() {
    std::string range;
    tovira::testing::runShell("echo '" + std::to_string(kLow) + " " + std::to_string(kHigh) +
                                  "' > /proc/sys/net/ipv4/ip_local_port_range && cat "
                                  "/proc/sys/net/ipv4/ip_local_port_range",
                              &range);
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      squat(toChild[0], fromChild[1]);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    command_ = toChild[1];
    answer_ = fromChild[0];
    char ready = 0;
    ready_ = ::read(answer_, &ready, 1) == 1 && ready == 'r';
  }
  ~PortSquatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(command_);
    ::close(answer_);
  }
  bool ready() const { return ready_; }
  // Takes the last free port as well, now that whoever had it let it go.
  void takeTheLastPort() {
    char go = 'g';
    ASSERT_EQ(::write(command_, &go, 1), 1);
    char taken = 0;
    ASSERT_EQ(::read(answer_, &taken, 1), 1);
  }
  // How many connections reached any of the squatter's ports.
  int connectionsReceived() {
    char stop = 's';
    if (::write(command_, &stop, 1) != 1)
      return -1;
    int count = -1;
    if (::read(answer_, &count, sizeof count) != sizeof count)
      return -1;
    return count;
  }

private:
  static int listenOn(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The child: only system calls from here on.
  [[noreturn]] static void squat(int commands, int answers) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(1);
    static int fds[kHigh - kLow + 1];
    int count = 0;
    // Ports an offset of odd parity from the range's start are the ones handed out for "any
    // free port" first; the last one stays free for now.
    for (int port = kLow + 1; port < kHigh; port += 2) {
      const int fd = listenOn(port);
      if (fd >= 0)
        fds[count++] = fd;
    }
    char byte = 'r';
    if (::write(answers, &byte, 1) != 1 || ::read(commands, &byte, 1) != 1)
      ::_exit(1);
    if (byte == 'g') {
      const int fd = listenOn(kHigh);
      if (fd >= 0)
        fds[count++] = fd;
      if (::write(answers, &byte, 1) != 1)
        ::_exit(1);
    }
    // Takes every connection at once (a client left waiting would hide nothing), until told
    // to stop.
    static pollfd polled[kHigh - kLow + 2];
    for (int i = 0; i < count; ++i)
      polled[i] = {fds[i], POLLIN, 0};
    polled[count] = {commands, POLLIN, 0};
    int received = 0;
    for (bool stopping = false; !stopping;) {
      if (::poll(polled, static_cast<nfds_t>(count + 1), -1) < 0)
        continue;
      for (int i = 0; i < count; ++i) {
        if (!(polled[i].revents & POLLIN))
          continue;
        int client;
        while ((client = ::accept(polled[i].fd, nullptr, nullptr)) >= 0) {
          ++received;
          ::close(client);
        }
      }
      stopping = polled[count].revents != 0;
    }
    if (::write(answers, &received, sizeof received) != sizeof received)
      ::_exit(1);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int command_ = -1;
  int answer_ = -1;
  bool ready_ = false;
};

TEST_F(ServiceProcess, AnotherUserHoldingEveryFreePortReceivesNothing) {
  TOVIRA_REQUIRE_CORE();
  if (!isolated_)
    GTEST_SKIP() << "needs root (network namespaces); CI runs as root";
  PortSquatter squatter;
  ASSERT_TRUE(squatter.ready());
  auto run = start();
  // The moment the core runs, whatever port was set aside for it is free again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!run->coreRunning() && run->running() && std::chrono::steady_clock::now() < deadline) {
  }
  squatter.takeTheLastPort();

  ASSERT_TRUE(waitReady(*run)) << run->errors();
  EXPECT_EQ(send("PATCH", "/configs", "{\"mode\":\"global\"}").status, 204u);
  EXPECT_EQ(nlohmann::json::parse(send("GET", "/configs").body).value("mode", ""), "global");
  EXPECT_EQ(squatter.connectionsReceived(), 0);
}

// Connections that announce a huge body without the secret and then send a byte at a time.
class SlowBodyFlood {
public:
  SlowBodyFlood(const std::string& path, int connections) {
    const std::string request =
        "POST /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\nx";
    for (int i = 0; i < connections; ++i) {
      const int fd = connectUnix(path, true);
      fds_.push_back(fd);
      pending_.push_back(request);
      settled_.push_back(false);
    }
    sendMore();
  }
  ~SlowBodyFlood() {
    for (int fd : fds_)
      ::close(fd);
  }
  // How many connections the gateway has answered or closed.
  std::size_t settled() {
    std::size_t count = 0;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      char buffer[512];
      const ssize_t got = ::recv(fds_[i], buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0 || got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        settled_[i] = true;
      count += settled_[i] ? 1 : 0;
    }
    return count;
  }
  std::size_t size() const { return fds_.size(); }
  // Sends what each connection can take now: the headers, then one more byte of body.
  void sendMore() {
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if (pending_[i].empty())
        pending_[i] = "x";
      const ssize_t sent =
          ::send(fds_[i], pending_[i].data(), pending_[i].size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0)
        pending_[i].erase(0, static_cast<std::size_t>(sent));
    }
  }

private:
  std::vector<int> fds_;
  std::vector<std::string> pending_;
  std::vector<bool> settled_;
};

std::size_t openDescriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

TEST_F(ServiceProcess, ASlowBodyFloodWithFewDescriptorsLeavesTheGatewayServing) {
  TOVIRA_REQUIRE_CORE();
  constexpr rlim_t kDescriptors = 64;
  auto run = start({}, kDescriptors);
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  {
    SlowBodyFlood flood(socket_, 120);
    // Until every flooding connection is answered, or the service holds as many descriptors
    // as it may (both happen in the service: the loop is woken to look).
    base::PeriodicTimer look(10, [] {});
    base::runLoopUntil(
        [&] {
          flood.sendMore();
          return flood.settled() == flood.size() || openDescriptors(run->pid()) >= kDescriptors;
        },
        20000);
    // While the flood still holds its connections open, the application gets through on a new
    // connection of its own.
    session_ = tovira::testing::unixSocketSession(socket_);
    auto configs = httpRequest(session_.get(), "GET", base_ + "/configs", {},
                               {{"Authorization", std::string("Bearer ") + kSecret}});
    EXPECT_TRUE(base::runLoopUntil([&] { return configs.done(); }, 20000));
    if (configs.done()) {
      EXPECT_EQ(configs.result().status, 200u) << configs.result().body;
    }
  }
  // And once it is over, still.
  EXPECT_EQ(send("PATCH", "/configs", "{\"mode\":\"global\"}").status, 204u);
  EXPECT_EQ(nlohmann::json::parse(send("GET", "/configs").body).value("mode", ""), "global");
  EXPECT_TRUE(run->running());
}

long residentKiBOf(pid_t pid);

// Resident memory of a process in KiB.
long residentKiB(pid_t pid) {
  return residentKiBOf(pid);
}

long residentKiBOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(ServiceProcess, ALogWebSocketClientThatSendsAndNeverReadsIsDropped) {
  TOVIRA_REQUIRE_CORE();
  auto run = start();
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  const long before = residentKiB(run->pid());

  const int fd = connectUnix(socket_);
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closeFd{fd};
  ASSERT_GE(fd, 0);
  // A guard against a gateway that stops reading: the flood then ends.
  const timeval guard{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  const std::string handshake =
      "GET /logs?level=info HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
      std::string(kSecret) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(handshake.size()));
  std::string answer;
  char buffer[1024];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ASSERT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;

  // Binary frames of 60,000 bytes, masked with a zero key, sent until the gateway drops the
  // connection (or 128 MiB have gone); the answers are never read.
  constexpr std::size_t kPayload = 60000;
  std::string frame = {'\x82',
                       static_cast<char>(0x80 | 126),
                       static_cast<char>(kPayload >> 8),
                       static_cast<char>(kPayload & 0xff),
                       0,
                       0,
                       0,
                       0};
  frame.append(kPayload, 'x');
  std::size_t sent = 0;
  while (sent < 128u * 1024 * 1024) {
    const ssize_t wrote = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (wrote <= 0)
      break;
    sent += static_cast<std::size_t>(wrote);
  }
  EXPECT_LT(sent, 64u * 1024 * 1024);
  const long after = residentKiB(run->pid());
  EXPECT_LT(after - before, 32 * 1024) << "before " << before << " KiB, after " << after << " KiB";
  // The gateway goes on serving.
  EXPECT_EQ(send("GET", "/configs").status, 200u);
  EXPECT_TRUE(run->running());
  EXPECT_EQ(run->errors().find("CRITICAL"), std::string::npos) << run->errors();
}

// Writes `requests` at once on one connection and reads until `answers` answers are complete
// or the gateway closes the connection; gives what arrived and whether it closed.
std::pair<std::string, bool> pipelinedExchange(const std::string& path, const std::string& requests,
                                               std::size_t answers) {
  const int fd = connectUnix(path);
  const timeval guard{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  std::string received;
  bool closed = false;
  if (fd >= 0 && ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(requests.size())) {
    // An answer is complete once its headers and its Content-Length of body have arrived.
    const auto complete = [&received] {
      std::size_t count = 0;
      for (std::size_t at = 0; (at = received.find("HTTP/1.", at)) != std::string::npos;) {
        const auto end = received.find("\r\n\r\n", at);
        if (end == std::string::npos)
          break;
        const auto length = received.find("Content-Length: ", at);
        const std::size_t body = length != std::string::npos && length < end
                                     ? std::stoul(received.substr(length + 16))
                                     : 0;
        if (received.size() < end + 4 + body)
          break;
        // An interim "100 Continue" is no answer.
        if (received.compare(at + 9, 1, "1") != 0)
          ++count;
        at = end + 4 + body;
      }
      return count;
    };
    char buffer[4096];
    while (complete() < answers) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        closed = got == 0 || errno == ECONNRESET;
        break;
      }
      received.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return {received, closed};
}

TEST_F(ServiceProcess, PipelinedRequestsAreAnsweredInOrderOrTheConnectionCloses) {
  TOVIRA_REQUIRE_CORE();
  auto run = start();
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  const fs::path candidate = stateDir() / "toviraservice.candidate.yaml";
  tovira::testing::writeFile(candidate, coreConfig("rule"));
  const std::string auth = "Authorization: Bearer " + std::string(kSecret) + "\r\n";
  const auto request = [&](const std::string& line, const std::string& body = {}) {
    return line + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string second = request("GET /proxies/GLOBAL");
  const std::string firsts[] = {
      request("GET /configs"),
      request("PATCH /configs", "{\"mode\":\"rule\"}"),
      request("PUT /configs?force=true", "{\"path\":\"" + candidate.string() + "\"}"),
      request("DELETE /connections"),
      request("GET /connections"),
      request("GET /proxies/GLOBAL"),
      request("PUT /proxies/GLOBAL", "{\"name\":\"DIRECT\"}"),
      request("GET /version"),
      request("PATCH /configs", "{\"socks-port\":22}"),
      request("GET /configs").substr(0, 4) + "/configs?x HTTP/1.1\r\nHost: x\r\n\r\n",
      "PATCH /configs HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
      request("POST /upgrade", "{}"),
      request("PUT /configs", "{\"payload\":\"x\"}"),
      request("POST /latency/test", "{\"host\":\"a/b\",\"port\":1}"),
      request("POST /latency/test", "{\"host\":\"192.0.2.1\",\"port\":1,\"timeoutMs\":100}"),
      request("POST /runtime/shutdown").replace(0, 4, "GET "),
      request("GET /logs"),
      "GET /configs HTTP/1.0\r\nHost: x\r\n" + auth + "\r\n",
      "PATCH /configs HTTP/1.1\r\nHost: x\r\n" + auth +
          "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
      "GET /configs HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
  };
  for (const auto& first : firsts) {
    const auto [received, closed] = pipelinedExchange(socket_, first + second, 2);
    const auto firstAnswer = received.find("HTTP/1.");
    ASSERT_EQ(firstAnswer, 0u) << first << received;
    const auto secondAnswer = received.find("HTTP/1.", 1);
    if (secondAnswer == std::string::npos) {
      // Not answered: then the connection must have ended, not hang.
      EXPECT_TRUE(closed) << first << received;
    } else {
      // In order: the second answer is GLOBAL's.
      EXPECT_NE(received.find("\"name\":\"GLOBAL\"", secondAnswer), std::string::npos)
          << first << received;
    }
  }
}

// The application asks for the shutdown and then signals the service as well; on a loaded machine
// those signals may arrive at any moment of the service's clean-up. A flood of them stands in for
// every such moment: none may leave the core's controller folder or configuration copy behind.
TEST_F(ServiceProcess, TermSignalsDuringTheShutdownLeaveNoCoreFilesBehind) {
  TOVIRA_REQUIRE_CORE();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto run = start();
    ASSERT_TRUE(waitReady(*run)) << run->errors();
    const pid_t core = run->corePid();
    ASSERT_GT(core, 0);
    // The folders that hold the core's files, held open: as root they lie in the service's own
    // /run, which is gone with its mount namespace once it ends.
    // One folder may be both; it is told by its identity, since a path through the service's
    // /proc root resolves in our own namespace, where the folder need not exist.
    std::vector<base::UniqueFd> folders;
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const fs::path& folder :
         {coreDir(*run),
          ::geteuid() == 0 ? run->seen("/run/tovira") : fs::path(g_get_user_runtime_dir())}) {
      base::UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(opened) << folder;
      struct stat identity {};
      ASSERT_EQ(::fstat(opened.get(), &identity), 0) << folder;
      if (seen.insert({identity.st_dev, identity.st_ino}).second)
        folders.push_back(std::move(opened));
    }
    const auto leftovers = [&folders] {
      std::vector<std::string> names;
      for (const auto& folder : folders) {
        for (const auto& entry :
             fs::directory_iterator("/proc/self/fd/" + std::to_string(folder.get()))) {
          const std::string name = entry.path().filename().string();
          if (name.rfind(".tovira-core-", 0) == 0 || name.rfind("tovira-core-", 0) == 0)
            names.push_back(name);
        }
      }
      return names;
    };
    ASSERT_EQ(leftovers().size(), 2u);
    // The pidfd reaches this run or nothing, also once its pid is free again.
    base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, run->pid(), 0)));
    ASSERT_TRUE(pidfd);

    // The flood starts the moment the answer is in, as the application's signal does. A signal
    // goes out whenever none is waiting for the service: so one is always on its way, and the
    // service still gets on between them (a signal sent while one waits would be merged anyway).
    std::atomic<bool> answered = false;
    std::atomic<bool> ended = false;
    const pid_t pid = run->pid();
    std::thread flood([&pidfd, &answered, &ended, pid] {
      while (!answered && !ended)
        std::this_thread::yield();
      while (!ended) {
        if (termSignalWaiting(pid)) {
          std::this_thread::yield();
        } else if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0) != 0) {
          break;
        }
      }
    });
    EXPECT_EQ(send("POST", "/runtime/shutdown").status, 204u);
    answered = true;
    const int status = run->waitForExit();
    ended = true;
    flood.join();
    // A signal after the last file is gone may still end it by its default action.
    EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << status;
    EXPECT_TRUE(processGone(core));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(ServiceProcess, CoreServesItsControllerOnlyOnASocketInARootOnlyFolder) {
  TOVIRA_REQUIRE_CORE();
  // The core would also take a controller and a secret from its environment.
  g_setenv("CLASH_OVERRIDE_EXTERNAL_CONTROLLER", "127.0.0.1:19191", TRUE);
  g_setenv("CLASH_OVERRIDE_SECRET", "", TRUE);
  auto run = start();
  g_unsetenv("CLASH_OVERRIDE_EXTERNAL_CONTROLLER");
  g_unsetenv("CLASH_OVERRIDE_SECRET");
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  const pid_t core = run->corePid();
  ASSERT_GT(core, 0);
  if (isolated_) {
    // Nothing of the core listens on TCP but the proxy port the configuration names.
    EXPECT_EQ(listeningPorts(core), std::set<int>{mixedPort_});
    // And the service listens on none: its gateway is a Unix socket.
    EXPECT_EQ(listeningPorts(run->pid()), std::set<int>{});
  }
  // Its controller socket lies in a folder of its own that only the service's user may enter.
  std::vector<fs::path> folders;
  const fs::path parent =
      ::geteuid() == 0 ? run->seen("/run/tovira") : fs::path(g_get_user_runtime_dir());
  for (const auto& entry : fs::directory_iterator(parent)) {
    if (entry.path().filename().string().rfind("tovira-core-", 0) == 0)
      folders.push_back(entry.path());
  }
  ASSERT_EQ(folders.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::lstat(folders[0].c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  ASSERT_EQ(::lstat((folders[0] / "controller.sock").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));

  // The application's secret is of no use to the core; it never saw it.
  for (const auto& name : coreConfigCopies(*run)) {
    const std::string copy = tovira::testing::readFile(coreDir(*run) / name);
    EXPECT_EQ(copy.find(kSecret), std::string::npos);
    EXPECT_EQ(copy.find("external-controller:"), std::string::npos);
  }
  auto shutdown = send("POST", "/runtime/shutdown");
  EXPECT_EQ(shutdown.status, 204u);
  EXPECT_EQ(run->waitForExit(), 0);
  if (::geteuid() != 0) {
    EXPECT_FALSE(fs::exists(folders[0]));
  }
}

TEST_F(ServiceProcess, ReloadNeverHandsTheCoreAnInlineConfiguration) {
  TOVIRA_REQUIRE_CORE();
  auto run = start();
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  const fs::path candidate = stateDir() / "toviraservice.candidate.yaml";
  tovira::testing::writeFile(candidate, coreConfig("global"));
  for (const char* key : {"payload", "Payload", "PAYLOAD", "pAyLoAd"}) {
    auto reply = send("PUT", "/configs?force=true",
                      "{\"path\":\"" + candidate.string() + "\",\"" + key +
                          "\":\"mixed-port: 20261\\nmode: direct\\n\"}");
    EXPECT_EQ(reply.status, 400u) << key;
    const auto configs = nlohmann::json::parse(send("GET", "/configs").body);
    EXPECT_EQ(configs.value("mode", ""), "rule") << key;
    EXPECT_EQ(configs.value("mixed-port", 0), mixedPort_) << key;
  }
}

TEST_F(ServiceProcess, SettingsChangesReachTheCoreOnlyForTheApplicationsSettings) {
  TOVIRA_REQUIRE_CORE();
  auto run = start();
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  const struct {
    std::string body;
    const char* field; // the setting the core reports for it
  } refused[] = {
      {"{\"socks-port\":22}", "socks-port"},
      {"{\"Socks-Port\":2222}", "socks-port"},
      {"{\"redir-port\":2223}", "redir-port"},
      {"{\"bind-address\":\"127.0.0.2\"}", "bind-address"},
      {"{\"skip-auth-prefixes\":[\"0.0.0.0/0\"]}", "skip-auth-prefixes"},
      {"{\"interface-name\":\"lo\"}", "interface-name"},
      {"{\"allow-lan\":false,\"log-level\":\"debug\"}", "log-level"},
      {"{\"mixed-port\":70000}", "mixed-port"},
  };
  const auto before = nlohmann::json::parse(send("GET", "/configs").body);
  for (const auto& c : refused) {
    EXPECT_EQ(send("PATCH", "/configs", c.body).status, 400u) << c.body;
    const auto after = nlohmann::json::parse(send("GET", "/configs").body);
    EXPECT_EQ(after[c.field], before[c.field]) << c.body;
  }
  EXPECT_EQ(send("PATCH", "/configs", "{\"mode\":\"direct\",\"allow-lan\":false}").status, 204u);
  EXPECT_EQ(nlohmann::json::parse(send("GET", "/configs").body).value("mode", ""), "direct");
}

// The core runs as root: LAN sharing without its password, or a port only root may take,
// would serve anyone; the service refuses both whatever the application checked.
TEST_F(ServiceProcess, LanSharingWithoutCredentialsAndPortsBelow1024AreRefused) {
  TOVIRA_REQUIRE_CORE();
  auto run = start();
  ASSERT_TRUE(waitReady(*run)) << run->errors();
  const auto before = nlohmann::json::parse(send("GET", "/configs").body);
  ASSERT_FALSE(before.value("allow-lan", true));
  const struct {
    std::string body;
    std::string error;
  } patches[] = {
      {"{\"mixed-port\":80,\"allow-lan\":true}",
       "invalid config patch: allow-lan needs the LAN sharing credentials (an authentication "
       "entry)\n"},
      {"{\"mixed-port\":80}",
       "invalid config patch: \"mixed-port\" must be a whole number from 1024 to 65535\n"},
      {"{\"allow-lan\":true}", "invalid config patch: allow-lan needs the LAN sharing "
                               "credentials (an authentication entry)\n"},
      {"{\"mixed-port\":1023}",
       "invalid config patch: \"mixed-port\" must be a whole number from 1024 to 65535\n"},
  };
  for (const auto& c : patches) {
    const auto reply = send("PATCH", "/configs", c.body);
    EXPECT_EQ(reply.status, 400u) << c.body;
    EXPECT_EQ(reply.body, c.error) << c.body;
  }
  const std::string credentials =
      "authentication:\n  - \"tovira:Abcdefghijklmnopqrstuvwxyz012_-9\"\n"
      "skip-auth-prefixes:\n  - 127.0.0.1/32\n  - ::1/128\n";
  const fs::path file = stateDir() / "candidate.yaml";
  const struct {
    std::string text;
    std::string error;
  } reloads[] = {
      {coreConfig() + "allow-lan: true\n",
       "config reload file is invalid: allow-lan needs the LAN sharing credentials (an "
       "authentication entry)\n"},
      {"mixed-port: 443\n" + coreConfig().substr(coreConfig().find('\n') + 1),
       "config reload file is invalid: the configuration value of mixed-port is a port below "
       "1024 at line 1\n"},
  };
  for (const auto& c : reloads) {
    tovira::testing::writeFile(file, c.text);
    const auto reply = send("PUT", "/configs?force=true", "{\"path\":\"" + file.string() + "\"}");
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, c.error);
  }
  auto after = nlohmann::json::parse(send("GET", "/configs").body);
  EXPECT_FALSE(after.value("allow-lan", true));
  EXPECT_EQ(after.value("mixed-port", 0), mixedPort_);

  // With the credentials in place the application's LAN sharing works as before; a reload that
  // drops them takes that back.
  tovira::testing::writeFile(file, coreConfig() + credentials);
  EXPECT_EQ(send("PUT", "/configs?force=true", "{\"path\":\"" + file.string() + "\"}").status,
            204u);
  EXPECT_EQ(send("PATCH", "/configs", "{\"allow-lan\":true}").status, 204u);
  EXPECT_TRUE(nlohmann::json::parse(send("GET", "/configs").body).value("allow-lan", false));
  tovira::testing::writeFile(file, coreConfig());
  EXPECT_EQ(send("PUT", "/configs?force=true", "{\"path\":\"" + file.string() + "\"}").status,
            204u);
  EXPECT_EQ(send("PATCH", "/configs", "{\"allow-lan\":true}").status, 400u);
  EXPECT_FALSE(nlohmann::json::parse(send("GET", "/configs").body).value("allow-lan", true));
}

TEST_F(ServiceProcess, AStartFileSharingWithoutCredentialsOrOnALowPortNeverStartsTheCore) {
  TOVIRA_REQUIRE_CORE();
  const std::string texts[] = {
      coreConfig() + "allow-lan: true\n",
      "mixed-port: 80\n" + coreConfig().substr(coreConfig().find('\n') + 1),
  };
  for (const auto& text : texts) {
    tovira::testing::writeFile(configPath(), text);
    ServiceRun run(kServicePath, {"-f", configPath().string()}, root());
    EXPECT_EQ(run.waitForExit(), 1) << text;
    EXPECT_EQ(run.errors().rfind("failed to prepare TOVIRACore config: ", 0), 0u) << run.errors();
  }
}

// The core removes its TUN routing rules only when it is asked to end; killed, it leaves them
// in the system's policy routing for good.
TEST_F(ServiceProcess, AnOrderlyShutdownLeavesNoRoutingRuleOfTheCoreBehind) {
  TOVIRA_REQUIRE_CORE();
  tovira::testing::NamespacePair pair;
  if (!pair.ready())
    GTEST_SKIP() << pair.failure();
  ASSERT_TRUE(pair.enterA()) << pair.failure();
  ASSERT_EQ(tovira::testing::runShell("ip route add default via " + pair.addressB()), 0);
  const auto coreRules = [] {
    std::string rules;
    tovira::testing::runShell("ip rule show; ip -6 rule show", &rules);
    std::vector<std::string> found;
    std::istringstream lines(rules);
    for (std::string line; std::getline(lines, line);) {
      const int priority = std::atoi(line.c_str());
      if (priority >= 9000 && priority <= 9010)
        found.push_back(line);
    }
    return found;
  };
  ASSERT_TRUE(coreRules().empty());
  std::string text = coreConfig();
  text += "tun:\n  enable: true\n  device: TOVIRA\n  stack: system\n  auto-route: true\n"
          "  auto-detect-interface: true\n  dns-hijack:\n    - any:53\n";
  tovira::testing::writeFile(configPath(), text);
  ServiceRun run(kServicePath, {"-f", configPath().string()}, root());
  ASSERT_TRUE(waitReady(run)) << run.errors();
  // The core reports its TUN device once the device and its rules are in place (a core asked to
  // end while it is still setting them up may leave one behind).
  const std::map<std::string, std::string> headers = {
      {"Authorization", std::string("Bearer ") + kSecret}};
  auto tunUp = [this, &run, &headers]() -> base::Task<bool> {
    for (int attempt = 0; attempt < 400 && run.running(); ++attempt) {
      auto reply = co_await httpRequest(session_.get(), "GET", base_ + "/configs", {}, headers);
      const auto configs = nlohmann::json::parse(reply.body, nullptr, false);
      if (configs.is_object() && configs.contains("tun") && configs["tun"].is_object() &&
          configs["tun"].value("enable", false))
        co_return true;
      co_await base::sleep(50);
    }
    co_return false;
  };
  auto up = tunUp();
  ASSERT_TRUE(runUntilComplete(up)) << run.errors();
  ASSERT_FALSE(coreRules().empty());

  EXPECT_EQ(send("POST", "/runtime/shutdown").status, 204u);
  EXPECT_EQ(run.waitForExit(), 0) << run.errors();
  const auto left = coreRules();
  EXPECT_TRUE(left.empty()) << left.front();
  std::string links;
  tovira::testing::runShell("ip -o link show", &links);
  EXPECT_EQ(links.find("TOVIRA"), std::string::npos) << links;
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

// The core removes its TUN device and routing rules only when asked to end: an orderly
// shutdown sends it TERM, and kills it only when it does not end.
TEST_F(ScriptedCore, ShutdownAsksTheCoreToEndBeforeKillingIt) {
  tovira::testing::writeFile(configPath(), coreConfig("rule", !isolated_));
  const fs::path folder = root() / "bundle";
  const auto binary =
      bundle("trap 'echo term > \"$(dirname \"$0\")/ended\"; exit 0' TERM\n"
             "echo up > \"$(dirname \"$0\")/up\"\nwhile :; do sleep 100 & wait $!; done");
  ServiceRun run(binary, {"-f", configPath().string()}, root());
  // A watch on the folder wakes the loop when the core writes there.
  auto watched = GObjectRef<GFile>::adopt(g_file_new_for_path(folder.c_str()));
  auto monitor = GObjectRef<GFileMonitor>::adopt(
      g_file_monitor_directory(watched.get(), G_FILE_MONITOR_NONE, nullptr, nullptr));
  g_signal_connect(monitor.get(), "changed",
                   G_CALLBACK(+[](GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer) {}),
                   nullptr);
  ASSERT_TRUE(base::runLoopUntil(
      [&] { return !tovira::testing::readFile(folder / "up").empty() || !run.running(); }, 20000));
  ASSERT_TRUE(run.running()) << run.errors();
  ::kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.waitForExit(), 0) << run.errors();
  EXPECT_EQ(tovira::testing::readFile(folder / "ended"), "term\n");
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
       "failed to parse TOVIRAService config: external-controller is missing port"},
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
    EXPECT_EQ(errors.rfind("failed to prepare TOVIRACore config: the configuration key in the "
                           "document is not accepted at line ",
                           0),
              0u)
        << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  }
  entries = journal.entries();
  const auto refused = find("a configuration was refused: the configuration key in the document");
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
