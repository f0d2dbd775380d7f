#pragma once

// Network namespaces for tests that need addresses of their own: a private copy of loopback for
// the whole test, or two namespaces joined by a veth pair. Both need root (CI runs as root);
// elsewhere they report why they cannot run.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tovira::testing {

// Moves the calling thread (and so every child it starts afterwards) into a new network
// namespace with only loopback, brought up. Ports there belong to this test alone. Gives false
// with `reason` set when that is not possible.
bool isolateNetwork(std::string* reason);

// Two namespaces, "a" and "b", joined by a veth pair on 10.231.x.0/24: `addressA` on the a side,
// `addressB` on the b side; and, when asked, further peers of a. Removed again on destruction,
// when a thread that entered one of them goes back to the namespace it came from.
class NamespacePair {
public:
  NamespacePair();
  ~NamespacePair();
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }
  const std::string& nameA() const { return nameA_; }
  const std::string& nameB() const { return nameB_; }
  const std::string& interfaceA() const { return interfaceA_; }
  const std::string& addressA() const { return addressA_; }
  const std::string& addressB() const { return addressB_; }
  // Moves the calling thread into namespace a or b. Sockets it opens belong to that namespace
  // for their whole life, wherever the thread goes afterwards.
  bool enterA();
  bool enterB();
  // Another namespace joined to a by a veth pair of its own, on a subnet of its own, whose pings
  // are answered `delay` late: its kernel answers none, and a thread of the pair answers each
  // one once that time has passed (a queue that delays, netem, is not in every kernel). Gives
  // the peer's address, or "" with `failure()` set.
  std::string addPeer(std::chrono::milliseconds delay);

private:
  static void dropStale(const std::string& name);
  bool run(const std::string& command);
  bool enter(const std::string& name);
  std::string nameA_;
  std::string nameB_;
  std::string interfaceA_ = "lat0";
  std::string addressA_;
  std::string addressB_;
  std::vector<std::string> peers_;
  std::atomic<bool> stopAnswering_{false};
  std::vector<std::thread> answering_;
  // Where the thread that first entered one of the namespaces came from.
  int home_ = -1;
  bool ready_ = false;
  std::string failure_;
};

// Runs a shell command line (test set-up only) and gives its exit status.
int runShell(const std::string& command, std::string* output = nullptr);

} // namespace tovira::testing
