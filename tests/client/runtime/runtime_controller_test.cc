/*
 * Drives the runtime controller through start, reload, probing, traffic and stop, with the service
 * split into two halves: a shell script runs as the real child process, and an HTTP server inside
 * the test process answers on a Unix socket as its gateway. Answers are put into the gateway's
 * tables before a call, and the tests then check the recorded requests, the files on disk and the
 * exception texts. The controller's time limits run on a manual clock, so the loop has to be
 * pumped until a timer is pending before time is moved on; otherwise the advance finds nothing to
 * fire. The supervisor keeps the loop's own clock, because the processes it handles are real.
 * Parsing helpers and error texts are checked directly, without a controller.
 */
#include "runtime/runtime_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/loop.h"
#include "models/node_latency_rejected_exception.h"
#include "models/runtime_usage_counters.h"
#include "runtime/service_config_writer.h"
#include "support/loopback_server.h"
#include "support/manual_clock.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Ends in a slash because the callers append a bare file name.
const std::string kFixtures =
    std::string(TOVIRA_SOURCE_DIR) + "/tests/client/fixtures/core_config/";

// Parses the file afresh on each call, so a test may change its manifest without affecting the
// next one.
ClientManifest smallManifest() {
  std::ifstream in(kFixtures + "manifest_small.json");
  return ClientManifest::fromJson(Json::parse(in));
}

// Tunnel checks pass: no other VPN in these tests.
class NoVpn : public ExternalVpnDetector {
public:
  // Finishing without an exception is the answer "no conflict"; a detector that finds another VPN
  // throws from here instead.
  base::Task<void> requireNoConflict() override {
    ++calls;
    co_return;
  }
  int calls = 0;
};

// The supervisor as it is, with the service program it finds named by the test.
class TestSupervisor : public DefaultTOVIRAServiceSupervisor {
public:
  // The supervisor gets the loop's real clock although the controllers run on the manual one.
  // Advancing the manual clock therefore does not hurry its dealings with the child process, which
  // needs real time to start and to end.
  TestSupervisor(std::optional<fs::path> service, ServiceSupervisorPaths paths)
      : DefaultTOVIRAServiceSupervisor(ForTests{}, std::move(paths), base::loopClock()),
        service_(std::move(service)) {}
  // Ignores the name it is asked for. An empty optional plays a package whose service program is
  // missing, which makes a start fail before it sends a request.
  base::Task<std::optional<fs::path>> findServiceFile(std::string) override { co_return service_; }

private:
  std::optional<fs::path> service_;
};

// A loopback stand-in of the service's gateway: records each request ("METHOD path body") and
// its authorization, and answers from a table by "METHOD path" (200 "{}" otherwise).
class GatewayStandIn {
public:
  // The handler for the empty path takes whatever no more specific handler claims. It looks for an
  // answer in a fixed order: the queue of reload answers, then the target with its query, then the
  // bare path, then 200 with "{}". The lambda holds `this`, so the object must stay where it was
  // built.
  GatewayStandIn() {
    server_.handle("", [this](SoupServerMessage* message, const std::string& path) {
      const std::string method = soup_server_message_get_method(message);
      SoupMessageBody* body = soup_server_message_get_request_body(message);
      // Flattening hands over a reference that has to be given back once the text is copied. An
      // empty body may have a null data pointer, hence the fallback to "" with size 0.
      GBytes* bytes = soup_message_body_flatten(body);
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      std::string text(data ? data : "", size);
      g_bytes_unref(bytes);
      // Paths arrive raw, so escapes stay as they were sent: a node called "Tokyo 1" is looked up
      // under "/proxies/Tokyo%201".
      const char* query = g_uri_get_query(soup_server_message_get_uri(message));
      const std::string target = path + (query ? std::string("?") + query : "");
      const char* auth = soup_message_headers_get_one(
          soup_server_message_get_request_headers(message), "Authorization");
      // A request without the header is recorded as an empty string rather than skipped, so a
      // check over the list notices a missing secret.
      authorizations.push_back(auth ? auth : "");
      requests.push_back(method + " " + target + (text.empty() ? "" : " " + text));
      // A queued answer is used up by one reload, so {200, 500} lets the first reload pass and
      // fails the second. The pair is copied out before the erase, since a reference to the front
      // element would then no longer be valid.
      if (method + " " + target == "PUT /configs?force=true" && !reloadAnswers.empty()) {
        const auto [status, reply] = reloadAnswers.front();
        reloadAnswers.erase(reloadAnswers.begin());
        soup_server_message_set_status(message, status, nullptr);
        soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY,
                                         reply.data(), reply.size());
        return;
      }
      // The exact target goes first so that two probes of one path with different queries can get
      // different answers. An entry without a query serves as the common answer for that path.
      auto answer = answers.find(method + " " + target);
      if (answer == answers.end())
        answer = answers.find(method + " " + path);
      const auto [status, reply] =
          answer != answers.end() ? answer->second : std::pair<int, std::string>{200, "{}"};
      soup_server_message_set_status(message, status, nullptr);
      soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, reply.data(),
                                       reply.size());
    });
  }
  // The stand-in's socket, served by this process's own user.
  GatewayEndpoint endpoint() const { return {socket_, ::geteuid()}; }

  // "/traffic" as the core serves it: a chunked body that stays open; the test sends lines.
  void serveTraffic() {
    // Requests that land here are counted in `trafficStreams` but not put into `requests`, so
    // traffic tests look at the counter and not at the recorded list.
    server_.handle("/traffic", [this](SoupServerMessage* message, const std::string&) {
      ++trafficStreams;
      soup_server_message_set_status(message, 200, nullptr);
      soup_message_headers_set_encoding(soup_server_message_get_response_headers(message),
                                        SOUP_ENCODING_CHUNKED);
      // The extra reference keeps the message alive after this handler returns, for as long as it
      // is listed in `openTraffic`.
      g_object_ref(message);
      // Runs when the exchange ends, from either side. The entry leaves the list before the
      // reference is dropped, so that sendTrafficLine and endTraffic do not come upon a freed
      // message.
      g_signal_connect(message, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                         auto& open = static_cast<GatewayStandIn*>(self)->openTraffic;
                         open.erase(std::remove(open.begin(), open.end(), m), open.end());
                         g_object_unref(m);
                       }),
                       this);
      openTraffic.push_back(message);
    });
  }
  // The client reads the stream line by line, so the newline is what completes a sample. The bytes
  // are copied because `text` ends with the loop pass, and the unpause lets libsoup go on writing
  // after it ran out of chunks.
  void sendTrafficLine(const std::string& line) {
    for (auto* message : openTraffic) {
      const std::string text = line + "\n";
      soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_COPY,
                               text.data(), text.size());
      soup_server_message_unpause(message);
    }
  }
  // Completing the body tells the client that no more chunks follow. The messages leave
  // `openTraffic` later, through their "finished" signal, not here.
  void endTraffic() {
    for (auto* message : openTraffic) {
      soup_message_body_complete(soup_server_message_get_response_body(message));
      soup_server_message_unpause(message);
    }
  }

  int trafficStreams = 0;
  std::vector<SoupServerMessage*> openTraffic;
  // The requests other than the readiness tests.
  std::vector<std::string> commands() const {
    // How many readiness tests a start makes depends on timing, so they are left out and the rest
    // can be compared as an exact list. A test that cares about "GET /configs" must read
    // `requests` itself.
    std::vector<std::string> result;
    for (const auto& request : requests)
      if (request != "GET /configs" && request != "GET /proxies/PROXY")
        result.push_back(request);
    return result;
  }
  // Compares the whole recorded text, body included: "DELETE /connections" matches because it has
  // no body, while a reload has to be given with its JSON, as reloadOf builds it.
  int count(const std::string& request) const {
    return static_cast<int>(std::count(requests.begin(), requests.end(), request));
  }

  // Status and body by "METHOD path", with or without the query. Tests change the table between
  // calls, and erasing an entry brings the default answer back.
  std::map<std::string, std::pair<int, std::string>> answers;
  // Answers to the reloads in turn, before `answers`.
  std::vector<std::pair<int, std::string>> reloadAnswers;
  // In order of arrival, with the body after a blank if there was one.
  std::vector<std::string> requests;
  // One entry for each entry of `requests`, in the same order.
  std::vector<std::string> authorizations;

