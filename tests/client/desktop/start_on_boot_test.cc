// Start on boot: the autostart entry's exact text, its Exec quoting as the desktop itself reads
// it back (GIO launches the entry), and the administrator check.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/loop.h"
#include "base/process.h"
#include "desktop/desktop_exec_argument.h"
#include "desktop/system_settings_controller.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using base::runUntilComplete;

TEST(LinuxDesktopExecArgument, QuotesAndEscapesInOrder) {
  struct Case {
    std::string path;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"/opt/tovira/tovira", R"("/opt/tovira/tovira")"},
      {"/home/a b/tovira", R"("/home/a b/tovira")"},
      {R"(/a"b)", R"("/a\\"b")"},
      {"/a`b", R"("/a\\`b")"},
      {"/a$HOME", R"("/a\\$HOME")"},
      {"/100%/x%U", R"("/100%%/x%%U")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/a'b", R"("/a'b")"},
      // Each character is replaced once: the backslashes added for a quote are not doubled.
      {R"(/\"$`%)", R"("/\\\\\\"\\$\\`%%")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(linuxDesktopExecArgument(c.path), c.quoted) << c.path;
}

TEST(LinuxDesktopExecArgument, RefusesPathsNoEntryCanCarry) {
  for (std::string path :
       {std::string(), std::string("/a\nb"), std::string("/a\rb"), std::string("/a\0b", 4)}) {
    try {
      linuxDesktopExecArgument(path);
      ADD_FAILURE() << "accepted " << path;
    } catch (const base::ArgumentError& error) {
      EXPECT_EQ(error.name(), "executable");
      EXPECT_EQ(error.message(), "Invalid desktop path");
    }
  }
}

class StartOnBoot : public testing::Sandbox {
protected:
  fs::path entry() const { return home() / ".config" / "autostart" / "tovira.desktop"; }

  // Runs the helper from `executable` with one command; its exit status.
  static int runHelper(const fs::path& executable, std::vector<std::string> args) {
    args.insert(args.begin(), executable.string());
    auto result = runUntilComplete(base::runProcess(args));
    return result.exitCode;
  }
};

std::string expectedEntry(const std::string& quotedExec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=TOVIRA\n"
         "Exec=" +
         quotedExec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

TEST_F(StartOnBoot, EntryStartsTheRunningExecutableFromAnyPath) {
  // The executable is copied to folders whose names need every kind of escaping; the desktop
  // (GIO) must start exactly that file from the entry.
  const std::vector<std::string> folders = {
      "plain",           "with blanks",   R"(quote" and 'single')", "dollar $HOME and `backquote`",
      "percent 100% %U", R"(back\slash)",
  };
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    fs::path directory = root() / "install" / folder;
    fs::create_directories(directory);
    fs::path executable = directory / "tovira-helper";
    fs::copy_file(TOVIRA_DESKTOP_OWNER_HELPER, executable, fs::copy_options::overwrite_existing);
    fs::permissions(executable, fs::perms::owner_all);

    ASSERT_EQ(runHelper(executable, {"start-on-boot", "on"}), 0);
    EXPECT_EQ(testing::readFile(entry()),
              expectedEntry(linuxDesktopExecArgument(executable.string())));

    // The desktop's reading of the Exec line: the key file's escapes, the field codes (a
    // doubled percent sign is one), then the quoting.
    GKeyFile* keyFile = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(keyFile, entry().c_str(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(keyFile, "Desktop Entry", "Exec", nullptr);
    g_key_file_free(keyFile);
    ASSERT_NE(exec, nullptr);
    gchar** split = g_strsplit(exec, "%%", -1);
    gchar* expanded = g_strjoinv("%", split);
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(expanded, &argc, &argv, nullptr)) << expanded;
    EXPECT_EQ(argc, 1);
    EXPECT_EQ(std::string(argv[0]), executable.string());
    g_strfreev(argv);
    g_free(expanded);
    g_strfreev(split);
    g_free(exec);

    // And GIO starts exactly that file from the entry. GIO looks the program up before it
    // expands field codes, so it refuses an entry whose path holds a percent sign (however it
    // is quoted): such an install folder cannot start on boot under a GIO-based session.
    std::unique_ptr<GDesktopAppInfo, decltype(&g_object_unref)> info(
        g_desktop_app_info_new_from_filename(entry().c_str()), &g_object_unref);
    if (folder.find('%') != std::string::npos) {
      EXPECT_EQ(info, nullptr);
      continue;
    }
    ASSERT_NE(info, nullptr);
    fs::path report = root() / "report";
    fs::remove(report);
    setEnv("TOVIRA_HELPER_REPORT", report.string());
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &error))
        << (error ? error->message : "");
    base::PeriodicTimer wake(5, [] {});
    ASSERT_TRUE(
        base::runLoopUntil([&] { return testing::readFile(report) == executable.string(); }, 30000))
        << testing::readFile(report);
  }
}

TEST_F(StartOnBoot, OffRemovesTheEntryAndSucceedsWithoutOne) {
  EXPECT_TRUE(runUntilComplete(SystemSettingsController::setStartOnBoot(false)));
  EXPECT_TRUE(fs::is_directory(entry().parent_path()));
  ASSERT_TRUE(runUntilComplete(SystemSettingsController::setStartOnBoot(true)));
  // The running executable is this test program.
  EXPECT_EQ(testing::readFile(entry()),
            expectedEntry(linuxDesktopExecArgument(fs::read_symlink("/proc/self/exe").string())));
  EXPECT_TRUE(runUntilComplete(SystemSettingsController::setStartOnBoot(false)));
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(StartOnBoot, HomeUnsetOrBlankGivesFalse) {
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    setEnv("HOME", value);
    EXPECT_FALSE(runUntilComplete(SystemSettingsController::setStartOnBoot(true)));
    EXPECT_FALSE(runUntilComplete(SystemSettingsController::setStartOnBoot(false)));
  }
  EXPECT_FALSE(fs::exists(home() / ".config"));
}

TEST(IsAdministrator, TellsWhetherTheUserIsRoot) {
  EXPECT_EQ(runUntilComplete(SystemSettingsController::isAdministrator()), ::geteuid() == 0);
}

} // namespace
} // namespace tovira
