#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <glib-unix.h>

#include "base/files.h"

extern char** environ;

namespace tovira::base {

namespace {
// Direct system calls: the C library's own wrappers are missing from some releases' C++ view.
int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}
} // namespace

namespace detail {

// One child: its pid, a pidfd that watches it, and how it ended. The pidfd source on the main
// loop owns a reference until the child has been reaped, so a child is reaped even when nobody
// holds its handle any more.
struct ChildState {
  pid_t pid = 0;
  UniqueFd pidfd;
  bool reaped = false;
  Completion<ExitStatus> exit;

  // True while the child has neither ended nor been reaped (a zombie counts as ended).
  bool alive() const noexcept {
    if (reaped)
      return false;
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) !=
        0) {
      return false;
    }
    return info.si_pid == 0;
  }

  // Reaps the child if it has ended; gives whether it has.
  bool tryReap() {
    if (reaped)
      return true;
    siginfo_t info{};
    ExitStatus status;
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR)
        return false;
      // ECHILD: someone else reaped it and its status is lost; report a failure, not success.
      status.exitCode = 255;
    } else if (info.si_pid == 0) {
      return false;
    } else if (info.si_code == CLD_EXITED) {
      status.exitCode = info.si_status;
    } else {
      status.signal = info.si_status;
      status.exitCode = -info.si_status;
    }
    reaped = true;
    pidfd.reset();
    exit.complete(status);
    return true;
  }
};

} // namespace detail

namespace {

using detail::ChildState;

enum class Stdio { inherit, null, pipe };
enum class Group { same, own, session };

// A file-descriptor source on the default main context that calls `fn` until it returns false.
// `fn` holds what it needs; the source frees it when removed.
GSource* watchFd(int fd, GIOCondition condition, std::function<bool()> fn) {
  GSource* source = g_unix_fd_source_new(fd, condition);
  auto* closure = new std::function<bool()>(std::move(fn));
  g_source_set_callback(
      source, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
        return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      }),
      closure, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
  g_source_attach(source, nullptr);
  return source;
}

void watchExit(const std::shared_ptr<ChildState>& state) {
  GSource* source = watchFd(state->pidfd.get(), G_IO_IN, [state] { return !state->tryReap(); });
  g_source_unref(source);
}

struct Spawned {
  std::shared_ptr<ChildState> child;
  UniqueFd out;
  UniqueFd err;
};

std::vector<std::string> childEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  if (!options.clearEnvironment) {
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view text(*entry);
      const auto eq = text.find('=');
      if (eq == std::string_view::npos)
        continue;
      vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : options.environment) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars)
    out.push_back(name + "=" + value);
  return out;
}

// The file to execute: argv[0] itself when it holds a "/", else the first executable match in
// the child's PATH (the usual default when it has none).
std::string resolveProgram(const std::string& name, const std::vector<std::string>& env) {
  if (name.empty())
    throw ProcessError("empty program name", name, ENOENT);
  if (name.find('/') != std::string::npos)
    return name;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.rfind("PATH=", 0) == 0)
      path = entry.substr(5);
  }
  int error = ENOENT;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::string_view dir = std::string_view(path).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = (std::filesystem::path(dir.empty() ? "." : dir) / name).string();
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0)
        return candidate;
      error = EACCES;
    }
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  throw ProcessError(std::strerror(error), name, error);
}

void makePipe(UniqueFd& readEnd, UniqueFd& writeEnd, const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw ProcessError("Cannot create a pipe", program, errno);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
}

// What the child reports through the exec pipe when it cannot run the program.
struct StartFailure {
  int stage; // 0 working directory, 1 exec
  int error;
};

[[noreturn]] void childFail(int reportFd, int stage) {
  const StartFailure failure{stage, errno};
  (void)!::write(reportFd, &failure, sizeof failure);
  ::_exit(127);
}

// Puts `source` on `target` for the new program (a descriptor already at its place only loses
// its close-on-exec flag).
bool placeFd(int source, int target) {
  if (source == target)
    return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(source, target) == target;
}

// What the child does between vfork and exec, prepared by the parent: only async-signal-safe
// calls, and nothing written to memory it shares with the parent.
struct ChildPlan {
  int report;
  int stdinFd;
  int stdoutFd;
  int stderrFd;
  Group group;
  bool killWithParent;
  pid_t parent;
  const char* cwd; // null: stay
  const char* executable;
  char** argv;
  char** envp;
};

