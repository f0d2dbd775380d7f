/*
 * Builds throwaway networks by running `ip` commands through a shell, and moves threads between
 * them with `unshare` and `setns`. A pair is built whole in its constructor, and the first step
 * that fails ends the chain and leaves its text in `failure_`. Peers are added later, each with a
 * background thread that answers pings on a raw socket. The destructor stops those threads,
 * returns to the first namespace and only then deletes the names.
 */
#include "support/network_namespace.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>

#include <glib.h>

namespace tovira::testing {

// Blocks until the command ends. The output is all of stdout followed by all of stderr, not the
// order they were written in. A shell that cannot start gives -1, with GLib's message as output.
int runShell(const std::string& command, std::string* output) {
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                    &out, &err, &status, &error)) {
    if (output)
      *output = error->message;
    g_error_free(error);
    return -1;
  }
  if (output)
    *output = std::string(out ? out : "") + (err ? err : "");
  g_free(out);
  g_free(err);
  // The raw wait status packs the exit code, so exit 2 arrives as 512 and is unpacked here. A
  // shell killed by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// The internet checksum: big-endian 16-bit words are summed, an odd last byte counts as a high
// byte, and the result is inverted. Words 0x0000, 0x1234 and 0x0001 sum to 0x1235 and give 0xedca,
// returned in network order.
std::uint16_t icmpChecksum(const unsigned char* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2)
    sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2)
    sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  // One fold can carry again: 0x1ffff becomes 0x10000, and only the second round gives 1.
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<std::uint16_t>(~sum));
}

// Answers the echo requests that reach `socket` (a raw ICMP socket), each `delay` after it
// arrived, until `stop` is set.
void answerPings(int socket, std::chrono::milliseconds delay, const std::atomic<bool>& stop) {
  unsigned char packet[2048];
  while (!stop) {
    pollfd ready{socket, POLLIN, 0};
    // The 50 ms limit lets the loop notice `stop` while no ping arrives.
    if (::poll(&ready, 1, 50) <= 0)
      continue;
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t size =
        ::recvfrom(socket, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    // A raw socket hands over the IP header too.
    const std::size_t header = size > 0 ? (packet[0] & 0x0f) * 4u : 0;
    // The header length is counted in 4-byte words, so the usual 5 means 20 bytes, and anything
    // under 28 is too short to hold an ICMP header as well.
    if (size <= 0 || static_cast<std::size_t>(size) < header + sizeof(icmphdr))
      continue;
    auto* icmp = reinterpret_cast<icmphdr*>(packet + header);
    if (icmp->type != ICMP_ECHO)
      continue;
    std::this_thread::sleep_for(delay);
    const std::size_t length = static_cast<std::size_t>(size) - header;
    // The request becomes its own reply in place, which keeps the identifier, sequence number and
    // payload the sender matches on.
    icmp->type = ICMP_ECHOREPLY;
    // The checksum field is part of the summed data and has to be zero while the sum is made.
    icmp->checksum = 0;
    icmp->checksum = icmpChecksum(packet + header, length);
    ::sendto(socket, icmp, length, 0, reinterpret_cast<sockaddr*>(&from), fromSize);
  }
  ::close(socket);
}

} // namespace

// `reason` must not be null. Once `unshare` has succeeded the thread stays in the new namespace,
// even when the loopback step fails.
bool isolateNetwork(std::string* reason) {
  if (::geteuid() != 0) {
    *reason = "needs root (network namespaces); CI runs as root";
    return false;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    *reason = std::string("cannot make a network namespace: ") + std::strerror(errno);
    return false;
  }
  std::string output;
  // Loopback starts out down in a new namespace. The shell is a child of this thread, so `ip` acts
  // on the new one.
  if (runShell("ip link set lo up", &output) != 0) {
    *reason = "cannot bring loopback up: " + output;
    return false;
  }
  return true;
}

