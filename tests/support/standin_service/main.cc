// Runs the service stand-in on its own, so a person can point a client build at it:
//   standin_service [--https] [--nodes N] [--page-size N] [--delay-ms N]
//                   [--account EMAIL PASSWORD] [--full-account EMAIL PASSWORD]...
//                   [--expired-account EMAIL PASSWORD]... [--ss-node NAME PORT PASSWORD]...
//                   [--node-host ADDRESS] [--checks-at NETNS ADDRESS]
//                   [--scene-node REALITY_PORT HYSTERIA2_PORT CERTIFICATE]
// It answers every route family the client speaks: the node list and manifest, guest access
// (grants signed with a key of its own, proofs checked against the build's proof tag), the
// shop and feedback, messages and the homepage announcement, and, with --account, the account
// routes (sign-in, registration and password reset with e-mail codes, profile, subscription
// ending 30 days from now, wallet, invite card, devices, password change, account deletion). Each
// --full-account is one more account whose devices are all taken: with one, every account may
// have two devices signed in at once, and this one has two signed in elsewhere ("Office desktop"
// and "Phone"), so signing in asks which to sign out. Each --expired-account is one more account
// whose plan ended two days ago, so the service refuses it proxy use. Each
// --ss-node is a Shadowsocks endpoint (aes-128-gcm) on 127.0.0.1:PORT, or on the --node-host
// address; with them the node list is a dozen nodes in several countries, served by those
// endpoints in turn, for accounts and guests alike. A plain-HTTP address beside it answers 204,
// for the connection checks; --checks-at puts that address at ADDRESS inside the network
// namespace NETNS (one that `ip netns` names), behind the nodes, while the service itself stays
// where it was started. --scene-node gives each node two more variants at the same host, for the
// usage scenes: VLESS/REALITY on REALITY_PORT and Hysteria2 on HYSTERIA2_PORT, with the fixed test
// keys of support/scene_node_keys.h; the Hysteria2 variant pins the certificate in the PEM file
// CERTIFICATE by its SHA-256.
//
// It prints its base URL, then the development build's variables that make a client trust it
// and check connections against it (TOVIRA_DEV_GUEST_KEY=..., TOVIRA_DEV_CHECK_URLS=...), one
// a line, and serves until interrupted; every e-mail code it "sends" follows as a line
// "e-mail code for <address> (<purpose>): <code>".

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>

#include "support/loopback_server.h"
#include "support/scene_node_keys.h"
#include "support/service_standin.h"
#include "support/standin_account.h"
#include "support/standin_guest.h"
#include "support/standin_shop.h"

using namespace tovira::testing;

namespace {

struct SsNode {
  std::string name;
  int port;
  std::string password;
};

// Where the nodes are, and the scene variants each one offers beside its Shadowsocks one.
struct NodeEndpoints {
  std::vector<SsNode> ss;
  std::string host = "127.0.0.1";
  int realityPort = 0;
  int hysteria2Port = 0;
  // The SHA-256 of the Hysteria2 listener's certificate, in hexadecimal.
  std::string hysteria2Certificate;
};

// The SHA-256 of the first certificate in the PEM file `path`, in hexadecimal; empty when the
// file holds none.
std::string certificateDigest(const std::string& path) {
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(path.c_str(), &error);
  if (certificate == nullptr) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error->message);
    g_error_free(error);
    return {};
  }
  GByteArray* der = nullptr;
  g_object_get(certificate, "certificate", &der, nullptr);
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, der->data, der->len);
  std::string out = digest;
  g_free(digest);
  g_byte_array_unref(der);
  g_object_unref(certificate);
  return out;
}

