// A guest connects from the window, as a person does: the overview shows the nodes, the hero
// card's power button connects, the mode and scene menus switch the running connection, and the
// power button disconnects again. The same with the keyboard alone; and a program killed while
// connected still gives the user's proxy settings back.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gateway_socket.h"
#include "e2e/guest_program_test.h"

using namespace tovira::testing;

namespace {

class OverviewConnect : public GuestProgramTest {
protected:
  // Starts the program and waits until the guest grant is held (the tray offers a refresh then)
  // and the overview shows the grant's nodes.
  void startAsGuest() {
    startProgram();
    ASSERT_TRUE(eventually([&] { return trayItemEnabled("Refresh data"); }, 60000)) << programLog();
    ASSERT_TRUE(findById("node-tile-", true)) << "the overview shows no node\n" << programLog();
  }

  // Presses `key` until the control `id` has the focus, one observed focus move a press: the
  // accessibility tree reports a move a little after the window makes it, and a press made
  // before the last move shows would carry the focus past `id` while the tree still names it.
  void moveFocusTo(const std::string& id, const std::string& key) {
    std::string focused = focusedId();
    for (int i = 0; i < 40 && focused != id; ++i) {
      pressKeys({key});
      eventually([&] {
        const std::string now = focusedId();
        if (now == focused)
          return false;
        focused = now;
        return true;
      });
    }
    ASSERT_EQ(focused, id);
    ASSERT_EQ(focusedId(), id);
  }

  // What the hero's power button tells a screen reader about the connection.
  std::string powerState() {
    Accessible power = findById("mono-power-toggle");
    return power ? descriptionOf(power.get()) : "";
  }

  void expectConnected() {
    ASSERT_TRUE(eventually([&] { return proxiedThroughProgram(); }, 60000))
        << "power button: " << powerState() << ", focus on: " << focusedId()
        << "\nthe window shows: " << shownTexts() << "\n"
        << programLog();
    ASSERT_TRUE(eventually([&] { return powerState() == "connected"; }))
        << "power button: " << powerState() << "\nthe window shows: " << shownTexts() << "\n"
        << programLog();
    // Through the mixed port and the node to the stand-in's check address.
    EXPECT_EQ(requestThroughDesktopProxy(), "204");
  }

  // A megabyte from the stand-in through the desktop's proxy at 256 KB/s, so the transfer lasts
  // about four of the core's one-second reports. The caller runs the loop until it ends.
  tovira::base::Task<tovira::base::ProcessResult> slowDownloadThroughDesktopProxy() {
    const std::string port = gsettingsGet("org.gnome.system.proxy.http", "port");
    std::string bulk = standInVariable("TOVIRA_DEV_CHECK_URLS");
    bulk = bulk.substr(0, bulk.rfind('/')) + "/bulk";
    return tovira::base::runProcess({"curl", "--silent", "--max-time", "30", "--noproxy", "",
                                     "--proxy", "http://127.0.0.1:" + port, "--limit-rate", "256K",
                                     "--output", "/dev/null", "--write-out", "%{size_download}",
                                     bulk});
  }
  // What the hero tells a screen reader about the rate and the chart.
  std::string shownDownloadRate() {
    Accessible down = findById("overview-hero-down");
    return down ? nameOf(down.get()) : "";
  }
  std::string chartDescription() {
    Accessible chart = findById("mono-traffic-chart");
    return chart ? descriptionOf(chart.get()) : "";
  }
  static bool kilobytesOrMore(const std::string& rate) {
    return rate.find("KB/s") != std::string::npos || rate.find("MB/s") != std::string::npos;
  }

  // Chooses `option` in the menu that `trigger` opens and waits until the trigger shows `shown`.
  void choose(const std::string& trigger, const std::string& option, const std::string& shown) {
    Accessible opener = findById(trigger);
    ASSERT_TRUE(opener) << trigger;
    activate(opener.get());
    Accessible choice = findById(option);
    ASSERT_TRUE(choice) << option << " is not shown\n" << programLog();
    click(choice.get());
    std::string now;
    EXPECT_TRUE(eventually([&] {
      Accessible found = findById(trigger);
      now = found ? descriptionOf(found.get()) : "";
      return now == shown;
    })) << trigger
        << " shows \"" << now << "\", not " << shown << "\n"
        << programLog();
  }

