#pragma once

// The root of the application's state and its composition root: it holds the appearance
// settings (language, theme mode, accent colour), restores them from the preferences, and makes
// the application controller once, handing it this run's services, the appearance and the two
// setters. The window redraws from it; GTK stays in the entry (main.cc).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_services.h"
#include "base/task.h"
#include "shell/desktop_shell_state.h"
#include "theme/tonal_palette.h"
#include "ui/widgets/navigation.h"

namespace tovira {

class TovProxyAppState {
public:
  static constexpr const char* kLanguageKey = "language_code";
  static constexpr const char* kThemeModeKey = "tovira.theme_mode";
  static constexpr const char* kAccentKey = "tovira.accent_color";
  static constexpr theme::Argb kDefaultAccent = 0xFF2563EB;
  static constexpr theme::Argb kAccentPalette[] = {0xFF0EA5E9, 0xFF2563EB, 0xFF10B981,
                                                   0xFF7C3AED, 0xFFEF4444, 0xFFF59E0B};

  struct Options {
    // The window redraws with the new appearance (collapsed into one redraw by the caller).
    std::function<void()> rebuild{};
    // The controller's root view and its redraw request.
    ViewHandle rootView{};
    std::function<void()> renderShell{};
    // The stale system-proxy recovery the entry started.
    std::optional<base::Task<bool>> startupSystemProxyRecovery{};
    // The runner's tray and the engine's frame callback, handed on to the controller.
    TrayChannel* trayChannel = nullptr;
    std::function<void(std::function<void()>)> afterNextFrame{};
  };

  TovProxyAppState(AppServices& services, Options options);
  TovProxyAppState(const TovProxyAppState&) = delete;
  TovProxyAppState& operator=(const TovProxyAppState&) = delete;
  ~TovProxyAppState();

  // When the state is inserted: the three restores, none awaited, in this order.
  void startHook();
  void _restoreLanguage();
  void _restoreThemeMode();
  void _restoreAccentColor();

  static AppThemeMode _themeModeFromString(std::optional<std::string> text);
  static theme::Argb _accentFromArgb(std::int64_t argb);

  // The setters handed to the controller; each returns at once.
  void _setLanguage(std::string code);
  void _setThemeMode(AppThemeMode mode);

  // Every build hands the controller the present appearance; the controller itself, and the
  // services it holds, are made at the first build only.
  DesktopShellState& build();
  // When the state goes: the controller leaves the window and the API client is closed.
  void tearDown();

  const std::string& languageCode() const { return languageCode_; }
  AppThemeMode themeMode() const { return themeMode_; }
  theme::Argb accent() const { return accent_; }
  DesktopShellState* shell() const { return shell_.get(); }

private:
  void applyAndRebuild(const std::function<void()>& change);

  AppServices& services_;
  Options options_;
  bool mounted_ = true;
  std::string languageCode_ = "en";
  AppThemeMode themeMode_ = AppThemeMode::system;
  theme::Argb accent_ = kDefaultAccent;
  std::unique_ptr<DesktopShellState> shell_;
};

} // namespace tovira
