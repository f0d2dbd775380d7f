#include "e2e/program_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include <gio/gio.h>

// Last: Xlib's macros (None, Success, Status) would rename what later headers declare.
#include <X11/Xlib.h>

namespace fs = std::filesystem;

namespace tovira::testing {

namespace {

// Used twice: as the grace period between SIGTERM and SIGKILL in ChildProcess::stop, and as the
// time TearDown gives leftover processes to end by themselves.
constexpr unsigned kStopLimitMs = 10000;

// The mark travels in the program's environment and is later searched for under /proc, so it must
// differ between tests and between test processes. The random number separates tests of one
// process, which share the process id.
std::string randomMark() {
  std::random_device device;
  return "e2e-" + std::to_string(device()) + "-" + std::to_string(::getpid());
}

// The library hands over a string the caller must free, or null when the object no longer answers.
// Null becomes an empty string, so a widget vanishing in the middle of a walk does not fail the
// test.
std::string roleName(AtspiAccessible* object) {
  gchar* name = atspi_accessible_get_role_name(object, nullptr);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

std::string nameOf(AtspiAccessible* object) {
  return ProgramTest::nameOf(object);
}

bool hasState(AtspiAccessible* object, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(object);
  if (states == nullptr)
    return false;
  const bool has = atspi_state_set_contains(states, state);
  g_object_unref(states);
  return has;
}

// Runs a command without a shell, so arguments need no quoting, and blocks until it ends. Only
// standard output is returned. A command that cannot start or exits non-zero records a failure
// without leaving the calling test, and in the second case the text is still returned.
std::string commandOutput(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  // The spawn call finds the end of the arguments by this null. The pointers borrow from argv,
  // which outlives the call.
  args.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    nullptr, &status, &error)) {
    ADD_FAILURE() << argv[0] << ": " << error->message;
    g_error_free(error);
    return {};
  }
  std::string text = out ? out : "";
  g_free(out);
  if (!g_spawn_check_wait_status(status, nullptr))
    ADD_FAILURE() << argv[0] << " failed: " << text;
  return text;
}

// Both states are needed: an object may be visible in itself while a parent keeps it off the
// screen. They are read from one state set, so the two answers belong to the same moment. An
// object without states counts as hidden.
bool showing(AtspiAccessible* object) {
  AtspiStateSet* states = atspi_accessible_get_state_set(object);
  if (states == nullptr)
    return false;
  const bool shown = atspi_state_set_contains(states, ATSPI_STATE_SHOWING) &&
                     atspi_state_set_contains(states, ATSPI_STATE_VISIBLE);
  g_object_unref(states);
  return shown;
}

// Decides what controls() lists: roles a person can operate. Labels, panels and other roles are
// left out there, though walk still goes through them to reach the controls inside.
bool interactive(AtspiRole role) {
  switch (role) {
  case ATSPI_ROLE_PUSH_BUTTON:
  case ATSPI_ROLE_TOGGLE_BUTTON:
  case ATSPI_ROLE_CHECK_BOX:
  case ATSPI_ROLE_RADIO_BUTTON:
  case ATSPI_ROLE_COMBO_BOX:
  case ATSPI_ROLE_MENU_ITEM:
  case ATSPI_ROLE_CHECK_MENU_ITEM:
  case ATSPI_ROLE_RADIO_MENU_ITEM:
  case ATSPI_ROLE_ENTRY:
  case ATSPI_ROLE_PASSWORD_TEXT:
  case ATSPI_ROLE_SPIN_BUTTON:
  case ATSPI_ROLE_SLIDER:
  case ATSPI_ROLE_LINK:
  case ATSPI_ROLE_PAGE_TAB:
    return true;
  default:
    return false;
  }
}

// Visits every showing object below `object` depth first; `visit` returns false to stop.
bool walk(AtspiAccessible* object, const std::string& where,
          const std::function<bool(AtspiAccessible*, const std::string&)>& visit) {
  // The count is read once while the program keeps running, so a child may be gone by the time it
  // is fetched; the null check below covers that. The starting object itself is not visited.
  const gint count = atspi_accessible_get_child_count(object, nullptr);
  for (gint i = 0; i < count; ++i) {
    Accessible child(atspi_accessible_get_child_at_index(object, i, nullptr));
    // A hidden child is skipped with everything below it, so nothing on a page that is not showing
    // can be found or listed.
    if (!child || !showing(child.get()))
      continue;
    if (!visit(child.get(), where))
      return false;
    // The path names the ancestors of an object, not the object itself. Below a window "Main", a
    // button in an unnamed panel is visited with "Main > panel", the role name standing in for the
    // missing name.
    const std::string name = nameOf(child.get());
    if (!walk(child.get(), where + " > " + (name.empty() ? roleName(child.get()) : name), visit))
      return false;
  }
  return true;
}

// Returns a reference the caller must release, or null when there is no session bus.
GDBusConnection* sessionBus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// Takes over the floating parameters and waits at most 5000 ms. On an error it records a test
// failure and returns null, so callers only need to skip their next step. A null reply type
// accepts any answer, and a returned value must be unreferenced by the caller.
GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path,
               const char* interface, const char* method, GVariant* parameters,
               const GVariantType* reply) {
  GError* error = nullptr;
  GVariant* out =
      g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, parameters,
                                  reply, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error) {
    ADD_FAILURE() << interface << "." << method << " on " << name << path << ": " << error->message;
    g_error_free(error);
  }
  return out;
}

