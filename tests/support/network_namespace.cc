#include "support/network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <glib.h>

namespace tovira::testing {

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
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
  if (runShell("ip link set lo up", &output) != 0) {
    *reason = "cannot bring loopback up: " + output;
    return false;
  }
  return true;
}

NamespacePair::NamespacePair() {
  if (::geteuid() != 0) {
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
  if (!nameA_.empty())
    runShell("ip netns del " + nameA_ + " 2>/dev/null");
  if (!nameB_.empty())
    runShell("ip netns del " + nameB_ + " 2>/dev/null");
}

bool NamespacePair::run(const std::string& command) {
  std::string output;
  if (runShell(command, &output) == 0)
    return true;
  failure_ = command + ": " + output;
  return false;
}

bool NamespacePair::enterA() {
  return enter(nameA_);
}

bool NamespacePair::enterB() {
  return enter(nameB_);
}

bool NamespacePair::enter(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    failure_ = "cannot open " + path;
    return false;
  }
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  if (!entered)
    failure_ = std::string("setns: ") + std::strerror(errno);
  ::close(fd);
  return entered;
}

} // namespace tovira::testing
