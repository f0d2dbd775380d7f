/*
 * Finds the addresses from which a direct measurement can start, in two passes over one getifaddrs
 * list. The first pass reads the link-level entries, which carry the index and hardware address,
 * and keeps the interfaces that pass the filter. The second collects the IPv4 and IPv6 addresses
 * of those interfaces by name. The list must stay allocated until both passes are done.
 */
#include "tovira-service/direct_interfaces.h"

#include <algorithm>
#include <cstdio>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>

#include <gio/gio.h>

#include "base/text.h"
#include "tovira-service/messages.h"

namespace tovira::service {

namespace {

// Words in an interface's name or hardware address that mark it as a tunnel, a bridge of a
// virtual machine or container, or a VPN.
constexpr const char* kVirtualWords[] = {
    "tun",    "wintun",     "tap",     "tovira", "clash",     "mihomo",   "loopback", "hyper-v",
    "vmware", "virtualbox", "virtual", "docker", "tailscale", "zerotier", "npcap",
};

// Joins the bytes as two-digit hex with colons, so {0x02, 0x4a, 0xff} becomes "02:4a:ff".
std::string hardwareText(const std::vector<unsigned char>& address) {
  std::string text;
  for (std::size_t i = 0; i < address.size(); ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", address[i]);
    if (i)
      text += ':';
    text += byte;
  }
  return text;
}

// Whether the address can carry a measurement: not loopback, multicast, unspecified or
// link-local.
std::optional<std::string> usableAddress(const sockaddr* address) {
  // The length follows from the family, so callers must pass only AF_INET or AF_INET6 addresses.
  GSocketAddress* socketAddress = g_socket_address_new_from_native(
      const_cast<sockaddr*>(address),
      address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  if (!socketAddress)
    return std::nullopt;
  GInetAddress* inet = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(socketAddress));
  std::optional<std::string> text;
  if (!g_inet_address_get_is_loopback(inet) && !g_inet_address_get_is_multicast(inet) &&
      !g_inet_address_get_is_any(inet) && !g_inet_address_get_is_link_local(inet)) {
    char* chars = g_inet_address_to_string(inet);
    text = chars;
    g_free(chars);
  }
  g_object_unref(socketAddress);
  return text;
}

} // namespace

bool isDirectInterface(const std::string& name, const std::vector<unsigned char>& hardwareAddress,
                       unsigned flags) {
  if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || hardwareAddress.empty())
    return false;
  // The words are matched anywhere in the lowercased text, so "Docker0" is turned down by "docker"
  // and "tun0" by "tun".
  const std::string label = base::asciiLower(name + " " + hardwareText(hardwareAddress));
  for (const char* word : kVirtualWords) {
    if (label.find(word) != std::string::npos)
      return false;
  }
  return true;
}

std::vector<DirectInterface> directInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    throw ServiceError("no direct network interface found");

  struct Candidate {
    int index;
    std::string name;
  };
  std::vector<Candidate> candidates;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // Entries without an address are legal in this list and must be skipped before the family is
    // read.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET)
      continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    std::vector<unsigned char> hardware(link->sll_addr, link->sll_addr + link->sll_halen);
    if (isDirectInterface(it->ifa_name, hardware, it->ifa_flags)) {
      candidates.push_back({link->sll_ifindex, it->ifa_name});
    }
  }
  // Orders the interfaces by kernel index, so indexes 3 and 2 come out as 2 and 3; the entries
  // below keep this order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.index < b.index; });

  std::vector<DirectInterface> entries;
  for (const auto& candidate : candidates) {
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      if (!it->ifa_addr || candidate.name != it->ifa_name)
        continue;
      const int family = it->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6)
        continue;
      // An interface whose addresses are all unusable adds no entry, while one with an IPv4 and a
      // global IPv6 address adds two.
      if (auto address = usableAddress(it->ifa_addr)) {
        entries.push_back({candidate.index, candidate.name, *address, family == AF_INET6});
      }
    }
  }
  ::freeifaddrs(list);
  // Reached both when no interface passed the filter and when those that did had no usable
  // address.
  if (entries.empty())
    throw ServiceError("no direct network interface found");
  return entries;
}

} // namespace tovira::service