  // The proxy mode the running core reports through the service's gateway, with the secret of
  // the configuration the program hands its service; empty when none runs.
  std::string coreMode() {
    for (pid_t pid : startedByProgram()) {
      std::ifstream commandLine("/proc/" + std::to_string(pid) + "/cmdline");
      std::vector<std::string> argv;
      for (std::string arg; std::getline(commandLine, arg, '\0');)
        argv.push_back(arg);
      const auto flag = std::find(argv.begin(), argv.end(), "-f");
      if (argv.empty() || argv[0].find("TOVIRAService") == std::string::npos ||
          flag == argv.end() || flag + 1 == argv.end())
        continue;
      std::ifstream config(*(flag + 1));
      std::string line, secret;
      while (std::getline(config, line)) {
        if (line.rfind("secret: ", 0) == 0)
          secret = tovira::base::trimText(line.substr(8));
      }
      if (secret.size() >= 2 && (secret[0] == '"' || secret[0] == '\''))
        secret = secret.substr(1, secret.size() - 2);
      // The service answers for its core on its gateway's socket, not on the address the
      // configuration names.
      const std::string socket = tovira::base::gatewaySocketPath(::geteuid() == 0).string();
      auto request = tovira::base::runProcess(
          {"curl", "--silent", "--max-time", "5", "--unix-socket", socket, "--header",
           "Authorization: Bearer " + secret, "http://localhost/configs"});
      const std::string body = tovira::base::runUntilComplete(request).stdoutText;
      const auto at = body.find("\"mode\":\"");
      if (at != std::string::npos)
        return body.substr(at + 8, body.find('"', at + 8) - at - 8);
    }
    return {};
  }

