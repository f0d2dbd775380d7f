// The application's entry point as the engine calls it. For now it shows the product's name
// and plays its part of the tray channel's exit handshake, so the runner can be used and
// closed; the composition root replaces the placeholder screen.

#include <memory>

#include <gtkmm/box.h>
#include <gtkmm/main.h>

#include "app/app_services.h"
#include "app/version.h"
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
constexpr theme::Argb kDefaultAccent = 0xFF2563EB;

// The application's root widget and the composition root: the screen, the run's long-lived
// services, the engine and the tray channel, which live exactly as long as the application's
// widgets.
class ApplicationRoot : public Gtk::Box {
public:
  explicit ApplicationRoot(std::shared_ptr<engine::Engine> engine)
      : services_(engine->messenger()), engine_(std::move(engine)),
        tray_(std::make_unique<engine::MethodChannel>(engine_->messenger(), trayChannel::kName)),
        page_(appVersion()) {
    theme_.apply(detail::_buildTOVIRATheme(Brightness::dark, kDefaultAccent));
    engine::MethodChannel* tray = tray_.get();
    base::Prefs* prefs = &services_.prefs;
    tray->setMethodCallHandler([tray, prefs](engine::MethodCall call) -> base::Task<engine::Value> {
      if (call.method == trayChannel::kRequestExit) {
        // Pending preference changes reach the disk before the runner ends the program.
        prefs->flush();
        base::detach(tray->invokeMethod(trayChannel::kCompleteExit), "completeExit");
      }
      co_return engine::Value();
    });
    pack_start(page_);
    show();
  }

private:
  AppServices services_;
  // Settings a killed earlier run left on the desktop come back before the controller restores
  // its own; the controller awaits this.
  base::Task<bool> startupSystemProxyRecovery_ =
      SystemSettingsController::recoverStaleSystemProxy();
  std::shared_ptr<engine::Engine> engine_;
  std::unique_ptr<engine::MethodChannel> tray_;
  ThemeProvider theme_;
  PlaceholderPage page_;
};

} // namespace

void applicationMain(std::shared_ptr<engine::Engine> engine) {
  // The toolkit's C++ binding, before the first widget.
  Gtk::Main::init_gtkmm_internals();
  auto* root = Gtk::manage(new ApplicationRoot(engine));
  engine->runApp(GTK_WIDGET(root->gobj()));
}

} // namespace tovira
