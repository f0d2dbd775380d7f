/*
 * Runs one `ping` child process and turns its output into a round-trip time in whole milliseconds.
 * `pingDirect` builds the command line, waits for the child under a `CancelScope` that joins the
 * deadline and the caller's cancellable, then checks how the child ended. Only output of a run
 * that exited with status 0 reaches `parseEchoReplyRTT`. Failures on either side surface as
 * `ServiceError`.
 */
#include "tovira-service/icmp_latency.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "tovira-service/messages.h"

namespace tovira::service {

namespace {

// A reply line: "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=0.046 ms".
constexpr const char* kEchoReplyPattern =
    R"(^\d+ bytes from [^\r\n]*\bicmp_seq=\d+\s+[^\r\n]*\btime[=<]\s*(\d+(?:\.\d+)?)\s*ms(?:\s|$))";

// Compiled on the first call and kept for the life of the process, so callers must not unref it.
GRegex* echoReplyRegex() {
  static GRegex* regex =
      g_regex_new(kEchoReplyPattern, G_REGEX_MULTILINE, static_cast<GRegexMatchFlags>(0), nullptr);
  return regex;
}

} // namespace

int parseEchoReplyRTT(const std::string& output) {
  GMatchInfo* match = nullptr;
  const bool found =
      g_regex_match(echoReplyRegex(), output.c_str(), static_cast<GRegexMatchFlags>(0), &match);
  std::string number;
  if (found) {
    char* text = g_match_info_fetch(match, 1);
    number = text ? text : "";
    g_free(text);
  }
  // GLib sets the match info even when nothing matched, so it is freed before the throw below.
  g_match_info_free(match);
  if (!found)
    throw ServiceError("no ICMP echo reply");
  // Reads "." as the decimal point whatever the process locale is.
  const double milliseconds = g_ascii_strtod(number.c_str(), nullptr);
  // Written as a negated range so that NaN, which fails every comparison, is rejected too.
  if (!(milliseconds >= 0 && milliseconds <= 10000))
    throw ServiceError("invalid ICMP RTT");
  const long rounded = std::lround(milliseconds);
  // 0.046 rounds to 0 and is raised to 1; 2.5 gives 3.
  return rounded < 1 ? 1 : static_cast<int>(rounded);
}

base::Task<int> pingDirect(Deadline deadline, std::string interfaceName, std::string address,
                           bool ipv6, GCancellable* cancellable) {
  CancelScope scope(cancellable, deadline);
  if (scope.cancelled())
    throw ServiceError("ping was stopped before it started");

  auto launcher = base::GObjectRef<GSubprocessLauncher>::adopt(
      g_subprocess_launcher_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                              G_SUBPROCESS_FLAGS_STDERR_SILENCE)));
  // A translated `ping` would print other words than the reply pattern expects.
  g_subprocess_launcher_setenv(launcher.get(), "LC_ALL", "C", TRUE);
  std::vector<const char*> argv{"ping", ipv6 ? "-6" : "-4", "-n", "-c", "1"};
  if (!interfaceName.empty()) {
    argv.push_back("-I");
    argv.push_back(interfaceName.c_str());
  }
  argv.push_back(address.c_str());
  // The spawn call needs a null-terminated array; its entries borrow from the by-value string
  // parameters, which live in the coroutine's frame.
  argv.push_back(nullptr);
  GError* error = nullptr;
  auto process = base::GObjectRef<GSubprocess>::adopt(
      g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error));
  if (!process) {
    std::string text = error->message;
    g_error_free(error);
    throw ServiceError(text);
  }

  auto result = co_await base::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
    g_subprocess_communicate_utf8_async(process.get(), nullptr, scope.get(), callback, data);
  });
  char* output = nullptr;
  const bool communicated =
      g_subprocess_communicate_utf8_finish(process.get(), result.get(), &output, nullptr, &error);
  std::string text = output ? output : "";
  g_free(output);
  if (!communicated) {
    // Cancelling ends only the wait for the output; the child would keep running without the
    // forced exit.
    g_clear_error(&error);
    // The attempt's time ran out or the measurement ended: the echo is no longer wanted.
    g_subprocess_force_exit(process.get());
    throw ServiceError(scope.timedOut() ? "ping timed out" : "ping was cancelled");
  }
  // Must come before the exit status is read, which GLib permits only for a process that exited
  // normally.
  if (g_subprocess_get_if_signaled(process.get())) {
    throw ServiceError(std::string("signal: ") +
                       g_strsignal(g_subprocess_get_term_sig(process.get())));
  }
  if (g_subprocess_get_exit_status(process.get()) != 0) {
    throw ServiceError("exit status " +
                       std::to_string(g_subprocess_get_exit_status(process.get())));
  }
  co_return parseEchoReplyRTT(text);
}

} // namespace tovira::service
