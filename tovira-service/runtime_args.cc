/*
 * Handles the service's command line in stages: the parent pid is taken out first, the remaining
 * list is checked for unknown arguments, and only then is it searched for test mode and the
 * configuration path. Those two searches report no errors themselves and rely on the earlier
 * check. No state is kept between calls.
 */
#include "tovira-service/runtime_args.h"

#include <climits>

#include "tovira-service/messages.h"

namespace tovira::service {

namespace {

constexpr std::string_view kParentPid = "--parent-pid";

pid_t parsePid(const std::string& value) {
  if (value.empty())
    throw ServiceError("invalid --parent-pid " + quoted(value));
  long long pid = 0;
  for (char c : value) {
    if (c < '0' || c > '9')
      throw ServiceError("invalid --parent-pid " + quoted(value));
    pid = pid * 10 + (c - '0');
    // Tested after each digit, so the long long cannot overflow however long the text is:
    // 2147483648 is refused at its last digit.
    if (pid > INT_MAX)
      throw ServiceError("invalid --parent-pid " + quoted(value));
  }
  // Catches "0" and "000"; a minus sign has already failed the digit test.
  if (pid <= 0)
    throw ServiceError("invalid --parent-pid " + quoted(value));
  return static_cast<pid_t>(pid);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

} // namespace

RuntimeArgs parseRuntimeArgs(const std::vector<std::string>& args) {
  RuntimeArgs result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == kParentPid) {
      if (i + 1 >= args.size())
        throw ServiceError("--parent-pid requires a value");
      // Stepping past the value keeps it out of the core's list.
      result.parentPid = parsePid(args[++i]);
    } else if (startsWith(arg, "--parent-pid=")) {
      result.parentPid = parsePid(arg.substr(kParentPid.size() + 1));
    } else {
      result.args.push_back(arg);
    }
  }
  return result;
}

void refuseUnknownArguments(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-f" || arg == "--config" || arg == "-d") {
      if (i + 1 < args.size()) {
        // The value is skipped unchecked, so "-f -x" takes "-x" as the path.
        ++i;
        continue;
      }
      // "-f" as the last argument is a missing configuration, told as such later.
      if (arg != "-d")
        continue;
      throw ServiceError("-d requires a value; " + std::string(kUsage));
    }
    if (startsWith(arg, "-f=") || startsWith(arg, "--config=") || startsWith(arg, "-d="))
      continue;
    if (arg == "-t" || arg == "--test" || arg == "test")
      continue;
    throw ServiceError("unknown argument " + quoted(arg) + "; " + kUsage);
  }
}

// The first option with a value wins, unlike the parent pid; "-f=" gives an empty path, which
// callers treat as missing.
std::string findConfigPath(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-f" || arg == "--config") {
      if (i + 1 < args.size())
        return args[i + 1];
    } else if (startsWith(arg, "-f=")) {
      return arg.substr(3);
    } else if (startsWith(arg, "--config=")) {
      return arg.substr(9);
    }
  }
  return {};
}

bool isTestMode(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "-t" || arg == "--test" || arg == "test")
      return true;
  }
  return false;
}

} // namespace tovira::service