private:
  static fs::path nextSocket() {
    static int count = 0;
    return fs::path(g_get_user_runtime_dir()) / ("gateway-standin-" + std::to_string(::getpid()) +
                                                 "-" + std::to_string(++count) + ".sock");
  }

  // Must stay declared before `server_`, whose initializer reads it. Members are destroyed in
  // reverse order, so the server also goes first, while the lists its handlers write to still
  // exist.
  fs::path socket_ = nextSocket();
  testing::LoopbackServer server_{testing::LoopbackServerOptions{
      .certificate = nullptr, .rawPaths = true, .unixSocket = socket_}};
};

// Common ground for the controller tests: a sandboxed configuration folder, a service program that
// does nothing but live until TERM, and a manual clock. What the controller learns over HTTP comes
// from a GatewayStandIn, not from that program.
class RuntimeControllerTest : public testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    // The configuration and the state folder are looked for below this directory, so the tests
    // write into the sandbox and not into the user's own settings.
    setEnv("XDG_CONFIG_HOME", configHome().string());
    // The script written here sleeps in the background and waits for it, because a shell runs a
    // trap only after its foreground command has ended, whereas `wait` is interrupted at once.
    // Without that, TERM could take up to 100 s to work. The trap kills the sleep too, so it does
    // not outlive the script.
    service_ = root() / "bin" / "TOVIRAService";
    fs::create_directories(service_.parent_path());
    // A stand-in service program that runs until TERM.
    testing::writeFile(service_, "#!/bin/sh\ntrap 'kill $!; exit 0' TERM\n"
                                 "while :; do sleep 100 & wait $!; done\n");
    ::chmod(service_.c_str(), 0755);
  }
  // The paths for sudo and pkexec lead nowhere, so no test can raise its rights through them or
  // bring up a password prompt. `kill` is the real one, because the child processes are real as
  // well.
  ServiceSupervisorPaths noAdministratorTools() const {
    return {.sudo = root() / "none",
            .pkexec = root() / "none",
            .kill = "/usr/bin/kill",
            .installDirectory = root() / "opt"};
  }
  TOVIRARuntimeController controllerFor(const GatewayEndpoint& gateway, TestSupervisor& supervisor,
                                        base::Clock& clock) {
    return TOVIRARuntimeController(
        lan_, supervisor, vpn_, {.rootGateway = gateway, .userGateway = gateway, .clock = &clock});
  }
  // Settings whose traces the tests look for later: port 7891 comes back in the first PATCH, and
  // the node name, padded and in lower case, must still be matched to the manifest's "Singapore".
  RuntimeStartOptions startOptions(ProxyMode mode) {
    RuntimeStartOptions options;
    options.manifest = smallManifest();
    options.mixedPort = 7891;
    options.mode = mode;
    options.node.name = " singapore ";
    options.isAdministrator = true;
    return options;
  }
  // Drives `task` while moving the manual clock on by `step` whenever only its timers are left.
  template <class T> void completeAdvancing(const base::Task<T>& task, unsigned step) {
    // Each round lets real input and output run until the task is done or a timer is pending, then
    // moves the clock by one step. The step should equal the controller's polling interval: a
    // larger one would overshoot the time limits that tests measure, for instance 100 polls of 200
    // ms. A failed assertion leaves only this helper, not the test that called it.
    while (!task.done()) {
      ASSERT_TRUE(base::runLoopUntil([&] { return task.done() || clock_.pendingTimers() > 0; }));
      if (!task.done())
        clock_.advance(step);
    }
  }

  LanSharingCredentials lan_;
  NoVpn vpn_;
  testing::ManualClock clock_;
  fs::path service_;
};

