// Latency measurement as the controller chooses it (the one-shot probe while disconnected, the
// running service while connected) and the latency cache's chain of writes.

#include <glib.h>

#include "base/prefs.h"
#include "base/text.h"
#include "models/node_latency_rejected_exception.h"
#include "models/runtime_error.h"
#include "nodes/node_latency_cache_storage.h"
#include "nodes/node_latency_probe.h"
#include "nodes/node_latency_tester.h"
#include "runtime/runtime_controller.h"
#include "shell/desktop_shell_state.h"

namespace tovira {

namespace {

constexpr const char* kConnectFirst = "Please connect before testing node latency";

} // namespace

// The signed-in user's trimmed id comes first; without one the scope is built from the host name.
// A host of " box1 " gives "device-box1" and a blank one gives "device-local", so the scope is
// never empty.
std::string DesktopShellState::_latencyCacheScope() const {
  if (_auth.user) {
    std::string id = base::trimText(_auth.user->id);
    if (!id.empty())
      return id;
  }
  const std::string host =
      base::trimText(inputs_.hostName ? inputs_.hostName() : std::string(g_get_host_name()));
  return host.empty() ? "device-local" : "device-" + host;
}

base::Task<std::optional<std::int64_t>>
DesktopShellState::_measureDirectNodeLatency(std::string host, std::int64_t port,
                                             std::chrono::milliseconds timeout) {
  // A connection still being made already goes to the runtime: the probe runs only when both flags
  // are false. A missing probe or runtime means no measurement, not an error.
  if (!_connected && !_connectionBusy) {
    if (!inputs_.latencyProbe)
      co_return std::nullopt;
    auto measured = inputs_.latencyProbe->measure(host, port, timeout);
    co_return co_await measured;
  }
  if (!inputs_.runtime)
    co_return std::nullopt;
  const bool required = _settings.tunEnabled || _proxyMode == ProxyMode::tunnel || _connectionBusy;
  std::exception_ptr failure;
  try {
    auto measured = inputs_.runtime->measureNodeLatency(
        host, port, required, std::chrono::duration_cast<std::chrono::microseconds>(timeout));
    const std::optional<std::int64_t> latency = co_await measured;
    if (latency && *latency > 0)
      co_return latency;
    co_return std::nullopt;
  } catch (const NodeLatencyRejectedException&) {
    // Passed on unchanged because the rejection carries the seconds to wait; the handler below
    // would reduce it to an empty result.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string text = formatRuntimeError(failure);
  // This is an exact match on the formatted text. Any other wording is logged and becomes an empty
  // result instead of an error for the caller.
  if (text == "TOVIRAService is not running") {
    _addLog("Warning", std::string("Node latency service test failed: ") + kConnectFirst);
    throw base::StateError(kConnectFirst);
  }
  _addLog("Warning", "Node latency service test failed: " + text);
  co_return std::nullopt;
}

void DesktopShellState::_queueNodeLatencyCacheWrite(NodeLatencyTestResult result,
                                                    std::optional<std::int64_t> retainedLatencyMs) {
  if (!inputs_.prefs)
    return;
  // What the write needs comes in as parameters, because a coroutine keeps those in its frame,
  // while captures would die with the lambda object when this method returns.
  auto write = [](DesktopShellState* self, std::weak_ptr<int> alive, base::Task<void> previous,
                  NodeLatencyTestResult result,
                  std::optional<std::int64_t> retained) -> base::Task<void> {
    try {
      co_await previous;
    } catch (...) {
      // The previous write's failure is its own; this one still runs.
    }
    // A write queued by a controller that has gone since has no list or scope to write from.
    if (alive.expired())
      co_return;
    try {
      NodeInfo node;
      bool listed = false;
      for (const auto& candidate : self->_nodes)
        if (candidate.id == result.nodeId) {
          node = candidate;
          listed = true;
          break;
        }
      // The node may have left the list since it was tested; one built from the result lets the
      // measurement be stored anyway.
      if (!listed) {
        node.id = result.nodeId;
        node.name = result.nodeName;
        node.latencyMs = result.latencyMs.value_or(0);
        node.server = result.host;
        node.port = result.port;
        node.available = true;
        node.loadPercent = -1;
      }
      const std::string scope = self->_latencyCacheScope();
      auto entries = NodeLatencyCacheStorage::load(*self->inputs_.prefs, scope);
      std::int64_t cachedLatency = 0;
      if (auto cached = cachedLatencyForNode(node, entries); cached && cached->latencyMs > 0)
        cachedLatency = cached->latencyMs;
      // A failed test does not wipe out a known latency. With a timeout, nothing retained and 84
      // in the cache, 84 is stored again beside the timeout status; with no earlier value at all,
      // -1 is stored.
      std::int64_t latency = -1;
      if (result.status == NodeLatencyTestStatus::success)
        latency = result.latencyMs.value_or(0);
      else if (retained)
        latency = *retained;
      else if (cachedLatency > 0)
        latency = cachedLatency;
      auto updated =
          detail::_upsertNodeLatencyCacheEntry(entries, node, result.host, result.port, latency,
                                               result.errorMessage, result.status, result.testedAt);
      auto saved = NodeLatencyCacheStorage::save(*self->inputs_.prefs, scope, std::move(updated));
      co_await saved;
    } catch (...) {
      // A failed write is dropped; the next one still runs.
    }
  };
  // The old tail becomes the write this one waits for, and this one becomes the new tail. Each
  // write loads, changes and saves the entries, so two running at once could start from the same
  // entries and lose one result.
  _latencyCacheWriteTail = write(this, _connectionLiveness, std::move(_latencyCacheWriteTail),
                                 std::move(result), retainedLatencyMs);
}

} // namespace tovira