// The bus name and object path of the program's indicator, as the tray host's watcher lists it.
std::optional<std::pair<std::string, std::string>> trayItem(GDBusConnection* bus) {
  // Asked directly rather than through call(), so a session without a tray watcher gives an empty
  // result and no recorded failure.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr)
    return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::pair<std::string, std::string>> found;
  gsize count = 0;
  const gchar** items = g_variant_get_strv(value, &count);
  // The first entry listed wins. An entry is either a bare bus name, which gets the default path,
  // or a name and path in one: ":1.52/org/item" splits at the first slash into ":1.52" and
  // "/org/item".
  for (gsize i = 0; i < count && !found; ++i) {
    const std::string item = items[i];
    const auto slash = item.find('/');
    if (slash == std::string::npos)
      found = std::make_pair(item, std::string("/StatusNotifierItem"));
    else
      found = std::make_pair(item.substr(0, slash), item.substr(slash));
  }
  // Only the array is freed here; its strings belong to value. That is why the chosen entry was
  // copied into std::string before value is released.
  g_free(items);
  g_variant_unref(value);
  g_variant_unref(reply);
  return found;
}

// Lets tests name menu entries as a person reads them. A single underscore marks the access key
// and is dropped, a doubled one stands for one underscore: "_Quit" gives "Quit" and "a__b" gives
// "a_b". An underscore at the very end is kept.
std::string withoutMnemonic(const std::string& label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_' && i + 1 < label.size() && label[i + 1] != '_')
      continue;
    out += label[i];
  }
  return out;
}

struct TrayEntry {
  // The menu's own number for the entry, which chooseTrayItem sends back to say what was clicked.
  gint32 id = 0;
  std::string label;
  bool enabled = true;
};

// Flattens a menu layout depth first, so submenu entries follow their parent in the order they are
// drawn. Each node is a number, a property map and a list of children.
void collectEntries(GVariant* node, std::vector<TrayEntry>* out) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  const gchar* label = nullptr;
  const gchar* type = nullptr;
  // The menu protocol leaves out properties that have their default value, so an entry that says
  // nothing about these two is visible and enabled. A failed lookup leaves the variable as it is
  // set here.
  gboolean visible = TRUE;
  gboolean enabled = TRUE;
  g_variant_lookup(properties, "label", "&s", &label);
  g_variant_lookup(properties, "type", "&s", &type);
  g_variant_lookup(properties, "visible", "b", &visible);
  g_variant_lookup(properties, "enabled", "b", &enabled);
  // Number 0 is the root, which is a container and not an entry. The label points into properties,
  // so it has to be copied before properties is released below.
  if (id != 0 && visible && g_strcmp0(type, "separator") != 0)
    out->push_back({id, withoutMnemonic(label ? label : ""), enabled == TRUE});
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  // Each child comes boxed in a variant; reading it as "v" unwraps it into the node the next call
  // expects. Children are visited even when their parent was not listed, as the root never is.
  while (g_variant_iter_next(&iter, "v", &child)) {
    collectEntries(child, out);
    g_variant_unref(child);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
}

