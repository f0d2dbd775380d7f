// The client settings: their restore at start-up with the other stored preferences of the
// controller, and the operations behind the settings switches and fields (auto-connect, start
// on boot, the mixed port, usage telemetry, the connection health target).
//
// A setter changes the runtime or the desktop first and stores the preference after that
// succeeded, so what is stored is what is in force.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "api/client_installation_identity.h"
#include "api/tovira_api.h"
#include "base/errors.h"
#include "base/prefs.h"
#include "desktop/system_settings_service.h"
#include "models/diagnostic_http_url.h"
#include "models/runtime_error.h"
#include "runtime/proxy_runtime.h"
#include "shell/desktop_shell_state.h"
#include "stores/application_routing_rule_store.h"
#include "stores/lan_sharing_credentials.h"

namespace tovira {

namespace {

constexpr const char* kConnectionModeKey = "tovira.connection_mode";
constexpr const char* kProtocolSceneKey = "tovira.protocol_scene";
constexpr const char* kHomeNodeCardModeKey = "tovira.home_node_card_mode";
constexpr const char* kTunEnabledKey = "tovira.tun_enabled";
constexpr const char* kDismissedQueuedPlanNoticesKey = "tovira.dismissed_queued_plan_notices";
constexpr const char* kLanSharingKey = "tovira.lan_sharing";
constexpr const char* kRecentNodesKey = "tovira.recent_nodes";
constexpr const char* kFavoriteNodesKey = "tovira.favorite_nodes";
constexpr const char* kShowLogsKey = "tovira.show_logs";
constexpr const char* kLiveTrafficKey = "tovira.live_traffic_enabled";
constexpr const char* kAutoCheckUpdatesKey = "tovira.auto_check_updates";
constexpr const char* kStartupSettingFailed = "Startup setting failed";
constexpr const char* kHealthProbeUrlNotSaved = "Health probe URL could not be saved";
constexpr int kLogsPage = 4;
constexpr int kSettingsPage = 6;

const char* onOff(bool enabled) {
  return enabled ? "On" : "Off";
}

// Everything the restore read, applied together in one rebuild.
struct StoredSettings {
  std::optional<std::string> mode;
  std::optional<std::string> scene;
  std::optional<std::string> homeNodeCardMode;
  std::optional<std::int64_t> mixedPort;
  std::optional<bool> tunEnabled;
  std::optional<bool> startOnBoot;
  std::optional<bool> autoConnect;
  std::vector<std::string> dismissedQueuedPlanNotices;
  std::optional<bool> lanSharing;
  std::optional<std::string> selectedNode;
  std::optional<std::string> recentNodes;
  std::optional<std::string> favoriteNodes;
  std::optional<bool> showLogs;
  std::optional<bool> telemetryEnabled;
  std::optional<bool> liveTraffic;
  std::optional<bool> autoCheckUpdates;
  std::string healthProbeUrl = ClientSettings::kDefaultHealthProbeUrl;
};

} // namespace

base::Task<void> DesktopShellState::_restoreRuntimeSettings() {
  // Settings a killed earlier run left on the desktop come back before anything is read.
  if (inputs_.startupSystemProxyRecovery) {
    base::Task<bool> recovery = *inputs_.startupSystemProxyRecovery;
    try {
      (void)co_await recovery;
    } catch (...) {
    }
  }
  StoredSettings stored;
  std::vector<ApplicationRoutingRule> applicationRules;
  if (ApplicationRoutingRuleStore* store = inputs_.applicationRoutingRules) {
    try {
      base::Task<std::vector<ApplicationRoutingRule>> loading = store->load();
      applicationRules = co_await loading;
    } catch (...) {
      _addLog("Warning", "Application routing restore failed: " +
                             formatRuntimeError(std::current_exception()));
    }
  }
  if (base::Prefs* prefs = inputs_.prefs) {
    stored.mode = prefs->getString(kConnectionModeKey);
    stored.scene = prefs->getString(kProtocolSceneKey);
    stored.homeNodeCardMode = prefs->getString(kHomeNodeCardModeKey);
    stored.mixedPort = prefs->getInt(kMixedPortKey);
    stored.tunEnabled = prefs->getBool(kTunEnabledKey);
    stored.startOnBoot = prefs->getBool(kStartOnBootKey);
    stored.autoConnect = prefs->getBool(kAutoConnectKey);
    stored.dismissedQueuedPlanNotices =
        prefs->getStringList(kDismissedQueuedPlanNoticesKey).value_or(std::vector<std::string>{});

    // LAN sharing stays on only with its password: without it no machine could log in.
    stored.lanSharing = prefs->getBool(kLanSharingKey);
    if (stored.lanSharing.value_or(false)) {
      bool loaded = false;
      if (inputs_.lanSharingCredentials) {
        try {
          base::Task<std::string> loading = inputs_.lanSharingCredentials->ensureLoaded();
          (void)co_await loading;
          loaded = true;
        } catch (...) {
        }
      }
      if (!loaded) {
        stored.lanSharing = false;
        base::Task<bool> writing = prefs->setBool(kLanSharingKey, false);
        (void)co_await writing;
        _addLog("Warning", "LAN sharing credentials are unavailable");
      }
    }

    stored.selectedNode = prefs->getString(kSelectedNodeKey);
    stored.recentNodes = prefs->getString(kRecentNodesKey);
    stored.favoriteNodes = prefs->getString(kFavoriteNodesKey);
    stored.showLogs = prefs->getBool(kShowLogsKey);
    stored.telemetryEnabled = prefs->getBool(ClientInstallationIdentity::kTelemetryEnabledKey);
    stored.liveTraffic = prefs->getBool(kLiveTrafficKey);
    stored.autoCheckUpdates = prefs->getBool(kAutoCheckUpdatesKey);

    // A stored target the checks could not use is forgotten; the built-in one stands.
    if (const std::optional<std::string> probe = prefs->getString(kHealthProbeUrlKey)) {
      bool rejected = false;
      try {
        stored.healthProbeUrl = diagnosticHttpUrlFromInput(*probe);
      } catch (const base::FormatError&) {
        rejected = true;
      }
      if (rejected) {
        base::Task<bool> removing = prefs->remove(kHealthProbeUrlKey);
        (void)co_await removing;
      }
    }
  }
  if (!attached())
    co_return;

  _rebuild([&] {
    _proxyMode = ProxyModeCodec::parse(stored.mode);
    _protocolScene = ProtocolSceneCodec::parse(stored.scene);
    _homeNodeCardMode = HomeNodeCardModeCodec::parse(stored.homeNodeCardMode);
    _applicationRoutingRules = std::move(applicationRules);
    _selectedNodeId = stored.selectedNode;
    _dismissedQueuedPlanNotices = std::set<std::string>(stored.dismissedQueuedPlanNotices.begin(),
                                                        stored.dismissedQueuedPlanNotices.end());
    _runtimeSettingsRestored = true;
    _recentNodeUsages = _decodeRecentNodeUsages(stored.recentNodes);
    _favoriteNodeIds = _decodeFavoriteNodeIds(stored.favoriteNodes);
    _showLogs = stored.showLogs.value_or(false);
    _liveTrafficEnabled = stored.liveTraffic.value_or(true);
    if (!_showLogs && _pageIndex == kLogsPage)
      _pageIndex = kSettingsPage;
    _settings = _settings.copyWith({
        .mixedPort = stored.mixedPort,
        .tunEnabled = stored.tunEnabled,
        .startOnBoot = stored.startOnBoot,
        .autoConnect = stored.autoConnect,
        .lanSharing = stored.lanSharing,
        .telemetryEnabled = stored.telemetryEnabled,
        .autoCheckUpdates = stored.autoCheckUpdates,
        .healthProbeUrl = stored.healthProbeUrl,
    });
  });
  _maybeScheduleAutoConnect();
  _publishTrayState();
}

base::Task<void> DesktopShellState::_setAutoConnect(bool enabled) {
  _autoConnectTimer.cancel();
  if (inputs_.prefs) {
    base::Task<bool> writing = inputs_.prefs->setBool(kAutoConnectKey, enabled);
    (void)co_await writing;
  }
  if (!attached())
    co_return;
  _rebuild([&] { _settings = _settings.copyWith({.autoConnect = enabled}); });
  _addLog("Info", std::string("Auto connect: ") + onOff(enabled));
}

base::Task<void> DesktopShellState::_setStartOnBoot(ViewHandle view, bool enabled) {
  bool changed = false;
  if (inputs_.systemSettings) {
    try {
      base::Task<bool> setting = inputs_.systemSettings->setStartOnBoot(enabled);
      changed = co_await setting;
    } catch (...) {
      changed = false;
    }
  }
  if (view.expired())
    co_return;
  if (!changed) {
    _showToast(view, kStartupSettingFailed, "error");
    _addLog("Error", kStartupSettingFailed);
    co_return;
  }
  if (inputs_.prefs)
    base::detach(inputs_.prefs->setBool(kStartOnBootKey, enabled), "Save start on boot");
  _rebuild([&] { _settings = _settings.copyWith({.startOnBoot = enabled}); });
  _publishTrayState();
  _addLog("Info", std::string("Start on boot: ") + onOff(enabled));
}

base::Task<std::optional<std::string>> DesktopShellState::_saveMixedPort(std::int64_t port) {
  std::exception_ptr failure;
  // The running core moves to the new port at once, and the desktop follows it there.
  try {
    if (_connected) {
      if (inputs_.runtime) {
        base::Task<void> applying = inputs_.runtime->applyMixedPort(static_cast<int>(port));
        co_await applying;
      }
      if (_proxyMode != ProxyMode::tunnel) {
        base::Task<bool> pointing = _applySystemProxy(true, static_cast<int>(port));
        const bool pointed = co_await pointing;
        if (!pointed)
          co_return std::string(kPortSaveFailed);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    try {
      if (inputs_.prefs) {
        base::Task<bool> writing = inputs_.prefs->setInt(kMixedPortKey, port);
        (void)co_await writing;
      }
      _rebuild([&] { _settings = _settings.copyWith({.mixedPort = port}); });
      _addLog("Info", "Mixed port: " + std::to_string(port));
      co_return std::nullopt;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  _addLog("Error", std::string(kPortSaveFailed) + ": " + _failureText(failure));
  co_return std::string(kPortSaveFailed);
}

base::Task<void> DesktopShellState::_setTelemetryEnabled(bool enabled) {
  if (!inputs_.prefs)
    co_return;
  if (!_activationReporter) {
    const std::string apiBase = inputs_.api ? inputs_.api->baseUrl() : std::string();
    _activationReporter = std::make_unique<ClientActivationReporter>(
        ClientActivationReporter::runtimeArch(), apiBase, *inputs_.prefs);
  }
  base::Task<void> storing = _activationReporter->setEnabled(enabled);
  co_await storing;
  _rebuild([&] { _settings = _settings.copyWith({.telemetryEnabled = enabled}); });
}

base::Task<void> DesktopShellState::_saveHealthProbeUrl(std::string input) {
  const std::string url = diagnosticHttpUrlFromInput(input);
  bool written = false;
  if (inputs_.prefs) {
    base::Task<bool> writing = inputs_.prefs->setString(kHealthProbeUrlKey, url);
    written = co_await writing;
  }
  if (!written)
    throw base::StateError(kHealthProbeUrlNotSaved);
  if (!attached() || url == _settings.healthProbeUrl)
    co_return;
  _rebuild([&] { _settings = _settings.copyWith({.healthProbeUrl = url}); });
  // The next check already goes to the new target.
  if (_connected)
    _startConnectionHealthMonitoring();
  _addLog("Info", "Connection health target: " + diagnosticHttpUrlHost(url));
}

} // namespace tovira
