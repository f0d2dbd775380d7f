#pragma once

// A guest on a machine without the internet, as the demo runs: the stand-in grants guest access
// over a node that a local proxy core plays, and the development build takes the stand-in's
// guest key and connection-check address. The node serves Shadowsocks and, for the usage
// scenes, VLESS/REALITY and Hysteria2 with fixed test keys, and sends everything on directly;
// its log names the listener each connection came in by. The desktop's proxy settings start as
// the user's own.
//
// As root the node and the check address sit in a network namespace of their own, reached over
// a veth pair from the namespace where the desktop, the stand-in and the program run: a request
// through the desktop's proxy crosses a real link to the node, and the destination has an
// address the program's side has no route to. Elsewhere all of it shares loopback.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/loop.h"
#include "base/process.h"
#include "base/text.h"
#include "e2e/program_harness.h"
#include "support/network_namespace.h"
#include "support/scene_node_keys.h"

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
    // Before anything starts: the desktop, the stand-in and the program are made on this side.
    if (network().ready()) {
      ASSERT_TRUE(network().enterA()) << network().failure();
    }
    ProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    const std::string folder = (root() / "node").string();
    writeFile(root() / "node" / "config.yaml", nodeConfiguration());
    // The core reads certificates only inside its own folder.
    const std::string tls = std::string(TOVIRA_SOURCE_DIR) + "/tests/support/tls/";
    for (const char* file : {"server.pem", "server-key.pem"})
      std::filesystem::copy_file(tls + file, root() / "node" / file);
    onTheNodeSide([&] {
      ASSERT_TRUE(node_.start({corePath(), "-d", folder, "-f", folder + "/config.yaml"}, {},
                              (root() / "node.log").string()));
    });
    for (const auto& [schema, key, value] : userProxySettings())
      ASSERT_TRUE(gsettingsSet(schema, key, value)) << schema << " " << key;
  }
  void TearDown() override {
    // What the node saw, for a failure's reader.
    if (HasFailure()) {
      std::ifstream log(root() / "node.log");
      std::cerr << "node log:\n" << log.rdbuf() << std::endl;
    }
    ProgramTest::TearDown();
  }
  std::vector<std::string> standInArguments() const override {
    // No account: the program starts as a guest.
    std::vector<std::string> arguments{"--https",
                                       "--ss-node",
                                       "Demo Tokyo",
                                       std::to_string(nodePort_),
                                       "demo-node-secret",
                                       "--scene-node",
                                       std::to_string(realityPort_),
                                       std::to_string(hysteria2Port_),
                                       certificateFile()};
    if (network().ready())
      arguments.insert(arguments.end(), {"--node-host", nodeAddress(), "--checks-at",
                                         network().nameB(), kDestinationAddress});
    return arguments;
  }
  // The node core's configuration: a listener for each variant the stand-in names (and a TLS
  // server on the node's loopback that REALITY borrows its handshake from), each one's traffic
  // sent on directly under a name of its own that the log shows: "using via-hysteria2".
  std::string nodeConfiguration() const {
    const std::string address = nodeAddress();
    const std::string certificate =
        "    certificate: ./server.pem\n    private-key: ./server-key.pem\n";
    return "log-level: info\nmode: rule\nipv6: false\ndns:\n  enable: false\nlisteners:\n"
           "  - name: ss-in\n    type: shadowsocks\n    listen: " +
           address + "\n    port: " + std::to_string(nodePort_) +
           "\n    cipher: aes-128-gcm\n    password: \"demo-node-secret\"\n    udp: false\n"
           "  - name: reality-in\n    type: vless\n    listen: " +
           address + "\n    port: " + std::to_string(realityPort_) +
           "\n    users:\n      - username: demo\n        uuid: " + kSceneNodeUuid +
           "\n        flow: " + kSceneNodeFlow +
           "\n    reality-config:\n      dest: 127.0.0.1:" + std::to_string(handshakePort_) +
           "\n      private-key: " + kRealityPrivateKey + "\n      short-id:\n        - " +
           kRealityShortId + "\n      server-names:\n        - " + kRealityServerName +
           "\n  - name: handshake\n    type: vless\n    listen: 127.0.0.1\n    port: " +
           std::to_string(handshakePort_) +
           "\n    users:\n      - username: nobody\n        uuid: " + kSceneNodeUuid + "\n" +
           certificate + "  - name: hysteria2-in\n    type: hysteria2\n    listen: " + address +
           "\n    port: " + std::to_string(hysteria2Port_) + "\n    users:\n      demo: \"" +
           kHysteria2Password + "\"\n" + certificate +
           "proxies:\n  - name: via-ss\n    type: direct\n  - name: via-reality\n    type: direct\n"
           "  - name: via-hysteria2\n    type: direct\n"
           "rules:\n  - IN-NAME,ss-in,via-ss\n  - IN-NAME,reality-in,via-reality\n"
           "  - IN-NAME,hysteria2-in,via-hysteria2\n  - MATCH,DIRECT\n";
  }
  // How many connections to the check address the node sent on after they came in by
  // `listener` ("ss", "reality", "hysteria2"), as its log tells.
  int nodeRequestsBy(const std::string& listener) {
    std::string destination = standInVariable("TOVIRA_DEV_CHECK_URLS");
    destination = destination.substr(destination.find("://") + 3);
    destination = destination.substr(0, destination.find('/'));
    std::ifstream file(root() / "node.log");
    int count = 0;
    for (std::string line; std::getline(file, line);) {
      if (line.find("--> " + destination + " ") != std::string::npos &&
          line.find("using via-" + listener + "\"") != std::string::npos)
        ++count;
    }
    return count;
  }
  static std::string certificateFile() {
    return std::string(TOVIRA_SOURCE_DIR) + "/tests/support/tls/server.pem";
  }
  // The node's address as the service gives it.
  std::string nodeAddress() const { return network().ready() ? network().addressB() : "127.0.0.1"; }
  // Runs `start` with this thread on the node's side of the link, so what it starts lives
  // there; the thread comes back afterwards.
  template <class Start> void onTheNodeSide(Start start) {
    if (!network().ready()) {
      start();
      return;
    }
    ASSERT_TRUE(network().enterB()) << network().failure();
    start();
    ASSERT_TRUE(network().enterA()) << network().failure();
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

  // The answer's status of the same request sent straight, past the desktop's proxy: "000"
  // when nothing answers, as for an address that only the node's side can reach.
  std::string requestPastDesktopProxy() {
    auto request = base::runProcess({"curl", "--silent", "--max-time", "5", "--noproxy", "*",
                                     "--output", "/dev/null", "--write-out", "%{http_code}",
                                     standInVariable("TOVIRA_DEV_CHECK_URLS")});
    return base::runUntilComplete(request).stdoutText;
  }
  // Whether the node and the check address sit behind a veth pair (as root).
  static bool nodeBehindLink() { return network().ready(); }

  // The processes the program started, without the node this test started itself (its files
  // are in the test's folder too).
  std::vector<pid_t> startedByProgram() {
    std::vector<pid_t> out = programProcesses();
    out.erase(std::remove(out.begin(), out.end(), node_.pid()), out.end());
    return out;
  }

  // TEST-NET-3: an address no real network uses, on the node's side only.
  static constexpr const char* kDestinationAddress = "203.0.113.1";
  // One network for the whole test program, made before its desktop, which lives in it as long.
  static NamespacePair& network() {
    static NamespacePair pair;
    static const bool addressed = [] {
      std::string output;
      if (pair.ready() &&
          runShell("ip -n " + pair.nameB() + " addr add " + kDestinationAddress + "/32 dev lo",
                   &output) != 0) {
        ADD_FAILURE() << "cannot give the node's side the destination's address: " << output;
        return false;
      }
      return true;
    }();
    (void)addressed;
    return pair;
  }
  int nodePort_ = freeLoopbackPort();
  int realityPort_ = freeLoopbackPort();
  int hysteria2Port_ = freeLoopbackPort();
  int handshakePort_ = freeLoopbackPort();
  ChildProcess node_;
};

} // namespace tovira::testing
