/*
 * Replaces the running process with a sibling program, which is checked first when the effective
 * user is root. The check goes from the file up through its folders to "/" and throws at the first
 * that fails the test of owner and mode. The start turns such errors into a report and status 1;
 * when it succeeds, it does not return.
 */
#include "tovira-service/trusted_program.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tovira-service/messages.h"
#include "tovira-service/service_log.h"

extern char** environ;

namespace tovira::service {

namespace fs = std::filesystem;

namespace {

// A descriptor closed when it goes. (Not Descriptor: its file module brings the crypto
// libraries into the latency mode's program, which links this file.)
class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }

private:
  int fd_;
};

// Empty text means no objection: for root's files, mode 0755 passes, while 0775 is refused for its
// group write bit.
std::string modeProblem(const struct stat& info) {
  if (info.st_uid != 0)
    return "is not owned by root";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "is writable by other users";
  return {};
}

} // namespace

void checkRootOwnedProgram(const fs::path& program, const std::string& refused) {
  // With `O_PATH`, `O_NOFOLLOW` opens a symlink itself instead of failing, so the regular file
  // test below is what refuses it.
  Descriptor fd(::open(program.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0)
    throw ServiceError(systemErrorText("open", program.string(), errno));
  if (!S_ISREG(info.st_mode))
    throw ServiceError(refused + program.string() + " is not a regular file");
  if (const std::string problem = modeProblem(info); !problem.empty())
    throw ServiceError(refused + program.string() + " " + problem);

  bool ownFolder = true;
  for (fs::path folder = program.parent_path();; folder = folder.parent_path()) {
    Descriptor folderFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd || ::fstat(folderFd.get(), &info) != 0)
      throw ServiceError(systemErrorText("open", folder.string(), errno));
    // The exception starts one level above the program's own folder: a root-owned folder of mode
    // 1777 passes as a grandparent but is refused as the direct parent.
    const bool sticky = !ownFolder && (info.st_mode & S_ISVTX) != 0 && info.st_uid == 0;
    if (const std::string problem = modeProblem(info); !problem.empty() && !sticky)
      throw ServiceError(refused + folder.string() + " " + problem);
    ownFolder = false;
    // The parent of "/" is "/" itself, so the walk ends only after the root folder has been
    // checked too.
    if (folder == folder.parent_path())
      break;
  }
}

int execServiceRuntime(char** argv) {
  try {
    std::error_code error;
    // The kernel's link names the running executable, so neither `argv[0]` nor the working
    // directory affects which sibling is found.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
      throw ServiceError("readlink /proc/self/exe: " + error.message());
    fs::path runtime = self.parent_path() / kServiceRuntimeName;
    if (::geteuid() == 0) {
      // Links must be resolved before the check, which refuses symlinks and climbs the folders
      // named in the path.
      runtime = fs::canonical(runtime, error);
      if (error)
        throw ServiceError("realpath " + (self.parent_path() / kServiceRuntimeName).string() +
                           ": " + error.message());
      checkRootOwnedProgram(runtime, std::string("refusing to run ") + kServiceRuntimeName + ": ");
    }
    // The file opened here is the file started: nothing can take its place in between.
    Descriptor fd(::open(runtime.c_str(), O_PATH | O_CLOEXEC));
    if (!fd)
      throw ServiceError(systemErrorText("open", runtime.string(), errno));
    ::execveat(fd.get(), "", argv, environ, AT_EMPTY_PATH);
    throw ServiceError(systemErrorText("exec", runtime.string(), errno));
  } catch (const std::exception& e) {
    reportFailure(std::string("cannot start the service: ") + e.what());
    return 1;
  }
}

} // namespace tovira::service
