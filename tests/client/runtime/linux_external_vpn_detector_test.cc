#include "runtime/linux_external_vpn_detector.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/loop.h"
#include "runtime/runtime_controller.h"
#include "support/manual_clock.h"
#include "support/network_namespace.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;

TEST(LinuxExternalVpnDetector, NetworkManagerConnections) {
  const struct {
    const char* output;
    std::optional<std::string> conflict;
  } cases[] = {
      {"802-3-ethernet:eth0:activated\nwireguard:wg0:activated\n", "wg0"},
      {"vpn:--:activated\n", "vpn"},
      {"vpn::activated\n", "vpn"},
      {"tun:TOVIRA:activated\nwireguard:tovira:activated\n", std::nullopt},
      {"wireguard:wg0:activating\n", std::nullopt},
      {"wireguard:wg0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::nmcliConflict(c.output), c.conflict) << c.output;
}

// The real `ip` in a network namespace of the test's own, holding TUN devices; `nmcli` is a
// script on PATH.
class KernelVpnState : public testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root (network namespaces, TUN devices); CI runs as root";
    std::string reason;
    if (!testing::isolateNetwork(&reason))
      GTEST_SKIP() << reason;
    const fs::path bin = root() / "bin";
    fs::create_directories(bin);
    setEnv("PATH", bin.string() + ":" + std::getenv("PATH"));
    nmcliPrints("");
  }
  void nmcliPrints(const std::string& text) {
    const fs::path script = root() / "bin" / "nmcli";
    testing::writeFile(script, "#!/bin/sh\nprintf '" + text + "'\n");
    ::chmod(script.c_str(), 0755);
  }
  static void sh(const std::string& command) {
    std::string output;
    ASSERT_EQ(testing::runShell(command, &output), 0) << command << ": " << output;
  }
  void TearDown() override {
    for (int fd : tunFds_)
      ::close(fd);
    Sandbox::TearDown();
  }
  // Makes TUN device `name` and holds it open, as a VPN program does: only then has it a
  // carrier, and its routes are not marked "linkdown".
  void tun(const std::string& name, const std::string& address) {
    sh("ip tuntap add dev " + name + " mode tun && ip addr add " + address + " dev " + name +
       " && ip link set " + name + " up");
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(fd, TUNSETIFF, &request), 0) << std::strerror(errno);
    tunFds_.push_back(fd);
  }
  std::vector<int> tunFds_;

  std::optional<std::string> conflict() {
    return base::runUntilComplete(LinuxExternalVpnDetector().activeConflict());
  }
};

TEST_F(KernelVpnState, TunnelsThatTakeAllTrafficConflict) {
  EXPECT_EQ(conflict(), std::nullopt);
  tun("vpn0", "10.99.0.1/24");
  sh("ip route add 0.0.0.0/1 dev vpn0");
  EXPECT_EQ(conflict(), std::nullopt);
  sh("ip route add 128.0.0.0/1 dev vpn0");
  EXPECT_EQ(conflict(), "vpn0");
  EXPECT_THROW(base::runUntilComplete(LinuxExternalVpnDetector().requireNoConflict()),
               LinuxExternalVpnConflictException);
  // A link that is down does not count.
  sh("ip link set vpn0 down");
  EXPECT_EQ(conflict(), std::nullopt);
  // Our own device is never a conflict.
  tun("TOVIRA", "10.98.0.1/24");
  sh("ip route add 0.0.0.0/1 dev TOVIRA && ip route add 128.0.0.0/1 dev TOVIRA");
  EXPECT_EQ(conflict(), std::nullopt);
  base::runUntilComplete(LinuxExternalVpnDetector().requireNoConflict());
  // NetworkManager's word comes first.
  nmcliPrints("wireguard:wg7:activated\\n");
  EXPECT_EQ(conflict(), "wg7");
}

