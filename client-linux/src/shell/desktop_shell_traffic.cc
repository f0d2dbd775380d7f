// Live traffic while connected: the overview's present rate and its chart of the last five
// minutes, sampled once a second from the running core (and the account's rate when signed in).

#include <algorithm>
#include <iterator>
#include <vector>

#include "api/tovira_api.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "runtime/proxy_runtime.h"
#include "shell/desktop_shell_state.h"

namespace tovira {

bool DesktopShellState::_ownsTrafficSample(std::int64_t generation) const {
  return attached() && _connected && _liveTrafficEnabled && generation == _trafficSampleGeneration;
}

void DesktopShellState::_startTrafficPolling() {
  _startConnectionEventCapture();
  _trafficPollTimer.cancel();
  if (!_connected || !_liveTrafficEnabled || !_windowVisible)
    return;
  base::detach(_refreshTrafficSnapshot(), "Traffic refresh");
  _trafficPollTimer.start(
      kTrafficPollMs, [this] { base::detach(_refreshTrafficSnapshot(), "Traffic refresh"); },
      clock_);
}

void DesktopShellState::_stopTrafficPolling(bool clear) {
  ++_trafficSampleGeneration;
  _trafficPollTimer.cancel();
  if (clear || !_connected)
    _stopConnectionEventCapture();
  if (clear && attached())
    _rebuild([&] {
      _trafficSnapshot.reset();
      _trafficPoints = std::make_shared<const std::vector<TrafficPoint>>();
    });
}

void DesktopShellState::_resetTrafficStats() {
  if (!_trafficPoints->empty())
    _rebuild([&] { _trafficPoints = std::make_shared<const std::vector<TrafficPoint>>(); });
  _resetUsageReportState();
}

std::chrono::system_clock::time_point DesktopShellState::_trafficNow() {
  // The wall time when the controller first stamped a point, moved on by its own clock, so
  // the five-minute window follows the clock the timers run on.
  if (!_trafficTimeOrigin)
    _trafficTimeOrigin = std::pair{std::chrono::system_clock::now(), clock_.nowMs()};
  return _trafficTimeOrigin->first +
         std::chrono::milliseconds(clock_.nowMs() - _trafficTimeOrigin->second);
}

base::Task<std::optional<TrafficSnapshot>> DesktopShellState::_fetchAccountLiveTraffic() {
  if (!_auth.accessToken || _auth.accessToken->empty() || !inputs_.api)
    co_return std::nullopt;
  try {
    base::Task<TrafficSnapshot> fetching = inputs_.api->fetchLiveTraffic(*_auth.accessToken);
    co_return co_await fetching;
  } catch (...) {
    co_return std::nullopt;
  }
}

std::optional<TrafficSnapshot>
DesktopShellState::_combineTrafficSnapshots(const std::optional<TrafficSnapshot>& core,
                                            const std::optional<TrafficSnapshot>& account) {
  if (!core) {
    if (account && (account->down >= 1 || account->up >= 1))
      return account;
    return std::nullopt;
  }
  if (!account || (account->down <= 0 && account->up <= 0))
    return core;
  return TrafficSnapshot{.down = core->down + account->down, .up = core->up + account->up};
}

base::Task<void> DesktopShellState::_refreshTrafficSnapshot() {
  const std::int64_t generation = _trafficSampleGeneration;
  if (!_ownsTrafficSample(generation) || _trafficRefreshRunning || !inputs_.runtime)
    co_return;
  // The runtime outlives the window's controller: a reading that ends after the controller is
  // gone touches nothing of it.
  std::weak_ptr<int> alive = _connectionLiveness;
  auto owns = [this, alive, generation] {
    return !alive.expired() && _ownsTrafficSample(generation);
  };
  _trafficRefreshRunning = true;
  // The flag belongs to this refresh whichever way it ends.
  struct Running {
    std::weak_ptr<int> alive;
    bool& flag;
    ~Running() {
      if (!alive.expired())
        flag = false;
    }
  } running{alive, _trafficRefreshRunning};

  try {
    base::Task<std::optional<TrafficSnapshot>> reading = inputs_.runtime->fetchTrafficSnapshot();
    const std::optional<TrafficSnapshot> core = co_await reading;
    if (!owns())
      co_return;
    base::Task<std::optional<TrafficSnapshot>> accountReading = _fetchAccountLiveTraffic();
    const std::optional<TrafficSnapshot> account = co_await accountReading;
    if (!owns())
      co_return;

    const std::optional<TrafficSnapshot> combined = _combineTrafficSnapshots(core, account);
    const auto now = _trafficNow();
    const auto oldest = now - std::chrono::milliseconds(kTrafficChartWindowMs);
    auto points = std::make_shared<std::vector<TrafficPoint>>();
    points->reserve(_trafficPoints->size() + 1);
    std::copy_if(_trafficPoints->begin(), _trafficPoints->end(), std::back_inserter(*points),
                 [&](const TrafficPoint& point) { return point.time >= oldest; });
    if (combined)
      points->push_back(TrafficPoint::fromSnapshot(now, *combined));
    // Refreshes come once a second, but every return of the window starts one at once: the
    // chart holds at most a point a second of its window however often they come.
    if (points->size() > kMaxTrafficPoints)
      points->erase(points->begin(), points->begin() + static_cast<std::ptrdiff_t>(
                                                           points->size() - kMaxTrafficPoints));
    TrafficPointList shown = std::move(points);
    // Other pages show no traffic: the fields move without a redraw.
    if (_pageIndex == 0)
      _rebuild([&] {
        _trafficSnapshot = combined;
        _trafficPoints = shown;
      });
    else {
      _trafficSnapshot = combined;
      _trafficPoints = shown;
    }
  } catch (...) {
    if (!owns())
      co_return;
    if (_pageIndex == 0)
      _rebuild([&] { _trafficSnapshot.reset(); });
    else
      _trafficSnapshot.reset();
  }
}

base::Task<void> DesktopShellState::_setLiveTrafficEnabled(bool enabled) {
  if (enabled == _liveTrafficEnabled)
    co_return;
  ++_trafficSampleGeneration;
  if (inputs_.prefs) {
    // The switch works whether or not the preference could be written.
    base::Task<bool> stored = inputs_.prefs->setBool(kLiveTrafficKey, enabled);
    (void)co_await stored;
  }
  if (!attached())
    co_return;
  _rebuild([&] {
    _liveTrafficEnabled = enabled;
    if (!enabled) {
      _trafficSnapshot.reset();
      _trafficPoints = std::make_shared<const std::vector<TrafficPoint>>();
    }
  });
  if (enabled && _connected)
    _startTrafficPolling();
  else if (!enabled)
    _stopTrafficPolling(false);
}

} // namespace tovira
