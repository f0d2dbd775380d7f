// The application's entry point as the engine calls it, and the window around the composition
// root: the run's services are made once, the root state restores the appearance and makes
// the application controller, which runs behind the placeholder screen until the pages arrive
// (the screen shows the controller's log meanwhile).

#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// Where the controller's own toasts appear until the toast layer arrives with the pages; once
// the screen is gone they go nowhere.
class RootToasts : public ShellView {
public:
  explicit RootToasts(Gtk::Label& label) : label_(&label) {}
  void showToast(const std::string& text, const std::string&, const std::string&) override {
    if (label_)
      label_->set_text(text);
  }
  void forgetLabel() { label_ = nullptr; }

private:
  Gtk::Label* label_;
};

// The application's root widget: the placeholder screen with the controller's toasts and log.
// It lives as long as the application's widgets; it tells the run when it goes.
class ApplicationRoot : public Gtk::Box {
public:
  ApplicationRoot() : Gtk::Box(Gtk::ORIENTATION_VERTICAL), page_(appVersion()) {
    log_.set_editable(false);
    log_.set_cursor_visible(false);
    log_.set_monospace(true);
    logScroll_.add(log_);
    logScroll_.set_vexpand(true);
    pack_start(page_, Gtk::PACK_SHRINK);
    pack_start(toast_, Gtk::PACK_SHRINK);
    pack_start(logScroll_, Gtk::PACK_EXPAND_WIDGET);
  }
  ~ApplicationRoot() override {
    if (gone_)
      gone_();
  }

  Gtk::Label& toastLabel() { return toast_; }
  void showLog(const std::string& text) { log_.get_buffer()->set_text(text); }
  void onGone(std::function<void()> gone) { gone_ = std::move(gone); }

private:
  PlaceholderPage page_;
  Gtk::Label toast_;
  Gtk::ScrolledWindow logScroll_;
  Gtk::TextView log_;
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
        tray_(engine_->messenger()), root_(&root),
        toasts_(std::make_shared<RootToasts>(root.toastLabel())),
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
    root.onGone([this] { rootGone(); });
    state_.startHook();
    applyAppearance();
    // The controller and its start-up (the stored sign-in read from the keyring, the API
    // client's first requests with the trust store and TLS they load, the node list) add
    // nothing to the first frame, which shows the placeholder screen: they start once that
    // frame is drawn, so the window comes up without waiting for them.
    engine_->addPostFrameCallback([this] {
      if (root_)
        state_.build().startUp();
    });
    root.show_all();
  }
  ApplicationRun(const ApplicationRun&) = delete;
  ApplicationRun& operator=(const ApplicationRun&) = delete;

private:
  void rootGone() {
    root_ = nullptr;
    toasts_->forgetLabel();
    rebuild_.cancel();
    state_.tearDown();
    (void)services_.prefs.flush();
  }
  void scheduleRebuild() {
    if (root_ && !rebuild_.active())
      rebuild_.start([this] {
        applyAppearance();
        // Before the first frame the controller does not exist yet; it is built with the
        // appearance of the moment when it starts.
        if (state_.shell())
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
    if (!shell || !root_)
      return;
    std::string text;
    for (const auto& entry : shell->_logs)
      text += entry.time + "  " + entry.level + "  " + entry.message + "\n";
    root_->showLog(text);
  }
  base::Task<bool> startupSystemProxyRecovery_ = recoverStaleSystemProxy();
  AppServices services_;
  std::shared_ptr<engine::Engine> engine_;
  // The controller's tray; it outlives the controller, which `state_` holds.
  EngineTrayChannel tray_;
  ThemeProvider theme_;
  ApplicationRoot* root_;
  std::shared_ptr<RootToasts> toasts_;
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
