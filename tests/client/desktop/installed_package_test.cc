// The installed package's contract: the paths elevated starts trust, the polkit action that the
// package installs, and the package-database query through its replaceable root seam.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/loop.h"
#include "desktop/installed_package.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using base::runUntilComplete;

class InstalledPackageQuery : public testing::Sandbox {
protected:
  // A stand-in for dpkg-query that records its arguments and prints `output`.
  RootCommands standIn(const std::string& output, int status = 0) {
    fs::path script = root() / "dpkg-query";
    testing::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" +
                                   (root() / "args").string() + "\"\nprintf '%s' '" + output +
                                   "'\nexit " + std::to_string(status) + "\n");
    fs::permissions(script, fs::perms::owner_all);
    RootCommands commands;
    commands.dpkgQuery = script.string();
    return commands;
  }
};

TEST_F(InstalledPackageQuery, ReadsTheInstalledVersionThroughTheSeam) {
  struct Case {
    std::string output;
    int status;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"installed 1.3.35\n", 0, "1.3.35"},
      {"config-files 1.3.34", 0, std::nullopt},
      {"", 1, std::nullopt},
      {"installed ", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runUntilComplete(installedPackageVersion(standIn(c.output, c.status))), c.version)
        << c.output;
    EXPECT_EQ(testing::readFile(root() / "args"),
              "-W\n-f=${db:Status-Status} ${Version}\ntovira\n");
  }
}

TEST_F(InstalledPackageQuery, RealDatabaseAndMissingTool) {
  // This machine has no tovira package installed (the tests never install it).
  if (fs::exists("/usr/bin/dpkg-query")) {
    EXPECT_EQ(runUntilComplete(installedPackageVersion()), std::nullopt);
  }
  RootCommands missing;
  missing.dpkgQuery = (root() / "no-such-tool").string();
  EXPECT_EQ(runUntilComplete(installedPackageVersion(missing)), std::nullopt);
}

TEST(InstalledPackage, OnlyTheInstalledCopyIsTrusted) {
  EXPECT_FALSE(isInstalledCopy("/proc/self/exe"));
  EXPECT_FALSE(isInstalledCopy("/opt/tovira/../tovira/missing"));
  // The polkit action the package installs names the service at its installed path.
  std::string policy = testing::readFile(fs::path(TOVIRA_SOURCE_DIR) / "data" /
                                         "com.tovira.linux.service.policy.in");
  EXPECT_NE(policy.find("<action id=\"" + std::string(InstalledPackage::kServiceAction) + "\">"),
            std::string::npos);
}

} // namespace
} // namespace tovira
