#include "support/desktop_session.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <gio/gio.h>

namespace tovira::testing {

namespace {

constexpr int kStartLimitMs = 15000;

// Reads one line from `fd`, waiting at most `ms` in total.
bool readLine(int fd, std::string* line, int ms) {
  line->clear();
  const gint64 deadline = g_get_monotonic_time() + gint64{ms} * 1000;
  char c = 0;
  while (true) {
    const gint64 left = (deadline - g_get_monotonic_time()) / 1000;
    if (left <= 0)
      return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0)
      continue;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0)
      return !line->empty();
    if (c == '\n')
      return true;
    line->push_back(c);
  }
}

// Starts `argv` with this process's environment; `outFd` (when given) receives the read end of
// a pipe on the child's descriptor `childFd`. Standard error goes nowhere unless `keepErrors`
// lets the child's reasons for failing reach the test's output.
GPid spawn(const std::vector<std::string>& argv, int childFd, int* outFd, bool keepErrors = false) {
  int fds[2] = {-1, -1};
  if (childFd >= 0 && ::pipe2(fds, O_CLOEXEC) != 0)
    return 0;
  const pid_t pid = ::fork();
  if (pid < 0)
    return 0;
  if (pid == 0) {
    if (childFd >= 0) {
      ::dup2(fds[1], childFd);
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (childFd != 1)
      ::dup2(null, 1);
    if (!keepErrors)
      ::dup2(null, 2);
    ::setpgid(0, 0);
    std::vector<char*> args;
    for (const auto& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (childFd >= 0) {
    ::close(fds[1]);
    *outFd = fds[0];
  }
  return pid;
}

void stopProcess(GPid& pid) {
  if (pid <= 0)
    return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = 0;
}

bool windowManagerReady(const std::string& display) {
  // The window manager announces itself on the root window; xprop is part of x11-utils.
  std::string command = "DISPLAY=" + display + " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe)
    return false;
  char buffer[256] = {0};
  const bool got = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  ::pclose(pipe);
  return got && std::strstr(buffer, "window id") != nullptr;
}

// Starts the tray host on the session bus in the environment and waits until it owns its names,
// so an application started next finds the tray as on a desktop that was up before it.
GPid startTrayHost(std::string* error) {
  int readyFd = -1;
  const GPid host = spawn({TOVIRA_STATUS_NOTIFIER_WATCHER}, 1, &readyFd, true);
  std::string line;
  const bool ready = host > 0 && readLine(readyFd, &line, kStartLimitMs) && line == "ready";
  if (readyFd >= 0)
    ::close(readyFd);
  if (ready)
    return host;
  std::string reason = "could not be started";
  if (host > 0) {
    // One that is still there after the wait is ended here; one that gave up by itself has
    // already said why on standard error.
    ::kill(host, SIGKILL);
    int status = 0;
    ::waitpid(host, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      reason = "not ready after " + std::to_string(kStartLimitMs) + " ms";
    else if (WIFEXITED(status))
      reason = "it ended with status " + std::to_string(WEXITSTATUS(status));
    else
      reason = "it ended by signal " + std::to_string(WTERMSIG(status));
  }
  if (error)
    *error = "the tray host (" + std::string(TOVIRA_STATUS_NOTIFIER_WATCHER) +
             ") did not take org.kde.StatusNotifierWatcher on the session bus: " + reason;
  return 0;
}

} // namespace

bool DesktopSession::start(bool windowManager, std::string* error, TrayHost trayHost) {
  int displayFd = -1;
  xserver_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp"},
                   3, &displayFd);
  std::string number;
  if (xserver_ <= 0 || !readLine(displayFd, &number, kStartLimitMs) || number.empty()) {
    if (error)
      *error = "Xvfb did not start";
    return false;
  }
  ::close(displayFd);
  display_ = ":" + number;
  g_setenv("DISPLAY", display_.c_str(), TRUE);
  g_unsetenv("WAYLAND_DISPLAY");

  // A bus of its own that starts no services: no portal, no keyring daemon reaching for the
  // outer session's, nothing a test did not start itself.
  char folder[] = "/tmp/tovira-desktop-XXXXXX";
  if (!::mkdtemp(folder)) {
    if (error)
      *error = "no temporary folder";
    return false;
  }
  folder_ = folder;
  const std::string config = folder_ + "/session.conf";
  FILE* out = std::fopen(config.c_str(), "w");
  if (!out) {
    if (error)
      *error = "cannot write the bus configuration";
    return false;
  }
  std::fputs("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
             "<auth>EXTERNAL</auth><policy context=\"default\">"
             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
             "<allow own=\"*\"/></policy></busconfig>\n",
             out);
  std::fclose(out);
  int busFd = -1;
  bus_ =
      spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, 1, &busFd);
  if (bus_ <= 0 || !readLine(busFd, &busAddress_, kStartLimitMs) || busAddress_.empty()) {
    if (error)
      *error = "dbus-daemon did not start";
    return false;
  }
  ::close(busFd);
  g_setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), TRUE);

  if (trayHost == TrayHost::watcher) {
    trayHost_ = startTrayHost(error);
    if (trayHost_ <= 0)
      return false;
  }

  if (windowManager) {
    windowManager_ = spawn({"openbox", "--sm-disable"}, -1, nullptr);
    const gint64 deadline = g_get_monotonic_time() + gint64{kStartLimitMs} * 1000;
    int restarts = 0;
    while (!windowManagerReady(display_)) {
      // A window manager that gave up early (it lost a race for the fresh display on a busy
      // machine) is started again rather than waited for in vain.
      int status = 0;
      if (windowManager_ > 0 && ::waitpid(windowManager_, &status, WNOHANG) == windowManager_) {
        windowManager_ = restarts++ < 3 ? spawn({"openbox", "--sm-disable"}, -1, nullptr) : 0;
      }
      if (windowManager_ <= 0 || g_get_monotonic_time() > deadline) {
        if (error)
          *error = "openbox did not start";
        return false;
      }
      g_usleep(20 * 1000);
    }
  }
  return true;
}