  void exitFromTray() {
    chooseTrayItem("Exit TOVIRA");
    const auto status = program().waitForExit(20000);
    ASSERT_TRUE(status) << "still running after Exit\n" << programLog();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << programLog();
    EXPECT_TRUE(eventually([&] { return startedByProgram().empty(); }))
        << startedByProgram().size() << " of its processes are left";
  }
};

TEST_F(OverviewConnect, AGuestConnectsSwitchesModeAndSceneAndDisconnectsFromTheWindow) {
  startAsGuest();
  Accessible power = findById("mono-power-toggle");
  ASSERT_TRUE(power);
  activate(power.get());
  expectConnected();

  // A download through the connection shows in the hero's rate while it runs and in the chart.
  auto download = slowDownloadThroughDesktopProxy();
  std::string rate;
  EXPECT_TRUE(eventually([&] { return kilobytesOrMore(rate = shownDownloadRate()); }))
      << "the download rate reads \"" << rate << "\"\n"
      << programLog();
  EXPECT_EQ(tovira::base::runUntilComplete(download).stdoutText, std::to_string(1 << 20));
  const std::string chart = chartDescription();
  const auto peak = chart.find("peak download ");
  ASSERT_NE(peak, std::string::npos) << "the chart says \"" << chart << "\"";
  EXPECT_TRUE(kilobytesOrMore(chart.substr(peak, chart.find(',', peak) - peak)))
      << "the chart says \"" << chart << "\"";

  // The running connection takes the new mode and scene; traffic still passes through it.
  EXPECT_EQ(coreMode(), "rule");
  choose("overview-mode-trigger", "overview-mode-option-global", "Global Proxy");
  EXPECT_EQ(coreMode(), "global");
  EXPECT_TRUE(proxiedThroughProgram());
  EXPECT_EQ(requestThroughDesktopProxy(), "204");
  // The demo's nodes offer Shadowsocks alone, so the dedicated scene (VLESS) is refused: the
  // menu stays open on the scene in force, and the connection goes on carrying traffic.
  choose("overview-scene-trigger", "overview-scene-option-dedicated", "Automatic");
  EXPECT_TRUE(findWhere([](AtspiAccessible* object) {
    return nameOf(object).rfind("Scene switch failed", 0) == 0;
  })) << "no word that the scene was refused";
  ASSERT_TRUE(findById("overview-scene-option-dedicated")) << "the scene menu closed";
  EXPECT_TRUE(proxiedThroughProgram());
  EXPECT_EQ(requestThroughDesktopProxy(), "204");
  click(findById("overview-scene-trigger").get());
  choose("overview-mode-trigger", "overview-mode-option-rule", "Smart Rules");
  EXPECT_EQ(coreMode(), "rule");
  EXPECT_EQ(requestThroughDesktopProxy(), "204");

  activate(findById("mono-power-toggle").get());
  EXPECT_TRUE(eventually(
      [&] {
        return gsettingsGet("org.gnome.system.proxy", "mode") == "'none'" &&
               powerState() == "disconnected";
      },
      60000))
      << programLog();
  exitFromTray();
}

std::string unnamedControls(const std::vector<AccessibleControl>& controls) {
  std::string out;
  for (const auto& control : controls)
    if (control.name.empty())
      out += "\n  " + control.role + " in " + control.where;
  return out;
}

TEST_F(OverviewConnect, EveryControlOfTheConnectedOverviewAndItsMenusHasAName) {
  startAsGuest();
  activate(findById("mono-power-toggle").get());
  expectConnected();
  // The navigation, the top bar, the hero, its menus and the node card's tiles at least.
  ASSERT_GE(controls().size(), 15u);
  EXPECT_EQ(unnamedControls(controls()), "") << "controls without an accessible name";
  for (const std::string trigger : {"overview-mode-trigger", "overview-scene-trigger"}) {
    SCOPED_TRACE(trigger);
    activate(findById(trigger).get());
    ASSERT_TRUE(findById(trigger == "overview-mode-trigger" ? "overview-mode-option-rule"
                                                            : "overview-scene-option-game"));
    EXPECT_EQ(unnamedControls(controls()), "") << "controls without an accessible name";
    activate(findById(trigger).get());
  }
}

TEST_F(OverviewConnect, AGuestConnectsWithTheKeyboardAlone) {
  startAsGuest();
  // Tab walks the window's controls until the power button has the focus.
  moveFocusTo("mono-power-toggle", "Tab");
  pressKeys({"Return"});
  expectConnected();

  // The mode menu opens from the keyboard, and Escape closes it with the focus back on its
  // trigger.
  moveFocusTo("overview-mode-trigger", "Tab");
  pressKeys({"Return"});
  ASSERT_TRUE(eventually([&] { return focusedId().rfind("overview-mode-option-", 0) == 0; }))
      << "the open panel did not take the focus: " << focusedId();
  pressKeys({"Escape"});
  ASSERT_TRUE(eventually([&] { return focusedId() == "overview-mode-trigger"; })) << focusedId();

  moveFocusTo("mono-power-toggle", "shift+Tab");
  pressKeys({"Return"});
  EXPECT_TRUE(
      eventually([&] { return gsettingsGet("org.gnome.system.proxy", "mode") == "'none'"; }, 60000))
      << programLog();
  exitFromTray();
}

// The user's own manual proxy, which a program killed while connected must give back.
class KilledWhileConnected : public OverviewConnect {
protected:
  std::vector<std::array<std::string, 3>> userProxySettings() const override {
    return {{"org.gnome.system.proxy", "mode", "'manual'"},
            {"org.gnome.system.proxy.http", "host", "'proxy.home.test'"},
            {"org.gnome.system.proxy.http", "port", "3128"}};
  }

  // The HTTP proxy endpoint the desktop's settings file holds now ("host port"), read straight
  // from the file so a bench sees the change within a millisecond.
  std::string httpEndpoint() {
    std::ifstream in(root() / "config" / "glib-2.0" / "settings" / "keyfile");
    std::string line, host, port;
    bool inSection = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] == '[')
        inSection = line == "[system/proxy/http]";
      else if (inSection && line.rfind("host=", 0) == 0)
        host = line.substr(5);
      else if (inSection && line.rfind("port=", 0) == 0)
        port = line.substr(5);
    }
    return host + " " + port;
  }
  static constexpr const char* kUsersEndpoint = "'proxy.home.test' 3128";
};

