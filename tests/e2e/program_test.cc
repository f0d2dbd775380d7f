// The program a person starts, driven as a person (or a screen reader) would: through its
// window's accessibility tree and its indicator's menu on the desktop's bus.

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

} // namespace
