/*
 * Runs the proxy core's configuration test on YAML documents and hands back its exit status and
 * text. Each document is written to a temporary folder, with a home path beside it for the core.
 * One function blocks on a single core, the other starts cores in waves on the GLib loop and
 * collects them in document order. Both remove their folder at the end and ignore a failure to do
 * so.
 */
#include "support/core_check.h"

#include <filesystem>
#include <unistd.h>

#include <glib.h>

#include "base/loop.h"
#include "base/process.h"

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
    // A core ended by a signal has no exit code, so 128 stands in for it. When the core cannot be
    // started at all, the status stays -1 and the output is the spawn error.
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

std::vector<CoreCheck> checkAllWithCore(const std::vector<std::string>& yamls, int parallel) {
  char pattern[] = "/tmp/tovira-core-checks-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  const std::string core = corePath();
  std::vector<CoreCheck> results(yamls.size());
  std::size_t next = 0;
  while (next < yamls.size()) {
    // One wave of cores side by side, all awaited before the next wave starts.
    std::vector<std::pair<std::size_t, base::Task<base::ProcessResult>>> wave;
    // With 20 documents and `parallel` 8 the waves hold 8, 8 and 4. `parallel` must be at least 1,
    // since `next` advances only here and the outer loop waits for it.
    for (; next < yamls.size() && wave.size() < static_cast<std::size_t>(parallel); ++next) {
      const auto folder = dir / std::to_string(next);
      const auto file = folder / "toviraservice.yaml";
      writeFile(file, yamls[next]);
      wave.emplace_back(next, base::runProcess({core, "-t", "-d", (folder / "home").string(), "-f",
                                                file.string()}));
    }
    for (auto& [index, task] : wave) {
      const auto result = base::runUntilComplete(task);
      results[index].exitStatus = result.signal == 0 ? result.exitCode : 128;
      results[index].output = result.stdoutText + result.stderrText;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return results;
}

} // namespace tovira::testing