TEST_F(KilledWhileConnected, EveryKillEndsWithTheUsersProxySettingsBack) {
  // A bench asks for more runs and reads the times this prints; the test asserts none.
  const char* asked = std::getenv("TOVIRA_KILL_RUNS");
  const int runs = asked ? std::max(1, std::atoi(asked)) : 3;
  std::mt19937 random(std::random_device{}());
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    startAsGuest();
    activate(findById("mono-power-toggle").get());
    ASSERT_TRUE(eventually([&] { return proxiedThroughProgram(); }, 60000)) << programLog();
    // A random moment in the first two seconds of the connection.
    g_usleep(std::uniform_int_distribution<gulong>(0, 2000)(random) * 1000);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(program().pid(), SIGKILL), 0);
    // Reaped at once, as a session reaps what it started: until then it is not gone.
    ASSERT_TRUE(program().waitForExit(5000));
    // Polled each millisecond, so the time printed is the watchdog's, not the poll's.
    const auto limit = killed + std::chrono::seconds(30);
    while (httpEndpoint() != kUsersEndpoint && std::chrono::steady_clock::now() < limit)
      g_usleep(1000);
    const auto restored = std::chrono::steady_clock::now();
    ASSERT_EQ(httpEndpoint(), kUsersEndpoint) << "the proxy settings were not given back\n"
                                              << programLog();
    std::cout << "kill-to-restore-ms "
              << std::chrono::duration<double, std::milli>(restored - killed).count() << std::endl;
    EXPECT_EQ(gsettingsGet("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(gsettingsGet("org.gnome.system.proxy.http", "host"), "'proxy.home.test'");
    EXPECT_EQ(gsettingsGet("org.gnome.system.proxy.http", "port"), "3128");
    // What the killed program started ends with it; the next run starts afresh.
    for (pid_t pid : startedByProgram())
      ::kill(pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return startedByProgram().empty(); }))
        << startedByProgram().size() << " of its processes are left";
    for (pid_t pid : startedByProgram())
      ::kill(pid, SIGKILL);
  }
}

} // namespace

namespace {

// The README's pictures of the connected overview, taken from the real window in each theme and
// language when TOVIRA_SCREENSHOT_DIR names where they go (docs/screenshots/).
// The README's pictures of the connected overview in one language, light and dark. The service
// publishes its announcement in the reader's language, so each language has a stand-in of its own.
class OverviewScreenshots : public OverviewConnect {
protected:
  void takeScreenshots(const std::string& language) {
    const char* folder = std::getenv("TOVIRA_SCREENSHOT_DIR");
    if (folder == nullptr)
      GTEST_SKIP() << "TOVIRA_SCREENSHOT_DIR names no folder for the pictures";
    for (const std::string theme : {"light", "dark"}) {
      SCOPED_TRACE(language + " " + theme);
      writeFile(root() / "config" / "tovira" / "preferences.json",
                "{\"language_code\": \"" + language + "\", \"tovira.theme_mode\": \"" + theme +
                    "\"}\n");
      startProgram();
      ASSERT_TRUE(findById("node-tile-", true)) << programLog();
      activate(findById("mono-power-toggle").get());
      ASSERT_TRUE(eventually([&] { return proxiedThroughProgram(); }, 60000)) << programLog();
      ASSERT_TRUE(eventually([&] { return powerState() == "connected"; })) << programLog();
      // A download for the chart and the speeds, pictured while it runs.
      auto download = slowDownloadThroughDesktopProxy();
      ASSERT_TRUE(eventually([&] { return kilobytesOrMore(shownDownloadRate()); })) << programLog();
      screenshot(std::string(folder) + "/program-overview-connected-" + theme + "-" + language +
                 ".png");
      tovira::base::runUntilComplete(download);
      program().stop();
    }
  }
};

class ChineseOverviewScreenshots : public OverviewScreenshots {
protected:
  std::vector<std::string> standInArguments() const override {
    std::vector<std::string> arguments = OverviewScreenshots::standInArguments();
    arguments.insert(arguments.end(), {"--announcement", "首尔和悉尼的新节点本周向所有套餐开放。"});
    return arguments;
  }
};

TEST_F(OverviewScreenshots, InEnglish) {
  takeScreenshots("en");
}

TEST_F(ChineseOverviewScreenshots, InChinese) {
  takeScreenshots("zh");
}

} // namespace
