/*
 * Starts a program through GSubprocess and turns the way it ended into a CoreExit. CoreProcess
 * returns once the child is spawned and reports its end later through a completion, which needs
 * the GLib main context current at construction to keep running. runProcessInForeground instead
 * blocks its caller until the child ends. Both throw ServiceError when the spawn fails.
 */
#include "tovira-service/core_command_linux.h"

#include <csignal>
#include <cstdlib>
#include <sys/prctl.h>
#include <unistd.h>

#include "tovira-service/messages.h"

namespace tovira::service {

namespace {

// Filled in before the fork, because an orphaned child's getppid() already names the process that
// adopted it.
struct ParentIdentity {
  pid_t pid;
};

// Runs in the child between fork and exec: only async-signal-safe calls.
void dieWithParentSetup(gpointer data) {
  const pid_t parent = static_cast<ParentIdentity*>(data)->pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the request took effect.
  if (::getppid() != parent)
    ::raise(SIGKILL);
}

// The pointers borrow from `path` and `args`, so both must stay unchanged until the spawn call
// returns.
std::vector<const char*> argvOf(const std::string& path, const std::vector<std::string>& args) {
  std::vector<const char*> argv{path.c_str()};
  for (const auto& arg : args)
    argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  return argv;
}

// Call only after the wait has finished: GSubprocess has no status before that, and each getter is
// valid only for its own kind of ending.
CoreExit exitOf(GSubprocess* process) {
  CoreExit exit;
  if (g_subprocess_get_if_signaled(process)) {
    exit.signaled = true;
    exit.signal = g_subprocess_get_term_sig(process);
  } else {
    exit.exitStatus = g_subprocess_get_exit_status(process);
  }
  return exit;
}

} // namespace

std::string CoreExit::describe() const {
  if (!signaled)
    return "exit status " + std::to_string(exitStatus);
  std::string name = g_strsignal(signal);
  if (!name.empty())
    name[0] = static_cast<char>(g_ascii_tolower(name[0]));
  return "signal: " + name;
}

CoreProcess::CoreProcess(const std::string& path, const std::vector<std::string>& args,
                         bool dieWithParent)
    : exited_(std::make_shared<base::Completion<CoreExit>>()) {
  auto launcher = base::GObjectRef<GSubprocessLauncher>::adopt(
      g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDIN_INHERIT));
  // Linux ties the death signal to the thread that forked, so construct this on a thread that
  // lasts as long as the core should.
  if (dieWithParent) {
    g_subprocess_launcher_set_child_setup(
        launcher.get(), dieWithParentSetup, new ParentIdentity{::getpid()},
        [](gpointer data) { delete static_cast<ParentIdentity*>(data); });
  }
  auto argv = argvOf(path, args);
  GError* error = nullptr;
  process_ = base::GObjectRef<GSubprocess>::adopt(
      g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error));
  if (!process_) {
    std::string text = error->message;
    g_error_free(error);
    throw ServiceError(text);
  }
  auto exited = exited_;
  // The callback owns a heap-held share of the completion, so it can still complete after this
  // CoreProcess is destroyed.
  g_subprocess_wait_async(
      process_.get(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* done = static_cast<std::shared_ptr<base::Completion<CoreExit>>*>(data);
        g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
        (*done)->complete(exitOf(G_SUBPROCESS(source)));
        delete done;
      },
      new std::shared_ptr<base::Completion<CoreExit>>(exited));
}

void CoreProcess::kill() {
  // GSubprocess signals only a child it has not reaped yet, so a reused pid is never hit.
  if (process_)
    g_subprocess_force_exit(process_.get());
}

pid_t CoreProcess::pid() const {
  // The identifier becomes null once the child is reaped, which gives 0 here.
  const char* id = process_ ? g_subprocess_get_identifier(process_.get()) : nullptr;
  return id ? static_cast<pid_t>(std::atoi(id)) : 0;
}

int runProcessInForeground(const std::string& path, const std::vector<std::string>& args) {
  auto argv = argvOf(path, args);
  GError* error = nullptr;
  auto process = base::GObjectRef<GSubprocess>::adopt(
      g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDIN_INHERIT, &error));
  if (!process) {
    std::string text = error->message;
    g_error_free(error);
    throw ServiceError(text);
  }
  g_subprocess_wait(process.get(), nullptr, nullptr);
  const CoreExit exit = exitOf(process.get());
  // A child ended by SIGKILL gives 255, not 9.
  return exit.signaled ? 255 : exit.exitStatus;
}

} // namespace tovira::service