// The variants of one node: Shadowsocks, then the scene variants when the endpoints have them.
StandInJson nodeVariants(const std::string& id, const SsNode& endpoint,
                         const NodeEndpoints& endpoints) {
  StandInJson variants = StandInJson::array({{{"id", id + "-ss"},
                                              {"type", "ss"},
                                              {"server", endpoints.host},
                                              {"port", endpoint.port},
                                              {"cipher", "aes-128-gcm"},
                                              {"password", endpoint.password}}});
  if (endpoints.realityPort > 0)
    variants.push_back(
        {{"id", id + "-vless"},
         {"type", "vless"},
         {"server", endpoints.host},
         {"port", endpoints.realityPort},
         {"uuid", kSceneNodeUuid},
         {"flow", kSceneNodeFlow},
         {"security", "reality"},
         {"serverName", kRealityServerName},
         {"network", "tcp"},
         {"reality", {{"publicKey", kRealityPublicKey}, {"shortId", kRealityShortId}}}});
  if (endpoints.hysteria2Port > 0)
    variants.push_back({{"id", id + "-hysteria2"},
                        {"type", "hysteria2"},
                        {"server", endpoints.host},
                        {"port", endpoints.hysteria2Port},
                        {"password", kHysteria2Password},
                        {"certificateSHA256", endpoints.hysteria2Certificate}});
  return variants;
}

// An ISO 8601 time in UTC `days` from now.
std::string daysFromNow(int days) {
  GDateTime* now = g_date_time_new_now_utc();
  GDateTime* later = g_date_time_add_days(now, days);
  gchar* text = g_date_time_format(later, "%Y-%m-%dT%H:%M:%SZ");
  std::string out = text;
  g_free(text);
  g_date_time_unref(later);
  g_date_time_unref(now);
  return out;
}

// The places the demo's nodes stand for; the endpoints behind them are the --ss-node ones.
struct Place {
  const char* city;
  const char* country;
  const char* code;
};
constexpr Place kPlaces[] = {
    {"Tokyo", "Japan", "jp"},
    {"Osaka", "Japan", "jp"},
    {"Singapore", "Singapore", "sg"},
    {"Hong Kong", "Hong Kong", "hk"},
    {"Seoul", "South Korea", "kr"},
    {"Los Angeles", "United States", "us"},
    {"New York", "United States", "us"},
    {"Toronto", "Canada", "ca"},
    {"London", "United Kingdom", "gb"},
    {"Frankfurt", "Germany", "de"},
    {"Amsterdam", "Netherlands", "nl"},
    {"Sydney", "Australia", "au"},
};

constexpr std::int64_t kGiB = 1024LL * 1024 * 1024;

// A subscription with a readable quota: without one the client cannot trust it to carry traffic.
StandInJson limitedSubscription(std::int64_t limitBytes, std::int64_t usedBytes,
                                const std::string& endAt) {
  return {{"status", "active"},        {"expiresAt", endAt},
          {"traffic_mode", "limited"}, {"traffic_limit_bytes", limitBytes},
          {"used_bytes", usedBytes},   {"remaining_bytes", limitBytes - usedBytes}};
}

struct DemoNodes {
  std::vector<StandInJson> list;
  StandInJson manifestNodes = StandInJson::array();
  StandInJson names = StandInJson::array();
};

// A dozen nodes, the endpoints taking turns behind them.
DemoNodes demoNodes(const NodeEndpoints& endpoints) {
  DemoNodes nodes;
  int index = 0;
  for (const Place& place : kPlaces) {
    const SsNode& endpoint = endpoints.ss[static_cast<std::size_t>(index) % endpoints.ss.size()];
    const std::string id = "demo-" + std::to_string(index + 1);
    const std::string name = std::string(place.city) + " " + std::to_string(index % 2 + 1);
    nodes.list.push_back(
        {{"id", id},
         {"name", name},
         {"country", place.country},
         {"countryCode", place.code},
         {"city", place.city},
         {"tier", index % 4 == 3 ? "vip" : "standard"},
         {"status", "online"},
         {"load", (index * 17 + 12) % 90},
         {"tags", index % 3 == 0 ? "streaming, stable" : "general"},
         {"endpoint", {{"host", endpoints.host}, {"port", std::to_string(endpoint.port)}}}});
    nodes.names.push_back(name);
    // A guest's grant lists its nodes from the manifest, so the places are there too.
    nodes.manifestNodes.push_back({{"id", id},
                                   {"name", name},
                                   {"countryName", place.country},
                                   {"countryCode", place.code},
                                   {"cityName", place.city},
                                   {"type", "ss"},
                                   {"server", endpoints.host},
                                   {"port", endpoint.port},
                                   {"protocols", nodeVariants(id, endpoint, endpoints)}});
    ++index;
  }
  return nodes;
}

