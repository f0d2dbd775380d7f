// TOVIRAService: the program the application starts. The one-shot latency mode runs here; every
// other command line goes to the service's runtime program beside it, which takes this
// process's place. The application runs a latency probe for each node it measures, ten at a
// time: linked with only what the probe uses, each loads a third of the shared libraries the
// service needs (its HTTP server and client, the YAML reader) and takes half the processor time.

#include <string>
#include <vector>

#include "tovira-service/direct_latency.h"
#include "tovira-service/service_log.h"
#include "tovira-service/trusted_program.h"

int main(int argc, char** argv) {
  tovira::service::installServiceLog();
  if (argc > 1 && std::string(argv[1]) == "--icmp-latency")
    return tovira::service::runLatencyCLI(std::vector<std::string>(argv + 1, argv + argc));
  return tovira::service::execServiceRuntime(argv);
}
