/*
 * Turns one ICMP ping into an optional latency by running an external program and reading the JSON
 * it prints. measure() screens its arguments, then the coroutine spends a single time budget on
 * two steps, finding the program and running it, and passes standard output to the parser. A
 * missing program, a throw from either step, an unsuccessful run and an unreadable answer all
 * collapse into the same empty result, so a caller can't tell them apart.
 */
#include "nodes/node_latency_probe.h"

#include <unistd.h>

#include <vector>

#include <glib.h>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"

namespace tovira {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIcmpLatencyFlag = "--icmp-latency";

} // namespace

namespace detail {

std::optional<std::int64_t> parseIcmpLatencyAnswer(std::string_view output) {
  if (!g_utf8_validate(output.data(), static_cast<gssize>(output.size()), nullptr))
    return std::nullopt;
  const auto answer = base::tryParseJson(output);
  if (!answer || !answer->is_object())
    return std::nullopt;
  if (const auto error = answer->find("error"); error != answer->end() && !error->is_null())
    return std::nullopt;
  const auto latency = answer->find("latencyMs");
  if (latency == answer->end() || !latency->is_number_integer())
    return std::nullopt;
  // Unsigned values are range-checked before the cast, because 2^63 or more would not fit the
  // signed result and would come out negative.
  if (latency->is_number_unsigned()) {
    const auto value = latency->get<std::uint64_t>();
    if (value == 0 || value > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  const auto value = latency->get<std::int64_t>();
  if (value <= 0)
    return std::nullopt;
  return value;
}

} // namespace detail

base::Task<std::optional<std::int64_t>>
measureLinuxDirectIcmpLatency(std::string host, std::chrono::milliseconds timeout,
                              ServiceFileFinder find, base::Clock& clock) {
  if (timeout.count() <= 0)
    co_return std::nullopt;
  const std::int64_t startedMs = clock.nowMs();
  std::optional<fs::path> program;
  try {
    // The check above makes the count positive, so the cast to unsigned cannot wrap a negative
    // time-out into a huge one.
    program = co_await base::withTimeout(find(std::string(kServiceExecutableName)),
                                         static_cast<unsigned>(timeout.count()), clock);
  } catch (...) {
    co_return std::nullopt;
  }
  // Finding the program uses up part of the same budget: with a time-out of 4000 ms and 300 ms
  // spent searching, the run gets 3700 ms.
  const std::int64_t remainingMs = timeout.count() - (clock.nowMs() - startedMs);
  if (!program || remainingMs <= 0)
    co_return std::nullopt;

  // The run's own limit ends the program, and everything it started, when the time is up; in
  // every other outcome the program has already ended by the time its output is complete.
  base::RunOptions options;
  options.timeoutMs = static_cast<unsigned>(remainingMs);
  options.clock = &clock;
  std::vector<std::string> argv;
  argv.push_back(program->string());
  argv.emplace_back(kIcmpLatencyFlag);
  argv.push_back(host);
  argv.push_back(std::to_string(remainingMs));
  base::ProcessResult result;
  try {
    result = co_await base::runProcess(std::move(argv), options);
  } catch (...) {
    co_return std::nullopt;
  }
  if (!result.succeeded())
    co_return std::nullopt;
  co_return detail::parseIcmpLatencyAnswer(result.stdoutText);
}

base::Task<std::optional<std::int64_t>>
IcmpNodeLatencyProbe::measure(std::string host, std::int64_t port,
                              std::chrono::milliseconds timeout) const {
  // Trimmed before the checks, so that " -x" is caught too: the host becomes an argument of its
  // own, and a leading dash could be read as an option.
  host = base::trimText(host);
  if (host.empty() || host.front() == '-' || port <= 0 || timeout.count() <= 0)
    return base::completedTask(std::optional<std::int64_t>());
  return measureLinuxDirectIcmpLatency(std::move(host), timeout, find_, clock_);
}

} // namespace tovira
