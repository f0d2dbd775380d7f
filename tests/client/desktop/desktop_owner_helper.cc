// The application's stand-in for the desktop tests, run as a child so it can be killed like the
// real one:
//   take-over <port>       takes the desktop proxy over, writes the result to $TOVIRA_HELPER_DONE
//                          (when set) and then waits to be killed
//   reconnect <port> <n>   takes the desktop proxy over and gives it back n times, then takes it
//                          over as `take-over` does (a client that reconnects n times)
//   restore                gives the desktop proxy back; exit status 0 on success
//   recover                the start-up recovery of a new run; exit status 0 on success
//   start-on-boot on|off   writes or removes the autostart entry; exit status 0 on success
//   (no arguments)         writes the path it runs from to $TOVIRA_HELPER_REPORT, as started by
//                          the desktop from its autostart entry

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <glib.h>

#include "base/loop.h"
#include "desktop/system_settings_controller.h"

using tovira::SystemProxyRequest;
using tovira::SystemSettingsController;

namespace {

int exitStatus(bool ok) {
  return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    const char* report = std::getenv("TOVIRA_HELPER_REPORT");
    if (report == nullptr)
      return 2;
    std::ofstream(report) << std::filesystem::read_symlink("/proc/self/exe").string();
    return 0;
  }
  std::string command = argv[1];
  const bool reconnect = command == "reconnect" && argc == 4;
  if ((command == "take-over" && argc == 3) || reconnect) {
    const int port = std::stoi(argv[2]);
    bool ok = true;
    for (int round = reconnect ? std::stoi(argv[3]) : 0; round > 0 && ok; --round) {
      ok = tovira::base::runUntilComplete(SystemSettingsController::setSystemProxy({true, port})) &&
           tovira::base::runUntilComplete(SystemSettingsController::setSystemProxy({false, 0}));
    }
    auto task = SystemSettingsController::setSystemProxy({true, port});
    ok = tovira::base::runUntilComplete(task) && ok;
    if (const char* done = std::getenv("TOVIRA_HELPER_DONE")) {
      // Whole or not at all: the test looks for the file and then reads it.
      const std::string partial = std::string(done) + ".partial";
      std::ofstream(partial) << (ok ? "true" : "false");
      std::filesystem::rename(partial, done);
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
  }
  if (command == "restore") {
    auto task = SystemSettingsController::setSystemProxy({false, 0});
    return exitStatus(tovira::base::runUntilComplete(task));
  }
  if (command == "recover") {
    auto task = SystemSettingsController::recoverStaleSystemProxy();
    return exitStatus(tovira::base::runUntilComplete(task));
  }
  if (command == "start-on-boot" && argc == 3) {
    auto task = SystemSettingsController::setStartOnBoot(std::string(argv[2]) == "on");
    return exitStatus(tovira::base::runUntilComplete(task));
  }
  return 2;
}
