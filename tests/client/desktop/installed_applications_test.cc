// Installed applications: Exec splitting, the desktop entries of a sandboxed XDG_DATA_HOME, real
// running processes found through /proc, and the picker's errors.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/loop.h"
#include "base/process.h"
#include "desktop/linux_application_service.h"
#include "support/sandbox.h"

namespace tovira {

// GoogleTest finds this printer by argument-dependent lookup, so it stays in `tovira` itself: that
// lookup would not search the unnamed namespace below, and failed comparisons would lose this
// readable form.
void PrintTo(const LinuxApplicationInfo& a, std::ostream* out) {
  *out << "{" << a.displayName << " | " << a.executablePath << " | " << a.processName << " | "
       << (a.running ? "running" : "not running") << "}";
}

namespace {

namespace fs = std::filesystem;
using base::runUntilComplete;
using detail::_linuxExecutableFromDesktopCommand;
using detail::_splitDesktopCommand;

TEST(SplitDesktopCommand, WordsQuotesAndEscapes) {
  struct Case {
    std::string command;
    std::vector<std::string> words;
  };
  // Quotes group text without ending a word, so `a"b c"d` gives the single word `ab cd`. An empty
  // quoted word is dropped, an unclosed quote runs to the end of the text, and a backslash with
  // nothing after it is kept.
  const std::vector<Case> cases = {
      {"app --flag", {"app", "--flag"}},
      {"  app\t  x  ", {"app", "x"}},
      {R"("/opt/my app/run" --x)", {"/opt/my app/run", "--x"}},
      {"'single quoted' b", {"single quoted", "b"}},
      {R"(a\ b)", {"a b"}},
      {R"("a\"b")", {R"(a"b)"}},
      {R"('it"s')", {R"(it"s)"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"("" x)", {"x"}},
      {R"("unclosed rest)", {"unclosed rest"}},
      {R"(trailing\)", {R"(trailing\)"}},
      {"ünï cödé", {"ünï", "cödé"}},
      {"", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_splitDesktopCommand(c.command), c.words) << c.command;
}

// Each test gets an empty applications folder and two program folders. The blank in `bin two`
// makes quoting and PATH splitting matter for whatever is placed there.
class InstalledApplications : public testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    fs::create_directories(applications());
    fs::create_directories(bin());
    fs::create_directories(bin2());
  }
  // The children sleep far longer than a test lasts, so they are killed here. Waiting for each
  // exit before the sandbox is torn down keeps their names from lingering in /proc.
  void TearDown() override {
    for (auto& child : children_) {
      child.sendSignal(SIGKILL);
      runUntilComplete(child.exited());
    }
    Sandbox::TearDown();
  }

  fs::path applications() const { return dataHome() / "applications"; }
  fs::path bin() const { return root() / "bin"; }
  fs::path bin2() const { return root() / "bin two"; }

  // A copy, not a link: the "exe" link in /proc of a process started through a symbolic link would
  // name /bin/sleep instead of the fixture. The copy also keeps the executable permission.
  fs::path program(const fs::path& folder, const std::string& name) {
    fs::path path = folder / name;
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    return path;
  }
  void entry(const std::string& file, const std::string& text) {
    testing::writeFile(applications() / file, text);
  }
  // Starts `path` as a real process that runs until the test ends.
  void run(const fs::path& path) {
    children_.push_back(base::startProcess({path.string(), "1000"}, {}));
  }