TEST_F(KernelVpnState, ADefaultRouteInATableOfItsOwnCountsThroughABroadRule) {
  tun("wgx", "10.97.0.1/24");
  sh("ip route add default dev wgx table 51820");
  EXPECT_EQ(conflict(), std::nullopt);
  // Restricted to one user's traffic: not every packet.
  sh("ip rule add not fwmark 0xca6c table 51820 uidrange 1000-1000");
  EXPECT_EQ(conflict(), std::nullopt);
  // Restricted to some ports, one or a range: not every packet either.
  for (const char* ports : {"sport 1000-2000", "dport 5000-6000", "sport 53", "dport 443"}) {
    sh(std::string("ip rule add not fwmark 0xca6c table 51820 ") + ports);
    EXPECT_EQ(conflict(), std::nullopt) << ports;
    sh(std::string("ip rule del not fwmark 0xca6c table 51820 ") + ports);
  }
  sh("ip rule add not fwmark 0xca6c table 51820");
  EXPECT_EQ(conflict(), "wgx");
}

TEST_F(KernelVpnState, TunnelRouteIsReadyWhenOurDeviceTakesAllRoutes) {
  LanSharingCredentials lan;
  LinuxExternalVpnDetector vpn;
  DefaultTOVIRAServiceSupervisor supervisor;
  testing::ManualClock clock;
  TOVIRARuntimeController controller(lan, supervisor, vpn, {.clock = &clock});
  tun("TOVIRA", "198.18.0.1/30");
  sh("ip route add 0.0.0.0/1 dev TOVIRA && ip route add 128.0.0.0/1 dev TOVIRA");
  // Both halves of the address space through our device: ready at the first look. (The
  // listings that are not ready, and the give-up after 15 s, are tested without a namespace.)
  base::runUntilComplete(controller.waitForTunnelRouteReady());
  std::string listing;
  ASSERT_EQ(testing::runShell("ip -4 route show table all", &listing), 0);
  EXPECT_TRUE(detail::hasTOVIRATunnelRoute(listing)) << listing;
  sh("ip route del 128.0.0.0/1 dev TOVIRA");
  ASSERT_EQ(testing::runShell("ip -4 route show table all", &listing), 0);
  EXPECT_FALSE(detail::hasTOVIRATunnelRoute(listing)) << listing;
}

// The give-up after 15 s, and a route that turns up while waiting, against the real `ip` with
// time on the manual clock: time moves only while the wait pauses between two looks, never while
// `ip` runs (its 2 s limit is the only other timer then).
TEST_F(KernelVpnState, TunnelRouteWaitLooksEveryQuarterSecondForFifteenSeconds) {
  LanSharingCredentials lan;
  LinuxExternalVpnDetector vpn;
  DefaultTOVIRAServiceSupervisor supervisor;
  testing::ManualClock clock;
  TOVIRARuntimeController controller(lan, supervisor, vpn, {.clock = &clock});
  tun("TOVIRA", "198.18.0.1/30");
  // Half of the address space only: not the route the wait is for.
  sh("ip route add 0.0.0.0/1 dev TOVIRA");
  // Drives the wait; `whenAt` runs once, during the pause before the look at time `at`.
  const auto drive = [&](const base::Task<void>& waited, std::int64_t at,
                         const std::function<void()>& whenAt) {
    bool ran = false;
    while (!waited.done()) {
      ASSERT_TRUE(base::runLoopUntil(
          [&] {
            const auto due = clock.nextDueMs();
            return waited.done() ||
                   (due && *due - clock.nowMs() <= TOVIRARuntimeController::kTunnelRoutePollMs);
          },
          20000));
      if (waited.done())
        break;
      const std::int64_t due = *clock.nextDueMs();
      if (!ran && due >= at) {
        ran = true;
        whenAt();
      }
      clock.advance(due - clock.nowMs());
    }
  };

  auto givenUp = controller.waitForTunnelRouteReady();
  drive(givenUp, 0, [] {});
  try {
    givenUp.result();
    ADD_FAILURE() << "ready";
  } catch (const base::StateError& error) {
    EXPECT_EQ(error.message(), "TOVIRA TUN route did not become ready: TOVIRA route is absent");
  }
  EXPECT_EQ(clock.nowMs(), TOVIRARuntimeController::kTunnelRouteWaitMs);

  // The other half turns up a second into the wait: the next look finds it.
  const std::int64_t began = clock.nowMs();
  auto ready = controller.waitForTunnelRouteReady();
  drive(ready, began + 1000, [&] { sh("ip route add 128.0.0.0/1 dev TOVIRA"); });
  ready.result();
  EXPECT_EQ(clock.nowMs() - began, 1000);
}

} // namespace
} // namespace tovira
