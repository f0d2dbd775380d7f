// A guest on a machine without the internet, as the demo runs: the stand-in grants guest access
// over nodes that a local proxy core plays, and the development build takes the stand-in's
// guest key and connection-check address. Connecting from the tray points the desktop proxy
// at the mixed port, a request through it is answered, and disconnecting gives the user's
// settings back.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/loop.h"
#include "base/process.h"
#include "base/text.h"
#include "e2e/program_harness.h"

using namespace tovira::testing;

namespace {

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string gsettingsGet(const std::string& schema, const std::string& key) {
  auto run = tovira::base::runProcess({"gsettings", "get", schema, key});
  return tovira::base::trimText(tovira::base::runUntilComplete(run).stdoutText);
}

class GuestConnect : public ProgramTest {
protected:
  void SetUp() override {
    TOVIRA_REQUIRE_CORE();
    ProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    // The node: a core whose Shadowsocks inbound sends everything on directly.
    const std::string folder = (root() / "node").string();
    writeFile(root() / "node" / "config.yaml",
              "log-level: warning\nmode: rule\nipv6: false\ndns:\n  enable: false\n"
              "listeners:\n  - name: ss-in\n    type: shadowsocks\n    listen: 127.0.0.1\n"
              "    port: " +
                  std::to_string(nodePort_) +
                  "\n    cipher: aes-128-gcm\n    password: \"demo-node-secret\"\n"
                  "    udp: false\nrules:\n  - MATCH,DIRECT\n");
    ASSERT_TRUE(node_.start({corePath(), "-d", folder, "-f", folder + "/config.yaml"}, {},
                            (root() / "node.log").string()));
    for (const auto& [schema, key, value] :
         std::vector<std::array<std::string, 3>>{{"org.gnome.system.proxy", "mode", "'none'"},
                                                 {"org.gnome.system.proxy.http", "host", "''"}}) {
      auto run = tovira::base::runProcess({"gsettings", "set", schema, key, value});
      ASSERT_EQ(tovira::base::runUntilComplete(run).exitCode, 0);
    }
  }
  std::vector<std::string> standInArguments() const override {
    // No account: the program starts as a guest.
    return {"--https", "--ss-node", "Demo Tokyo", std::to_string(nodePort_), "demo-node-secret"};
  }

  int nodePort_ = freePort();
  ChildProcess node_;
};

TEST_F(GuestConnect, AGuestConnectsFromTheTrayWithoutTheInternet) {
  startProgram();
  // The tray offers a refresh once the guest grant is held.
  ASSERT_TRUE(eventually([&] { return trayItemEnabled("Refresh data"); }, 60000)) << programLog();
  ASSERT_TRUE(trayItemEnabled("Connect"));
  chooseTrayItem("Connect");
  ASSERT_TRUE(eventually(
      [&] {
        return gsettingsGet("org.gnome.system.proxy", "mode") == "'manual'" &&
               gsettingsGet("org.gnome.system.proxy.http", "host") == "'127.0.0.1'";
      },
      60000))
      << programLog();
  const std::string port = gsettingsGet("org.gnome.system.proxy.http", "port");

  // Through the mixed port and the node to the stand-in's check address.
  const std::string check = standInVariable("TOVIRA_DEV_CHECK_URLS");
  auto request = tovira::base::runProcess({"curl", "--silent", "--max-time", "10", "--noproxy", "",
                                           "--proxy", "http://127.0.0.1:" + port, "--output",
                                           "/dev/null", "--write-out", "%{http_code}", check});
  EXPECT_EQ(tovira::base::runUntilComplete(request).stdoutText, "204");

  chooseTrayItem("Disconnect");
  EXPECT_TRUE(
      eventually([&] { return gsettingsGet("org.gnome.system.proxy", "mode") == "'none'"; }, 60000))
      << programLog();
  chooseTrayItem("Exit TOVIRA");
  EXPECT_TRUE(program().waitForExit(20000)) << programLog();
}

} // namespace