StandInJson demoManifest(const StandInJson& nodes, const StandInJson& names,
                         StandInJson subscription) {
  return {{"version", 3},
          {"defaults", {{"mixedPort", 7890}, {"mode", "rule"}}},
          {"nodes", nodes},
          {"proxyGroups", {{{"name", "Proxy"}, {"type", "select"}, {"options", names}}}},
          {"subscription", std::move(subscription)}};
}

void serveSsNodes(ServiceStandIn& standIn, const NodeEndpoints& endpoints,
                  const std::string& endAt) {
  DemoNodes nodes = demoNodes(endpoints);
  standIn.setNodes(nodes.list, 50, PaginationStyle::none);
  standIn.setManifest(demoManifest(nodes.manifestNodes, nodes.names,
                                   limitedSubscription(200 * kGiB, 37 * kGiB, endAt)));
}

// A guest's grant: the first four nodes, the next one shown locked.
void grantSsNodes(StandInGrantParts& parts, const NodeEndpoints& endpoints,
                  const std::string& endAt) {
  DemoNodes nodes = demoNodes(endpoints);
  StandInJson granted = StandInJson::array();
  StandInJson names = StandInJson::array();
  for (std::size_t i = 0; i < 4; ++i) {
    granted.push_back(nodes.manifestNodes[i]);
    names.push_back(nodes.names[i]);
  }
  granted.push_back({{"id", "locked-" + nodes.list[4]["id"].get<std::string>()},
                     {"name", nodes.names[4]},
                     {"countryName", nodes.list[4]["country"]},
                     {"countryCode", nodes.list[4]["countryCode"]},
                     {"cityName", nodes.list[4]["city"]},
                     {"locked", true}});
  const std::int64_t limit = parts.response.value("traffic_limit_bytes", std::int64_t{0});
  const std::int64_t used = parts.response.value("traffic_used_bytes", std::int64_t{0});
  parts.response["manifest"] =
      demoManifest(granted, names, limitedSubscription(limit, used, endAt));
  parts.response["node_limit"] = 4;
  parts.claims["node_limit"] = 4;
  parts.claims["allowed_node_names"] = names;
  parts.claims["manifest_sha256"] =
      standInSha256Hex(standInCanonicalJson(parts.response["manifest"]));
}

// What the inbox holds and what the homepage announces.
StandInJson demoMessages() {
  return StandInJson::array(
      {{{"id", 3},
        {"title", "Scheduled maintenance"},
        {"content", "Frankfurt 1 restarts on Sunday at 03:00 UTC for about ten minutes."},
        {"created_at", daysFromNow(-1)},
        {"read", false}},
       {{"id", 2},
        {"title", "New nodes in Seoul"},
        {"content", "Two nodes in Seoul are open to every plan."},
        {"created_at", daysFromNow(-4)},
        {"read", false}},
       {{"id", 1},
        {"title", "Welcome"},
        {"content", "Thanks for trying the client. Pick a node and press the power button."},
        {"created_at", daysFromNow(-9)},
        {"read", true}}});
}

// Runs `make` with this thread in the network namespace `name`, so the sockets it opens live
// there for good; the thread comes back afterwards. False with `failure` set when it cannot.
template <class Make>
bool insideNamespace(const std::string& name, Make make, std::string* failure) {
  const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int there = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = home >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0;
  if (!entered)
    *failure = "cannot enter the network namespace " + name + ": " + std::strerror(errno);
  else
    make();
  const bool back = !entered || ::setns(home, CLONE_NEWNET) == 0;
  if (home >= 0)
    ::close(home);
  if (there >= 0)
    ::close(there);
  return entered && back;
}

} // namespace

