// TOVIRAServiceRuntime: the privileged service that runs the proxy core behind a guarded
// controller, started by `TOVIRAService` in its own place (main.cc).

#include <string>
#include <vector>

#include "tovira-service/service_log.h"
#include "tovira-service/service_runner.h"

int main(int argc, char** argv) {
  tovira::service::installServiceLog();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tovira::service::run(args);
}
