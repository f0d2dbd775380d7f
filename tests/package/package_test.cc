// The installed package, built by scripts/package from this build tree (nothing is rebuilt and
// nothing is installed): its files, modes, owners and control fields as dpkg-deb reads them, a
// lintian run without errors, and the desktop entry and metainfo passing their validators.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/loop.h"
#include "base/process.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;

// Both paths are macros fixed at compile time, so the test binary looks at one source tree and one
// bundle wherever it is started from.
const fs::path kSource = TOVIRA_SOURCE_DIR;
const fs::path kBundle = TOVIRA_BUNDLE_DIR;

// Drives the loop until the process has ended, so the tests can be written as plain sequential
// steps. A failing exit comes back in the result for the caller to check.
base::ProcessResult run(std::vector<std::string> argv, base::RunOptions options = {}) {
  return base::runUntilComplete(base::runProcess(std::move(argv), std::move(options)));
}

// `command -v` is built into the shell, hence the `sh`. The name arrives as `$0`, a separate
// argument, so the shell never parses it as part of the script.
bool haveTool(const std::string& tool) {
  return run({"sh", "-c", "command -v \"$0\"", tool}).succeeded();
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, and in a helper
// function it would leave only the helper while the test went on.
#define REQUIRE_TOOLS(...)                                                                         \
  do {                                                                                             \
    for (const char* tool_ : {__VA_ARGS__}) {                                                      \
      if (!haveTool(tool_))                                                                        \
        GTEST_SKIP() << tool_ << " is not installed (scripts/setup installs it)";                  \
    }                                                                                              \
  } while (0)

// One line of `dpkg-deb -c`.
struct Entry {
  // Ten characters, the type and then three each for owner, group and others, as in "-rw-r--r--".
  std::string mode;
  std::string owner;
  std::string target; // of a link
};

// The package is built once and shared by the suite through static members. The tests only read
// it, so their order does not matter.
class Package : public ::testing::Test {
protected:
  // An early return leaves `output_` and `deb_` empty and the reason in `skipReason_`. SetUp then
  // turns that reason into a skip for each test.
  static void SetUpTestSuite() {
    for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps", "dpkg-gencontrol", "strip", "file"}) {
      if (!haveTool(tool)) {
        skipReason_ = std::string(tool) + " is not installed (scripts/setup installs it)";
        return;
      }
    }
    for (const char* part : {"tovira", "TOVIRAService", "TOVIRACore", "lib/libapp.so"}) {
      if (!fs::exists(kBundle / part)) {
        skipReason_ = "the build tree has no " + std::string(part) + "; build first";
        return;
      }
    }
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tovira-package-test-XXXXXX";
    output_ = ::mkdtemp(pattern);
    base::RunOptions options;
    // The script takes the directory above the bundle and looks for `bundle/` in it.
    options.environment["TOVIRA_BUILD_DIR"] = kBundle.parent_path().string();
    // The fastest compression keeps the test quick; the contents are the same.
    options.environment["TOVIRA_PACKAGE_COMPRESSION"] = "gzip";
    options.environment["TOVIRA_PACKAGE_LEVEL"] = "1";
    auto result =
        run({(kSource / "scripts/package").string(), "--no-build", output_.string()}, options);
    buildLog_ = result.stdoutText + result.stderrText;
    std::string printed = result.stdoutText;
    // The package's path is the last line printed. Trailing newlines go first, or the search below
    // would find the final one and yield an empty path. With a single line, rfind gives npos, and
    // npos + 1 wraps to 0, which takes the whole text.
    while (!printed.empty() && printed.back() == '\n')
      printed.pop_back();
    if (result.succeeded())
      deb_ = printed.substr(printed.rfind('\n') + 1);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (!output_.empty())
      fs::remove_all(output_, ignored);
  }
  // The skip reason is checked first because a missing tool also leaves `deb_` empty, and would
  // otherwise be reported as a failed build.
  void SetUp() override {
    if (!skipReason_.empty())
      GTEST_SKIP() << skipReason_;
    ASSERT_FALSE(deb_.empty()) << buildLog_;
  }

  // Maps each absolute path in the package to its entry. It returns a value, so it uses EXPECT:
  // the ASSERT macros need a void function.
  static std::map<std::string, Entry> contents() {
    auto listing = run({"dpkg-deb", "-c", deb_.string()});
    EXPECT_TRUE(listing.succeeded()) << listing.stderrText;
    std::map<std::string, Entry> entries;
    std::istringstream lines(listing.stdoutText);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      Entry entry;
      std::string size, date, time, path, arrow;
      // Only a link has "-> target" after its path. For other entries the stream runs out there
      // and `target` stays empty.
      fields >> entry.mode >> entry.owner >> size >> date >> time >> path >> arrow >> entry.target;
      // Drops just the dot: "./usr/bin/tovira" becomes "/usr/bin/tovira", and the top entry "./"
      // becomes "/".
      if (path.starts_with("./"))
        path = path.substr(1);
      // Directories are listed with a closing slash, so "/opt/" becomes "/opt". The size check
      // keeps "/" from becoming empty.
      if (path.size() > 1 && path.back() == '/')
        path.pop_back();
      entries[path] = entry;
    }
    return entries;
  }
  // Asked for a single field, dpkg-deb prints its value without the name. A field the package
  // lacks comes back empty.
  static std::string field(const std::string& name) {
    auto result = run({"dpkg-deb", "-f", deb_.string(), name});
    std::string value = result.stdoutText;
    while (!value.empty() && value.back() == '\n')
      value.pop_back();
    return value;
  }

  static inline std::string skipReason_;
  static inline fs::path output_;
  // Stays empty unless the package step succeeded.
  static inline fs::path deb_;
  static inline std::string buildLog_;
};

