#pragma once

// The engine's view: the widget the runner embeds in its window. It paints its background
// colour until the application's first frame is in place, starts the application once it is
// realised, and emits "first-frame" once.

#include <gtk/gtk.h>

#include "base/gobject_type.h"
#include "engine/engine.h"
#include "engine/messenger.h"

namespace tovira::engine {

// What the engine is started with: the application's entry-point arguments.
TOVIRA_DECLARE_FINAL_TYPE(TovEngineProject, tov_engine_project, TOV, ENGINE_PROJECT, GObject)

TovEngineProject* tov_engine_project_new();
// `arguments` is a NULL-terminated list (may be NULL); it is copied.
void tov_engine_project_set_entrypoint_arguments(TovEngineProject* project, char** arguments);
char** tov_engine_project_get_entrypoint_arguments(TovEngineProject* project);

TOVIRA_DECLARE_FINAL_TYPE(TovEngineView, tov_engine_view, TOV, ENGINE_VIEW, GtkBin)

TovEngineView* tov_engine_view_new(TovEngineProject* project);
void tov_engine_view_set_background_color(TovEngineView* view, const GdkRGBA* color);
// The messenger of this view's channels; valid while the view lives.
Messenger* tov_engine_view_get_messenger(TovEngineView* view);
std::shared_ptr<Engine> tov_engine_view_get_engine(TovEngineView* view);

} // namespace tovira::engine
