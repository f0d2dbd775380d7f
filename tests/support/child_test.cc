#include "support/child_test.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

namespace tovira::testing {

ChildTestRun
runOwnTestInChild(const std::string& test,
                  const std::vector<std::pair<std::string, std::string>>& environment) {
  gchar* self = g_file_read_link("/proc/self/exe", nullptr);
  EXPECT_NE(self, nullptr);
  if (!self)
    return {};
  gchar** env = g_get_environ();
  for (const auto& [name, value] : environment)
    env = g_environ_setenv(env, name.c_str(), value.c_str(), TRUE);
  const std::string filter = "--gtest_filter=" + test;
  gchar* argv[] = {self, const_cast<gchar*>(filter.c_str()), nullptr};
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, argv, env, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
                                &out, nullptr, &status, &error);
  g_strfreev(env);
  g_free(self);
  EXPECT_TRUE(ran) << (error ? error->message : "");
  if (error)
    g_error_free(error);
  ChildTestRun run;
  run.output = out ? out : "";
  g_free(out);
  if (!ran)
    return run;
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  run.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
               run.output.find("[       OK ] " + test) != std::string::npos;
  return run;
}

std::string unreachableSessionBus() {
  return "unix:path=" + std::string(g_get_tmp_dir()) + "/tovira-no-bus-" +
         std::to_string(::getpid());
}

} // namespace tovira::testing