[[noreturn]] void execChild(const ChildPlan& plan) {
  // Our handlers and blocked signals are no business of the new program; ignored signals
  // (SIGPIPE) would even survive exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.group == Group::session) {
    ::setsid();
  } else if (plan.group == Group::own) {
    ::setpgid(0, 0);
  }
  if (plan.killWithParent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != plan.parent)
      ::_exit(127);
  }
  if ((plan.stdinFd >= 0 && !placeFd(plan.stdinFd, 0)) ||
      (plan.stdoutFd >= 0 && !placeFd(plan.stdoutFd, 1)) ||
      (plan.stderrFd >= 0 && !placeFd(plan.stderrFd, 2))) {
    childFail(plan.report, 1);
  }
  // Descriptors that some library opened without close-on-exec must not leak into the child.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (plan.cwd && ::chdir(plan.cwd) != 0)
    childFail(plan.report, 0);
  ::execve(plan.executable, plan.argv, plan.envp);
  childFail(plan.report, 1);
}

// Kept apart so no caller's variables live across the vfork.
__attribute__((noinline)) pid_t startChild(const ChildPlan& plan) {
  const pid_t pid = ::vfork();
  if (pid == 0)
    execChild(plan);
  return pid;
}

Spawned spawn(const std::vector<std::string>& argv, const ProcessOptions& options, Stdio in,
              Stdio out, Stdio err, Group group, int standardInput = -1) {
  if (argv.empty())
    throw ArgumentError("argv", "no program given");
  const std::string& program = argv[0];

  // Everything the child needs is prepared here: between fork and exec only async-signal-safe
  // calls are allowed.
  const std::vector<std::string> env = childEnvironment(options);
  const std::string executable = resolveProgram(program, env);
  std::vector<char*> argvPtrs;
  for (const auto& arg : argv)
    argvPtrs.push_back(const_cast<char*>(arg.c_str()));
  argvPtrs.push_back(nullptr);
  std::vector<char*> envPtrs;
  for (const auto& entry : env)
    envPtrs.push_back(const_cast<char*>(entry.c_str()));
  envPtrs.push_back(nullptr);
  const std::string cwd = options.workingDirectory ? options.workingDirectory->string() : "";

  UniqueFd devNull;
  if (in == Stdio::null || out == Stdio::null || err == Stdio::null) {
    devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull)
      throw ProcessError("Cannot open /dev/null", program, errno);
  }
  UniqueFd outRead, outWrite, errRead, errWrite, reportRead, reportWrite;
  if (out == Stdio::pipe)
    makePipe(outRead, outWrite, program);
  if (err == Stdio::pipe)
    makePipe(errRead, errWrite, program);
  makePipe(reportRead, reportWrite, program);
  const int stdinFd = standardInput >= 0 ? standardInput : in == Stdio::null ? devNull.get() : -1;
  const int stdoutFd = out == Stdio::null   ? devNull.get()
                       : out == Stdio::pipe ? outWrite.get()
                                            : -1;
  const int stderrFd = err == Stdio::null   ? devNull.get()
                       : err == Stdio::pipe ? errWrite.get()
                                            : -1;
  const pid_t parent = ::getpid();

  // The child borrows our memory until it has called exec (vfork): no page tables are copied,
  // which makes starting a program from a large process cheap; we wait for the exec anyway.
  // Every signal stays blocked until the child has put all handlers back to their defaults, so
  // none of our handlers can run in it on our memory.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const ChildPlan plan{reportWrite.get(),
                       stdinFd,
                       stdoutFd,
                       stderrFd,
                       group,
                       options.killWithParent,
                       parent,
                       cwd.empty() ? nullptr : cwd.c_str(),
                       executable.c_str(),
                       argvPtrs.data(),
                       envPtrs.data()};
  const pid_t pid = startChild(plan);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0)
    throw ProcessError("Cannot start process", program, forkError);

  // Also from this side, so the group exists before any time-out could signal it.
  if (group == Group::own)
    ::setpgid(pid, pid);
  // Nobody else waits for our children, so the pid cannot be reaped and reused before the pidfd
  // holds on to it.
  auto child = std::make_shared<ChildState>();
  child->pid = pid;
  child->pidfd.reset(pidfdOpen(pid));
  const int pidfdError = errno;
  reportWrite.reset();
  outWrite.reset();
  errWrite.reset();

  StartFailure failure{};
  ssize_t got;
  do {
    got = ::read(reportRead.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure) || !child->pidfd) {
    int status = 0;
    if (!child->pidfd)
      ::kill(pid, SIGKILL); // still our unreaped child
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!child->pidfd)
      throw ProcessError("Cannot watch process", program, pidfdError);
    if (failure.stage == 0) {
      throw ProcessError(std::string("Cannot enter working directory: ") +
                             std::strerror(failure.error),
                         program, failure.error);
    }
    throw ProcessError(std::strerror(failure.error), program, failure.error);
  }
  watchExit(child);
  return Spawned{std::move(child), std::move(outRead), std::move(errRead)};
}

