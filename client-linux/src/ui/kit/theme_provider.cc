/*
 * Builds one style sheet from the theme and the kit, keeps it in a single provider for the default
 * screen, and adds the hand cursor and the kit's icons. The provider joins the screen once; later
 * calls to apply load new text into that same provider.
 */
#include "ui/kit/theme_provider.h"

#include "ui/kit/kit_style.h"

#include <gdkmm/cursor.h>
#include <gdkmm/screen.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/stylecontext.h>

namespace tovira {

ThemeProvider::ThemeProvider() : provider_(Gtk::CssProvider::create()) {}

ThemeProvider::~ThemeProvider() {
  if (installed_) {
    if (auto screen = Gdk::Screen::get_default())
      Gtk::StyleContext::remove_provider_for_screen(screen, provider_);
  }
}

void ThemeProvider::apply(const TOVIRATheme& theme) {
  std::string css = themeCss(theme) + kitCss(theme);
  if (css == css_ && installed_)
    return;
  try {
    provider_->load_from_data(css);
  } catch (const Glib::Error& error) {
    g_warning("The theme's style sheet was refused: %s", error.what().c_str());
    return;
  }
  // Recorded only after a successful load, so a refused sheet is tried again next time. Without a
  // default screen installed_ stays false, and the next apply goes through even with equal text.
  css_ = std::move(css);
  if (!installed_) {
    if (auto screen = Gdk::Screen::get_default()) {
      Gtk::StyleContext::add_provider_for_screen(screen, provider_,
                                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      installed_ = true;
    }
  }
}

void useHandCursor(Gtk::Widget& widget) {
  widget.add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
  // The handlers belong to the widget's own signals and go with it.
  auto setCursor = [&widget](GdkEventCrossing* event) {
    if (auto window = widget.get_window()) {
      // An empty cursor reference makes the window use its parent's cursor again.
      window->set_cursor(event->type == GDK_ENTER_NOTIFY
                             ? Gdk::Cursor::create(widget.get_display(), "pointer")
                             : Glib::RefPtr<Gdk::Cursor>());
    }
    return false;
  };
  widget.signal_enter_notify_event().connect(setCursor);
  widget.signal_leave_notify_event().connect(setCursor);
}

void addKitIcons() {
  static const bool added = [] {
    Gtk::IconTheme::get_default()->add_resource_path("/com/tovira/linux/ui/assets/icons");
    return true;
  }();
  (void)added;
}

} // namespace tovira