// Reads the menu afresh on each call, since labels and enabled states change with the program.
// Without a bus, a tray item or a layout the list is empty.
std::vector<TrayEntry> trayEntries() {
  std::vector<TrayEntry> entries;
  GDBusConnection* bus = sessionBus();
  if (bus == nullptr)
    return entries;
  const auto item = trayItem(bus);
  if (item) {
    GVariant* reply =
        call(bus, item->first, item->second, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"));
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      const std::string menu = g_variant_get_string(value, nullptr);
      g_variant_unref(value);
      g_variant_unref(reply);
      // A panel asks the menu to update itself before it shows it.
      GVariant* shown = call(bus, item->first, menu, "com.canonical.dbusmenu", "AboutToShow",
                             g_variant_new("(i)", 0), nullptr);
      if (shown)
        g_variant_unref(shown);
      // Asks from the root (0), with no limit on depth (-1), and with an empty list of property
      // names, which means all properties.
      const gchar* none[] = {nullptr};
      GVariant* layout =
          call(bus, item->first, menu, "com.canonical.dbusmenu", "GetLayout",
               g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"));
      if (layout) {
        // Child 0 of the reply is the layout's revision number; child 1 is the root node.
        GVariant* root = g_variant_get_child_value(layout, 1);
        collectEntries(root, &entries);
        g_variant_unref(root);
        g_variant_unref(layout);
      }
    }
  }
  g_object_unref(bus);
  return entries;
}

// Empty when the file cannot be read. A process's /proc files fail to read (ESRCH) once it has
// ended, which the file stream reports by throwing.
std::string readText(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return {};
  }
}

} // namespace

