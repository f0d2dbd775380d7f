/*
 * Exercises the file helpers of tovira::base on a real file system: atomic and exclusive writes,
 * private directories, opens that don't follow links, and checks that a path stays within its
 * folder. Each fixture test works in its own folder under the sandbox root and judges the result
 * by contents, permission bits and the names left behind. Failures are provoked with real system
 * conditions such as a file-size limit, links and FIFOs, and checked through the error code in the
 * exception. Umask, resource limits and signal handlers belong to the whole process, so the tests
 * that change them put them back.
 */
#include "base/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.h"

using namespace tovira::base;
namespace fs = std::filesystem;

namespace {

class Files : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    dir_ = root() / "files";
    fs::create_directories(dir_);
  }

  // Lists what is in the folder, so a temporary file left behind shows up as an extra name.
  // Directory order is unspecified, hence the sort before comparing.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Uses lstat, so a link would report its own mode, not its target's. The mask keeps the set-id
  // and sticky bits, so a stray one fails the comparison as well.
  static mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

// Sets the umask for one test.
struct UmaskScope {
  // umask can only be read by setting it: the call returns the old mask, which the destructor
  // restores even when an assertion leaves the test early.
  explicit UmaskScope(mode_t mask) : saved(::umask(mask)) {}
  ~UmaskScope() { ::umask(saved); }
  mode_t saved;
};

TEST_F(Files, AtomicWriteReplacesContentsAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "preferences.json";
  writeFileAtomic(target, "first");
  writeFileAtomic(target, "second");
  EXPECT_EQ(readFile(target), "second");
  writeFileAtomic(dir_ / "record.json", "{}", {0640});
  EXPECT_EQ(modeOf(dir_ / "record.json"), 0640u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"preferences.json", "record.json"}));
}

TEST_F(Files, FailedAtomicWriteKeepsTheOldFileAndRemovesItsTemporaryFile) {
  const fs::path target = dir_ / "state.json";
  writeFileAtomic(target, "old contents");

  // A real failing write: past the file-size limit write() fails with EFBIG.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered; the hard limit stays, so an unprivileged process can raise it
  // again.
  small.rlim_cur = 4096;
  // SIGXFSZ ends the process by default. It has to be ignored before the limit applies, so that
  // write() returns EFBIG instead.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The code is only stored here and checked after the limit is lifted, so the limit can't disturb
  // the checks that follow.
  int error = 0;
  try {
    // 64 KiB against a limit of 4 KiB: the write fails after some data may already be in the
    // temporary file.
    writeFileAtomic(target, std::string(64 * 1024, 'x'));
  } catch (const FileSystemError& e) {
    error = e.osError();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(readFile(target), "old contents");
  EXPECT_EQ(entries(), (std::vector<std::string>{"state.json"}));
  // A folder that does not exist fails at once and creates nothing.
  EXPECT_THROW(writeFileAtomic(dir_ / "missing" / "x", "y"), FileSystemError);
}

TEST_F(Files, SecretFilesHaveMode600EvenUnderAPermissiveUmask) {
  // With a mask of 0 the system removes no permission bits, so 0600 can only come from the mode
  // the helpers ask for.
  UmaskScope umask(0);
  writeSecretFileAtomic(dir_ / "owner-token", "secret");
  EXPECT_EQ(modeOf(dir_ / "owner-token"), 0600u);
  createExclusiveFile(dir_ / "grant", "secret");
  EXPECT_EQ(modeOf(dir_ / "grant"), 0600u);
  EXPECT_EQ(readFile(dir_ / "grant"), "secret");
  // An atomic rewrite of a secret never passes through a wider mode.
  writeSecretFileAtomic(dir_ / "owner-token", "rotated");
  EXPECT_EQ(modeOf(dir_ / "owner-token"), 0600u);
}

TEST_F(Files, ExclusiveCreateRefusesExistingFilesAndLinks) {
  writeFileAtomic(dir_ / "victim", "keep");
  fs::create_symlink(dir_ / "victim", dir_ / "link");
  // The link counts as an existing name although it points elsewhere; following it would overwrite
  // the victim.
  for (const char* name : {"victim", "link"}) {
    try {
      createExclusiveFile(dir_ / name, "overwritten");
      FAIL() << name;
    } catch (const FileSystemError& e) {
      EXPECT_EQ(e.osError(), EEXIST) << name;
    }
  }
  EXPECT_EQ(readFile(dir_ / "victim"), "keep");
}

TEST_F(Files, PrivateDirectoriesAreCreatedAndTightenedTo700) {
  UmaskScope umask(0);
  const fs::path nested = dir_ / "tovira" / "service";
  // Both missing levels are created, and the parent gets 0700 too, not just the last folder.
  ensurePrivateDirectory(nested);
  EXPECT_EQ(modeOf(dir_ / "tovira"), 0700u);
  EXPECT_EQ(modeOf(nested), 0700u);

  const fs::path loose = dir_ / "loose";
  fs::create_directory(loose);
  // Set explicitly, so the starting mode is certain to be wider than 0700 whatever the mask.
  fs::permissions(loose, fs::perms(0755));
  ensurePrivateDirectory(loose);
  EXPECT_EQ(modeOf(loose), 0700u);

  // The link's target is a proper 0700 directory by now, so the refusal can only be due to the
  // link itself.
  fs::create_directory_symlink(loose, dir_ / "linked");
  EXPECT_THROW(ensurePrivateDirectory(dir_ / "linked"), FileSystemError);
  writeFileAtomic(dir_ / "plain", "x");
  EXPECT_THROW(ensurePrivateDirectory(dir_ / "plain"), FileSystemError);
}

TEST_F(Files, NoFollowOpenRefusesLinksFifosForeignOwnersAndLargeFiles) {
  writeFileAtomic(dir_ / "config.yaml", "mixed-port: 20260\n");
  fs::create_symlink(dir_ / "config.yaml", dir_ / "link.yaml");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  NoFollowChecks mine;
  mine.owner = ::geteuid();
  EXPECT_EQ(readFileNoFollow(dir_ / "config.yaml", mine), "mixed-port: 20260\n");
  try {
    readFileNoFollow(dir_ / "link.yaml");
    FAIL() << "followed a link";
  } catch (const FileSystemError& e) {
    // ELOOP is what open() reports when O_NOFOLLOW meets a link in the last path component.
    EXPECT_EQ(e.osError(), ELOOP);
  }
  // A FIFO neither blocks the open nor passes as a file.
  EXPECT_THROW(openNoFollow(dir_ / "fifo"), FileSystemError);
  NoFollowChecks foreign;
  // Expecting a different user id has the same effect as a file owned by someone else, without
  // needing root to create one.
  foreign.owner = ::geteuid() + 1;
  EXPECT_THROW(openNoFollow(dir_ / "config.yaml", foreign), FileSystemError);
  NoFollowChecks small;
  // The file has 18 bytes, well over this limit of 4.
  small.maxSize = 4;
  EXPECT_THROW(openNoFollow(dir_ / "config.yaml", small), FileSystemError);

  const auto link = statNoFollow(dir_ / "link.yaml");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->type, PathStatus::Type::symlink);
  const auto file = statNoFollow(dir_ / "config.yaml");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->type, PathStatus::Type::regularFile);
  EXPECT_EQ(file->owner, ::geteuid());
  // A missing path is an ordinary answer here, not an exception.
  EXPECT_FALSE(statNoFollow(dir_ / "absent").has_value());
}

