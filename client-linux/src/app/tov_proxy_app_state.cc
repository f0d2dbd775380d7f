/*
 * Holds the language, theme mode and accent colour and sends each change of them through one
 * helper, which changes the field and then asks for a redraw. startHook fills the fields from the
 * preferences; the setters change the field first and write the preference in a detached task.
 * build makes the controller on its first call and later only passes it the language. tearDown
 * does its work once, and the destructor runs it too.
 */
#include "app/tov_proxy_app_state.h"

#include <unistd.h>

#include <gtkmm/clipboard.h>

#include <algorithm>

#include "base/text.h"
#include "l10n/translations.h"

namespace tovira {

namespace {

// Empty when the host name can't be read. The zeroed buffer is one byte longer than the length
// passed, so a name cut at 255 bytes still ends in a zero.
std::string machineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0)
    return {};
  return name;
}

} // namespace

TovProxyAppState::TovProxyAppState(AppServices& services, Options options)
    : services_(services), options_(std::move(options)) {
  // Payment pages show in the interface's language.
  services_.languageCode = [this] { return languageCode_; };
}

TovProxyAppState::~TovProxyAppState() {
  tearDown();
  // The callback set by the constructor captures this object, and the services live on after it,
  // so a fixed answer takes its place.
  services_.languageCode = [] { return std::string("en"); };
}

void TovProxyAppState::startHook() {
  _restoreLanguage();
  _restoreThemeMode();
  _restoreAccentColor();
}

void TovProxyAppState::applyAndRebuild(const std::function<void()>& change) {
  // The change comes first, so a redraw that runs at once already reads the new value.
  change();
  if (options_.rebuild)
    options_.rebuild();
}

void TovProxyAppState::_restoreLanguage() {
  const std::string code(
      normalizeAppLanguage(services_.prefs.getString(kLanguageKey).value_or("")));
  if (mounted_ && code != languageCode_)
    applyAndRebuild([&] { languageCode_ = code; });
}

void TovProxyAppState::_restoreThemeMode() {
  const AppThemeMode mode = _themeModeFromString(services_.prefs.getString(kThemeModeKey));
  // Applied even when unchanged: the window takes the restored mode in any case.
  if (mounted_)
    applyAndRebuild([&] { themeMode_ = mode; });
}

void TovProxyAppState::_restoreAccentColor() {
  const auto stored = services_.prefs.getInt(kAccentKey);
  if (!mounted_ || !stored)
    return;
  const theme::Argb accent = _accentFromArgb(*stored);
  if (accent != accent_)
    applyAndRebuild([&] { accent_ = accent; });
}

// Letter case is ignored, so "DARK" gives dark; an absent or unknown word follows the system.
AppThemeMode TovProxyAppState::_themeModeFromString(std::optional<std::string> text) {
  const std::string mode = base::asciiLower(text.value_or(""));
  if (mode == "light")
    return AppThemeMode::light;
  if (mode == "dark")
    return AppThemeMode::dark;
  return AppThemeMode::system;
}

// Only palette entries are accepted. The comparison is in 64 bits: 4279286145 matches 0xFF10B981,
// while the same bits stored as the negative -15681151 match nothing and give the default.
theme::Argb TovProxyAppState::_accentFromArgb(std::int64_t argb) {
  const auto* end = std::end(kAccentPalette);
  const auto* found = std::find_if(std::begin(kAccentPalette), end, [argb](theme::Argb entry) {
    return static_cast<std::int64_t>(entry) == argb;
  });
  return found == end ? kDefaultAccent : *found;
}

void TovProxyAppState::_setLanguage(std::string code) {
  const std::string normalized(normalizeAppLanguage(code));
  if (normalized != languageCode_) {
    applyAndRebuild([&] { languageCode_ = normalized; });
    if (shell_)
      shell_->onLanguageChange(normalized);
  }
  // Written also when unchanged.
  base::detach(services_.prefs.setString(kLanguageKey, normalized), "Save language");
}

void TovProxyAppState::_setThemeMode(AppThemeMode mode) {
  if (mode != themeMode_)
    applyAndRebuild([&] { themeMode_ = mode; });
  base::detach(services_.prefs.setString(kThemeModeKey, appThemeModeName(mode)), "Save theme mode");
}

DesktopShellState& TovProxyAppState::build() {
  if (shell_) {
    // A later build carries only the appearance; the controller and its services stay.
    shell_->onLanguageChange(languageCode_);
    return *shell_;
  }
  // The endpoint state is loaded and a due refresh of the signed list runs in the background.
  services_.api.startEndpointMaintenance();
  // The controller gets plain pointers into the services, so these must outlive it.
  shell_ = std::make_unique<DesktopShellState>(DesktopShellInputs{
      .platformLabel = "Linux",
      .languageCode = languageCode_,
      .rootView = options_.rootView,
      .render = options_.renderShell,
      .clock = &services_.clock,
      .prefs = &services_.prefs,
      .runtime = &services_.runtime,
      .api = &services_.api,
      .authStorage = &services_.authStorage,
      .systemSettings = &services_.systemSettings,
      .latencyProbe = &services_.latencyProbe,
      .hostName = machineName,
      .offlineManifests = &services_.offlineManifests,
      .offlineUsageOutbox = &services_.offlineUsageOutbox,
      .diagnostics = &services_.diagnostics,
      .startupSystemProxyRecovery = options_.startupSystemProxyRecovery,
      .trayChannel = options_.trayChannel,
      .afterNextFrame = options_.afterNextFrame,
      .lanSharingCredentials = &services_.lanSharingCredentials,
      .routingRules = &services_.routingRules,
      .links = &services_.links,
      // The desktop's clipboard, where copied invite codes and links go.
      .copyToClipboard = [](std::string text) { Gtk::Clipboard::get()->set_text(text); },
      .releaseUpdater = &services_.releaseUpdater,
      .applicationRoutingRules = &services_.applicationRoutingRules,
      .applications = &services_.applications,
      .apiEndpoints = &services_.endpoints,
  });
  return *shell_;
}

void TovProxyAppState::tearDown() {
  if (!mounted_)
    return;
  // Cleared first, so a second call does nothing and a late restore changes nothing. The
  // controller then stops before the API client it uses is closed.
  mounted_ = false;
  if (shell_)
    shell_->tearDown();
  services_.api.close();
}

} // namespace tovira
