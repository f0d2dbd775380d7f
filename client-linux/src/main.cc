// The application's entry point as the engine calls it. For now it shows the product's name
// and plays its part of the tray channel's exit handshake, so the runner can be used and
// closed; the composition root replaces the placeholder screen.

#include <memory>

#include <gtk/gtk.h>

#include "app/app_services.h"
#include "app/version.h"
#include "base/task.h"
#include "desktop/system_settings_controller.h"
#include "engine/channels.h"
#include "engine/engine.h"
#include "engine/messenger.h"
#include "ui/kit/theme_provider.h"

namespace tovira {

namespace {

namespace trayChannel = engine::channels::tray;
constexpr theme::Argb kDefaultAccent = 0xFF2563EB;

// Lives as long as the application's widgets. The composition root: it owns the engine and
// hands it (or its messenger) to whatever needs it.
struct EntryState {
  explicit EntryState(std::shared_ptr<engine::Engine> running)
      : services(running->messenger()), engine(std::move(running)) {}

  AppServices services;
  // Settings a killed earlier run left on the desktop come back before the controller restores
  // its own; the controller awaits this.
  base::Task<bool> startupSystemProxyRecovery = SystemSettingsController::recoverStaleSystemProxy();
  std::shared_ptr<engine::Engine> engine;
  std::unique_ptr<engine::MethodChannel> tray;
  ThemeProvider theme;
};

GtkWidget* buildPlaceholder() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_style_context_add_class(gtk_widget_get_style_context(box), "tovira-page");
  gtk_widget_set_valign(box, GTK_ALIGN_FILL);
  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title), "<span size=\"xx-large\" weight=\"bold\">TOVIRA</span>");
  gtk_widget_set_valign(title, GTK_ALIGN_END);
  gtk_box_pack_start(GTK_BOX(box), title, TRUE, TRUE, 0);
  GtkWidget* version = gtk_label_new(appVersion());
  gtk_style_context_add_class(gtk_widget_get_style_context(version), "secondary-text");
  gtk_widget_set_valign(version, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(box), version, TRUE, TRUE, 0);
  gtk_widget_show_all(box);
  return box;
}

} // namespace

void applicationMain(std::shared_ptr<engine::Engine> engine) {
  auto* state = new EntryState(engine);
  state->tray = std::make_unique<engine::MethodChannel>(engine->messenger(), trayChannel::kName);
  state->theme.apply(detail::_buildTOVIRATheme(Brightness::dark, kDefaultAccent));
  engine::MethodChannel* tray = state->tray.get();
  base::Prefs* prefs = &state->services.prefs;
  tray->setMethodCallHandler([tray, prefs](engine::MethodCall call) -> base::Task<engine::Value> {
    if (call.method == trayChannel::kRequestExit) {
      // Pending preference changes reach the disk before the runner ends the program.
      prefs->flush();
      base::detach(tray->invokeMethod(trayChannel::kCompleteExit), "completeExit");
    }
    co_return engine::Value();
  });
  GtkWidget* root = buildPlaceholder();
  g_object_set_data_full(G_OBJECT(root), "tovira-entry-state", state,
                         [](gpointer data) { delete static_cast<EntryState*>(data); });
  engine->runApp(root);
}

} // namespace tovira
