/*
 * Gives a test a private folder tree and points the environment at it, then undoes both. Variables
 * are changed through `setEnv`, which notes the old value in `saved_` for `TearDown` to restore.
 * The free functions read and write whole files and locate the core binary.
 */
#include "support/sandbox.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <glib.h>

namespace tovira::testing {

namespace fs = std::filesystem;

void Sandbox::SetUp() {
  // `mkdtemp` fills in the X's in place, so this has to be a writable array.
  char pattern[] = "/tmp/tovira-test-XXXXXX";
  root_ = ::mkdtemp(pattern);
  for (const char* dir : {"home", "config", "data", "cache", "state", "runtime"}) {
    fs::create_directories(root_ / dir);
  }
  fs::permissions(root_ / "runtime", fs::perms::owner_all);
  setEnv("HOME", (root_ / "home").string());
  setEnv("XDG_CONFIG_HOME", configHome().string());
  setEnv("XDG_DATA_HOME", dataHome().string());
  setEnv("XDG_CACHE_HOME", cacheHome().string());
  setEnv("XDG_STATE_HOME", (root_ / "state").string());
}

void Sandbox::TearDown() {
  for (auto& [name, value] : saved_) {
    // No value means the variable was unset before, which differs from empty, so it is removed
    // again.
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  saved_.clear();
  std::error_code ignored;
  // With an error code, a failed removal does not throw out of the clean-up.
  fs::remove_all(root_, ignored);
}

void Sandbox::setEnv(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change is recorded: setting HOME again in a test keeps the value from before
  // `SetUp`, not the sandbox's.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string corePath(std::string* reason) {
  const std::string path = TOVIRA_CORE_PATH;
  // A file that exists but is not executable counts as missing too.
  if (::access(path.c_str(), X_OK) == 0)
    return path;
  if (reason) {
    *reason = "the mihomo core is missing at " + path +
              " (scripts/setup could not build it; see its output for the reason)";
  }
  return {};
}

} // namespace tovira::testing
