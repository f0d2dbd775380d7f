#include "shell/desktop_shell_state.h"

#include <glib.h>

#include "api/tovira_api.h"
#include "base/text.h"
#include "models/runtime_error.h"

namespace tovira {

DesktopShellState::DesktopShellState(DesktopShellInputs inputs)
    : inputs_(std::move(inputs)), clock_(inputs_.clock ? *inputs_.clock : base::loopClock()) {}

DesktopShellState::~DesktopShellState() {
  if (!_tornDown)
    tearDown();
}

void DesktopShellState::_rebuild(const std::function<void()>& change) {
  if (!attached())
    return;
  if (change)
    change();
  // Every change of one loop turn collapses into one redraw, and every redraw looks whether the
  // tray's record changed.
  if (!renderRequest_.active())
    renderRequest_.start([this] {
      _scheduleTrayPublication();
      if (inputs_.render)
        inputs_.render();
    });
}

OfflineAccessScope DesktopShellState::_offlineScope() const {
  OfflineAccessScope scope;
  if (inputs_.api)
    scope.apiBase = inputs_.api->nodeCacheScope();
  if (_auth.user) {
    scope.userId = base::trimText(_auth.user->id);
    if (scope.userId.empty())
      scope.userId = base::lowerText(base::trimText(_auth.user->email));
  }
  if (inputs_.hostName)
    scope.deviceId = base::trimText(inputs_.hostName());
  return scope;
}

void DesktopShellState::_addLog(std::string level, std::string message) {
  // The log is written even before start-up and after teardown; only the redraw needs the
  // window.
  // The same line goes to GLib's log as a debug message, which the journal keeps only when asked
  // (G_MESSAGES_DEBUG=tovira): a fault report can then carry what the log page showed.
  g_log("tovira", G_LOG_LEVEL_DEBUG, "%s: %s", level.c_str(), message.c_str());
  _logs.push_front(RuntimeLogEntry::now(std::move(level), std::move(message)));
  if (_logs.size() > kMaxLogEntries)
    _logs.resize(kMaxLogEntries);
  _rebuild();
}

void DesktopShellState::_showToast(const ViewHandle& view, const std::string& key,
                                   const std::string& tone, const TranslationValues& variables) {
  if (auto shown = view.lock())
    shown->showToast(t(inputs_.languageCode, key, variables), key, tone);
}

void DesktopShellState::_showStateToast(const std::string& key, const std::string& tone) {
  if (attached())
    _showToast(inputs_.rootView, key, tone);
}

void DesktopShellState::_showRuntimeToast(const ViewHandle& view, const std::string& label,
                                          std::exception_ptr failure) {
  auto shown = view.lock();
  if (!shown)
    return;
  const std::string formatted = formatRuntimeError(failure);
  shown->showToast(t(inputs_.languageCode, label) + ": " + t(inputs_.languageCode, formatted),
                   label + ":" + formatted, "error");
}

void DesktopShellState::_showStateRuntimeToast(const std::string& label,
                                               std::exception_ptr failure) {
  if (attached())
    _showRuntimeToast(inputs_.rootView, label, failure);
}

} // namespace tovira
