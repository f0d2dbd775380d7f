#include "support/core_check.h"

#include <filesystem>
#include <unistd.h>

#include <glib.h>

#include "support/sandbox.h"

namespace tovira::testing {

CoreCheck checkWithCore(const std::string& yaml) {
  CoreCheck result;
  char pattern[] = "/tmp/tovira-core-check-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  const auto file = dir / "toviraservice.yaml";
  writeFile(file, yaml);
  const std::string core = corePath();
  const std::string home = (dir / "home").string();
  const std::string path = file.string();
  const char* argv[] = {core.c_str(), "-t", "-d", home.c_str(), "-f", path.c_str(), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                   &out, &err, &status, &error)) {
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    result.output = std::string(out ? out : "") + (err ? err : "");
  } else {
    result.output = error->message;
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return result;
}

} // namespace tovira::testing