bool busNameOwned(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr);
  gboolean has = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
  }
  return has == TRUE;
}

namespace {

bool busNameOwned(const std::string& address, const char* name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // (Named in full: this file's own overload hides it here.)
  const bool owned = tovira::testing::busNameOwned(bus, name);
  g_object_unref(bus);
  return owned;
}

bool waitForName(const std::string& address, const char* name) {
  const gint64 deadline = g_get_monotonic_time() + gint64{kStartLimitMs} * 1000;
  while (!busNameOwned(address, name)) {
    if (g_get_monotonic_time() > deadline)
      return false;
    g_usleep(20 * 1000);
  }
  return true;
}

} // namespace

bool DesktopSession::startKeyring(std::string* error) {
  if (busAddress_.empty() || folder_.empty()) {
    if (error)
      *error = "the desktop is not running";
    return false;
  }
  // The daemon reads its unlock password as one line from standard input; it detaches and
  // ends when the bus does.
  const std::string keyring = folder_ + "/keyring";
  ::mkdir(keyring.c_str(), 0700);
  const std::string command = "printf '\\n' | HOME='" + keyring + "' XDG_DATA_HOME='" + keyring +
                              "' gnome-keyring-daemon --unlock --components=secrets" +
                              " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  if (status != 0 || !waitForName(busAddress_, "org.freedesktop.secrets")) {
    if (error)
      *error = "gnome-keyring-daemon did not take org.freedesktop.secrets";
    return false;
  }
  return true;
}

bool DesktopSession::startAccessibilityBus(std::string* error) {
  if (accessibilityBus_ > 0)
    return true;
  accessibilityBus_ =
      spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, -1, nullptr, true);
  if (accessibilityBus_ <= 0 || !waitForName(busAddress_, "org.a11y.Bus")) {
    if (error)
      *error = "at-spi-bus-launcher did not take org.a11y.Bus";
    return false;
  }
  return true;
}

void DesktopSession::stop() {
  stopProcess(accessibilityBus_);
  stopProcess(windowManager_);
  stopProcess(trayHost_);
  stopProcess(bus_);
  stopProcess(xserver_);
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }
}

} // namespace tovira::testing