NamespacePair::NamespacePair() {
  if (::geteuid() != 0) {
    // The names are still empty here, so the destructor finds nothing to delete.
    failure_ = "needs root (network namespaces); CI runs as root";
    return;
  }
  const unsigned id = static_cast<unsigned>(::getpid());
  nameA_ = "tovira-" + std::to_string(id) + "-a";
  nameB_ = "tovira-" + std::to_string(id) + "-b";
  // A subnet per process, so tests running side by side never share one.
  const std::string subnet = "10.231." + std::to_string(id % 250) + ".";
  addressA_ = subnet + "1";
  addressB_ = subnet + "2";
  // A name holds this process's id, so one that exists already was left by an ended process
  // that had the same id (killed before its clean-up): it is stale and goes first.
  dropStale(nameA_);
  dropStale(nameB_);
  // The order matters: both namespaces must exist before the veth pair is made, since its far end
  // is placed straight into b.
  ready_ = run("ip netns add " + nameA_) && run("ip netns add " + nameB_) &&
           run("ip -n " + nameA_ + " link add " + interfaceA_ + " type veth peer name lat1 netns " +
               nameB_) &&
           run("ip -n " + nameA_ + " addr add " + addressA_ + "/24 dev " + interfaceA_) &&
           run("ip -n " + nameB_ + " addr add " + addressB_ + "/24 dev lat1") &&
           run("ip -n " + nameA_ + " link set lo up") &&
           run("ip -n " + nameB_ + " link set lo up") &&
           run("ip -n " + nameA_ + " link set " + interfaceA_ + " up") &&
           run("ip -n " + nameB_ + " link set lat1 up");
}

NamespacePair::~NamespacePair() {
  // The threads loop until they see this flag, so it is set before the joins. They also read it by
  // reference and must end before the members do.
  stopAnswering_ = true;
  for (auto& thread : answering_)
    thread.join();
  // `setns` moves the calling thread, so the pair has to be destroyed on the thread that entered a
  // namespace.
  if (home_ >= 0) {
    ::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
  for (const auto& peer : peers_)
    runShell("ip netns del " + peer + " 2>/dev/null");
  if (!nameA_.empty())
    runShell("ip netns del " + nameA_ + " 2>/dev/null");
  if (!nameB_.empty())
    runShell("ip netns del " + nameB_ + " 2>/dev/null");
}

void NamespacePair::dropStale(const std::string& name) {
  runShell("ip netns del " + name + " 2>/dev/null");
}

bool NamespacePair::run(const std::string& command) {
  std::string output;
  if (runShell(command, &output) == 0)
    return true;
  // Holds the latest failure only; a later success does not clear it.
  failure_ = command + ": " + output;
  return false;
}

bool NamespacePair::enterA() {
  return enter(nameA_);
}

bool NamespacePair::enterB() {
  return enter(nameB_);
}

std::string NamespacePair::addPeer(std::chrono::milliseconds delay) {
  if (!ready_)
    return "";
  const std::size_t index = peers_.size();
  const std::string name = nameA_.substr(0, nameA_.size() - 1) + "p" + std::to_string(index);
  // Subnets 10.232.x.0/24 onwards, beside the pair's own.
  const std::string subnet = "10." + std::to_string(232 + index) + "." +
                             std::to_string(static_cast<unsigned>(::getpid()) % 250) + ".";
  const std::string hub = "hub" + std::to_string(index);
  dropStale(name);
  if (!run("ip netns add " + name))
    return "";
  // Recorded as soon as the namespace exists, so the destructor removes it even if a later step
  // fails.
  peers_.push_back(name);
  const bool made =
      run("ip -n " + nameA_ + " link add " + hub + " type veth peer name peer netns " + name) &&
      run("ip -n " + nameA_ + " addr add " + subnet + "1/24 dev " + hub) &&
      run("ip -n " + name + " addr add " + subnet + "2/24 dev peer") &&
      run("ip -n " + name + " link set lo up") && run("ip -n " + name + " link set peer up") &&
      run("ip -n " + nameA_ + " link set " + hub + " up") &&
      run("ip netns exec " + name + " sh -c 'echo 1 >/proc/sys/net/ipv4/icmp_echo_ignore_all'");
  if (!made)
    return "";
  // The answering socket belongs to the peer: the calling thread steps in to make it.
  const int here = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int socket = -1;
  // The way back is opened before stepping in; without it the thread stays where it is.
  if (here >= 0 && enter(name)) {
    socket = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (socket < 0)
      failure_ = std::string("raw ICMP socket: ") + std::strerror(errno);
    ::setns(here, CLONE_NEWNET);
  }
  if (here >= 0)
    ::close(here);
  if (socket < 0)
    return "";
  // The thread takes over the socket and closes it when it stops.
  answering_.emplace_back(answerPings, socket, delay, std::cref(stopAnswering_));
  return subnet + "2";
}

bool NamespacePair::enter(const std::string& name) {
  // Set on the first entry only, so entering a and then b still leads back to the starting point.
  if (home_ < 0)
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const std::string path = "/run/netns/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    failure_ = "cannot open " + path;
    return false;
  }
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  // `errno` is read before `close`, which could overwrite it.
  if (!entered)
    failure_ = std::string("setns: ") + std::strerror(errno);
  ::close(fd);
  return entered;
}

} // namespace tovira::testing
