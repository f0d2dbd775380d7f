#pragma once

// Direct latency of one node, measured outside any tunnel. While disconnected the application
// sends no probe packets itself: it runs the privileged service program briefly, unelevated, in
// its one-shot mode ("--icmp-latency <host> <ms>"), which pings over the physical interfaces and
// prints one JSON line.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/loop.h"
#include "base/task.h"
#include "runtime/service_supervisor.h"

namespace tovira {

class NodeLatencyProbe {
public:
  virtual ~NodeLatencyProbe() = default;
  // A latency in milliseconds above 0, or none when no measurement was obtained. Never fails.
  virtual base::Task<std::optional<std::int64_t>>
  measure(std::string host, std::int64_t port, std::chrono::milliseconds timeout) const = 0;
};

// Finds the service program by its name; none when there is none.
using ServiceFileFinder =
    std::function<base::Task<std::optional<std::filesystem::path>>(std::string name)>;

// The measurement itself: finds the program within the time-out, runs it with the time left
// and reads its answer; the program is killed (with whatever it started) when that time runs
// out. `clock` times both.
base::Task<std::optional<std::int64_t>>
measureLinuxDirectIcmpLatency(std::string host, std::chrono::milliseconds timeout,
                              ServiceFileFinder find = findServiceFile,
                              base::Clock& clock = base::loopClock());

// The one probe of the application: ICMP through the service program. The port is only
// checked; ICMP does not use it.
class IcmpNodeLatencyProbe : public NodeLatencyProbe {
public:
  explicit IcmpNodeLatencyProbe(ServiceFileFinder find = findServiceFile,
                                base::Clock& clock = base::loopClock())
      : find_(std::move(find)), clock_(clock) {}

  base::Task<std::optional<std::int64_t>> measure(std::string host, std::int64_t port,
                                                  std::chrono::milliseconds timeout) const override;

private:
  ServiceFileFinder find_;
  base::Clock& clock_;
};

namespace detail {
// The latency of the program's standard output: a JSON object without an "error" (or with a
// null one) whose "latencyMs" is an integer above 0; none for anything else, malformed UTF-8
// included.
std::optional<std::int64_t> parseIcmpLatencyAnswer(std::string_view output);
} // namespace detail

} // namespace tovira
