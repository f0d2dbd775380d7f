// The application's entry point as the engine calls it, and the window around the composition
// root: the run's services are made once, the root state restores the appearance and makes
// the application controller, which runs behind the placeholder screen until the pages arrive
// (the screen shows the controller's log meanwhile).

#include <memory>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/settings.h>
#include <gtkmm/textview.h>

#include "app/app_services.h"
#include "app/tov_proxy_app_state.h"
#include "app/version.h"
#include "base/loop.h"
#include "base/task.h"
#include "desktop/system_settings_controller.h"
#include "engine/channels.h"
#include "engine/engine.h"
#include "engine/messenger.h"
#include "ui/kit/theme_provider.h"
#include "ui/pages/placeholder_page.h"

namespace tovira {

namespace {

namespace trayChannel = engine::channels::tray;
// The exit waits this long for the runtime to stop before the runner is told to end.
constexpr unsigned kExitRuntimeStopMs = 7000;

// Settings a killed earlier run left on the desktop come back before the controller restores
// its own; any failure counts as nothing recovered.
base::Task<bool> recoverStaleSystemProxy() {
  try {
    base::Task<bool> recovery = SystemSettingsController::recoverStaleSystemProxy();
    co_return co_await recovery;
  } catch (...) {
    co_return false;
  }
}

// Where the controller's own toasts appear until the toast layer arrives with the pages.
class RootToasts : public ShellView {
public:
  explicit RootToasts(Gtk::Label& label) : label_(label) {}
  void showToast(const std::string& text, const std::string&, const std::string&) override {
    label_.set_text(text);
  }

private:
  Gtk::Label& label_;
};

// The application's root widget: the screen, the run's long-lived services and root state, the
// engine and the tray channel, which live exactly as long as the application's widgets.
class ApplicationRoot : public Gtk::Box {
public:
  explicit ApplicationRoot(std::shared_ptr<engine::Engine> engine)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
        services_(engine->messenger(), applicationServicesOptions()), engine_(std::move(engine)),
        tray_(std::make_unique<engine::MethodChannel>(engine_->messenger(), trayChannel::kName)),
        page_(appVersion()), toasts_(std::make_shared<RootToasts>(toast_)),
        state_(services_, TovProxyAppState::Options{
                              .rebuild = [this] { scheduleRebuild(); },
                              .rootView = toasts_,
                              .renderShell = [this] { showLog(); },
                              .startupSystemProxyRecovery = startupSystemProxyRecovery_,
                          }) {
    log_.set_editable(false);
    log_.set_cursor_visible(false);
    log_.set_monospace(true);
    logScroll_.add(log_);
    logScroll_.set_vexpand(true);
    pack_start(page_, Gtk::PACK_SHRINK);
    pack_start(toast_, Gtk::PACK_SHRINK);
    pack_start(logScroll_, Gtk::PACK_EXPAND_WIDGET);
    installTrayHandler();

    state_.startHook();
    applyAppearance();
    state_.build().startUp();
    show_all();
  }
  ~ApplicationRoot() override { state_.tearDown(); }

private:
  void scheduleRebuild() {
    if (!rebuild_.active())
      rebuild_.start([this] {
        applyAppearance();
        state_.build();
      });
  }
  void applyAppearance() { theme_.apply(detail::_buildTOVIRATheme(brightness(), state_.accent())); }
  Brightness brightness() const {
    switch (state_.themeMode()) {
    case AppThemeMode::light:
      return Brightness::light;
    case AppThemeMode::dark:
      return Brightness::dark;
    case AppThemeMode::system:
      break;
    }
    auto settings = Gtk::Settings::get_default();
    const bool dark =
        settings && (settings->property_gtk_application_prefer_dark_theme().get_value() ||
                     settings->property_gtk_theme_name().get_value().lowercase().find("dark") !=
                         Glib::ustring::npos);
    return dark ? Brightness::dark : Brightness::light;
  }
  // The controller's log, newest first, as the logs page will show it.
  void showLog() {
    const DesktopShellState* shell = state_.shell();
    if (!shell)
      return;
    std::string text;
    for (const auto& entry : shell->_logs)
      text += entry.time + "  " + entry.level + "  " + entry.message + "\n";
    log_.get_buffer()->set_text(text);
  }
  // The runner's exit handshake: the runtime stops (at most 7 s), pending preferences reach the
  // disk, then the runner is told to end the program.
  void installTrayHandler() {
    engine::MethodChannel* tray = tray_.get();
    tray->setMethodCallHandler([this, tray](engine::MethodCall call) -> base::Task<engine::Value> {
      if (call.method == trayChannel::kRequestExit) {
        if (DesktopShellState* shell = state_.shell()) {
          try {
            base::Task<void> stop = base::withTimeout(shell->_stopRuntimeForClientExit(),
                                                      kExitRuntimeStopMs, services_.clock);
            co_await stop;
          } catch (...) {
          }
        }
        services_.prefs.flush();
        base::detach(tray->invokeMethod(trayChannel::kCompleteExit), "completeExit");
      }
      co_return engine::Value();
    });
  }

  base::Task<bool> startupSystemProxyRecovery_ = recoverStaleSystemProxy();
  AppServices services_;
  std::shared_ptr<engine::Engine> engine_;
  std::unique_ptr<engine::MethodChannel> tray_;
  ThemeProvider theme_;
  PlaceholderPage page_;
  Gtk::Label toast_;
  Gtk::ScrolledWindow logScroll_;
  Gtk::TextView log_;
  std::shared_ptr<RootToasts> toasts_;
  TovProxyAppState state_;
  base::IdleCallback rebuild_;
};

} // namespace

void applicationMain(std::shared_ptr<engine::Engine> engine) {
  // The toolkit's C++ binding, before the first widget.
  Gtk::Main::init_gtkmm_internals();
  auto* root = Gtk::manage(new ApplicationRoot(engine));
  engine->runApp(GTK_WIDGET(root->gobj()));
}

} // namespace tovira