bool ChildProcess::start(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& environment,
                         const std::string& logFile) {
  // Opened before the fork so that a bad path is reported to the caller as false. The descriptor
  // closes on exec, but the copies dup2 makes on 1 and 2 do not, so the child keeps just those.
  const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0)
    return false;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log);
    return false;
  }
  if (pid == 0) {
    // Its own process group, so whatever it starts ends with it.
    ::setpgid(0, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // Standard input is empty, so a child that reads it gets end of file instead of waiting on the
    // terminal of the test run.
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    // Added on top of the inherited environment, replacing what is there. With a name given twice,
    // the later entry wins.
    for (const auto& [name, value] : environment)
      ::setenv(name.c_str(), value.c_str(), 1);
    // execv does not search PATH, so argv[0] must be a path. If it fails, _exit ends the copy
    // without running the test process's exit handlers, and the parent sees exit code 127; start
    // itself has already returned true by then.
    std::vector<char*> args;
    for (const auto& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(log);
  pid_ = pid;
  // Forgets the status of an earlier run, which exitStatus would otherwise report for the new
  // process.
  status_.reset();
  return true;
}

// Returns the raw wait status, not the exit code: exit code 1 is reported as 256 and needs
// WEXITSTATUS. Empty means still running or never started.
std::optional<int> ChildProcess::exitStatus() {
  if (pid_ > 0 && !status_) {
    int status = 0;
    // A process can be waited for successfully only once, so the status is kept for later calls.
    // WNOHANG makes this a look and not a wait, which lets eventually() poll it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
      status_ = status;
  }
  return status_;
}

// Empty when the process is still running after the given time.
std::optional<int> ChildProcess::waitForExit(unsigned ms) {
  ProgramTest::eventually([&] { return exitStatus().has_value(); }, ms);
  return exitStatus();
}

void ChildProcess::stop() {
  if (pid_ <= 0)
    return;
  // An ended process has been reaped by this call and its number may already belong to another, so
  // signals go out only while it is still running. The negative number addresses the whole process
  // group.
  if (!exitStatus()) {
    ::kill(-pid_, SIGTERM);
    if (!waitForExit(kStopLimitMs)) {
      ::kill(-pid_, SIGKILL);
      // SIGKILL cannot be refused, so this wait may block; it reaps the process so that no zombie
      // stays in /proc.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Makes a second stop() return at once and keeps window() from looking for a process that is
  // gone.
  pid_ = 0;
}

DesktopSession& ProgramTest::desktop() {
  static DesktopSession session;
  return session;
}

// Checks first and sleeps after, so a limit of 0 still gives one check. The condition is also
// checked once more after the last sleep, before time is called. The limit does not interrupt a
// condition that itself takes long.
bool ProgramTest::eventually(const std::function<bool()>& holds, unsigned ms) {
  // The clock counts microseconds: 10000 ms become 10,000,000. Widening before the multiplication
  // keeps large limits from overflowing 32 bits.
  const gint64 deadline = g_get_monotonic_time() + gint64{ms} * 1000;
  while (!holds()) {
    if (g_get_monotonic_time() > deadline)
      return false;
    g_usleep(20 * 1000);
  }
  return true;
}

void ProgramTest::SetUp() {
  // Tests in other processes wait here too, since they open the same path. Close-on-exec matters:
  // the lock belongs to the open file, and a child that inherited it would hold the lock after
  // TearDown closes it.
  machineLock_ = ::open("/tmp/tovira-program-service.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(machineLock_, 0) << std::strerror(errno);
  // A signal can interrupt the wait for the lock; only that error is tried again.
  while (::flock(machineLock_, LOCK_EX) != 0)
    ASSERT_EQ(errno, EINTR) << std::strerror(errno);
  Sandbox::SetUp();
  // One desktop for the whole program, as a person's session outlives the programs in it.
  if (desktop().display().empty()) {
    // These two come before the desktop starts so that processes inherit them. The first variable
    // would switch off GTK's accessibility bridge; the second keeps windows on X11, where xdotool
    // and the clipboard code can reach them.
    g_unsetenv("NO_AT_BRIDGE");
    g_setenv("GDK_BACKEND", "x11", TRUE);
    std::string error;
    ASSERT_TRUE(desktop().start(true, &error)) << error;
    ASSERT_TRUE(desktop().startKeyring(&error)) << error;
    ASSERT_TRUE(desktop().startAccessibilityBus(&error)) << error;
    // Returns 0 only on the first successful call in a process, so it has to stay inside this
    // once-only block.
    ASSERT_EQ(atspi_init(), 0) << "the accessibility library did not start";
  }
  setEnv("GSETTINGS_BACKEND", "keyfile");
  mark_ = randomMark();
  const std::string standInOut = (root() / "standin.out").string();
  std::vector<std::string> argv{TOVIRA_STANDIN_SERVICE};
  for (const auto& argument : standInArguments())
    argv.push_back(argument);
  ASSERT_TRUE(standIn_.start(argv, {}, standInOut));
  // The base URL, then the development variables, one a line; the check address comes last.
  ASSERT_TRUE(eventually([&] {
    const std::string text = readText(standInOut);
    const auto last = text.find("TOVIRA_DEV_CHECK_URLS=");
    if (last == std::string::npos || text.find('\n', last) == std::string::npos)
      return false;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, standInBase_);
    standInVariables_.clear();
    while (std::getline(lines, line)) {
      // Splits at the first equals sign, so a value may hold further ones.
      const auto equals = line.find('=');
      if (line.rfind("TOVIRA_DEV_", 0) == 0 && equals != std::string::npos)
        standInVariables_.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return true;
  })) << "the service stand-in did not start: "
      << readText(standInOut);
}

std::vector<std::string> ProgramTest::standInArguments() const {
  return {"--https", "--account", "demo@tovira.test", "demo-password"};
}

void ProgramTest::TearDown() {
  program_.stop();
  // The service and its core end after the program, by themselves and in their own time: the
  // next test's core must not find this test's one still on the mixed port.
  const auto left = [&] { return startedProcesses(); };
  // The list is read again after the time is up, so only processes still present are killed.
  if (!eventually([&] { return left().empty(); }, kStopLimitMs))
    for (const pid_t pid : left())
      ::kill(pid, SIGKILL);
  standIn_.stop();
  Sandbox::TearDown();
  if (machineLock_ >= 0)
    ::close(machineLock_);
  machineLock_ = -1;
}

std::vector<pid_t> ProgramTest::startedProcesses() {
  // The program and the service carry the test's mark in their environment; the core, started
  // with an environment of its own and, as root, with its files outside the test's folders, is
  // found as their child.
  std::vector<std::pair<pid_t, pid_t>> parents;
  std::vector<pid_t> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
      continue;
    const pid_t pid = std::stoi(name);
    // Leaves the test process out of both lists, so TearDown cannot kill it.
    if (pid == ::getpid())
      continue;
    if (readText(entry.path() / "environ").find("TOVIRA_E2E_MARK=" + mark_) != std::string::npos)
      out.push_back(pid);
    // The parent is the field after the command name, which may hold spaces and parentheses.
    const std::string stat = readText(entry.path() / "stat");
    // Searching from the end finds the parenthesis that closes the name. From "412 (my (odd) app)
    // S 400" the text after it is "S 400", giving state S and parent 400.
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      if (fields >> state >> parent)
        parents.emplace_back(pid, parent);
    }
  }
  // The list grows while it is walked, so children of children are found as well; an index is used
  // because push_back may move the elements. The check for known numbers keeps duplicates out.
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, parent] : parents)
      if (parent == out[i] && std::find(out.begin(), out.end(), pid) == out.end())
        out.push_back(pid);
  return out;
}

void ProgramTest::startProgram(std::vector<std::string> arguments) {
  std::vector<std::string> argv{std::string(TOVIRA_DEV_BUNDLE_DIR) + "/tovira"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::pair<std::string, std::string>> environment{
      {"TOVIRA_DEV_API_BASE", standInBase_},
      {"TOVIRA_DEV_API_CA", std::string(TOVIRA_SOURCE_DIR) + "/tests/support/tls/test-ca.pem"},
      {"TOVIRA_E2E_MARK", mark_},
      // The controller's log lines, for failure messages.
      {"G_MESSAGES_DEBUG", "tovira"}};
  environment.insert(environment.end(), standInVariables_.begin(), standInVariables_.end());
  ASSERT_TRUE(program_.start(argv, environment, (root() / "program.log").string()));
  // An early end stops the wait too, so a crash at start is reported at once by the check below
  // and not after the full time.
  ASSERT_TRUE(eventually([&] { return window() != nullptr || program_.exitStatus(); }))
      << "no window in the accessibility tree\n"
      << programLog();
  ASSERT_FALSE(program_.exitStatus()) << "the program ended at start\n" << programLog();
}

std::string ProgramTest::programLog() const {
  return readText(root() / "program.log");
}

// Takes a single look, without waiting. Applications are told apart by process id, so other
// programs on the shared desktop are passed over, and only a showing top-level frame counts, not a
// window with another role.
Accessible ProgramTest::window() {
  if (program_.pid() <= 0)
    return nullptr;
  Accessible desktopRoot(atspi_get_desktop(0));
  const gint count = atspi_accessible_get_child_count(desktopRoot.get(), nullptr);
  for (gint i = 0; i < count; ++i) {
    Accessible application(atspi_accessible_get_child_at_index(desktopRoot.get(), i, nullptr));
    if (!application ||
        atspi_accessible_get_process_id(application.get(), nullptr) != guint(program_.pid()))
      continue;
    const gint windows = atspi_accessible_get_child_count(application.get(), nullptr);
    for (gint w = 0; w < windows; ++w) {
      Accessible frame(atspi_accessible_get_child_at_index(application.get(), w, nullptr));
      if (frame && atspi_accessible_get_role(frame.get(), nullptr) == ATSPI_ROLE_FRAME &&
          showing(frame.get()))
        return frame;
    }
  }
  return nullptr;
}

Accessible ProgramTest::find(const std::string& name, std::optional<AtspiRole> role) {
  Accessible found;
  eventually([&] {
    // The window is looked up again on each try, since the program may have replaced it since the
    // last one.
    Accessible frame = window();
    if (!frame)
      return false;
    walk(frame.get(), "", [&](AtspiAccessible* object, const std::string&) {
      if (nameOf(object) != name || (role && atspi_accessible_get_role(object, nullptr) != *role))
        return true;
      // The walk drops its own reference once the visit returns, so the result needs one of its
      // own.
      found.reset(static_cast<AtspiAccessible*>(g_object_ref(object)));
      return false;
    });
    return found != nullptr;
  });
  return found;
}

std::string ProgramTest::nameOf(AtspiAccessible* object) {
  gchar* name = atspi_accessible_get_name(object, nullptr);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

std::string ProgramTest::idOf(AtspiAccessible* object) {
  gchar* id = atspi_accessible_get_accessible_id(object, nullptr);
  std::string out = id ? id : "";
  g_free(id);
  return out;
}

std::string ProgramTest::descriptionOf(AtspiAccessible* object) {
  gchar* text = atspi_accessible_get_description(object, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// With prefix set, the id only has to start with the given text: "row-" matches "row-3".
Accessible ProgramTest::findById(const std::string& id, bool prefix) {
  return findWhere([&](AtspiAccessible* object) {
    const std::string own = idOf(object);
    return prefix ? own.rfind(id, 0) == 0 : own == id;
  });
}

// Looks once and returns, which suits checking that something is absent; findById would wait out
// its full time for that.
bool ProgramTest::shows(const std::string& id) {
  Accessible frame = window();
  bool found = false;
  if (frame)
    walk(frame.get(), "", [&](AtspiAccessible* object, const std::string&) {
      found = idOf(object) == id;
      return !found;
    });
  return found;
}

Accessible ProgramTest::findWhere(const std::function<bool(AtspiAccessible*)>& matches) {
  Accessible found;
  eventually([&] {
    Accessible frame = window();
    if (!frame)
      return false;
    walk(frame.get(), "", [&](AtspiAccessible* object, const std::string&) {
      if (!matches(object))
        return true;
      found.reset(static_cast<AtspiAccessible*>(g_object_ref(object)));
      return false;
    });
    return found != nullptr;
  });
  return found;
}

// Meant for failure messages: joins the names of labels, notifications and alerts in tree order,
// as in "Ready | Offline", and says so when there is no window.
std::string ProgramTest::shownTexts() {
  std::string out;
  Accessible frame = window();
  if (!frame)
    return "(no window)";
  walk(frame.get(), "", [&](AtspiAccessible* object, const std::string&) {
    const AtspiRole role = atspi_accessible_get_role(object, nullptr);
    if (role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_NOTIFICATION || role == ATSPI_ROLE_ALERT) {
      const std::string name = nameOf(object);
      if (!name.empty())
        out += (out.empty() ? "" : " | ") + name;
    }
    return true;
  });
  return out;
}

std::string ProgramTest::focusedId() {
  std::string out;
  Accessible frame = window();
  if (!frame)
    return out;
  walk(frame.get(), "", [&](AtspiAccessible* object, const std::string&) {
    if (!hasState(object, ATSPI_STATE_FOCUSED))
      return true;
    out = idOf(object);
    return false;
  });
  return out;
}

std::string ProgramTest::xWindow() {
  std::string out;
  eventually([&] {
    // The largest of its windows: tooltips and menus are windows of their own.
    const std::string found = commandOutput(
        {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(program_.pid())});
    std::istringstream lines(found);
    std::string line;
    long largest = 0;
    while (std::getline(lines, line)) {
      const std::string geometry = commandOutput({"xdotool", "getwindowgeometry", line});
      const auto at = geometry.find("Geometry: ");
      if (at == std::string::npos)
        continue;
      // Compared by area, so a window of 800x600 (480000) beats a tooltip of 200x30 (6000). Of two
      // equal ones the first stays.
      long width = 0, height = 0;
      if (std::sscanf(geometry.c_str() + at, "Geometry: %ldx%ld", &width, &height) == 2 &&
          width * height > largest) {
        largest = width * height;
        out = line;
      }
    }
    return !out.empty();
  });
  return out;
}

void ProgramTest::pressKeys(const std::vector<std::string>& keys) {
  const std::string id = xWindow();
  ASSERT_FALSE(id.empty()) << "the window is not on the desktop";
  // One command does both: --sync holds the keys back until the window is active, so they do not
  // go to another one. The delay leaves 60 ms between keys.
  std::vector<std::string> argv{"xdotool", "windowactivate", "--sync", id, "key", "--delay", "60"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  commandOutput(argv);
}

void ProgramTest::typeText(const std::string& text) {
  const std::string id = xWindow();
  ASSERT_FALSE(id.empty()) << "the window is not on the desktop";
  commandOutput({"xdotool", "windowactivate", "--sync", id, "type", text});
}

std::optional<std::string> ProgramTest::clipboardText() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    ADD_FAILURE() << "cannot open the desktop's display";
    return std::nullopt;
  }
  // The selection's owner delivers its text as a property on a window of the asker, so a tiny one
  // is created for this. It is never mapped and does not show on the desktop.
  const Window requestor =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom property = XInternAtom(display, "TOVIRA_TEST_CLIPBOARD", False);
  std::optional<std::string> text;
  // Without an owner the clipboard is empty, and the result stays empty without any waiting.
  if (XGetSelectionOwner(display, clipboard) != None) {
    XConvertSelection(display, clipboard, utf8, property, requestor, CurrentTime);
    XFlush(display);
    // The owner answers with a SelectionNotify, its property None when it has no text.
    XEvent event{};
    // The check does not block, so an owner that never answers costs only the time limit.
    const bool answered = eventually([&] {
      return XCheckTypedWindowEvent(display, requestor, SelectionNotify, &event) == True;
    });
    if (answered && event.xselection.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      // The length counts 32-bit units, so this asks for up to 4 MiB. True removes the property
      // once it has been read to its end.
      if (XGetWindowProperty(display, requestor, property, 0, 1 << 20, True, AnyPropertyType, &type,
                             &format, &count, &after, &data) == Success &&
          data != nullptr) {
        text = std::string(reinterpret_cast<const char*>(data), count);
        XFree(data);
      }
    }
  }
  XDestroyWindow(display, requestor);
  XCloseDisplay(display);
  return text;
}

std::vector<std::string> ProgramTest::keyringKeys() {
  // secret-tool prints the attributes of each entry it finds, on either stream by version, and
  // fails when it finds none.
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  const gchar* argv[] = {"secret-tool", "search", "--all", "xdg:schema", "com.tovira.linux.Secret",
                         nullptr};
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                    nullptr, &out, &err, &status, &error)) {
    ADD_FAILURE() << "secret-tool: " << error->message;
    g_error_free(error);
    return {};
  }
  // The line break between the streams keeps the last line of one from running into the first line
  // of the other.
  std::istringstream lines(std::string(out ? out : "") + "\n" + (err ? err : ""));
  g_free(out);
  g_free(err);
  std::vector<std::string> keys;
  constexpr std::string_view kKey = "attribute.key = ";
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(kKey, 0) == 0)
      keys.push_back(line.substr(kKey.size()));
  return keys;
}

std::string ProgramTest::standInOutput() const {
  return readText(root() / "standin.out");
}

// Captures the window xWindow picks, so open menus and tooltips, being windows of their own, are
// not the target.
void ProgramTest::screenshot(const std::string& file) {
  const std::string id = xWindow();
  ASSERT_FALSE(id.empty()) << "the window is not on the desktop";
  commandOutput({"import", "-window", id, file});
}

std::vector<AccessibleControl> ProgramTest::controls() {
  std::vector<AccessibleControl> out;
  Accessible frame = window();
  if (!frame)
    return out;
  // Paths start with the window's name, since walk itself does not add the object it starts from.
  walk(frame.get(), nameOf(frame.get()), [&](AtspiAccessible* object, const std::string& where) {
    if (interactive(atspi_accessible_get_role(object, nullptr)))
      out.push_back({nameOf(object), roleName(object), where});
    return true;
  });
  return out;
}

// Performs the control's first action through the accessibility bus, with no pointer involved, so
// it does not matter where the control lies or what covers it. click() is the way to test with a
// real pointer.
void ProgramTest::activate(AtspiAccessible* control) {
  AtspiAction* action = atspi_accessible_get_action_iface(control);
  ASSERT_NE(action, nullptr) << nameOf(control) << " has no action";
  GError* error = nullptr;
  const gboolean done = atspi_action_do_action(action, 0, &error);
  g_object_unref(action);
  ASSERT_TRUE(done) << nameOf(control) << ": " << (error ? error->message : "refused");
}

void ProgramTest::click(AtspiAccessible* control) {
  AtspiComponent* component = atspi_accessible_get_component_iface(control);
  ASSERT_NE(component, nullptr) << nameOf(control) << " is not on the screen";
  AtspiRect* box = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
  g_object_unref(component);
  ASSERT_NE(box, nullptr) << nameOf(control) << " has no place on the screen";
  // The centre of the box, rounded down: a left edge of 100 and a width of 81 give 140.
  const int x = box->x + box->width / 2;
  const int y = box->y + box->height / 2;
  g_free(box);
  // A move waited for (--sync) that goes nowhere waits for a motion that never comes: a second
  // click on the same spot clicks where the pointer is.
  const std::string location = commandOutput({"xdotool", "getmouselocation", "--shell"});
  // The output begins with the lines X= and Y=. The closing newline is part of the comparison, so
  // that Y=20 does not match Y=205.
  if (location.find("X=" + std::to_string(x) + "\nY=" + std::to_string(y) + "\n") == 0) {
    commandOutput({"xdotool", "click", "1"});
    return;
  }
  commandOutput(
      {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

std::vector<std::string> ProgramTest::trayMenuLabels() {
  std::vector<std::string> labels;
  for (const auto& entry : trayEntries())
    labels.push_back(entry.label);
  return labels;
}

// False both for a disabled entry and for a missing one; trayMenuLabels tells the two apart.
bool ProgramTest::trayItemEnabled(const std::string& label) {
  for (const auto& entry : trayEntries())
    if (entry.label == label)
      return entry.enabled;
  return false;
}

void ProgramTest::chooseTrayItem(const std::string& label) {
  const auto entries = trayEntries();
  // Compares labels without their access-key marks. The number found is valid for the menu as it
  // was just read, so the layout is fetched in this same call and not kept from earlier.
  const auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const TrayEntry& e) { return e.label == label; });
  ASSERT_NE(entry, entries.end()) << "no tray item \"" << label << "\"";
  GDBusConnection* bus = sessionBus();
  ASSERT_NE(bus, nullptr);
  const auto item = trayItem(bus);
  ASSERT_TRUE(item);
  GVariant* reply =
      call(bus, item->first, item->second, "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"));
  ASSERT_NE(reply, nullptr);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const std::string menu = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  // Sends what a panel sends on a click: the entry's number, the event name, and a data value and
  // timestamp that are both 0 here.
  GVariant* done = call(
      bus, item->first, menu, "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", entry->id, "clicked", g_variant_new_int32(0), guint32(0)), nullptr);
  if (done)
    g_variant_unref(done);
  g_object_unref(bus);
}

// Finds processes by the mark or by a command line naming the test's folder. Unlike
// startedProcesses it does not follow parents to their children.
std::vector<pid_t> ProgramTest::programProcesses() {
  std::vector<pid_t> out;
  const std::string sandbox = root().string();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
      continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid())
      continue;
    // The program and what it starts carry the test's mark in their environment; the core may
    // be started with an environment of its own, but its files are in this test's folders.
    std::string environ = readText(entry.path() / "environ");
    std::string commandLine = readText(entry.path() / "cmdline");
    if (environ.find("TOVIRA_E2E_MARK=" + mark_) != std::string::npos ||
        commandLine.find(sandbox) != std::string::npos)
      out.push_back(pid);
  }
  return out;
}

} // namespace tovira::testing
