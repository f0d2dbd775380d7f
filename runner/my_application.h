#pragma once

// The desktop runner's application: single instance on the session bus, the main window with
// the engine's view, the tray indicator and its menu, and the channels through which the
// application reaches them.

#include <gtk/gtk.h>

#include "base/gobject_type.h"

namespace tovira::base {
class Clock;
}

namespace tovira::runner {

TOVIRA_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

// Makes the runner's application with the id "com.tovira.linux".
MyApplication* my_application_new();

// The clock of the runner's timers (the 8 s exit limit, the keep-above hold): the loop's own
// clock unless a test hands in one it moves by hand. `clock` must outlive the application;
// NULL gives the loop's clock back.
void my_application_set_clock(MyApplication* self, tovira::base::Clock* clock);

// For tests, which walk the real objects the runner made.
GtkWindow* my_application_get_window(MyApplication* self);
GtkWidget* my_application_get_view(MyApplication* self);
GtkMenu* my_application_get_tray_menu(MyApplication* self);
GdkPixbuf* my_application_get_icon(MyApplication* self);
const gchar* my_application_get_icon_theme_path(MyApplication* self);

} // namespace tovira::runner
