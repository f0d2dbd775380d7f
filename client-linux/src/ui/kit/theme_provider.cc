#include "ui/kit/theme_provider.h"

namespace tovira {

ThemeProvider::ThemeProvider() : provider_(gtk_css_provider_new()) {}

ThemeProvider::~ThemeProvider() {
  if (installed_) {
    if (GdkScreen* screen = gdk_screen_get_default()) {
      gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider_));
    }
  }
  g_object_unref(provider_);
}

void ThemeProvider::apply(const TOVIRATheme& theme) {
  const std::string css = themeCss(theme);
  GError* error = nullptr;
  if (!gtk_css_provider_load_from_data(provider_, css.c_str(), static_cast<gssize>(css.size()),
                                       &error)) {
    g_warning("The theme's style sheet was refused: %s", error->message);
    g_error_free(error);
    return;
  }
  if (!installed_) {
    if (GdkScreen* screen = gdk_screen_get_default()) {
      gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider_),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      installed_ = true;
    }
  }
}

void useHandCursor(GtkWidget* widget) {
  gtk_widget_add_events(widget, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  auto setCursor = +[](GtkWidget* target, GdkEventCrossing* event, gpointer) -> gboolean {
    GdkWindow* window = gtk_widget_get_window(target);
    if (!window)
      return FALSE;
    GdkCursor* cursor = event->type == GDK_ENTER_NOTIFY
                            ? gdk_cursor_new_from_name(gtk_widget_get_display(target), "pointer")
                            : nullptr;
    gdk_window_set_cursor(window, cursor);
    if (cursor)
      g_object_unref(cursor);
    return FALSE;
  };
  g_signal_connect(widget, "enter-notify-event", G_CALLBACK(setCursor), nullptr);
  g_signal_connect(widget, "leave-notify-event", G_CALLBACK(setCursor), nullptr);
}

} // namespace tovira
