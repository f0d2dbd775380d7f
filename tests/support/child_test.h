#pragma once

// Runs one test of the running test program again in a child process, with extra environment.
// Tests use it for what must not happen in their own process: a keyring that is gone (libsecret
// keeps its bus connection for the life of a process), a keyring that is locked (the test
// session's one keyring is shared by every test running at the time), or a kill in the middle
// of an operation.

#include <string>
#include <utility>
#include <vector>

namespace tovira::testing {

struct ChildTestRun {
  // The child exited with 0 and reported the test as passed.
  bool passed = false;
  // The child was ended by SIGKILL (a test that kills itself at a chosen step).
  bool killed = false;
  // Its standard output, for failure messages.
  std::string output;
};

// Runs the test named `test` ("Suite.Name") of this program with `environment` added.
ChildTestRun runOwnTestInChild(const std::string& test,
                               const std::vector<std::pair<std::string, std::string>>& environment);

// The same, inside a session bus and a gnome-keyring of the child's own (in a temporary folder,
// unlocked as the test session's is), which end with it. No display is given, so an unlock
// prompt cannot be shown and ends unanswered, as when the user dismisses it.
ChildTestRun
runOwnTestWithPrivateKeyring(const std::string& test,
                             const std::vector<std::pair<std::string, std::string>>& environment);

// Locks or unlocks the default collection of the keyring on this process's session bus, without
// a prompt; unlocking takes the password `runOwnTestWithPrivateKeyring` unlocked it with.
void setKeyringLocked(bool locked);

// A session bus address that leads nowhere: a desktop session whose keyring is gone.
std::string unreachableSessionBus();

} // namespace tovira::testing