TEST_F(Files, ReadingAMissingFileIsAnErrorOrNothing) {
  EXPECT_FALSE(readFileIfExists(dir_ / "absent").has_value());
  try {
    readFile(dir_ / "absent");
    FAIL() << "no error";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(e.osError(), ENOENT);
    EXPECT_EQ(e.path(), (dir_ / "absent").string());
    EXPECT_NE(std::string(e.what()).find("FileSystemException: Cannot open file"),
              std::string::npos);
  }
}

TEST(PathInside, KeepsOutsideNamesInsideTheirFolder) {
  const fs::path folder = "/run/tovira";
  // The checks work on names alone, since nothing is created under this folder.
  EXPECT_EQ(pathInside(folder, "core-1.yaml"), fs::path("/run/tovira/core-1.yaml"));
  EXPECT_EQ(pathInside(folder, "a/./b/../c"), fs::path("/run/tovira/a/c"));
  // These climb out, name the folder itself or are absolute; joining an absolute path would
  // replace the folder altogether. The zero byte is refused because system calls would end the
  // path there.
  const std::vector<std::string> refused = {
      "", "..", "../x", "a/../../x", ".", "a/..", "/etc/passwd", "//x", std::string("a\0b", 3)};
  for (const auto& name : refused)
    EXPECT_THROW(pathInside(folder, name), ArgumentError) << name;

  EXPECT_TRUE(isPathInside(folder, "/run/tovira/x.yaml"));
  // Unlike pathInside, this check accepts the folder itself, and a trailing slash makes no
  // difference.
  EXPECT_TRUE(isPathInside("/run/tovira/", "/run/tovira"));
  // Whole components are compared: as plain text, "/run/tovira" is a prefix of this path as well.
  EXPECT_FALSE(isPathInside(folder, "/run/tovira-other/x"));
  EXPECT_FALSE(isPathInside(folder, "/run/tovira/../x"));
  EXPECT_FALSE(isPathInside(folder, "relative/x"));
}

} // namespace
