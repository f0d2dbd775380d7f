// Runs the service stand-in on its own, so a person can point a client build at it:
//   standin_service [--https] [--nodes N] [--page-size N] [--delay-ms N]
// It prints its base URL and serves until interrupted.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <glib-unix.h>
#include <glib.h>

#include "support/service_standin.h"

using namespace tovira::testing;

int main(int argc, char** argv) {
  bool https = false;
  int nodes = 200;
  int pageSize = 50;
  unsigned delayMs = 0;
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
    } else {
      std::fprintf(stderr, "usage: %s [--https] [--nodes N] [--page-size N] [--delay-ms N]\n",
                   argv[0]);
      return 2;
    }
  }
  ServiceStandIn standIn(ServiceStandIn::Options{.https = https});
  std::vector<StandInJson> list;
  for (int i = 0; i < nodes; ++i)
    list.push_back(standInNode(i));
  standIn.setNodes(std::move(list), pageSize, PaginationStyle::topLevel);
  standIn.setManifest(standInManifest(nodes));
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