  // The listing, without the machine's own applications.
  std::vector<LinuxApplicationInfo> listOurs() {
    // Listing needs no file choice, so `noChoice` only satisfies the constructor.
    NativeLinuxApplicationService service([] { return noChoice(); });
    std::vector<LinuxApplicationInfo> ours;
    std::vector<LinuxApplicationInfo> all = runUntilComplete(service.listApplications());
    for (auto& application : all) {
      // Filtering keeps the service's order, which callers compare. An entry wrongly resolved to a
      // program outside the sandbox would vanish here too, and show up as a missing row.
      if (application.executablePath.starts_with(root().string()))
        ours.push_back(application);
    }
    return ours;
  }
  static base::Task<std::optional<std::string>> noChoice() { co_return std::nullopt; }

private:
  std::vector<base::ChildProcess> children_;
};

TEST_F(InstalledApplications, ExecutableOfAnExecValue) {
  program(bin(), "tool");
  program(bin2(), "tool");
  program(bin2(), "other");
  // The blanks around the second entry must be trimmed while the one inside `bin two` stays. The
  // final colon adds an empty entry, which must not make `missing` resolve.
  std::string path = bin().string() + ": " + bin2().string() + " :";
  struct Case {
    std::string exec;
    std::string executable;
  };
  // `env` is skipped together with its options and assignments, so `-i A=1 --unset=B` leaves
  // `/usr/bin/app`. A shell command gives nothing, as does a field code inside the path. Absolute
  // paths are accepted without looking for the file; only bare names are searched for.
  const std::vector<Case> cases = {
      {"env LANG=C /usr/bin/app %U", "/usr/bin/app"},
      {"/usr/bin/env -i A=1 --unset=B /usr/bin/app", "/usr/bin/app"},
      {"sh -c app", ""},
      {"bash -c app", ""},
      {"%U", ""},
      {"/usr/bin/%app", ""},
      {"env LANG=C", ""},
      {"", ""},
      {R"("/opt/my app/bin/run" --flag)", "/opt/my app/bin/run"},
      {"//usr//bin///app", "/usr/bin/app"},
      // A bare name: the first PATH entry that holds it (entries trimmed).
      {"tool --x", (bin() / "tool").string()},
      {"other", (bin2() / "other").string()},
      {"missing", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_linuxExecutableFromDesktopCommand(c.exec, path), c.executable) << c.exec;
}

TEST_F(InstalledApplications, ListsVisibleEntriesOncePerProcessRunningFirst) {
  const std::string b = bin().string();
  fs::path visible = program(bin(), "visible-app");
  fs::path running = program(bin(), "tvfixture-run");
  // Longer than a process's 15-character "comm": found through its "exe" link.
  fs::path longRunning = program(bin(), "tvfixture-long-running-name");
  program(bin2(), "bare-app");
  // `bin` is left out of PATH, so its programs are reachable only by the absolute paths in their
  // entries, while `bare-app` must be found through `bin two`.
  setEnv("PATH", bin2().string() + ":/usr/bin:/bin");
  // Both processes start before the listing is taken. `tvfixture-run` has 13 characters and fits
  // in "comm"; the other name has 27 and would be cut to `tvfixture-long-`.
  run(running);
  run(longRunning);

  // The first plain `Name` wins over the later one and the translated one, and an icon that cannot
  // be found does not drop the entry.
  entry("visible.desktop",
        "[Desktop Entry]\nType=Application\nName=visible One\nName=Second\nName[de]=Sichtbar\n"
        "Icon=no-such-icon-anywhere\nExec=" +
            b + "/visible-app %U\n");
  // Without a `Name`, the label falls back to the process name. Carriage returns, blanks around
  // keys and the doubled slash must all disappear from the result.
  entry("crlf.desktop", "# comment\r\n[Desktop Entry]\r\n  Type = Application \r\n# x=y\r\n"
                        "Exec=env LANG=C GDK_BACKEND=x11 " +
                            b + "//tvfixture-run  \r\n");
  entry("long.desktop", "[Desktop Entry]\nType=Application\nName=Zeta\nExec=\"" +
                            longRunning.string() + "\" --flag\n");
  entry("bare.desktop", "[Desktop Entry]\nType=Application\nName=Bare\nExec=bare-app\n");
  // The `Name` belongs to another group and is ignored. No file `nameless` is ever created, yet
  // the entry is listed.
  entry("nameless.desktop",
        "[Other]\nName=Not this\n[Desktop Entry]\nType=Application\nExec=" + b + "/nameless\n");
  // Not offered:
  entry("hidden.desktop", "[Desktop Entry]\nType=Application\nHidden=TRUE\nExec=" + b + "/h\n");
  entry("nodisplay.desktop",
        "[Desktop Entry]\nType=Application\nNoDisplay=True\nExec=" + b + "/nd\n");
  entry("link.desktop", "[Desktop Entry]\nType=Link\nExec=" + b + "/link\n");
  entry("shell.desktop", "[Desktop Entry]\nType=Application\nExec=sh -c " + b + "/shell\n");
  entry("fieldcode.desktop", "[Desktop Entry]\nType=Application\nExec=%U\n");
  // The application's own name is refused whatever its case: upper case here, `Tovira` in the
  // picker test.
  entry("own.desktop", "[Desktop Entry]\nType=Application\nExec=" + b + "/TOVIRA\n");
  entry("other-group.desktop", "[Other]\nType=Application\nExec=" + b + "/other-group\n");
  entry("missing-bare.desktop", "[Desktop Entry]\nType=Application\nExec=not-on-path\n");
  // Bytes that are not UTF-8 discard the whole entry; it does not fall back to the process name as
  // `nameless.desktop` does.
  entry("not-utf8.desktop",
        "[Desktop Entry]\nType=Application\nName=\xff\xfe\nExec=" + b + "/not-utf8\n");
  entry("wrong-suffix.desktop.bak", "[Desktop Entry]\nType=Application\nExec=" + b + "/bak\n");
  // A second entry for a process already found is dropped; a link to an entry is not read.
  entry("zz-duplicate.desktop", "[Desktop Entry]\nType=Application\nName=Dup\nExec=\"" +
                                    bin2().string() + "/visible-app\"\n");
  // The target is a valid entry kept outside the applications folder, so `linked` could appear
  // only if the link were followed.
  testing::writeFile(root() / "linked-target.desktop",
                     "[Desktop Entry]\nType=Application\nExec=" + b + "/linked\n");
  fs::create_symlink(root() / "linked-target.desktop", applications() / "linked.desktop");

  // Order counts: running programs first, then by label ignoring case. Byte order would put `Zeta`
  // before `tvfixture-run`. Duplicates are judged by process name, not path, so `visible-app` from
  // `bin two` loses to the one from `bin`.
  std::vector<LinuxApplicationInfo> expected = {
      {"tvfixture-run", b + "/tvfixture-run", "tvfixture-run", true},
      {"Zeta", longRunning.string(), "tvfixture-long-running-name", true},
      {"Bare", (bin2() / "bare-app").string(), "bare-app", false},
      {"nameless", b + "/nameless", "nameless", false},
      {"visible One", visible.string(), "visible-app", false},
  };
  EXPECT_EQ(listOurs(), expected);
}

TEST_F(InstalledApplications, RunningProcessesComeFromProc) {
  fs::path running = program(bin(), "tvfixture-proc");
  // The program already exists on disk here, so its absence shows that only a started process
  // counts.
  EXPECT_FALSE(detail::_runningLinuxProcesses().contains("tvfixture-proc"));
  run(running);
  // Our own names are never counted; this test program is.
  std::set<std::string> names = detail::_runningLinuxProcesses();
  EXPECT_TRUE(names.contains("tvfixture-proc"));
  EXPECT_TRUE(names.contains(fs::read_symlink("/proc/self/exe").filename().string()));
}

TEST_F(InstalledApplications, SearchesDataHomeThenHome) {
  // A blank value counts as unset, which brings in the folder under HOME.
  setEnv("XDG_DATA_HOME", "  ");
  auto directories = detail::_applicationDirectories();
  ASSERT_EQ(directories.size(), 3u);
  EXPECT_EQ(directories[0], home() / ".local/share/applications");
  EXPECT_EQ(directories[1], "/usr/local/share/applications");
  EXPECT_EQ(directories[2], "/usr/share/applications");
  // With neither variable usable, the per-user folder is left out and the two system folders
  // remain.
  setEnv("HOME", std::nullopt);
  EXPECT_EQ(detail::_applicationDirectories().size(), 2u);
}

TEST_F(InstalledApplications, PickerValidatesTheChosenFile) {
  fs::path picked = program(bin(), "picked-app");
  fs::path comma = program(bin(), "a,b");
  // The coroutine reads `chosen` from the lambda object, not from its own frame, so the task is
  // run to its end while `service` is still in scope.
  auto pick = [](std::optional<std::string> chosen) {
    NativeLinuxApplicationService service(
        [chosen]() -> base::Task<std::optional<std::string>> { co_return chosen; });
    return runUntilComplete(service.pickExecutable());
  };

  // Closing the picker without a choice is a normal result, not an error.
  EXPECT_EQ(pick(std::nullopt), std::nullopt);
  EXPECT_EQ(pick(bin().string() + "//picked-app  "),
            (LinuxApplicationInfo{"picked-app", picked.string(), "picked-app", false}));
  // The same file is picked again after it starts, so the running flag has to reflect the moment
  // of the pick.
  run(picked);
  EXPECT_TRUE(pick(picked.string())->running);

  // `a,b` exists and is refused for its comma alone. `Tovira` was never created but still gets the
  // format error, so the name is checked before the file is looked for.
  for (std::string invalid : {comma.string(), std::string("relative/app"),
                              (bin() / "Tovira").string(), bin().string() + "/"}) {
    try {
      pick(invalid);
      ADD_FAILURE() << "accepted " << invalid;
    } catch (const base::FormatError& error) {
      EXPECT_EQ(error.message(), "invalid Linux executable") << invalid;
    }
  }
  // A well-formed path to a missing file raises a different error type, which lets a caller tell
  // it from an unacceptable path.
  try {
    pick((bin() / "gone").string());
    ADD_FAILURE() << "accepted a missing file";
  } catch (const base::FileSystemError& error) {
    EXPECT_EQ(error.message(), "selected executable does not exist");
  }
}

} // namespace
} // namespace tovira
