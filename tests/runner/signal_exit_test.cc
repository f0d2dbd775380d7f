// The real program ended by SIGTERM or SIGINT at each point of its start-up: as soon as its
// handler is in place, once it owns its bus name, once its window exists and once the window is
// shown. Whenever the signal arrives the program ends with status 0 through the client exit,
// leaves the desktop's proxy as it was and leaves no process of its own behind; a second
// signal joins the exit already running.

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include "runner_harness.h"
#include "support/sanitizer.h"

// Xlib's macros (None, Bool) would break the test framework's headers: it comes after them.
// clang-format off
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on

using namespace tovira;
using namespace tovira::testing;

namespace {

// Whether `pid` has a handler installed for `signal` (its SigCgt mask).
bool catches(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const std::uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (signal - 1)) & 1;
    }
  }
  return false;
}

// A top-level X window of `pid`: 0 when there is none, 1 when it exists, 2 when it is shown.
int windowOf(pid_t pid) {
  Display* display = gdk_x11_get_default_xdisplay();
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  int found = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
    return 0;
  for (unsigned i = 0; i < count; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr) {
      const unsigned long owner = *reinterpret_cast<unsigned long*>(data);
      XFree(data);
      if (items == 1 && static_cast<pid_t>(owner) == pid) {
        XWindowAttributes attributes;
        const bool shown = XGetWindowAttributes(display, children[i], &attributes) &&
                           attributes.map_state == IsViewable;
        found = std::max(found, shown ? 2 : 1);
      }
    }
  }
  if (children)
    XFree(children);
  return found;
}

// Polls what the program does in its own time; false once it has ended or after 30 s.
bool eventually(pid_t pid, const std::function<bool()>& holds) {
  const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
  while (!holds()) {
    if (g_get_monotonic_time() > deadline || ::waitpid(pid, nullptr, WNOHANG) != 0)
      return false;
    g_usleep(2 * 1000);
  }
  return true;
}

std::string desktopProxyMode() {
  gchar* out = nullptr;
  if (!g_spawn_command_line_sync("gsettings get org.gnome.system.proxy mode", &out, nullptr,
                                 nullptr, nullptr))
    return std::string();
  std::string text = out ? out : "";
  g_free(out);
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

enum class Point { handlerInstalled, nameOwned, windowExists, windowShown };

struct Case {
  const char* name;
  Point point;
  int signal;
  bool twice;
};

// CTest names the discovered tests after the printed parameter: its name keeps them stable from
// one build to the next.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class RunnerSignalExit : public RunnerTest {
protected:
  void SetUp() override {
    RunnerTest::SetUp();
    if (IsSkipped())
      return;
    setEnv("GSETTINGS_BACKEND", "keyfile");
  }
  bool useWindowManager() const override { return false; }

  // Starts the program in a process group of its own, waits for `point`, signals it and waits
  // for its end; gives its wait status.
  int runUntilSignalled(const Case& c, bool* reached, bool* groupGone) {
    const std::string program = std::string(TOVIRA_BUNDLE_DIR) + "/tovira";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl(program.c_str(), program.c_str(), nullptr);
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    std::function<bool()> ready;
    switch (c.point) {
    case Point::handlerInstalled:
      ready = [pid, &c] { return catches(pid, c.signal); };
      break;
    case Point::nameOwned:
      ready = [] { return busNameOwned("com.tovira.linux"); };
      break;
    case Point::windowExists:
      ready = [pid] { return windowOf(pid) >= 1; };
      break;
    case Point::windowShown:
      ready = [pid] { return windowOf(pid) == 2; };
      break;
    }
    // The bus name and X's first window of the program (GDK's group leader) come before the
    // handler: each point counts once the handler is in place too.
    *reached = eventually(pid, [&] { return catches(pid, c.signal) && ready(); });
    ::kill(pid, c.signal);
    if (c.twice)
      ::kill(pid, c.signal);
    int status = -1;
    ::waitpid(pid, &status, 0);
    // Whatever the program started in its group has ended with it.
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (::kill(-pid, 0) == 0 && g_get_monotonic_time() < deadline)
      g_usleep(2 * 1000);
    *groupGone = ::kill(-pid, 0) != 0;
    ::kill(-pid, SIGKILL);
    return status;
  }
};

const Case kCases[] = {
    {"SigtermOnceTheHandlerIsInPlace", Point::handlerInstalled, SIGTERM, false},
    {"SigintOnceTheHandlerIsInPlace", Point::handlerInstalled, SIGINT, false},
    {"SigtermTwiceOnceTheHandlerIsInPlace", Point::handlerInstalled, SIGTERM, true},
    {"SigtermOnceTheBusNameIsOwned", Point::nameOwned, SIGTERM, false},
    {"SigtermOnceAWindowOfTheProgramExists", Point::windowExists, SIGTERM, false},
    {"SigtermTwiceOnceTheWindowExists", Point::windowExists, SIGTERM, true},
    {"SigtermOnceTheWindowIsShown", Point::windowShown, SIGTERM, false},
    {"SigintTwiceOnceTheWindowIsShown", Point::windowShown, SIGINT, true},
};

// One test per point: each starts the real program three times, which under the sanitizers
// takes seconds a start, so the points run side by side rather than one after another.
class RunnerSignalExitAt : public RunnerSignalExit, public ::testing::WithParamInterface<Case> {};

TEST_P(RunnerSignalExitAt, EndsCleanlyWheneverTheSignalArrives) {
  const Case& c = GetParam();
  const std::string proxyBefore = desktopProxyMode();
  // Start-up races: each point is tried a few times (once in the sanitizer run, where a start
  // takes seconds and the point is reached as surely).
  const int rounds = kUnderAddressSanitizer ? 1 : 3;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
    bool reached = false;
    bool groupGone = false;
    const int status = runUntilSignalled(c, &reached, &groupGone);
    EXPECT_TRUE(reached) << "the program ended or stalled before the point";
    EXPECT_TRUE(WIFEXITED(status))
        << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    EXPECT_TRUE(groupGone) << "a process of the program was left running";
    EXPECT_EQ(desktopProxyMode(), proxyBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(Points, RunnerSignalExitAt, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
