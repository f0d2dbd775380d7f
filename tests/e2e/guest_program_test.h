#pragma once

// A guest on a machine without the internet, as the demo runs: the stand-in grants guest access
// over a node that a local proxy core plays (Shadowsocks on loopback, everything sent on
// directly), and the development build takes the stand-in's guest key and connection-check
// address. The desktop's proxy settings start as the user's own.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/loop.h"
#include "base/process.h"
#include "base/text.h"
#include "e2e/program_harness.h"

namespace tovira::testing {

inline int freeLoopbackPort() {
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

inline std::string gsettingsGet(const std::string& schema, const std::string& key) {
  auto run = base::runProcess({"gsettings", "get", schema, key});
  return base::trimText(base::runUntilComplete(run).stdoutText);
}

inline bool gsettingsSet(const std::string& schema, const std::string& key,
                         const std::string& value) {
  auto run = base::runProcess({"gsettings", "set", schema, key, value});
  return base::runUntilComplete(run).exitCode == 0;
}

class GuestProgramTest : public ProgramTest {
protected:
  void SetUp() override {
    TOVIRA_REQUIRE_CORE();
    ProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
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
    for (const auto& [schema, key, value] : userProxySettings())
      ASSERT_TRUE(gsettingsSet(schema, key, value)) << schema << " " << key;
  }
  std::vector<std::string> standInArguments() const override {
    // No account: the program starts as a guest.
    return {"--https", "--ss-node", "Demo Tokyo", std::to_string(nodePort_), "demo-node-secret"};
  }
  // The user's own desktop proxy settings before the program takes over.
  virtual std::vector<std::array<std::string, 3>> userProxySettings() const {
    return {{"org.gnome.system.proxy", "mode", "'none'"},
            {"org.gnome.system.proxy.http", "host", "''"}};
  }

  // Whether the desktop proxy points at the program's mixed port on loopback.
  static bool proxiedThroughProgram() {
    return gsettingsGet("org.gnome.system.proxy", "mode") == "'manual'" &&
           gsettingsGet("org.gnome.system.proxy.http", "host") == "'127.0.0.1'";
  }
  // The answer's status of a request to the stand-in's check address, sent through the proxy
  // the desktop names, as an application that follows the desktop's settings sends it.
  std::string requestThroughDesktopProxy() {
    const std::string port = gsettingsGet("org.gnome.system.proxy.http", "port");
    const std::string check = standInVariable("TOVIRA_DEV_CHECK_URLS");
    auto request = base::runProcess({"curl", "--silent", "--max-time", "10", "--noproxy", "",
                                     "--proxy", "http://127.0.0.1:" + port, "--output", "/dev/null",
                                     "--write-out", "%{http_code}", check});
    return base::runUntilComplete(request).stdoutText;
  }

  // The processes the program started, without the node this test started itself (its files
  // are in the test's folder too).
  std::vector<pid_t> startedByProgram() {
    std::vector<pid_t> out = programProcesses();
    out.erase(std::remove(out.begin(), out.end(), node_.pid()), out.end());
    return out;
  }

  int nodePort_ = freeLoopbackPort();
  ChildProcess node_;
};

} // namespace tovira::testing