int main(int argc, char** argv) {
  bool https = false;
  int nodes = 200;
  int pageSize = 50;
  unsigned delayMs = 0;
  std::string email, password;
  std::vector<std::pair<std::string, std::string>> fullAccounts, expiredAccounts;
  std::string announcement = "New nodes in Seoul and Sydney are open to every plan this week.";
  NodeEndpoints endpoints;
  std::vector<SsNode>& ssNodes = endpoints.ss;
  std::string checksNamespace;
  std::string checksAddress = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--https") {
      https = true;
    } else if (arg == "--nodes" && hasValue) {
      nodes = std::atoi(argv[++i]);
    } else if (arg == "--page-size" && hasValue) {
      pageSize = std::atoi(argv[++i]);
    } else if (arg == "--delay-ms" && hasValue) {
      delayMs = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (arg == "--account" && i + 2 < argc) {
      email = argv[++i];
      password = argv[++i];
    } else if ((arg == "--full-account" || arg == "--expired-account") && i + 2 < argc) {
      (arg == "--full-account" ? fullAccounts : expiredAccounts)
          .emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (arg == "--announcement" && hasValue) {
      announcement = argv[++i];
    } else if (arg == "--ss-node" && i + 3 < argc) {
      SsNode node{argv[i + 1], std::atoi(argv[i + 2]), argv[i + 3]};
      i += 3;
      ssNodes.push_back(std::move(node));
    } else if (arg == "--node-host" && hasValue) {
      endpoints.host = argv[++i];
    } else if (arg == "--scene-node" && i + 3 < argc) {
      endpoints.realityPort = std::atoi(argv[i + 1]);
      endpoints.hysteria2Port = std::atoi(argv[i + 2]);
      endpoints.hysteria2Certificate = certificateDigest(argv[i + 3]);
      i += 3;
      if (endpoints.hysteria2Certificate.empty())
        return 2;
    } else if (arg == "--checks-at" && i + 2 < argc) {
      checksNamespace = argv[++i];
      checksAddress = argv[++i];
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--https] [--nodes N] [--page-size N] [--delay-ms N]\n"
          "          [--account EMAIL PASSWORD] [--announcement TEXT]\n"
          "          [--full-account EMAIL PASSWORD]... [--expired-account EMAIL PASSWORD]...\n"
          "          [--ss-node NAME PORT PASSWORD]... [--node-host ADDRESS]\n"
          "          [--checks-at NETNS ADDRESS]\n"
          "          [--scene-node REALITY_PORT HYSTERIA2_PORT CERTIFICATE]\n",
          argv[0]);
      return 2;
    }
  }
  ServiceStandIn standIn(ServiceStandIn::Options{.https = https});
  const std::string endAt = daysFromNow(30);
  // Shop and feedback, and guest access with a key of the stand-in's own.
  auto shop = std::make_shared<StandInShopRoutes>();
  shop->setPlans({{1, "monthly", "Monthly", 599, "USD"},
                  {2, "quarterly", "Quarterly", 499, "USD"},
                  {3, "yearly", "Yearly", 399, "USD"}});
  standIn.addRoutes(shop);
  auto guest = std::make_shared<StandInGuestRoutes>(TOVIRA_GUEST_PROOF_TAG);
  guest->tamper = [endpoints, endAt](StandInGrantParts& parts) {
    if (!endpoints.ss.empty()) {
      grantSsNodes(parts, endpoints, endAt);
      return;
    }
    const std::int64_t limit = parts.response.value("traffic_limit_bytes", std::int64_t{0});
    const std::int64_t used = parts.response.value("traffic_used_bytes", std::int64_t{0});
    parts.response["manifest"]["subscription"] = limitedSubscription(limit, used, endAt);
    parts.claims["manifest_sha256"] =
        standInSha256Hex(standInCanonicalJson(parts.response["manifest"]));
  };
  standIn.addRoutes(guest);
  standIn.setPortalContent({{"announcement", announcement}});
  if (!email.empty() || !fullAccounts.empty() || !expiredAccounts.empty()) {
    auto account = std::make_shared<StandInAccountRoutes>();
    if (!email.empty()) {
      account->addAccount(email, password);
      account->profile["email"] = email;
    }
    account->subscription["end_at"] = endAt;
    account->subscription["days_left"] = 30;
    account->subscription["traffic_mode"] = "limited";
    account->subscription["traffic_limit_bytes"] = 200 * kGiB;
    account->subscription["remaining_bytes"] = 163 * kGiB;
    account->messages = demoMessages();
    if (!fullAccounts.empty())
      account->setDeviceLimit(2);
    std::int64_t device = 1;
    for (const auto& [address, secret] : fullAccounts) {
      account->addOwnAccount(address, secret);
      for (const auto& [name, platform] :
           {std::pair{"Office desktop", "windows"}, std::pair{"Phone", "android"}}) {
        account->sessions.push_back({.id = device,
                                     .deviceId = "elsewhere-" + std::to_string(device),
                                     .name = name,
                                     .platform = platform,
                                     .email = address});
        ++device;
      }
    }
    for (const auto& [address, secret] : expiredAccounts) {
      account->addOwnAccount(address, secret);
      StandInJson ended = account->subscription;
      ended["status"] = "expired";
      ended["end_at"] = daysFromNow(-2);
      ended["days_left"] = 0;
      ended.erase("queued_plans");
      account->subscriptions[address] = ended;
    }
    // Registration and password reset need the code "sent" by e-mail; here it is printed.
    account->requireSentCodes();
    account->onCodeSent = [](const std::string& to, const std::string& purpose,
                             const std::string& code) {
      std::printf("e-mail code for %s (%s): %s\n", to.c_str(), purpose.c_str(), code.c_str());
      std::fflush(stdout);
    };
    standIn.addRoutes(account);
  }
  if (!ssNodes.empty()) {
    serveSsNodes(standIn, endpoints, endAt);
  } else {
    std::vector<StandInJson> list;
    for (int i = 0; i < nodes; ++i)
      list.push_back(standInNode(i));
    standIn.setNodes(std::move(list), pageSize, PaginationStyle::topLevel);
    StandInJson manifest = standInManifest(nodes);
    manifest["subscription"] = limitedSubscription(200 * kGiB, 37 * kGiB, endAt);
    standIn.setManifest(manifest);
  }
  standIn.setLiveTraffic({{"linkDownBytesPerSec", 1048576}, {"linkUpBytesPerSec", 65536}});
  if (delayMs > 0)
    standIn.failNext("/api/", {.kind = StandInFault::hold, .delayMs = delayMs}, 1 << 30);
  // The connection checks' destination: plain HTTP, 204, as the public ones answer.
  std::optional<LoopbackServer> placed;
  if (checksNamespace.empty()) {
    placed.emplace();
  } else {
    std::string failure;
    if (!insideNamespace(
            checksNamespace,
            [&] { placed.emplace(LoopbackServerOptions{.address = checksAddress}); }, &failure)) {
      std::fprintf(stderr, "%s\n", failure.c_str());
      return 1;
    }
  }
  LoopbackServer& checks = *placed;
  serveDelayProbe(checks, "/generate_204");
  // A megabyte beside it, for a download whose traffic the overview's rate and chart show.
  checks.handle("/bulk", [](SoupServerMessage* message, const std::string&) {
    static const std::string body(1 << 20, 'x');
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "application/octet-stream", SOUP_MEMORY_STATIC,
                                     body.data(), body.size());
  });
  std::printf("%s\n", standIn.baseUrl().c_str());
  const StandInGuestKey& key = guest->key();
  std::printf("TOVIRA_DEV_GUEST_KEY=%s,%s,%s\n", key.keyId.c_str(), key.issuer.c_str(),
              key.publicKeyUrl().c_str());
  std::printf("TOVIRA_DEV_CHECK_URLS=%s\n", checks.url("/generate_204").c_str());
  if (https)
    std::printf("TLS: trust %s/tests/support/tls/test-ca.pem\n", TOVIRA_SOURCE_DIR);
  std::fflush(stdout);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto quit = [](gpointer data) {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGINT, quit, loop);
  g_unix_signal_add(SIGTERM, quit, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
