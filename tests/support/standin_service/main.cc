// Runs the service stand-in on its own, so a person can point a client build at it:
//   standin_service [--https] [--nodes N] [--page-size N] [--delay-ms N]
//                   [--account EMAIL PASSWORD] [--ss-node NAME PORT PASSWORD]...
// With --account the account routes answer (sign-in, profile, subscription ending 30 days
// from now); each --ss-node is a Shadowsocks node (aes-128-gcm) on 127.0.0.1:PORT, and the
// nodes given so replace the generated ones. It prints its base URL and serves until
// interrupted.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <glib.h>

#include "support/service_standin.h"
#include "support/standin_account.h"

using namespace tovira::testing;

namespace {

struct SsNode {
  std::string name;
  int port;
  std::string password;
};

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

void serveSsNodes(ServiceStandIn& standIn, const std::vector<SsNode>& nodes) {
  std::vector<StandInJson> list;
  StandInJson manifestNodes = StandInJson::array();
  StandInJson names = StandInJson::array();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const SsNode& node = nodes[i];
    const std::string id = "demo-" + std::to_string(i + 1);
    list.push_back({{"id", id},
                    {"name", node.name},
                    {"country", "Japan"},
                    {"countryCode", "jp"},
                    {"status", "online"},
                    {"load", 10 + 20 * static_cast<int>(i)},
                    {"endpoint", {{"host", "127.0.0.1"}, {"port", std::to_string(node.port)}}}});
    names.push_back(node.name);
    manifestNodes.push_back({{"id", id},
                             {"name", node.name},
                             {"type", "ss"},
                             {"server", "127.0.0.1"},
                             {"port", node.port},
                             {"protocols",
                              {{{"id", id + "-ss"},
                                {"type", "ss"},
                                {"server", "127.0.0.1"},
                                {"port", node.port},
                                {"cipher", "aes-128-gcm"},
                                {"password", node.password}}}}});
  }
  standIn.setNodes(std::move(list), 50, PaginationStyle::none);
  standIn.setManifest(
      {{"version", 3},
       {"defaults", {{"mixedPort", 7890}, {"mode", "rule"}}},
       {"nodes", manifestNodes},
       {"proxyGroups", {{{"name", "Proxy"}, {"type", "select"}, {"options", names}}}},
       {"subscription", {{"status", "active"}}}});
}

} // namespace

int main(int argc, char** argv) {
  bool https = false;
  int nodes = 200;
  int pageSize = 50;
  unsigned delayMs = 0;
  std::string email, password;
  std::vector<SsNode> ssNodes;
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
    } else if (arg == "--ss-node" && i + 3 < argc) {
      SsNode node{argv[i + 1], std::atoi(argv[i + 2]), argv[i + 3]};
      i += 3;
      ssNodes.push_back(std::move(node));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--https] [--nodes N] [--page-size N] [--delay-ms N]\n"
                   "          [--account EMAIL PASSWORD] [--ss-node NAME PORT PASSWORD]...\n",
                   argv[0]);
      return 2;
    }
  }
  ServiceStandIn standIn(ServiceStandIn::Options{.https = https});
  if (!email.empty()) {
    auto account = std::make_shared<StandInAccountRoutes>();
    account->addAccount(email, password);
    account->profile["email"] = email;
    account->subscription["end_at"] = daysFromNow(30);
    account->subscription["days_left"] = 30;
    account->subscription["remaining_bytes"] = 1e12;
    account->subscription["traffic_limit_bytes"] = 2e12;
    standIn.addRoutes(account);
  }
  if (!ssNodes.empty()) {
    serveSsNodes(standIn, ssNodes);
  } else {
    std::vector<StandInJson> list;
    for (int i = 0; i < nodes; ++i)
      list.push_back(standInNode(i));
    standIn.setNodes(std::move(list), pageSize, PaginationStyle::topLevel);
    standIn.setManifest(standInManifest(nodes));
  }
  standIn.setLiveTraffic({{"linkDownBytesPerSec", 1048576}, {"linkUpBytesPerSec", 65536}});
  if (delayMs > 0)
    standIn.failNext("/api/", {.kind = StandInFault::hold, .delayMs = delayMs}, 1 << 30);
  std::printf("%s\n", standIn.baseUrl().c_str());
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
