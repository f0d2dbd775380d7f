// A guest on a machine without the internet, as the demo runs: the stand-in grants guest access
// over nodes that a local proxy core plays, and the development build takes the stand-in's
// guest key and connection-check address. Connecting from the tray points the desktop proxy
// at the mixed port, a request through it is answered, and disconnecting gives the user's
// settings back.

#include <gtest/gtest.h>

#include "e2e/guest_program_test.h"

using namespace tovira::testing;

namespace {

class GuestConnect : public GuestProgramTest {};

TEST_F(GuestConnect, AGuestConnectsFromTheTrayWithoutTheInternet) {
  startProgram();
  // The tray offers a refresh once the guest grant is held.
  ASSERT_TRUE(eventually([&] { return trayItemEnabled("Refresh data"); }, 60000)) << programLog();
  ASSERT_TRUE(trayItemEnabled("Connect"));
  chooseTrayItem("Connect");
  ASSERT_TRUE(eventually([&] { return proxiedThroughProgram(); }, 60000)) << programLog();
  // Through the mixed port and the node to the stand-in's check address, which only the node
  // reaches when it sits behind its link.
  EXPECT_EQ(requestThroughDesktopProxy(), "204");
  if (nodeBehindLink()) {
    EXPECT_EQ(requestPastDesktopProxy(), "000");
  }

  chooseTrayItem("Disconnect");
  EXPECT_TRUE(
      eventually([&] { return gsettingsGet("org.gnome.system.proxy", "mode") == "'none'"; }, 60000))
      << programLog();
  chooseTrayItem("Exit TOVIRA");
  EXPECT_TRUE(program().waitForExit(20000)) << programLog();
}

} // namespace
