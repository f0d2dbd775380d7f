// TOVIRAService: the privileged service that runs the proxy core behind a guarded controller.

#include <string>
#include <vector>

#include <glib.h>

#include "tovira-service/service_runner.h"

int main(int argc, char** argv) {
  // The service speaks on standard error only in its one-line failure reports; library
  // warnings stay out of it.
  g_log_set_writer_func(
      [](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
      nullptr, nullptr);
  g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tovira::service::run(args);
}
