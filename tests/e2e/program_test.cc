// The program a person starts, driven as a person (or a screen reader) would: through its
// window's accessibility tree and its indicator's menu on the desktop's bus.

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e/program_harness.h"

using namespace tovira::testing;

namespace {

std::string listed(const std::vector<AccessibleControl>& controls) {
  std::ostringstream out;
  for (const auto& control : controls)
    out << "\n  " << control.role << " in " << control.where;
  return out.str();
}

class Program : public ProgramTest {};

TEST_F(Program, EveryControlOfTheWindowHasANameAScreenReaderCanSpeak) {
  startProgram();
  // The overview is the page the window opens on: its hero and menus are there to be read.
  ASSERT_TRUE(findById("overview-page")) << programLog();
  ASSERT_TRUE(findById("mono-power-toggle")) << programLog();
  std::vector<AccessibleControl> unnamed;
  for (const auto& control : controls()) {
    if (control.name.empty())
      unnamed.push_back(control);
  }
  EXPECT_TRUE(unnamed.empty()) << "controls without an accessible name:" << listed(unnamed);
}

TEST_F(Program, ExitFromTheTrayMenuEndsTheProgramAndEverythingItStarted) {
  startProgram();
  std::vector<std::string> labels;
  ASSERT_TRUE(eventually([&] {
    labels = trayMenuLabels();
    return !labels.empty();
  })) << "the indicator exported no menu\n"
      << programLog();
  chooseTrayItem("Exit TOVIRA");
  const auto status = program().waitForExit(20000);
  ASSERT_TRUE(status) << "still running after Exit\n" << programLog();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << programLog();
  EXPECT_TRUE(eventually([&] { return programProcesses().empty(); }))
      << programProcesses().size() << " of its processes are left";
}

// A transaction as the recovery script leaves it while it waits for this build's proof: the
// program gives the proof after its first frame, once.
TEST_F(Program, AFinishedUpdateIsConfirmedOnceAfterTheFirstFrame) {
  namespace fs = std::filesystem;
  const fs::path recovery = configHome() / "tovira" / "update-recovery";
  const fs::path transaction = recovery / "transaction-e2e001";
  fs::create_directories(transaction);
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
  writeFile(recovery / "transaction.json",
            "{\"directory\":\"" + transaction.string() +
                "\",\"version\":\"1.3.35\",\"build\":2026111001,\"token\":\"" + token +
                "\",\"parentPid\":1}");
  writeFile(transaction / "state", "awaiting-ready");
  const fs::path autostart = home() / ".config" / "autostart" / "tovira-update-recovery.desktop";
  fs::create_directories(autostart.parent_path());
  writeFile(autostart, "[Desktop Entry]\n");

  startProgram();
  ASSERT_TRUE(eventually([&] { return readFile(transaction / "state") == "confirmed"; }))
      << programLog();
  EXPECT_EQ(readFile(transaction / "ready"), token);
  EXPECT_FALSE(fs::exists(autostart));

  // Later frames confirm nothing again: the state put back stays as it is once the window has
  // drawn the focus moving through it.
  writeFile(transaction / "state", "awaiting-ready");
  const std::string before = focusedId();
  pressKeys({"Tab", "Tab", "Tab"});
  ASSERT_TRUE(eventually([&] { return focusedId() != before; })) << programLog();
  EXPECT_EQ(readFile(transaction / "state"), "awaiting-ready");
}

} // namespace
