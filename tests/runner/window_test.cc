#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "runner_harness.h"

using namespace tovira;
using namespace tovira::testing;

namespace {

namespace fs = std::filesystem;

bool visibleWindow(GtkWindow* window) {
  if (!window || !gtk_widget_get_mapped(GTK_WIDGET(window)))
    return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk &&
         !(gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN));
}

bool iconified(GtkWindow* window) {
  GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

std::vector<bool> visibilityReports(const AppSide& side) {
  std::vector<bool> reports;
  for (const auto& call : side.trayCalls) {
    if (call.method == "windowVisibilityChanged")
      reports.push_back(call.arguments.asBool());
  }
  return reports;
}

using RunnerWindow = RunnerTest;

TEST_F(RunnerWindow, ShowsTheWindowOnlyOnceTheApplicationDrewItsFirstFrame) {
  bool hiddenBeforeFirstFrame = false;
  bool hasTitleBarOfItsOwn = true;
  std::string title;
  std::vector<std::string> arguments;
  const int status = run(
      [&](AppSide& side) -> base::Task<void> {
        // The script starts with the application, before its first frame.
        hiddenBeforeFirstFrame = !gtk_widget_get_visible(GTK_WIDGET(side.window()));
        arguments = side.engine->entrypointArguments();
        co_await waitUntil([&] { return visibleWindow(side.window()); }, "the window");
        EXPECT_TRUE(side.engine->firstFrameDrawn());
        hasTitleBarOfItsOwn = gtk_window_get_titlebar(side.window()) != nullptr;
        title = gtk_window_get_title(side.window());
        side.completeExit();
      },
      {"--download-session-id=abc", "second"});
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(hiddenBeforeFirstFrame);
  EXPECT_EQ(arguments, (std::vector<std::string>{"--download-session-id=abc", "second"}));
  // Openbox on X11 is not GNOME Shell: the system's title bar, titled "TOVIRA".
  EXPECT_FALSE(hasTitleBarOfItsOwn);
  EXPECT_EQ(title, "TOVIRA");
}

TEST_F(RunnerWindow, CloseMinimisesAndRestoringReportsVisibleAgain) {
  bool stillExists = false;
  std::vector<bool> reports;
  const int status = run([&](AppSide& side) -> base::Task<void> {
    co_await waitUntil([&] { return visibleWindow(side.window()); }, "the window");
    // A slow window manager may pass the window through a withdrawn state while mapping it;
    // only the reports caused by closing and restoring count here.
    const auto before = visibilityReports(side).size();
    gtk_window_close(side.window());
    co_await waitUntil(
        [&] {
          const auto all = visibilityReports(side);
          return all.size() > before && !all.back();
        },
        "the hidden report");
    stillExists = side.window() != nullptr && iconified(side.window());
    const auto hiddenAt = visibilityReports(side).size();
    // A second activation (as a launcher or the tray's show item does) brings it back.
    g_application_activate(G_APPLICATION(side.app));
    co_await waitUntil([&] { return visibilityReports(side).size() > hiddenAt; },
                       "the visible report");
    const auto all = visibilityReports(side);
    reports.assign(all.begin() + static_cast<long>(hiddenAt) - 1, all.end());
    side.completeExit();
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(stillExists);
  EXPECT_EQ(reports, (std::vector<bool>{false, true}));
}

TEST_F(RunnerWindow, WithoutBundledIconsUsesTheThemeNames) {
  // This test program has no data/ folder beside it, as a broken install would.
  std::string iconName;
  bool hasImage = true;
  const int status = run([&](AppSide& side) -> base::Task<void> {
    hasImage = runner::my_application_get_icon(side.app) != nullptr;
    const char* name = gtk_window_get_icon_name(side.window());
    iconName = name ? name : "";
    side.completeExit();
    co_return;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(hasImage);
  EXPECT_EQ(iconName, "tovira");
}

// On a desktop without a tray the window closed to the task bar can only come back through the
// launcher: a second launch of the program ends at once and presents the running window.
TEST_F(RunnerWindow, ASecondLaunchPresentsTheRunningWindow) {
  const std::string program = std::string(TOVIRA_BUNDLE_DIR) + "/tovira";
  std::vector<bool> reports;
  int secondStatus = -1;
  const int status = run([&](AppSide& side) -> base::Task<void> {
    co_await waitUntil([&] { return visibleWindow(side.window()); }, "the window");
    const auto before = visibilityReports(side).size();
    gtk_window_close(side.window());
    co_await waitUntil(
        [&] {
          const auto all = visibilityReports(side);
          return all.size() > before && !all.back();
        },
        "the hidden report");
    const auto hiddenAt = visibilityReports(side).size();

    const pid_t second = ::fork();
    if (second == 0) {
      ::execl(program.c_str(), program.c_str(), nullptr);
      ::_exit(127);
    }
    co_await waitUntil([&] { return ::waitpid(second, &secondStatus, WNOHANG) == second; },
                       "the second launch to end");
    // The window manager may pass through the minimised state once more while it carries out
    // the restore (seen under the sanitizers' slowness); what counts is where it ends.
    co_await waitUntil(
        [&] {
          const auto all = visibilityReports(side);
          return all.size() > hiddenAt && all.back() && visibleWindow(side.window());
        },
        "the visible report");
    const auto all = visibilityReports(side);
    reports.assign(all.begin() + static_cast<long>(hiddenAt) - 1, all.end());
    side.completeExit();
  });
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(WIFEXITED(secondStatus));
  EXPECT_EQ(WEXITSTATUS(secondStatus), 0);
  ASSERT_GE(reports.size(), 2u);
  EXPECT_FALSE(reports.front());
  EXPECT_TRUE(reports.back());
}

// An application entry and its icon in a temporary data folder of the desktop.
class RunnerApplicationIcons : public RunnerTest {
protected:
  void prepare() override {
    const fs::path data = root() / "share";
    fs::create_directories(data / "applications");
    fs::create_directories(data / "icons" / "hicolor" / "64x64" / "apps");
    // The desktop's registry lists only entries whose program exists.
    editor_ = root() / "opt" / "test-editor" / "bin" / "test-editor";
    noIcon_ = root() / "bin" / "no-icon-app";
    for (const auto& program : {editor_, noIcon_}) {
      writeFile(program, "#!/bin/sh\n");
      fs::permissions(program, fs::perms::owner_all);
    }
    writeFile(data / "applications" / "tovira-test-editor.desktop",
              "[Desktop Entry]\nType=Application\nName=Test Editor\nExec=" + editor_.string() +
                  " %F\nIcon=tovira-test-editor\n");
    writeFile(data / "applications" / "tovira-test-noicon.desktop",
              "[Desktop Entry]\nType=Application\nName=No Icon\nExec=" + noIcon_.string() + "\n");
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 64);
    gdk_pixbuf_fill(pixbuf, 0x2563ebff);
    const fs::path icon = data / "icons" / "hicolor" / "64x64" / "apps" / "tovira-test-editor.png";
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, icon.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
    writeFile(data / "icons" / "hicolor" / "index.theme",
              "[Icon Theme]\nName=Hicolor\nDirectories=64x64/apps\n\n"
              "[64x64/apps]\nSize=64\nType=Fixed\n");
    // The system folders stay behind it: image loading needs the MIME database.
    setEnv("XDG_DATA_DIRS", data.string() + ":/usr/local/share:/usr/share");
  }
  fs::path editor_;
  fs::path noIcon_;
};

TEST_F(RunnerApplicationIcons, AnswersPngBytesForTheExecutablesFileNameOrNull) {
  struct Case {
    engine::Value argument;
    bool wantIcon;
  };
  const std::vector<Case> cases = {
      {engine::Value::string(editor_.string()), true},
      // No entry names this path, but one names a file of the same name.
      {engine::Value::string("/home/someone/.local/bin/test-editor"), true},
      {engine::Value::string("test-editor"), true},
      {engine::Value::string(noIcon_.string()), false},
      {engine::Value::string("/usr/bin/unknown-program"), false},
      {engine::Value::integer(42), false},
  };
  std::vector<engine::Value> answers;
  bool otherMethodMissing = false;
  const int status = run([&](AppSide& side) -> base::Task<void> {
    for (const auto& c : cases) {
      answers.push_back(co_await side.applications->invokeMethod("getApplicationIcon", c.argument));
    }
    try {
      co_await side.applications->invokeMethod("listApplications");
    } catch (const engine::MissingHandlerError&) {
      otherMethodMissing = true;
    }
    side.completeExit();
  });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].argument.print());
    if (!cases[i].wantIcon) {
      EXPECT_TRUE(answers[i].isNull());
      continue;
    }
    ASSERT_TRUE(answers[i].isBytes());
    const auto bytes = answers[i].asBytes();
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8), 0);
    GInputStream* in = g_memory_input_stream_new_from_data(bytes.data(), bytes.size(), nullptr);
    GdkPixbuf* decoded = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
    ASSERT_NE(decoded, nullptr);
    // Looked up at 48 pixels with the size forced.
    EXPECT_EQ(gdk_pixbuf_get_width(decoded), 48);
    g_object_unref(decoded);
    g_object_unref(in);
  }
  EXPECT_TRUE(otherMethodMissing);
}

// The real program, twice, on the private session bus.
TEST_F(RunnerWindow, SecondLaunchEndsAtOnceWithStatusZeroAndLeavesTheFirstRunning) {
  const std::string program = std::string(TOVIRA_BUNDLE_DIR) + "/tovira";
  auto launch = [&]() -> pid_t {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "--from-second-launch", nullptr);
      ::_exit(127);
    }
    return pid;
  };
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  auto owned = [&] {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "com.tovira.linux"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean has = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    return has == TRUE;
  };
  const pid_t first = launch();
  const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!owned() && g_get_monotonic_time() < deadline)
    g_usleep(20 * 1000);
  ASSERT_TRUE(owned()) << "the first instance never took its name";

  const pid_t second = launch();
  int status = -1;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The first keeps running and keeps its name.
  EXPECT_EQ(::waitpid(first, &status, WNOHANG), 0);
  EXPECT_TRUE(owned());
  ::kill(first, SIGTERM);
  ::waitpid(first, &status, 0);
  g_object_unref(bus);
}

} // namespace
