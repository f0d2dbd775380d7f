#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tovira::testing {

// Gives each test its own HOME and XDG folders under a fresh temporary folder, and puts the
// previous values back afterwards, so no test sees another's files or the machine's settings.
class Sandbox : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path configHome() const { return root_ / "config"; }
  std::filesystem::path dataHome() const { return root_ / "data"; }
  std::filesystem::path cacheHome() const { return root_ / "cache"; }

  // Sets an environment variable for this test only.
  void setEnv(const std::string& name, const std::optional<std::string>& value);

private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Whole text of a file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& text);

// Path of the proxy core built by the set-up, or empty with `reason` set when it is missing.
std::string corePath(std::string* reason = nullptr);

// Skips the current test, naming why, when the proxy core is not available.
#define TOVIRA_REQUIRE_CORE()                                                                      \
  do {                                                                                             \
    std::string reason_;                                                                           \
    if (::tovira::testing::corePath(&reason_).empty())                                             \
      GTEST_SKIP() << reason_;                                                                     \
  } while (0)

// Skips the current test when not running as root (namespaces, TUN, privileged paths).
#define TOVIRA_REQUIRE_ROOT()                                                                      \
  do {                                                                                             \
    if (::geteuid() != 0)                                                                          \
      GTEST_SKIP() << "needs root (network namespaces); CI runs as root";                          \
  } while (0)

} // namespace tovira::testing
