/*
 * Checks which configuration files are accepted from a user and how, for root, they are copied
 * into a private runtime directory; without root the file is used where it lies. Most tests
 * describe the process in a RootRuntimeEnvironment, pass it to prepareRootRuntime and compare the
 * result or the refusal's text. The rules that call returns then govern later reads through
 * readHandedFile. Tests that change owners or make device nodes need real root and begin with
 * TOVIRA_REQUIRE_ROOT, since the uid in the environment is only a value.
 */
#include "tovira-service/root_runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/open_watch.h"
#include "support/sandbox.h"
#include "tovira-service/messages.h"

namespace tovira::service {
namespace {

namespace fs = std::filesystem;
using tovira::testing::readFile;
using tovira::testing::writeFile;

TEST(RootRuntime, InvokingUserComesFromPkexecThenSudo) {
  // -1 stands for no known user, while 0 is a real answer. A value that is not a number does not
  // end the search: with x in PKEXEC_UID, the 1001 from SUDO_UID is used.
  const struct {
    std::map<std::string, std::string> env;
    long long uid;
  } cases[] = {
      {{}, -1},
      {{{"PKEXEC_UID", " 1000 "}}, 1000},
      {{{"SUDO_UID", "1001"}}, 1001},
      {{{"PKEXEC_UID", "1000"}, {"SUDO_UID", "1001"}}, 1000},
      {{{"PKEXEC_UID", "x"}, {"SUDO_UID", "1001"}}, 1001},
      {{{"PKEXEC_UID", "-1"}}, -1},
      {{{"SUDO_UID", "0"}}, 0},
  };
  for (const auto& c : cases) {
    // The lookup is passed in as a function, so the test neither reads nor changes its own
    // environment; nullopt means the variable is not set.
    EXPECT_EQ(invokingUserID([&](const std::string& name) -> std::optional<std::string> {
                auto found = c.env.find(name);
                if (found == c.env.end())
                  return std::nullopt;
                return found->second;
              }),
              c.uid);
  }
}

TEST(RootRuntime, ReloadFilesMustLieDirectlyInTheStateDirectory) {
  const fs::path state = "/home/u/.config/tovira/service";
  EXPECT_EQ(allowedReloadPath("/home/u/.config/tovira/service/candidate.yaml", state),
            fs::path("/home/u/.config/tovira/service/candidate.yaml"));
  // The dots are resolved before the parent folder is compared: sub/../c.yaml ends up directly in
  // the state directory and passes, while ../c.yaml further down ends up outside it.
  EXPECT_EQ(allowedReloadPath("/home/u/.config/tovira/service/sub/../c.yaml", state),
            fs::path("/home/u/.config/tovira/service/c.yaml"));
  EXPECT_EQ(allowedReloadPath("/home/u/.config/tovira/service/c.yaml", state.string() + "/"),
            fs::path("/home/u/.config/tovira/service/c.yaml"));
  EXPECT_FALSE(allowedReloadPath("/home/u/.config/tovira/service/sub/c.yaml", state));
  EXPECT_FALSE(allowedReloadPath("/home/u/.config/tovira/service/../c.yaml", state));
  EXPECT_FALSE(allowedReloadPath("/etc/shadow", state));
  // A trailing slash leaves no file name, so the directory itself is not a valid reload file.
  EXPECT_FALSE(allowedReloadPath("/home/u/.config/tovira/service/", state));
  // Without a state directory (not running as root) any file is allowed.
  EXPECT_EQ(allowedReloadPath("/anywhere/c.yaml", std::nullopt), fs::path("/anywhere/c.yaml"));
}

class RootRuntimeFiles : public tovira::testing::Sandbox {
protected:
  // Claims uid 0 and names no invoking user, so tests that need an ownership check set invokingUid
  // themselves. The runtime directory is only named here, not created.
  RootRuntimeEnvironment rootEnvironment() const {
    RootRuntimeEnvironment environment;
    environment.runtimeDirectory = root() / "run-tovira";
    environment.effectiveUid = 0;
    environment.invokingUid = -1;
    return environment;
  }
  // Each call writes the same path again, so a second call in a test replaces the text of the
  // first.
  fs::path config(const std::string& text = "secret: x\n") const {
    const fs::path path = root() / "state" / "toviraservice.yaml";
    writeFile(path, text);
    return path;
  }
  std::string failure(const RootRuntimeEnvironment& environment, const fs::path& path) const {
    try {
      prepareRootRuntime(environment, path);
    } catch (const ServiceError& e) {
      return e.what();
    }
    return "(no error)";
  }
  // Names in the runtime directory other than the copy: a failed copy must leave none.
  std::vector<std::string> strayFiles() const {
    std::vector<std::string> names;
    // With an error code the iterator does not throw when the runtime directory does not exist;
    // the list is then simply empty.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root() / "run-tovira", ignored)) {
      if (entry.path().filename() != kRuntimeConfigName) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }
};

TEST(RootRuntime, HandedFilesAreNeverReadBeyondTheLimit) {
  const auto failure = [](const HandedFileRules& rules) -> std::string {
    try {
      // /dev/zero never reaches an end, so only the size limit can stop this read.
      readHandedFile("/dev/zero", rules);
    } catch (const ServiceError& e) {
      return e.what();
    }
    return "(no error)";
  };
  // With the user's own rights as well as checked: an endless device is refused, not swallowed.
  EXPECT_EQ(failure(HandedFileRules{}), "config is too large");
  // With the checks switched on, the kind of file decides the refusal and the size limit no longer
  // comes into it.
  HandedFileRules checked;
  checked.checked = true;
  EXPECT_EQ(failure(checked), "/dev/zero is not a regular file");
}

TEST_F(RootRuntimeFiles, WithoutRootTheConfigurationIsUsedInPlace) {
  auto environment = rootEnvironment();
  // The uid in the environment selects this path, so the test gives the same result whichever user
  // runs it.
  environment.effectiveUid = 1000;
  const auto runtime = prepareRootRuntime(environment, config());
  EXPECT_FALSE(runtime.runningAsRoot());
  EXPECT_EQ(runtime.effectiveConfigPath, root() / "state" / "toviraservice.yaml");
  EXPECT_FALSE(runtime.allowedReloadDirectory);
  EXPECT_FALSE(fs::exists(root() / "run-tovira"));
}

TEST_F(RootRuntimeFiles, WithoutRootAFifoWithoutWriterReadsAsEmptyInsteadOfWaiting) {
  const fs::path fifo = root() / "state" / "fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that waits
  // would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(readHandedFile(fifo, HandedFileRules{}), "");
}

TEST_F(RootRuntimeFiles, AsRootThePrivateCopyReplacesTheLastOne) {
  TOVIRA_REQUIRE_ROOT();
  fs::create_directory(root() / "run-tovira");
  ::chmod((root() / "run-tovira").c_str(), 0755);
  // The directory starts with the wider mode 0755 and an older copy inside, so the checks below
  // show that both the mode and the content are replaced.
  writeFile(root() / "run-tovira" / kRuntimeConfigName, "old\n");

  const auto runtime = prepareRootRuntime(rootEnvironment(), config("secret: new\n"));
  EXPECT_TRUE(runtime.runningAsRoot());
  EXPECT_EQ(runtime.effectiveConfigPath, root() / "run-tovira" / kRuntimeConfigName);
  EXPECT_EQ(runtime.allowedReloadDirectory, root() / "state");
  // The returned text and the copy on disk must agree, so that a caller using one does not act on
  // different content from a reader of the other.
  EXPECT_EQ(runtime.configText, "secret: new\n");
  EXPECT_EQ(readFile(runtime.effectiveConfigPath), "secret: new\n");
  struct stat info {};
  ASSERT_EQ(::stat((root() / "run-tovira").c_str(), &info), 0);
  // Others may only pass through to the gateway's socket folder.
  EXPECT_EQ(info.st_mode & 0777, 0711u);
  ASSERT_EQ(::stat(runtime.effectiveConfigPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(RootRuntimeFiles, AsRootLinksAndForeignFilesAreRefused) {
  TOVIRA_REQUIRE_ROOT();
  const fs::path real = config();
  const fs::path link = root() / "state" / "link.yaml";
  // The target would be accepted under its own name, so the refusal is due to the link alone.
  fs::create_symlink(real, link);
  EXPECT_EQ(failure(rootEnvironment(), link), link.string() + " is not a regular file");
  EXPECT_EQ(failure(rootEnvironment(), root() / "state"),
            (root() / "state").string() + " is not a regular file");
  ASSERT_EQ(::mkfifo((root() / "state" / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(failure(rootEnvironment(), root() / "state" / "fifo"),
            (root() / "state" / "fifo").string() + " is not a regular file");

  // Owned by a third user while the invoking user is known: refused. Root's own files count as
  // foreign too: the invoking user must not get root's files read on their behalf.
  ASSERT_EQ(::chown(real.c_str(), 4242, 4242), 0);
  auto environment = rootEnvironment();
  environment.invokingUid = 1000;
  EXPECT_EQ(failure(environment, real), real.string() + " is not owned by the invoking user");
  ASSERT_EQ(::chown(real.c_str(), 0, 0), 0);
  EXPECT_EQ(failure(environment, real), real.string() + " is not owned by the invoking user");
  ASSERT_EQ(::chown(real.c_str(), 1000, 1000), 0);
  // Only the owner has changed since the refusal above, which shows that the owner was the reason.
  EXPECT_EQ(failure(environment, real), "(no error)");
  // Nobody named: any owner.
  ASSERT_EQ(::chown(real.c_str(), 4242, 4242), 0);
  EXPECT_EQ(failure(rootEnvironment(), real), "(no error)");
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(RootRuntimeFiles, AsRootNoFifoOrDeviceIsOpenedEvenThroughAReplacedStateFolder) {
  TOVIRA_REQUIRE_ROOT();
  const fs::path state = root() / "state";
  const fs::path source = config();
  // A folder the user prepared: a FIFO (whose open a writer would notice) and a device node.
  const fs::path trap = root() / "trap";
  fs::create_directories(trap);
  ASSERT_EQ(::mkfifo((trap / "candidate.yaml").c_str(), 0666), 0);
  ASSERT_EQ(::mknod((trap / "device.yaml").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mkfifo((state / "fifo.yaml").c_str(), 0666), 0);
  ASSERT_EQ(::mknod((state / "null.yaml").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  // The watch is set up once the nodes exist and before the first read, so it covers each attempt
  // that follows.
  tovira::testing::OpenWatch watch(
      {trap / "candidate.yaml", trap / "device.yaml", state / "fifo.yaml", state / "null.yaml"});
  ASSERT_TRUE(watch.watching());

  // The rules in this result belong to the state folder as it was at this moment; the reads after
  // the swap below depend on that.
  const auto runtime = prepareRootRuntime(rootEnvironment(), source);
  const auto read = [&](const fs::path& path) -> std::string {
    try {
      return readHandedFile(path, runtime.handedFileRules);
    } catch (const ServiceError& e) {
      return e.what();
    }
  };
  // In the state folder itself: examined, refused, never opened.
  for (const char* name : {"fifo.yaml", "null.yaml"})
    EXPECT_EQ(read(state / name), (state / name).string() + " is not a regular file");

  // The state folder swapped for a link to the prepared folder: names are still looked up in
  // the folder that was checked at start.
  fs::rename(state, root() / "state.old");
  // From here on the old path leads to the prepared folder, while the folder checked at start
  // lives on as state.old.
  fs::create_directory_symlink(trap, state);
  for (const char* name : {"candidate.yaml", "device.yaml"}) {
    // Both names exist behind the link but not in the folder checked at start. The answer that
    // there is no such file therefore proves which of the two was searched.
    EXPECT_EQ(read(state / name),
              "open " + (state / name).string() + ": No such file or directory");
  }
  // The prepared folder has no file of this name; the text comes from the original folder,
  // although the path given now leads elsewhere.
  EXPECT_EQ(read(source), "secret: x\n");
  EXPECT_FALSE(watch.opened());

  // A state folder that is a link at start is refused before anything in it is read.
  EXPECT_EQ(failure(rootEnvironment(), state / "candidate.yaml"),
            state.string() + " is not a real directory");
  EXPECT_FALSE(watch.opened());
}

TEST_F(RootRuntimeFiles, AsRootTheStateFolderMustBeTheUsersOwnAndPrivate) {
  TOVIRA_REQUIRE_ROOT();
  const fs::path source = config();
  const fs::path state = root() / "state";
  auto environment = rootEnvironment();
  environment.invokingUid = 1000;
  ASSERT_EQ(::chown(source.c_str(), 1000, 1000), 0);
  EXPECT_EQ(failure(environment, source), "(no error)");
  // The file stays with uid 1000 from here on, so the next two refusals concern the folder alone.
  ASSERT_EQ(::chown(state.c_str(), 4242, 4242), 0);
  EXPECT_EQ(failure(environment, source), state.string() + " is not owned by the invoking user");
  ASSERT_EQ(::chown(state.c_str(), 1000, 1000), 0);
  // The owner is right again, which leaves the mode 0777 as the only reason to refuse.
  ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
  EXPECT_EQ(failure(environment, source), state.string() + " is writable by other users");
}

TEST_F(RootRuntimeFiles, AsRootTheRuntimeDirectoryMustBeARealRootDirectory) {
  TOVIRA_REQUIRE_ROOT();
  const fs::path source = config();
  const fs::path runtime = root() / "run-tovira";

  fs::create_directory(root() / "elsewhere");
  // The target is an ordinary directory made by root, so it is the link itself that is refused.
  fs::create_directory_symlink(root() / "elsewhere", runtime);
  EXPECT_EQ(failure(rootEnvironment(), source), runtime.string() + " is not a real directory");
  // Removes the link and not its target, freeing the name for the next case.
  fs::remove(runtime);

  writeFile(runtime, "a file\n");
  EXPECT_EQ(failure(rootEnvironment(), source), runtime.string() + " is not a real directory");
  fs::remove(runtime);

  fs::create_directory(runtime);
  ASSERT_EQ(::chown(runtime.c_str(), 4242, 4242), 0);
  // The environment names no invoking user, which lets a configuration file have any owner, but
  // the runtime directory still has to belong to root.
  EXPECT_EQ(failure(rootEnvironment(), source), runtime.string() + " is owned by uid 4242");
}

TEST_F(RootRuntimeFiles, AsRootAFailedCopyLeavesNoTemporaryFile) {
  TOVIRA_REQUIRE_ROOT();
  // Something that a copy cannot be renamed over.
  fs::create_directories(root() / "run-tovira" / kRuntimeConfigName / "inside");
  const std::string error = failure(rootEnvironment(), config());
  // Only the beginning is compared, because the rest of the message is the system's own text.
  EXPECT_EQ(error.rfind("rename " + (root() / "run-tovira" / kRuntimeConfigName).string(), 0), 0u)
      << error;
  // strayFiles skips the copy's own name, so the directory placed there as an obstacle is not
  // counted, while a temporary file under another name would be.
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(RootRuntimeFiles, AsRootTheCopyIsLimitedTo16MiB) {
  TOVIRA_REQUIRE_ROOT();
  // Nothing but comment characters, so there is no secret in it. It is still accepted, which shows
  // that this step limits the size and does not judge the content.
  const std::string limit(kMaxConfigSize, '#');
  // The limit is inclusive: a file of exactly that size passes, and one more byte, tried below, is
  // refused.
  EXPECT_EQ(failure(rootEnvironment(), config(limit)), "(no error)");
  EXPECT_EQ(readFile(root() / "run-tovira" / kRuntimeConfigName).size(), kMaxConfigSize);
  EXPECT_EQ(failure(rootEnvironment(), config(limit + "#")), "config is too large");
  EXPECT_TRUE(strayFiles().empty());
}

} // namespace
} // namespace tovira::service
