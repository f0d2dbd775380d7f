// The application's entry point as the engine calls it. For now it shows the product's name
// and plays its part of the tray channel's exit handshake, so the runner can be used and
// closed; the composition root replaces the placeholder screen.

#include <memory>

#include <gtk/gtk.h>

#include "engine/engine.h"
#include "engine/messenger.h"

namespace tovira {

namespace {

constexpr const char* kTrayChannel = "tovira/tray";

// Lives as long as the application's widgets.
struct EntryState {
  std::shared_ptr<engine::Engine> engine;
  std::unique_ptr<engine::MethodChannel> tray;
};

GtkWidget* buildPlaceholder() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_name(box, "tovira-root");
  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title),
                       "<span size=\"xx-large\" weight=\"bold\" foreground=\"#FAFAFA\">"
                       "TOVIRA</span>");
  gtk_widget_set_vexpand(title, TRUE);
  gtk_widget_set_valign(title, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(box), title, TRUE, TRUE, 0);
  gtk_widget_show_all(box);
  return box;
}

} // namespace

void applicationMain(std::shared_ptr<engine::Engine> engine) {
  auto* state = new EntryState{
      engine, std::make_unique<engine::MethodChannel>(engine->messenger(), kTrayChannel)};
  engine::MethodChannel* tray = state->tray.get();
  tray->setMethodCallHandler([tray](const engine::MethodCall& call) -> base::Task<engine::Value> {
    if (call.method == "requestExit") {
      // Nothing to clean up yet: confirm at once so the runner ends the program.
      base::detach(tray->invokeMethod("completeExit"), "completeExit");
    }
    co_return engine::Value();
  });
  GtkWidget* root = buildPlaceholder();
  g_object_set_data_full(G_OBJECT(root), "tovira-entry-state", state,
                         [](gpointer data) { delete static_cast<EntryState*>(data); });
  engine->runApp(root);
}

} // namespace tovira
