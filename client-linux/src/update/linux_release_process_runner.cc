/*
 * Runs outside programs for the release updater through the base process helpers. Both coroutines
 * put the program in front of its arguments to form one argv. A waited launch and a probe suspend
 * until the process ends, while a detached launch returns at once with nothing. A launch lets a
 * start failure through as an exception, whereas a probe folds every failure into an empty result.
 */
#include "update/linux_release_process_runner.h"

#include <filesystem>
#include <system_error>

#include <glib.h>

#include "base/loop.h"
#include "base/process.h"

namespace tovira {

bool NativeLinuxReleaseProcessRunner::executableExists(const std::string& path) const {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::string NativeLinuxReleaseProcessRunner::_errorOutput(std::string_view bytes) {
  // GLib returns a newly allocated copy, so it is moved into a string and freed here.
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string text(valid);
  g_free(valid);
  const glong characters = g_utf8_strlen(text.data(), static_cast<gssize>(text.size()));
  if (characters > static_cast<glong>(kMaxErrorOutput)) {
    // The limit counts characters, not bytes, so the cut falls on a character boundary and never
    // splits a multi-byte sequence.
    const char* end = g_utf8_offset_to_pointer(text.data(), static_cast<glong>(kMaxErrorOutput));
    text.resize(static_cast<std::size_t>(end - text.data()));
  }
  return text;
}

base::Task<std::optional<LinuxReleaseRunResult>>
NativeLinuxReleaseProcessRunner::launch(std::string program, std::vector<std::string> arguments,
                                        bool wait) const {
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.push_back(std::move(program));
  for (auto& argument : arguments)
    argv.push_back(std::move(argument));
  if (!wait) {
    base::startDetached(std::move(argv));
    co_return std::nullopt;
  }
  base::RunOptions options;
  options.clock = clock_;
  const base::ProcessResult result = co_await base::runProcess(std::move(argv), options);
  // A run ended by signal 9 gives -9, so a killed program can't pass for status 0.
  co_return LinuxReleaseRunResult{
      .exitCode = result.signal != 0 ? -result.signal : result.exitCode,
      .errorOutput = _errorOutput(result.stderrText),
  };
}

base::Task<std::optional<std::string>>
NativeLinuxReleaseProcessRunner::captureOutput(std::string program,
                                               std::vector<std::string> arguments) const {
  std::vector<std::string> argv;
  argv.push_back(std::move(program));
  for (auto& argument : arguments)
    argv.push_back(std::move(argument));
  base::RunOptions options;
  options.timeoutMs = kCaptureTimeoutMs;
  options.clock = clock_;
  // A missing program raises here too, and the caller should see it as no answer.
  try {
    const base::ProcessResult result = co_await base::runProcess(std::move(argv), options);
    if (!result.succeeded())
      co_return std::nullopt;
    co_return result.stdoutText;
  } catch (...) {
    co_return std::nullopt;
  }
}

} // namespace tovira