// A build tree without the proxy core: the package step refuses it with a clear reason, while
// building and testing such a tree stay possible.
TEST(PackageWithoutCore, IsRefusedWithTheReason) {
  for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps", "dpkg-gencontrol", "strip", "gzip"}) {
    if (!haveTool(tool))
      GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  }
  char pattern[] = "/tmp/tovira-package-nocore-XXXXXX";
  const fs::path tree = ::mkdtemp(pattern);
  // The bundle directory exists but is empty, so the core is missing from it.
  fs::create_directories(tree / "bundle");
  {
    std::ofstream cache(tree / "CMakeCache.txt");
    cache << "CMAKE_PROJECT_VERSION:STATIC=1.0.0\nTOVIRA_DEV_SERVICE_OVERRIDE:BOOL=OFF\n";
  }
  base::RunOptions options;
  options.environment["TOVIRA_BUILD_DIR"] = tree.string();
  const auto result =
      run({(kSource / "scripts/package").string(), "--no-build", (tree / "out").string()}, options);
  std::error_code ignored;
  // The tree goes before the expectations, which need only its path as text.
  fs::remove_all(tree, ignored);
  EXPECT_EQ(result.exitCode, 2);
  // The whole of standard error is compared, so an added warning or a reworded message in the
  // script fails here.
  EXPECT_EQ(result.stderrText, "package: the proxy core is missing at " + tree.string() +
                                   "/bundle/TOVIRACore (scripts/setup builds it; see its output "
                                   "for the reason); a package without it is never built\n");
}

TEST_F(Package, NamedByVersionAndArchitecture) {
  std::string arch = run({"dpkg", "--print-architecture"}).stdoutText;
  // Removes the newline dpkg prints, which would otherwise end up inside the expected file name.
  arch.pop_back();
  // On an amd64 machine this is "tovira_1.3.35_amd64.deb".
  EXPECT_EQ(deb_.filename(), "tovira_" + field("Version") + "_" + arch + ".deb");
  EXPECT_EQ(field("Package"), "tovira");
  EXPECT_EQ(field("Version"), "1.3.35");
  EXPECT_EQ(field("Architecture"), arch);
  EXPECT_FALSE(field("Maintainer").empty());
  EXPECT_FALSE(field("Description").empty());
  // Depends comes from the libraries the programs link, plus the tools the client runs and the
  // SVG library the flag views load when they need it.
  std::string depends = field("Depends");
  // A substring search accepts names followed by a version bound, and suffixed ones such as
  // "libgtk-3-0t64".
  for (const char* package : {"libc6", "libgtk-3-0", "libglib2.0-0", "libsoup-3.0-0",
                              "libwebkit2gtk-4.1-0", "libsecret-1-0", "libsodium23",
                              "gsettings-desktop-schemas", "libglib2.0-bin", "librsvg2-2"})
    EXPECT_NE(depends.find(package), std::string::npos) << package << " in " << depends;
}

