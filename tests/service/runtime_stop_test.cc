#include "tovira-service/runtime_stop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/loop.h"
#include "base/process.h"
#include "support/sandbox.h"

namespace tovira::service {
namespace {

namespace fs = std::filesystem;

class RuntimeStop : public tovira::testing::Sandbox {
protected:
  static base::ChildProcess start(const std::vector<std::string>& argv) {
    base::StartOptions quiet;
    quiet.inheritStreams = false;
    return base::startProcess(argv, quiet);
  }
  // A copy of sleep named like one of the runtime's programs.
  fs::path runtimeProgram(const std::string& name) {
    const fs::path program = root() / "bin" / name;
    fs::create_directories(program.parent_path());
    fs::copy_file("/usr/bin/sleep", program, fs::copy_options::overwrite_existing);
    return program;
  }
  static base::UniqueFd pidfdOf(pid_t pid) {
    return base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  // Whether the child ended by `signal`; the real-time bound only guards against a hang.
  static bool endedBy(base::ChildProcess& child, int signal) {
    auto exited = child.exited();
    if (!base::runLoopUntil([&] { return exited.done(); }, 20000))
      return false;
    return exited.result().signal == signal;
  }
};

TEST_F(RuntimeStop, SignalsOnlyTheRuntimeThePidfdPins) {
  for (const char* name : {"TOVIRAService", "TOVIRACore"}) {
    auto runtime = start({runtimeProgram(name).string(), "1000"});
    auto pidfd = pidfdOf(runtime.pid());
    ASSERT_TRUE(pidfd);
    EXPECT_EQ(stopRuntimeThroughPidfd(pidfd.get()), 0) << name;
    EXPECT_TRUE(endedBy(runtime, SIGTERM)) << name;
    // Ended and reaped, so its pid may belong to anyone now: nothing is signalled.
    EXPECT_EQ(stopRuntimeThroughPidfd(pidfd.get()), 0) << name;
  }

  // Another program is refused.
  auto other = start({"sleep", "1000"});
  auto otherPidfd = pidfdOf(other.pid());
  EXPECT_EQ(stopRuntimeThroughPidfd(otherPidfd.get()), 1);
  EXPECT_TRUE(other.running());
  other.sendSignal(SIGKILL);
  EXPECT_TRUE(endedBy(other, SIGKILL));

  // A descriptor that is no pidfd is refused.
  base::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(stopRuntimeThroughPidfd(null.get()), 1);
}

} // namespace
} // namespace tovira::service
