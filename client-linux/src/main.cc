// The application's entry point as the engine calls it, and the window around the composition
// root: the run's services are made once, the root state restores the appearance and makes
// the application controller, and the window composition draws the controller's state.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/main.h>
#include <gtkmm/settings.h>

#include "app/app_services.h"
#include "app/engine_tray_channel.h"
#include "app/tov_proxy_app_state.h"
#include "app/version.h"
#include "base/loop.h"
#include "base/task.h"
#include "desktop/system_settings_controller.h"
#include "engine/engine.h"
#include "engine/messenger.h"
#include "ui/kit/flag_images.h"
#include "ui/kit/theme_provider.h"
#include "window/window_composition.h"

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

// The application's root widget: the window's frame. It lives as long as the application's
// widgets; it tells the run when it goes.
class ApplicationRoot : public Gtk::Box {
public:
  ApplicationRoot() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {}
  ~ApplicationRoot() override {
    if (gone_)
      gone_();
  }
  void onGone(std::function<void()> gone) { gone_ = std::move(gone); }

private:
  std::function<void()> gone_;
};

// One run of the application: its long-lived services and root state, the engine and the tray
// channel. The controller answers the tray, including the runner's exit request. The run
// outlives the root widget: the runner may end the program (a signal, the tray's Exit) while
// the start-up's own work (the stored sign-in read from the keyring, the first requests) is
// still on its way, and that work resumes into these objects. When the widgets go, the
// controller is torn down (it stops answering and starting anything) and what the preferences
// hold reaches the disk; the objects themselves stay until the program ends.
class ApplicationRun {
public:
  ApplicationRun(std::shared_ptr<engine::Engine> engine, ApplicationRoot& root)
      : services_(engine->messenger(), applicationServicesOptions()), engine_(std::move(engine)),
        tray_(engine_->messenger()), root_(&root), window_(flags_, services_.tickerDismissals),
        state_(services_, TovProxyAppState::Options{
                              .rebuild = [this] { scheduleRebuild(); },
                              .rootView = window_.rootView(),
                              .renderShell = [this] { render(); },
                              .startupSystemProxyRecovery = startupSystemProxyRecovery_,
                              .trayChannel = &tray_,
                              .afterNextFrame =
                                  [this](std::function<void()> callback) {
                                    engine_->addPostFrameCallback(std::move(callback));
                                  },
                          }) {
    root.onGone([this] { rootGone(); });
    root.pack_start(window_.frame(), true, true);
    state_.startHook();
    applyAppearance();
    window_.attach(state_.build());
    state_.shell()->startUp();
    render();
    root.show_all();
  }
  ApplicationRun(const ApplicationRun&) = delete;
  ApplicationRun& operator=(const ApplicationRun&) = delete;

private:
  void rootGone() {
    root_ = nullptr;
    window_.rootView()->forgetFrame();
    rebuild_.cancel();
    state_.tearDown();
    (void)services_.prefs.flush();
  }
  void scheduleRebuild() {
    if (root_ && !rebuild_.active())
      rebuild_.start([this] {
        applyAppearance();
        state_.build();
        render();
      });
  }
  void applyAppearance() {
    const TOVIRATheme theme = detail::_buildTOVIRATheme(brightness(), state_.accent());
    theme_.apply(theme);
    window_.frame().setTheme(theme);
    window_.setAppearance(WindowAppearance{
        .language = state_.languageCode(),
        .themeMode = state_.themeMode(),
        .versionText = std::string("v") + appVersion(),
        .setLanguage = [this](const std::string& code) { state_._setLanguage(code); },
        .setThemeMode = [this](AppThemeMode mode) { state_._setThemeMode(mode); },
    });
  }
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
  // The window draws the controller's state (collapsed by the controller into one call per
  // loop turn).
  void render() {
    if (root_ && state_.shell())
      window_.render();
  }
  base::Task<bool> startupSystemProxyRecovery_ = recoverStaleSystemProxy();
  AppServices services_;
  std::shared_ptr<engine::Engine> engine_;
  // The controller's tray; it outlives the controller, which `state_` holds.
  EngineTrayChannel tray_;
  ThemeProvider theme_;
  ApplicationRoot* root_;
  FlagImages flags_;
  DesktopWindow window_;
  TovProxyAppState state_;
  base::IdleCallback rebuild_;
};

} // namespace

void applicationMain(std::shared_ptr<engine::Engine> engine) {
  // The toolkit's C++ binding, before the first widget.
  Gtk::Main::init_gtkmm_internals();
  auto* root = Gtk::manage(new ApplicationRoot());
  // Kept until the program ends, past the loop's last turn: see `ApplicationRun`.
  static std::vector<std::unique_ptr<ApplicationRun>>* runs =
      new std::vector<std::unique_ptr<ApplicationRun>>();
  runs->push_back(std::make_unique<ApplicationRun>(engine, *root));
  engine->runApp(GTK_WIDGET(root->gobj()));
}

} // namespace tovira