TEST_F(Package, FilesModesAndOwners) {
  std::map<std::string, Entry> entries = contents();
  // The files that must be there, not the full listing: others may be added, but the loop over all
  // entries still holds them to its rules.
  const std::map<std::string, std::string> expected = {
      {"/opt/tovira/tovira", "-rwxr-xr-x"},
      {"/opt/tovira/TOVIRAService", "-rwxr-xr-x"},
      {"/opt/tovira/TOVIRACore", "-rwxr-xr-x"},
      {"/opt/tovira/lib/libapp.so", "-rw-r--r--"},
      // The payment window's module, loaded from beside libapp.so on the first payment.
      {"/opt/tovira/lib/libtovira-payment.so", "-rw-r--r--"},
      {"/opt/tovira/data/icons/hicolor/512x512/apps/tovira.png", "-rw-r--r--"},
      {"/opt/tovira/data/icons/hicolor/512x512/apps/tovira-connected.png", "-rw-r--r--"},
      // Country flags, drawn by the node views.
      {"/opt/tovira/data/flags/JP.svg", "-rw-r--r--"},
      {"/opt/tovira/data/flags/US.svg", "-rw-r--r--"},
      {"/opt/tovira/data/flags/JP-23x15.png", "-rw-r--r--"},
      {"/opt/tovira/data/flags/US-46x31.png", "-rw-r--r--"},
      {"/usr/bin/tovira", "lrwxrwxrwx"},
      {"/usr/share/applications/com.tovira.linux.desktop", "-rw-r--r--"},
      {"/usr/share/metainfo/com.tovira.linux.metainfo.xml", "-rw-r--r--"},
      {"/usr/share/polkit-1/actions/com.tovira.linux.service.policy", "-rw-r--r--"},
      {"/usr/share/icons/hicolor/512x512/apps/tovira.png", "-rw-r--r--"},
      {"/usr/share/icons/hicolor/scalable/apps/tovira.svg", "-rw-r--r--"},
      {"/usr/share/doc/tovira/copyright", "-rw-r--r--"},
      {"/usr/share/doc/tovira/changelog.gz", "-rw-r--r--"},
      {"/usr/share/man/man1/tovira.1.gz", "-rw-r--r--"},
  };
  for (const auto& [path, mode] : expected) {
    // Stops before `entries[path]` could insert an empty entry for a missing file.
    ASSERT_TRUE(entries.contains(path)) << path;
    EXPECT_EQ(entries[path].mode, mode) << path;
  }
  EXPECT_EQ(entries["/usr/bin/tovira"].target, "/opt/tovira/tovira");
  for (const auto& [path, entry] : entries) {
    EXPECT_EQ(entry.owner, "root/root") << path;
    // Nothing writable by group or others (a link's own mode does not count).
    if (!entry.mode.starts_with('l')) {
      // In "-rw-r--r--", index 5 is the group's write bit and index 8 that of others.
      EXPECT_EQ(entry.mode[5], '-') << path;
      EXPECT_EQ(entry.mode[8], '-') << path;
    }
    // The parent directories are entries of the package too, so they are allowed by name. A file
    // under /etc or /var would fail.
    EXPECT_TRUE(path == "/" || path == "/opt" || path.starts_with("/opt/tovira") ||
                path == "/usr" || path.starts_with("/usr/"))
        << path;
  }
}

TEST_F(Package, LintianReportsNoError) {
  REQUIRE_TOOLS("lintian");
  // A limit of 0 shows every occurrence of a tag. The verdict comes from the "E:" lines and not
  // the exit status, so warnings pass.
  auto result = run({"lintian", "--tag-display-limit", "0", deb_.string()});
  std::istringstream lines(result.stdoutText);
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(line.starts_with("E:")) << line;
  EXPECT_TRUE(result.stderrText.find("error") == std::string::npos ||
              result.stderrText.find("running with root") != std::string::npos)
      << result.stderrText;
}

TEST_F(Package, DesktopEntryAndMetainfoValidate) {
  REQUIRE_TOOLS("desktop-file-validate", "appstreamcli");
  // Lies below `output_`, so it is removed with the suite's directory.
  fs::path unpacked = output_ / "unpacked";
  ASSERT_TRUE(run({"dpkg-deb", "-x", deb_.string(), unpacked.string()}).succeeded());
  auto desktop = run({"desktop-file-validate",
                      (unpacked / "usr/share/applications/com.tovira.linux.desktop").string()});
  EXPECT_TRUE(desktop.succeeded()) << desktop.stdoutText << desktop.stderrText;
  // The validator can print warnings and still exit with 0, so its output has to be empty as well.
  EXPECT_EQ(desktop.stdoutText, "");
  // `--no-net` keeps the result independent of the network, and `--explain` puts the reasons into
  // the failure message.
  auto metainfo = run({"appstreamcli", "validate", "--no-net", "--explain",
                       (unpacked / "usr/share/metainfo/com.tovira.linux.metainfo.xml").string()});
  EXPECT_TRUE(metainfo.succeeded()) << metainfo.stdoutText << metainfo.stderrText;
  // The polkit action names the installed service and says why it asks.
  std::string policy =
      testing::readFile(unpacked / "usr/share/polkit-1/actions/com.tovira.linux.service.policy");
  // pkexec picks the action by this path, so it must match where the package installs the service.
  EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">"
                        "/opt/tovira/TOVIRAService</annotate>"),
            std::string::npos);
  EXPECT_NE(policy.find("<message>TOVIRA needs your permission"), std::string::npos);
}

} // namespace
} // namespace tovira