// Reads one output stream of a child until it closes (or `stop` is called) on the main loop.
class OutputCollector : public std::enable_shared_from_this<OutputCollector> {
public:
  explicit OutputCollector(UniqueFd fd) : fd_(std::move(fd)) {}
  ~OutputCollector() { stop(); }

  void start() {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    auto self = shared_from_this();
    source_ = watchFd(fd_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                      [self] { return self->readAvailable(); });
  }

  void stop() {
    if (source_) {
      g_source_destroy(source_);
      g_source_unref(source_);
      source_ = nullptr;
    }
    fd_.reset();
    done_.complete();
  }

  Task<void> done() const { return done_.task(); }
  std::string take() { return std::move(data_); }

private:
  // Gives whether to keep watching.
  bool readAvailable() {
    char buffer[16384];
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
      if (got > 0) {
        data_.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return true;
      break; // end of stream or a read error
    }
    // Returning false removes the source; forget it first so stop() does not destroy it twice.
    g_source_unref(std::exchange(source_, nullptr));
    fd_.reset();
    done_.complete();
    return false;
  }

  UniqueFd fd_;
  GSource* source_ = nullptr;
  std::string data_;
  Completion<void> done_;
};

} // namespace

Task<ProcessResult> runProcess(std::vector<std::string> argv, RunOptions options) {
  Spawned spawned = spawn(argv, options, Stdio::null, Stdio::pipe, Stdio::pipe, Group::own,
                          options.standardInput);
  auto child = spawned.child;
  auto out = std::make_shared<OutputCollector>(std::move(spawned.out));
  auto err = std::make_shared<OutputCollector>(std::move(spawned.err));
  out->start();
  err->start();

  bool timedOut = false;
  OneShotTimer limit;
  if (options.timeoutMs > 0) {
    auto killGroup = [&timedOut, child, out, err] {
      timedOut = true;
      // The group is ours to signal only while its leader is unreaped: until then its id cannot
      // have been given to anyone else. What already left the group is only cut off.
      if (!child->reaped) {
        pidfdSendSignal(child->pidfd.get(), SIGKILL);
        ::killpg(child->pid, SIGKILL);
      }
      out->stop();
      err->stop();
    };
    limit.start(options.timeoutMs, killGroup, options.clock ? *options.clock : loopClock());
  }
  co_await out->done();
  co_await err->done();
  const ExitStatus status = co_await child->exit.task();
  limit.cancel();

  ProcessResult result;
  result.exitCode = status.exitCode;
  result.signal = status.signal;
  result.stdoutText = out->take();
  result.stderrText = err->take();
  result.timedOut = timedOut;
  co_return result;
}

pid_t ChildProcess::pid() const noexcept {
  return state_ ? state_->pid : 0;
}

bool ChildProcess::running() const noexcept {
  return state_ && state_->alive();
}

bool ChildProcess::sendSignal(int signal) noexcept {
  // Until we reap it, the pidfd names this child and no other; an ended child is left alone.
  if (!state_ || !state_->alive())
    return false;
  return pidfdSendSignal(state_->pidfd.get(), signal) == 0;
}

Task<ExitStatus> ChildProcess::exited() const {
  if (!state_)
    return failedTask<ExitStatus>(StateError("no child process"));
  return state_->exit.task();
}

ChildProcess startProcess(std::vector<std::string> argv, StartOptions options) {
  const Stdio stdio = options.inheritStreams ? Stdio::inherit : Stdio::null;
  return ChildProcess(spawn(argv, options, stdio, stdio, stdio, Group::same).child);
}

pid_t startDetached(std::vector<std::string> argv, ProcessOptions options) {
  options.killWithParent = false;
  return spawn(argv, options, Stdio::null, Stdio::null, Stdio::null, Group::session).child->pid;
}

} // namespace tovira::base