// Compares the complete list of commands, so an extra, missing or reordered request fails the
// test. The order ends with the old connections being closed and then the node being selected.
TEST_F(RuntimeControllerTest, StartSendsTheSettingsInOrderWithTheSecret) {
  // Global mode with an application rule is the special case: the core has to stay in "rule" mode,
  // since it skips its rules in "global" mode, while the GLOBAL group is still pointed at PROXY.
  const struct {
    ProxyMode mode;
    bool applicationRules;
    std::vector<std::string> modeCommands;
  } cases[] = {
      {ProxyMode::rule, false, {R"(PATCH /configs {"mode":"rule"})"}},
      {ProxyMode::global,
       false,
       {R"(PATCH /configs {"mode":"global"})", R"(PUT /proxies/GLOBAL {"name":"PROXY"})"}},
      {ProxyMode::global,
       true,
       {R"(PATCH /configs {"mode":"rule"})", R"(PUT /proxies/GLOBAL {"name":"PROXY"})"}},
  };
  // The gateway, supervisor and controller are new in each pass, so neither recorded requests nor
  // a running service carry over; the manual clock simply runs on.
  for (const auto& c : cases) {
    GatewayStandIn gateway;
    TestSupervisor supervisor(service_, noAdministratorTools());
    auto controller = controllerFor(gateway.endpoint(), supervisor, clock_);
    auto options = startOptions(c.mode);
    if (c.applicationRules)
      options.rules.applicationRules.push_back(
          {"curl", "/usr/bin/curl", "curl", RoutingAction::proxy});
    auto started = controller.start(options);
    completeAdvancing(started, TOVIRARuntimeController::kReadinessPollMs);
    started.result();
    std::vector<std::string> expected{R"(PATCH /configs {"mixed-port":7891})",
                                      R"(PATCH /configs {"allow-lan":false})",
                                      R"(PATCH /configs {"tun":{"enable":false}})"};
    expected.insert(expected.end(), c.modeCommands.begin(), c.modeCommands.end());
    expected.push_back("DELETE /connections");
    // The node's name differs from the manifest's only in case and blanks; it has no scene
    // protocol, so its one proxy is selected.
    expected.push_back(R"(PUT /proxies/PROXY {"name":"Singapore"})");
    EXPECT_EQ(gateway.commands(), expected);
    // Covers the readiness tests too, since the raw list is used here and not commands().
    for (const auto& authorization : gateway.authorizations)
      EXPECT_EQ(authorization, "Bearer " + runtimeControllerSecret());
    EXPECT_TRUE(controller.running());

    // The configuration holds secrets: mode 600 in a folder of mode 700.
    struct stat info {};
    ASSERT_EQ(::stat(TOVIRARuntimeController::configFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(TOVIRARuntimeController::configFile().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Marks where the requests of the stop begin. The raw list is compared because the stop opens
    // with "GET /configs", which commands() would filter out.
    const auto before = gateway.requests.size();
    base::runUntilComplete(controller.stop());
    EXPECT_EQ(std::vector<std::string>(gateway.requests.begin() + static_cast<long>(before),
                                       gateway.requests.end()),
              (std::vector<std::string>{
                  "GET /configs", R"(PATCH /configs {"mode":"direct","tun":{"enable":false}})",
                  "POST /runtime/shutdown"}));
    EXPECT_FALSE(controller.running());
    // The record of the running process has to go with the process; otherwise a later start could
    // take a stale process id for a live runtime.
    EXPECT_FALSE(fs::exists(toviraLinuxRuntimeStateDirectoryPath() / "runtime-owner.pid"));
  }
}

// "nobody" serving a gateway socket it made itself, in a folder it made: it takes every
// connection and counts the bytes that reach it, until told to stop.
class SocketSquatter {
public:
  // Forks the child and waits until it has reported its socket path. The parent closes its copy of
  // the writing end first: if the child exits early, the read then returns 0 instead of blocking
  // forever, and the path stays empty. The pipes are close-on-exec, so a service program started
  // later does not inherit them.
  SocketSquatter() {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      squat(toChild[0], fromChild[1]);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    command_ = toChild[1];
    answer_ = fromChild[0];
    // As long as `sun_path` on Linux. The child sends the closing zero byte along, so the buffer
    // can be assigned as a C string.
    char path[108] = {};
    if (::read(answer_, path, sizeof path) > 0)
      path_ = path;
  }
  ~SocketSquatter() {
    // The test on the process id matters: it is -1 when a pipe or the fork failed, and kill(-1)
    // would signal every process this user may signal. The waitpid collects the child, which would
    // otherwise stay behind as a zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(command_);
    ::close(answer_);
  }
  // Empty when the child could not be set up; a test has to check that before it uses the path.
  const std::string& path() const { return path_; }
  // Connections taken and bytes received, once told to stop.
  std::pair<int, int> finish() {
    // To be called once, as the child ends after its answer. Both numbers stay -1 when the child
    // cannot be reached, which fails a check for zero bytes as well as one for at least one
    // connection.
    char stop = 's';
    int counts[2] = {-1, -1};
    if (::write(command_, &stop, 1) == 1)
      (void)!::read(answer_, counts, sizeof counts);
    return {counts[0], counts[1]};
  }

private:
  // The child: only system calls from here on.
  [[noreturn]] static void squat(int commands, int answers) {
    // The group goes first, because after giving up user 0 the process may no longer change its
    // group. Setting the real, effective and saved ids together leaves no way back to root.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(1);
    char folder[] = "/tmp/tovira-squat-XXXXXX";
    // mkdtemp makes the folder with mode 700, which would keep other users from reaching the
    // socket inside it.
    if (!::mkdtemp(folder) || ::chmod(folder, 0755) != 0)
      ::_exit(1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/controller.sock", folder);
    // Non-blocking, so that the accept loop below ends when no connection is waiting instead of
    // hanging there.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Connecting to a Unix socket needs write permission on its file, hence mode 777.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(address.sun_path, 0777) != 0 || ::listen(listener, 64) != 0)
      ::_exit(1);
    // Sent only once the socket is listening, so whoever reads the path can connect straight away.
    if (::write(answers, address.sun_path, std::strlen(address.sun_path) + 1) <= 0)
      ::_exit(1);
    // Connections first, bytes second, in the order finish() returns them.
    int counts[2] = {0, 0};
    int clients[256];
    int open = 0;
    // Only the listener and the command pipe are polled. Data from clients wakes nobody, so the 10
    // ms limit of the poll is what gets it read regularly.
    pollfd polled[2] = {{listener, POLLIN, 0}, {commands, POLLIN, 0}};
    for (bool stopping = false; !stopping;) {
      ::poll(polled, 2, 10);
      // The limit is tested before accept4 is called, so no connection is taken that has no place
      // left in `clients`. Accepted sockets stay open and silent until the child exits.
      for (int client;
           open < 256 && (client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
        clients[open++] = client;
        ++counts[0];
      }
      for (int i = 0; i < open; ++i) {
        char buffer[4096];
        // Ends at -1 when nothing is waiting on the non-blocking socket, and at 0 when the peer
        // has closed it.
        for (ssize_t got; (got = ::recv(clients[i], buffer, sizeof buffer, 0)) > 0;)
          counts[1] += static_cast<int>(got);
      }
      // Evaluated after the accepting and reading, so when the stop byte arrives, what was already
      // waiting is still counted in this last pass.
      stopping = polled[1].revents != 0;
    }
    ::unlink(address.sun_path);
    ::rmdir(folder);
    // Written after the socket and its folder are removed, so both are gone by the time finish()
    // has the numbers.
    if (::write(answers, counts, sizeof counts) != sizeof counts)
      ::_exit(1);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int command_ = -1;
  int answer_ = -1;
  std::string path_;
};

// The check of the server's user has to come before the first byte is sent, because the very first
// request would already carry the secret in its header.
TEST_F(RuntimeControllerTest, AGatewaySocketOfAnotherUserNeverGetsTheSecret) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root (another user); CI runs as root";
  SocketSquatter squatter;
  // Also stops the test when the child failed to set itself up; the controller would otherwise
  // fail for a different reason.
  ASSERT_FALSE(squatter.path().empty());
  TestSupervisor supervisor(service_, noAdministratorTools());
  // The controller is pointed at the squatter's socket, as if it had got where the service's
  // gateway should be.
  auto controller = controllerFor({squatter.path(), ::geteuid()}, supervisor, clock_);
  auto started = controller.start(startOptions(ProxyMode::rule));
  completeAdvancing(started, TOVIRARuntimeController::kReadinessPollMs);
  try {
    started.result();
    // Reached only if no exception came. Without this line a start that wrongly succeeds would
    // skip the catch block and let the test pass.
    ADD_FAILURE() << "the start went through a gateway of another user";
  } catch (const base::StateError& error) {
    EXPECT_EQ(error.message(), "TOVIRAService controller is not trusted: the server at " +
                                   squatter.path() +
                                   " runs as uid 65534, not as uid 0: nothing was sent to it");
  }
  // It gave up at the first answer and stopped the service it had started.
  EXPECT_FALSE(controller.running());
  const auto [connections, bytes] = squatter.finish();
  // At least one connection proves that the controller did reach the squatter; without it, zero
  // bytes would prove nothing.
  EXPECT_GE(connections, 1);
  EXPECT_EQ(bytes, 0);
}

TEST_F(RuntimeControllerTest, AGuardedStepThatFailsStopsTheServiceAndRaisesItsOwnText) {
  GatewayStandIn gateway;
  // Selecting the node is the last command of a start, so the service is running and fully set up
  // when this failure strikes, and the controller has to take it down again.
  gateway.answers["PUT /proxies/PROXY"] = {500, "{}"};
  TestSupervisor supervisor(service_, noAdministratorTools());
  auto controller = controllerFor(gateway.endpoint(), supervisor, clock_);
  auto started = controller.start(startOptions(ProxyMode::rule));
  completeAdvancing(started, TOVIRARuntimeController::kReadinessPollMs);
  try {
    started.result();
    ADD_FAILURE() << "started";
  } catch (const base::StateError& error) {
    EXPECT_EQ(error.message(), "TOVIRAService proxy selector returned 500");
  }
  EXPECT_FALSE(controller.running());
  // Exactly one shutdown request: the failed start cleans up by itself, and the test does not call
  // stop().
  EXPECT_EQ(gateway.count("POST /runtime/shutdown"), 1);
}

// The core answers its controller before it has applied its configuration; until its selector
// group exists, the start goes on waiting instead of choosing the node in a group not there yet.
TEST_F(RuntimeControllerTest, StartWaitsUntilTheCoreHoldsItsSelectorGroup) {
  GatewayStandIn gateway;
  gateway.answers["GET /proxies/PROXY"] = {404, R"({"message":"Resource not found"})"};
  TestSupervisor supervisor(service_, noAdministratorTools());
  auto controller = controllerFor(gateway.endpoint(), supervisor, clock_);
  auto started = controller.start(startOptions(ProxyMode::rule));
  // Goes by the number of selector requests and not by time. After each advance the loop runs
  // until the next timer is set or the start has ended, so the answer of that round has been dealt
  // with before the count is read again.
  while (gateway.count("GET /proxies/PROXY") < 3) {
    ASSERT_TRUE(base::runLoopUntil([&] { return clock_.pendingTimers() > 0; }));
    clock_.advance(TOVIRARuntimeController::kReadinessPollMs);
    ASSERT_TRUE(base::runLoopUntil([&] { return clock_.pendingTimers() > 0 || started.done(); }));
  }
  EXPECT_FALSE(started.done());
  // Not even the port or the mode is sent before the group exists.
  EXPECT_EQ(gateway.commands(), std::vector<std::string>{});

  // Without its entry the request falls back to 200 "{}", which is enough for the group to count
  // as present.
  gateway.answers.erase("GET /proxies/PROXY");
  completeAdvancing(started, TOVIRARuntimeController::kReadinessPollMs);
  started.result();
  EXPECT_EQ(gateway.commands().back(), R"(PUT /proxies/PROXY {"name":"Singapore"})");
  EXPECT_TRUE(controller.running());
  base::runUntilComplete(controller.stop());
}

// What goes wrong around a start and a stop, each with its text and nothing left running.
TEST_F(RuntimeControllerTest, FailuresOfStartAndStop) {
  {
    SCOPED_TRACE("service program missing");
    GatewayStandIn gateway;
    TestSupervisor supervisor(std::nullopt, noAdministratorTools());
    auto controller = controllerFor(gateway.endpoint(), supervisor, clock_);
    try {
      // Needs no advancing of the clock, since this failure comes before the first timed wait.
      base::runUntilComplete(controller.start(startOptions(ProxyMode::rule)));
      ADD_FAILURE() << "started";
    } catch (const base::StateError& error) {
      EXPECT_EQ(error.message(),
                "TOVIRAService was not found. Please reinstall the complete TOVIRA package");
    }
    EXPECT_TRUE(gateway.requests.empty());
  }
  {
    SCOPED_TRACE("controller never ready");
    GatewayStandIn gateway;
    gateway.answers["GET /configs"] = {502, "{}"};
    TestSupervisor supervisor(service_, noAdministratorTools());
    auto controller = controllerFor(gateway.endpoint(), supervisor, clock_);
    auto started = controller.start(startOptions(ProxyMode::rule));
    // The blocks of this test share one clock, so the elapsed time is a difference and not the
    // bare reading.
    const auto began = clock_.nowMs();
    completeAdvancing(started, TOVIRARuntimeController::kReadinessPollMs);
    try {
      started.result();
      ADD_FAILURE() << "started";
    } catch (const base::StateError& error) {
      EXPECT_EQ(error.message(), "TOVIRAService controller is not ready");
    }
    // Exactly 100 tests 200 ms apart, the first 200 ms after the start.
    EXPECT_EQ(gateway.count("GET /configs"), 100);
    EXPECT_EQ(clock_.nowMs() - began, 100 * 200);
    EXPECT_FALSE(controller.running());
    EXPECT_FALSE(fs::exists(toviraLinuxRuntimeStateDirectoryPath() / "runtime-owner.pid"));
  }
  {
    SCOPED_TRACE("stop with nothing running");
    TestSupervisor supervisor(service_, noAdministratorTools());
    auto controller =
        controllerFor({root() / "nobody-listens.sock", ::geteuid()}, supervisor, clock_);
    // A stop without a runtime has to return normally, although the gateway cannot be reached, so
    // callers need not ask running() first.
    base::runUntilComplete(controller.stop());
    EXPECT_FALSE(controller.running());
  }
  {
    SCOPED_TRACE("live setting while nothing runs");
    TestSupervisor supervisor(service_, noAdministratorTools());
    auto controller =
        controllerFor({root() / "nobody-listens.sock", ::geteuid()}, supervisor, clock_);
    try {
      base::runUntilComplete(controller.applyMixedPort(7000));
      ADD_FAILURE() << "applied";
    } catch (const base::StateError& error) {
      EXPECT_EQ(error.message(), "TOVIRAService controller is not ready");
    }
  }
}

TEST_F(RuntimeControllerTest, StateFolderThatCannotBeMadePrivateFailsTheStart) {
  // Something that is not a folder stands where the state folder must be.
  fs::create_directories(configHome() / "tovira");
  // A plain file in this place makes the folder impossible to create even for root, which a mere
  // lack of permissions would not.
  testing::writeFile(configHome() / "tovira" / "service", "x");
  GatewayStandIn gateway;
  TestSupervisor supervisor(service_, noAdministratorTools());
  auto controller = controllerFor(gateway.endpoint(), supervisor, clock_);
  try {
    base::runUntilComplete(controller.start(startOptions(ProxyMode::rule)));
    ADD_FAILURE() << "started";
  } catch (const base::StateError& error) {
    EXPECT_NE(error.message().find("Unable to make the runtime state folder"), std::string::npos)
        << error.message();
  }
  // The failure comes before the gateway is contacted, as the folder has to be private before
  // secrets are written into it.
  EXPECT_TRUE(gateway.requests.empty());
}

// A running stand-in runtime for the reload tests: started through the stand-in gateway.
class RoutingReload : public RuntimeControllerTest {
protected:
  // Returns a controller whose start is complete and clears the recorded requests, so a test sees
  // just what its own calls send. Gateways and clock in `extra` are overwritten; other options,
  // such as `replaceConfig`, are kept.
  std::unique_ptr<TOVIRARuntimeController> started(GatewayStandIn& gateway,
                                                   TestSupervisor& supervisor,
                                                   RuntimeStartOptions options,
                                                   RuntimeControllerOptions extra = {}) {
    extra.rootGateway = extra.userGateway = gateway.endpoint();
    extra.clock = &clock_;
    auto controller = std::make_unique<TOVIRARuntimeController>(lan_, supervisor, vpn_, extra);
    auto start = controller->start(std::move(options));
    completeAdvancing(start, TOVIRARuntimeController::kReadinessPollMs);
    start.result();
    gateway.requests.clear();
    return controller;
  }
  fs::path active() const { return TOVIRARuntimeController::configFile(); }
  // The new configuration is written beside the active one, so the core can try it before the
  // active file is touched, and taking it over is a rename within one folder.
  fs::path candidate() const { return active().string() + ".candidate"; }
  // The copy of the old configuration that a rollback makes the core load again.
  fs::path previous() const { return active().string() + ".previous"; }
  // The path goes into the JSON without escaping, so it must not contain quotes or backslashes.
  std::string reloadOf(const fs::path& file) const {
    return "PUT /configs?force=true {\"path\":\"" + file.string() + "\"}";
  }
};

TEST_F(RoutingReload, AcceptedReloadLeavesOnlyTheNewActiveFile) {
  GatewayStandIn gateway;
  TestSupervisor supervisor(service_, noAdministratorTools());
  auto controller = started(gateway, supervisor, startOptions(ProxyMode::rule));
  const std::string before = testing::readFile(active());
  // Leftovers of a crash are replaced.
  testing::writeFile(candidate(), "stale");
  testing::writeFile(previous(), "stale");
  base::runUntilComplete(controller->applyRoutingSnapshot(startOptions(ProxyMode::global)));
  // The core is asked to load the candidate, and a single time: after the candidate has become the
  // active file there is no second reload.
  EXPECT_EQ(gateway.commands(), std::vector<std::string>{reloadOf(candidate())});
  EXPECT_FALSE(fs::exists(candidate()));
  EXPECT_FALSE(fs::exists(previous()));
  const std::string after = testing::readFile(active());
  EXPECT_NE(after, before);
  EXPECT_NE(after.find("mode: global"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(active().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  base::runUntilComplete(controller->stop());
}

TEST_F(RoutingReload, RejectedReloadLeavesTheActiveFileUnchanged) {
  GatewayStandIn gateway;
  TestSupervisor supervisor(service_, noAdministratorTools());
  auto controller = started(gateway, supervisor, startOptions(ProxyMode::rule));
  const std::string before = testing::readFile(active());
  // The refusal comes at the first and only reload, before the active file has been replaced, so
  // there is nothing to roll back and the runtime goes on with its old configuration.
  gateway.reloadAnswers = {{400, R"({"message":"refused"})"}};
  try {
    base::runUntilComplete(controller->applyRoutingSnapshot(startOptions(ProxyMode::global)));
    ADD_FAILURE() << "reloaded";
  } catch (const base::StateError& error) {
    EXPECT_EQ(error.message(), "TOVIRAService rejected routing config (400)");
  }
  EXPECT_EQ(testing::readFile(active()), before);
  EXPECT_FALSE(fs::exists(candidate()));
  EXPECT_FALSE(fs::exists(previous()));
  EXPECT_TRUE(controller->running());
  base::runUntilComplete(controller->stop());
}

// Here the core has already accepted the candidate when moving the file into place fails. Core and
// disk now disagree, so the previous configuration must be loaded again; if that fails too, the
// state of the core is unknown and the runtime is stopped.
TEST_F(RoutingReload, FailedPromotionRollsBackAndAFailedRollbackStopsTheRuntime) {
  for (const bool rollbackFails : {false, true}) {
    SCOPED_TRACE(rollbackFails ? "rollback fails" : "rollback succeeds");
    GatewayStandIn gateway;
    TestSupervisor supervisor(service_, noAdministratorTools());
    RuntimeControllerOptions extra;
    bool failed = false;
    // Fails the first move of the candidate, as a rename across file systems would, and lets other
    // moves through, so that the rollback can put its files in order.
    extra.replaceConfig = [&](const fs::path& from, const fs::path& to) {
      if (!failed && from == candidate()) {
        failed = true;
        throw base::FileSystemError("Cannot rename file", from.string(), EXDEV);
      }
      fs::rename(from, to);
    };
    auto controller = started(gateway, supervisor, startOptions(ProxyMode::rule), extra);
    // The runtime's loss reaches the application once: as the exception, never also through
    // the runtime watch.
    std::vector<std::string> lost;
    controller->setRuntimeLostHandler(
        [&](const RoutingRuntimeUnhealthyException& error) { lost.push_back(error.message()); });
    const std::int64_t generation = controller->generation();
    // Read while the runtime is up, because the record disappears with it and the process id is
    // needed later to see the process go.
    const auto runtimePid = detail::readRecordedRuntimePid(toviraLinuxRuntimeStateDirectoryPath());
    ASSERT_TRUE(runtimePid);
    const std::string before = testing::readFile(active());
    // The first answer accepts the candidate, the second refuses the return to the previous file.
    if (rollbackFails)
      gateway.reloadAnswers = {{200, "{}"}, {500, "{}"}};
    try {
      base::runUntilComplete(controller->applyRoutingSnapshot(startOptions(ProxyMode::global)));
      ADD_FAILURE() << "reloaded";
    } catch (const RoutingRuntimeUnhealthyException& error) {
      // The type of the exception tells the two cases apart: a failed rollback reports the lost
      // runtime, whereas a successful one passes on the original file error and keeps the runtime
      // going.
      EXPECT_TRUE(rollbackFails);
      EXPECT_EQ(error.message(), "Routing rollback reload failed; runtime was stopped: "
                                 "Bad state: TOVIRAService rejected routing config (500)");
      EXPECT_FALSE(controller->running());
      // A higher generation tells callers that what they knew about the earlier runtime no longer
      // holds.
      EXPECT_GT(controller->generation(), generation);
      // Reaped, so the watch of its ending has had its turn. The real-time bound only guards
      // against a hang.
      EXPECT_TRUE(base::runLoopUntil(
          [&] { return !fs::exists("/proc/" + std::to_string(*runtimePid)); }, 20000));
    } catch (const base::FileSystemError& error) {
      EXPECT_FALSE(rollbackFails);
      EXPECT_TRUE(controller->running());
    }
    // One reload in each direction, whichever way the rollback ends; neither is tried again.
    EXPECT_EQ(gateway.count(reloadOf(candidate())), 1);
    EXPECT_EQ(gateway.count(reloadOf(previous())), 1);
    EXPECT_EQ(testing::readFile(active()), before);
    EXPECT_FALSE(fs::exists(candidate()));
    EXPECT_FALSE(fs::exists(previous()));
    base::runUntilComplete(controller->stop());
    // Checked after the stop, so a late report from the watch would show up here as well.
    EXPECT_EQ(lost, std::vector<std::string>{});
  }
}

TEST_F(RoutingReload, ChangedLanPasswordEndsTheCoreThatServedTheOldOne) {
  GatewayStandIn gateway;
  TestSupervisor supervisor(service_, noAdministratorTools());
  auto sharing = startOptions(ProxyMode::rule);
  sharing.lanSharing = true;
  auto controller = started(gateway, supervisor, sharing);
  const std::int64_t generation = controller->generation();
  // The same password again: nothing is closed.
  base::runUntilComplete(controller->applyRoutingSnapshot(sharing));
  EXPECT_EQ(gateway.count("DELETE /connections"), 0);
  EXPECT_EQ(controller->generation(), generation);
  // Sharing off: a machine may still hold a connection it logged in on with the password; the
  // core keeps such connections trusted, so the core that served it ends and a new one starts.
  auto off = controller->applyRoutingSnapshot(startOptions(ProxyMode::rule));
  // This reload starts a new core and so goes through the timed readiness tests, unlike the others
  // here, which finish without the clock being moved.
  completeAdvancing(off, TOVIRARuntimeController::kReadinessPollMs);
  off.result();
  EXPECT_GT(controller->generation(), generation);
  EXPECT_TRUE(controller->running());
  // On again from none: nobody could have logged in, so the connections are only closed.
  const std::int64_t restarted = controller->generation();
  // The restart has sent this request as well, so the expected number is one more than now and not
  // 1.
  const auto closedBefore = gateway.count("DELETE /connections");
  base::runUntilComplete(controller->applyRoutingSnapshot(sharing));
  EXPECT_EQ(gateway.count("DELETE /connections"), closedBefore + 1);
  EXPECT_EQ(controller->generation(), restarted);
  base::runUntilComplete(controller->stop());
}

TEST_F(RoutingReload, ReloadWithoutARunningServiceLeavesNoCopies) {
  TestSupervisor supervisor(service_, noAdministratorTools());
  auto controller =
      controllerFor({root() / "nobody-listens.sock", ::geteuid()}, supervisor, clock_);
  try {
    base::runUntilComplete(controller.applyRoutingSnapshot(startOptions(ProxyMode::rule)));
    ADD_FAILURE() << "reloaded";
  } catch (const base::StateError& error) {
    EXPECT_EQ(error.message(), "TOVIRAService active config is missing");
  }
  // Now the file exists but nobody listens on the socket, which gets past the first check and
  // fails at the reload itself.
  testing::writeFile(active(), "mode: rule\n");
  try {
    base::runUntilComplete(controller.applyRoutingSnapshot(startOptions(ProxyMode::rule)));
    ADD_FAILURE() << "reloaded";
  } catch (const base::StateError& error) {
    EXPECT_EQ(error.message(), "TOVIRAService is not running");
  }
  // The reload did not happen, so the active file has to be exactly what it was, with no copies
  // beside it.
  EXPECT_EQ(testing::readFile(active()), "mode: rule\n");
  EXPECT_FALSE(fs::exists(candidate()));
  EXPECT_FALSE(fs::exists(previous()));
}

TEST(RuntimeUsageCountersRecord, ReadsAndSubtractsTheCoresTotals) {
  EXPECT_EQ(RuntimeUsageCounters::fromJson(Json::parse(R"({"uploadTotal":5,"downloadTotal":7})")),
            (RuntimeUsageCounters{5, 7}));
  // A counter has to be a whole number of at least zero: fractions, negative values, strings and
  // missing fields are refused, and the message names the field at fault.
  const struct {
    const char* json;
    const char* failure;
  } cases[] = {
      {"[]", "invalid runtime usage counters"},
      {R"({"uploadTotal":1.5,"downloadTotal":1})", "invalid runtime usage counter: uploadTotal"},
      {R"({"uploadTotal":-1,"downloadTotal":1})", "invalid runtime usage counter: uploadTotal"},
      {R"({"uploadTotal":1})", "invalid runtime usage counter: downloadTotal"},
      {R"({"uploadTotal":1,"downloadTotal":"2"})", "invalid runtime usage counter: downloadTotal"},
  };
  for (const auto& c : cases) {
    try {
      RuntimeUsageCounters::fromJson(Json::parse(c.json));
      ADD_FAILURE() << c.json;
    } catch (const base::StateError& error) {
      EXPECT_EQ(error.message(), c.failure) << c.json;
    }
  }
  // Each direction is subtracted by itself: 10 - 4 = 6 up and 20 - 5 = 15 down.
  EXPECT_EQ((RuntimeUsageCounters{10, 20}).since({4, 5}), (RuntimeUsageCounters{6, 15}));
  // Only the download went backwards: the core started again, this reading counts whole.
  EXPECT_EQ((RuntimeUsageCounters{10, 3}).since({4, 5}), (RuntimeUsageCounters{10, 3}));
}

// One test walks through the stream's whole life, since each limit depends on what came before:
// 1.5 s for the age of a sample, 5 s without a fetch, and 3 s of waiting for a line.
TEST_F(RuntimeControllerTest, TrafficStreamIsSharedAndFollowsItsTimeRules) {
  GatewayStandIn gateway;
  gateway.serveTraffic();
  TestSupervisor supervisor(service_, noAdministratorTools());
  auto controller = controllerFor(gateway.endpoint(), supervisor, clock_);

  // Two callers share the first sample of a new stream.
  auto first = controller.fetchTrafficSnapshot();
  // The second fetch must find the stream open, or the test would not show that it joins instead
  // of opening its own.
  ASSERT_TRUE(base::runLoopUntil([&] { return controller.trafficStreamOpen(); }));
  auto second = controller.fetchTrafficSnapshot();
  // Lets the second fetch reach its wait before the line is sent, so that both are answered by the
  // same line.
  base::drainLoop();
  gateway.sendTrafficLine(R"({"up":1,"down":2})");
  EXPECT_EQ(base::runUntilComplete(first)->down, 2);
  EXPECT_EQ(base::runUntilComplete(second)->up, 1);
  // A sample at most 1.5 s old is answered at once, without a request.
  clock_.advance(1500);
  auto fresh = controller.fetchTrafficSnapshot();
  base::drainLoop();
  ASSERT_TRUE(fresh.done());
  EXPECT_EQ(fresh.result()->down, 2);
  EXPECT_EQ(gateway.trafficStreams, 1);

  // 5 s without a fetch close the stream; the next fetch opens a new one.
  clock_.advance(5000);
  // True right after the advance, without pumping the loop, because the timer itself closes the
  // stream.
  EXPECT_FALSE(controller.trafficStreamOpen());
  auto reopened = controller.fetchTrafficSnapshot();
  ASSERT_TRUE(base::runLoopUntil([&] { return gateway.trafficStreams == 2; }));
  ASSERT_TRUE(base::runLoopUntil([&] { return controller.trafficStreamOpen(); }));
  // No line within 3 s: a time-out, and the stream is closed.
  ASSERT_TRUE(base::runLoopUntil([&] { return clock_.pendingTimers() == 2; }));
  // Less than the 5 s after which an unused stream is closed, so what ends it here is the missing
  // line.
  clock_.advance(3000);
  try {
    base::runUntilComplete(reopened);
    ADD_FAILURE() << "a sample arrived";
  } catch (const base::StateError& error) {
    EXPECT_EQ(error.message(), "TOVIRAService request timed out");
  }
  EXPECT_FALSE(controller.trafficStreamOpen());

  // The body ends while a fetch waits: none.
  auto ending = controller.fetchTrafficSnapshot();
  ASSERT_TRUE(base::runLoopUntil([&] { return gateway.trafficStreams == 3; }));
  ASSERT_TRUE(base::runLoopUntil([&] { return !gateway.openTraffic.empty(); }));
  // Unlike the time-out above, an orderly end of the body is no error: the waiting fetch gets an
  // empty result.
  gateway.endTraffic();
  EXPECT_EQ(base::runUntilComplete(ending), std::nullopt);
}

// A stop that begins while a fetch asks whether the controller answers ends the runtime it
// asked about: no stream is opened for it (the service would hold it open into its shutdown).
TEST_F(RuntimeControllerTest, AStopWhileATrafficFetchBeginsOpensNoStream) {
  GatewayStandIn gateway;
  gateway.serveTraffic();
  TestSupervisor supervisor(service_, noAdministratorTools());
  auto controller = controllerFor(gateway.endpoint(), supervisor, clock_);
  auto fetch = controller.fetchTrafficSnapshot();
  auto stopping = controller.stop();
  // The limit is in real time and only keeps a hang from blocking the test; the manual clock
  // stands still here.
  ASSERT_TRUE(base::runLoopUntil([&] { return fetch.done(); }, 10000));
  EXPECT_EQ(fetch.result(), std::nullopt);
  try {
    base::runUntilComplete(stopping);
  } catch (const std::exception&) {
    // Nothing was running; only the stream matters here.
  }
  base::drainLoop();
  // The loop was drained first, so a stream request still under way would have been counted.
  EXPECT_EQ(gateway.trafficStreams, 0);
  EXPECT_FALSE(controller.trafficStreamOpen());
}

// A traffic display asks again and again, also while nothing runs, so a controller that cannot be
// reached gives an empty result here, where applying a setting throws.
TEST_F(RuntimeControllerTest, TrafficOfAControllerThatDoesNotAnswerIsNone) {
  TestSupervisor supervisor(service_, noAdministratorTools());
  auto controller =
      controllerFor({root() / "nobody-listens.sock", ::geteuid()}, supervisor, clock_);
  EXPECT_EQ(base::runUntilComplete(controller.fetchTrafficSnapshot()), std::nullopt);
}

TEST(RuntimeControllerErrors, ControllerFailuresReadAsTheirKind) {
  // Failures of the connection are turned into fixed texts, whatever their own message says. A
  // StateError keeps its words, less a leading "Exception: ", so "Exception: boom" is shown as
  // "boom".
  const struct {
    std::exception_ptr error;
    const char* text;
  } cases[] = {
      {std::make_exception_ptr(base::TimeoutError(350)), "TOVIRAService request timed out"},
      {std::make_exception_ptr(base::ClientException("Connection refused", true)),
       "TOVIRAService is not running"},
      {std::make_exception_ptr(base::StateError("Exception: boom")), "boom"},
      {std::make_exception_ptr(base::Exception("GET /configs failed")),
       "TOVIRAService is not running"},
      {std::make_exception_ptr(base::StateError("something else")), "something else"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatControllerRuntimeError(c.error), c.text);
}

TEST(RuntimeProbes, TunnelRouteListings) {
  const struct {
    const char* listing;
    bool ready;
  } cases[] = {
      {"default via 198.18.0.2 dev TOVIRA table 2022\n", true},
      {"0.0.0.0/1 dev TOVIRA scope link\n", false},
      {"0.0.0.0/1 dev TOVIRA scope link\n128.0.0.0/1 dev TOVIRA scope link\n", true},
      {"default dev tovira proto static\n", true},
      {"default via 10.0.0.1 dev eth0\n", false},
      {"default via 10.0.0.1 dev TOVIRA0\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::hasTOVIRATunnelRoute(c.listing), c.ready) << c.listing;
}

TEST(RuntimeProbes, ControllerNumbers) {
  EXPECT_EQ(detail::controllerLatencyMs(Json::parse(R"({"latency_ms":"42"})")), 42);
  // A fraction is rounded, not cut off: 41.6 gives 42 and not 41.
  EXPECT_EQ(detail::controllerLatencyMs(Json::parse(R"({"delay":41.6})")), 42);
  // A field that is null counts as absent, and the next known name is tried.
  EXPECT_EQ(detail::controllerLatencyMs(Json::parse(R"({"latencyMs":null,"delayMs":7})")), 7);
  // Text that is no number gives 0, the same as an empty reply; callers treat 0 as "no
  // measurement".
  EXPECT_EQ(detail::controllerLatencyMs(Json::parse(R"({"delay":"x"})")), 0);
  EXPECT_EQ(detail::controllerLatencyMs(Json::parse(R"({})")), 0);
}

TEST_F(RuntimeControllerTest, ProbesReadTheGatewaysReplies) {
  GatewayStandIn gateway;
  TestSupervisor supervisor(service_, noAdministratorTools());
  // Two different probe addresses, so that the table can answer them differently by their escaped
  // query.
  auto controller =
      TOVIRARuntimeController(lan_, supervisor, vpn_,
                              {.rootGateway = gateway.endpoint(),
                               .userGateway = gateway.endpoint(),
                               .clock = &clock_,
                               .primaryDelayProbeUrl = "http://a.test/generate_204",
                               .secondaryDelayProbeUrl = "http://b.test/generate_204"});
  using Latency = std::optional<std::int64_t>;
  // A null `failure` means that the call returns `latency`; otherwise it has to throw that text.
  // Statuses 404 and 501 count as "no measurement", while 429 and 500 are errors. The 429 here has
  // a body that is not JSON, so it ends in the general text.
  const struct {
    int status;
    const char* body;
    Latency latency;
    const char* failure;
  } latencyCases[] = {
      {200, R"({"latencyMs":12})", 12, nullptr},
      {200, R"({"latencyMs":0,"error":"timeout"})", std::nullopt, nullptr},
      {404, "", std::nullopt, nullptr},
      {501, "", std::nullopt, nullptr},
      {429, "slow down", std::nullopt, "TOVIRAService latency endpoint returned 429"},
      {500, "{}", std::nullopt, "TOVIRAService latency endpoint returned 500"},
      {200, "[]", std::nullopt, "invalid runtime node latency response"},
  };
  for (const auto& c : latencyCases) {
    gateway.answers["POST /latency/test"] = {c.status, c.body};
    try {
      EXPECT_EQ(base::runUntilComplete(controller.measureNodeLatency(
                    " node.test ", 443, true, std::chrono::microseconds(500))),
                c.latency)
          << c.body;
      // Runs only when nothing was thrown, and so catches a case that should have failed but
      // returned a value.
      EXPECT_EQ(c.failure, nullptr) << c.body;
    } catch (const base::StateError& error) {
      ASSERT_NE(c.failure, nullptr) << error.message();
      EXPECT_EQ(error.message(), c.failure);
    }
  }
  // The limit of 500 microseconds is rounded up to 1 ms, as cutting it off would send 0. The
  // blanks around the host are gone as well.
  EXPECT_EQ(gateway.requests.back(),
            R"(POST /latency/test {"host":"node.test","port":443,"timeoutMs":1})");

  gateway.answers["POST /latency/test"] = {429, R"({"code":"RATE_LIMITED","retryAfterMs":2500})"};
  try {
    base::runUntilComplete(
        controller.measureNodeLatency("node.test", 443, true, std::chrono::seconds(2)));
    ADD_FAILURE() << "measured";
  } catch (const NodeLatencyRejectedException& error) {
    // 2500 ms become 3 whole seconds: rounding down to 2 would invite a retry while the service
    // still refuses.
    EXPECT_EQ(error.retryAfterSeconds(), 3);
  }

  // The first probe fails, the second answers.
  gateway
      .answers["GET /proxies/Tokyo%201/delay?timeout=5000&url=http%3A%2F%2Fa.test%2Fgenerate_204"] =
      {503, "{}"};
  gateway
      .answers["GET /proxies/Tokyo%201/delay?timeout=5000&url=http%3A%2F%2Fb.test%2Fgenerate_204"] =
      {200, R"({"delay":120})"};
  // The 503 of the first address is not the end of it; the 120 comes from the second.
  EXPECT_EQ(base::runUntilComplete(controller.measureProxyNodeLatency("Tokyo 1")), 120)
      << gateway.requests.back();
  // Stored without a query, so it answers both probes once the two exact entries below are erased.
  // A delay of 0 counts as a failed probe.
  gateway.answers["GET /proxies/Tokyo%201/delay"] = {200, R"({"delay":0})"};
  gateway.answers.erase(
      "GET /proxies/Tokyo%201/delay?timeout=5000&url=http%3A%2F%2Fa.test%2Fgenerate_204");
  gateway.answers.erase(
      "GET /proxies/Tokyo%201/delay?timeout=5000&url=http%3A%2F%2Fb.test%2Fgenerate_204");
  EXPECT_EQ(base::runUntilComplete(controller.measureProxyNodeLatency("Tokyo 1")), std::nullopt);
  try {
    // The same replies that gave an empty result above become an exception here, with a text meant
    // for the user.
    base::runUntilComplete(controller.verifyConnection("Tokyo 1"));
    ADD_FAILURE() << "verified";
  } catch (const base::StateError& error) {
    EXPECT_EQ(error.message(), "Node failed, unable to connect");
  }

  // A name made of blanks is treated like no name; otherwise the blanks around it are removed.
  gateway.answers["GET /proxies/Auto"] = {200, R"({"now":"  "})"};
  EXPECT_EQ(base::runUntilComplete(controller.selectedProxyName("Auto")), std::nullopt);
  gateway.answers["GET /proxies/Auto"] = {200, R"({"now":" Tokyo 1 "})"};
  EXPECT_EQ(base::runUntilComplete(controller.selectedProxyName("Auto")), "Tokyo 1");
}

TEST_F(RuntimeControllerTest, TunnelRouteWaitGivesUpAfterFifteenSecondsWithTheLastReason) {
  TestSupervisor supervisor(service_, noAdministratorTools());
  // The tool for listing routes does not exist, so each look fails and the wait has to carry on to
  // its limit rather than give up at the first error.
  auto controller = TOVIRARuntimeController(
      lan_, supervisor, vpn_, {.clock = &clock_, .ipTool = (root() / "no-ip").string()});
  auto waited = controller.waitForTunnelRouteReady();
  // Steps of the same 250 ms as the polling, so the clock comes to rest exactly on the limit: 60
  // steps make 15000 ms.
  completeAdvancing(waited, 250);
  try {
    waited.result();
    ADD_FAILURE() << "ready";
  } catch (const base::StateError& error) {
    // Searching backwards from position 0 finds the text only at the very start, so this tests for
    // a prefix. What follows is the reason of the last look, which names the tool.
    EXPECT_EQ(error.message().rfind("TOVIRA TUN route did not become ready: ", 0), 0u)
        << error.message();
    EXPECT_NE(error.message().find("no-ip"), std::string::npos) << error.message();
  }
  // The absolute reading will do here, because the fixture, and with it the clock, is new for each
  // test.
  EXPECT_EQ(clock_.nowMs(), 15000);
}

} // namespace
} // namespace tovira
