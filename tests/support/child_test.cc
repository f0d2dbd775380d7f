/*
 * Runs a single gtest test again in a child process, by spawning the test binary under a filter
 * with a changed environment, and reports whether it passed or was killed. The child can be
 * wrapped in its own D-Bus session with a fresh, unlocked keyring in a temporary folder. Code
 * inside such a child can then lock and unlock that keyring over the session bus, which works only
 * while the password constant matches what the shell script feeds the daemon.
 */
#include "support/child_test.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

namespace tovira::testing {

namespace {

// The daemon takes what it reads on standard input as the password of the login keyring it
// makes: here one newline, as scripts/test gives it.
constexpr char kPrivateKeyringPassword[] = "\n";
// The eval imports the variables the daemon prints, and exec then replaces the shell with the test
// command held in "$@".
constexpr const char* kStartPrivateKeyring =
    "eval \"$(printf '\\n' | gnome-keyring-daemon --unlock --components=secrets)\" || exit 1\n"
    "exec \"$@\"\n";

ChildTestRun runChild(std::vector<std::string> argv, const std::string& test,
                      const std::vector<std::pair<std::string, std::string>>& environment,
                      const std::vector<std::string>& unset = {}) {
  // Resolved here because a wrapper such as /bin/sh would find its own binary behind
  // /proc/self/exe.
  gchar* self = g_file_read_link("/proc/self/exe", nullptr);
  EXPECT_NE(self, nullptr);
  if (!self)
    return {};
  argv.push_back(self);
  g_free(self);
  argv.push_back("--gtest_filter=" + test);
  // These pointers borrow from argv's strings, so argv must not change until the spawn returns.
  std::vector<gchar*> args;
  for (auto& arg : argv)
    args.push_back(arg.data());
  args.push_back(nullptr);
  // A private copy, so this process keeps its own environment; unsetting comes last and wins over
  // a value set for the same name.
  gchar** env = g_get_environ();
  for (const auto& [name, value] : environment)
    env = g_environ_setenv(env, name.c_str(), value.c_str(), TRUE);
  for (const auto& name : unset)
    env = g_environ_unsetenv(env, name.c_str());
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, args.data(), env,
                                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                                nullptr, nullptr, &out, nullptr, &status, &error);
  g_strfreev(env);
  EXPECT_TRUE(ran) << (error ? error->message : "");
  if (error)
    g_error_free(error);
  ChildTestRun run;
  run.output = out ? out : "";
  g_free(out);
  if (!ran)
    return run;
  // The status is that of the process spawned directly, which under a wrapper is the wrapper and
  // not the test.
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  // Exit status 0 is not enough: gtest also exits with 0 when the filter matches nothing or the
  // test is skipped, so the OK line must be there too.
  run.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
               run.output.find("[       OK ] " + test) != std::string::npos;
  return run;
}

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// One call to the Secret Service on `bus`; none, with a test failure, when it fails.
Variant callSecrets(GDBusConnection* bus, const char* interface, const char* method,
                    GVariant* arguments, const char* objectPath = "/org/freedesktop/secrets") {
  GError* error = nullptr;
  // The call consumes a floating `arguments`, so callers pass g_variant_new() results without
  // releasing them.
  Variant reply(g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", objectPath, interface,
                                            method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                            nullptr, &error));
  if (error) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return reply;
}

} // namespace

ChildTestRun
runOwnTestInChild(const std::string& test,
                  const std::vector<std::pair<std::string, std::string>>& environment) {
  return runChild({}, test, environment);
}

ChildTestRun
runOwnTestWithPrivateKeyring(const std::string& test,
                             const std::vector<std::pair<std::string, std::string>>& environment) {
  gchar* made = g_dir_make_tmp("tovira-keyring-XXXXXX", nullptr);
  EXPECT_NE(made, nullptr);
  if (!made)
    return {};
  const std::filesystem::path folder = made;
  g_free(made);
  // Its keyring file and control socket stay apart from the test session's keyring.
  std::filesystem::create_directories(folder / "data");
  std::filesystem::create_directories(folder / "runtime");
  std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
  // Added after the caller's pairs and applied in order, so the private folders win over the same
  // names in `environment`.
  auto withKeyring = environment;
  withKeyring.emplace_back("XDG_DATA_HOME", (folder / "data").string());
  withKeyring.emplace_back("XDG_RUNTIME_DIR", (folder / "runtime").string());
  // Without a display reaching the bus (whose services inherit its environment), the unlock
  // prompter cannot start; the daemon is found through the bus, not an inherited control socket.
  ChildTestRun run =
      runChild({"dbus-run-session", "--", "/bin/sh", "-c", kStartPrivateKeyring, "sh"}, test,
               withKeyring, {"DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL"});
  // With an error code the removal does not throw on a filesystem error, and the child's result is
  // still returned.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return run;
}

// Acts on whichever session bus this process sees, so call it inside a child started with the
// private keyring.
void setKeyringLocked(bool locked) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    ADD_FAILURE() << "no session bus: " << (error ? error->message : "");
    if (error)
      g_error_free(error);
    return;
  }
  constexpr const char* kService = "org.freedesktop.Secret.Service";
  // Points into `alias`, which must outlive every use of it.
  const char* collection = nullptr;
  Variant alias = callSecrets(bus, kService, "ReadAlias", g_variant_new("(s)", "default"));
  if (alias)
    g_variant_get(alias.get(), "(&o)", &collection);
  // The service answers "/" when no collection has the alias.
  if (!collection || std::string(collection) == "/") {
    ADD_FAILURE() << "the keyring has no default collection";
    g_object_unref(bus);
    return;
  }
  if (locked) {
    const char* paths[] = {collection, nullptr};
    Variant reply = callSecrets(bus, kService, "Lock", g_variant_new("(^ao)", paths));
    // Stays empty if the call failed, so the check below fails then too; "/" means that no prompt
    // is needed.
    const char* prompt = "";
    if (reply)
      g_variant_get(reply.get(), "(@ao&o)", nullptr, &prompt);
    EXPECT_STREQ(prompt, "/") << "locking asked for a prompt";
  } else {
    // The keyring's own unlock with the password, which needs no prompt; the secret travels in
    // a plain session.
    Variant opened = callSecrets(bus, kService, "OpenSession",
                                 g_variant_new("(sv)", "plain", g_variant_new_string("")));
    const char* session = nullptr;
    if (opened)
      g_variant_get(opened.get(), "(v&o)", nullptr, &session);
    if (session) {
      // The fields are session, parameters (empty for a plain session), value and content type.
      // The array's size is 2 with its terminator, so 1 byte is sent.
      GVariant* secret = g_variant_new(
          "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPrivateKeyringPassword,
                                    sizeof kPrivateKeyringPassword - 1, 1),
          "text/plain");
      callSecrets(bus, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                  "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection, secret));
      callSecrets(bus, "org.freedesktop.Secret.Session", "Close", nullptr, session);
    }
  }
  g_object_unref(bus);
}

// Only builds an address and creates no socket: with /tmp and process 4242 it gives
// unix:path=/tmp/tovira-no-bus-4242.
std::string unreachableSessionBus() {
  return "unix:path=" + std::string(g_get_tmp_dir()) + "/tovira-no-bus-" +
         std::to_string(::getpid());
}

} // namespace tovira::testing
