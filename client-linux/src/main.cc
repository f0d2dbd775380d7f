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
#include "app/engine_tray_channel.h"
#include "app/tov_proxy_app_state.h"
#include "app/version.h"
#include "base/loop.h"
#include "base/task.h"
#include "desktop/system_settings_controller.h"
#include "engine/engine.h"
#include "engine/messenger.h"
#include "ui/kit/theme_provider.h"
#include "ui/pages/placeholder_page.h"

namespace tovira {

namespace {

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
// engine and the tray channel, which live exactly as long as the application's widgets. The
// controller answers the tray, including the runner's exit request.
class ApplicationRoot : public Gtk::Box {
public:
  explicit ApplicationRoot(std::shared_ptr<engine::Engine> engine)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
        services_(engine->messenger(), applicationServicesOptions()), engine_(std::move(engine)),
        tray_(engine_->messenger()), page_(appVersion()),
        toasts_(std::make_shared<RootToasts>(toast_)),
        state_(services_, TovProxyAppState::Options{
                              .rebuild = [this] { scheduleRebuild(); },
                              .rootView = toasts_,
                              .renderShell = [this] { showLog(); },
                              .startupSystemProxyRecovery = startupSystemProxyRecovery_,
                              .trayChannel = &tray_,
                              .afterNextFrame =
                                  [this](std::function<void()> callback) {
                                    engine_->addPostFrameCallback(std::move(callback));
                                  },
                          }) {
    log_.set_editable(false);
    log_.set_cursor_visible(false);
    log_.set_monospace(true);
    logScroll_.add(log_);
    logScroll_.set_vexpand(true);
    pack_start(page_, Gtk::PACK_SHRINK);
    pack_start(toast_, Gtk::PACK_SHRINK);
    pack_start(logScroll_, Gtk::PACK_EXPAND_WIDGET);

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
  base::Task<bool> startupSystemProxyRecovery_ = recoverStaleSystemProxy();
  AppServices services_;
  std::shared_ptr<engine::Engine> engine_;
  // The controller's tray; it outlives the controller, which `state_` holds.
  EngineTrayChannel tray_;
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
