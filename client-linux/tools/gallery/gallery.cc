// The gallery: renders one kit widget (later any page or dialog) from a fixture view model to
// a PNG at a given width, theme, accent and language, for review and screenshots. Needs a
// display (run it under Xvfb: `xvfb-run -a build/client-linux/gallery ...`).
//
//   gallery --list
//   gallery --fixture top-bar --width 1400 --theme dark --accent 2563EB --language zh
//           --out top-bar-dark-zh.png

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtkmm.h>

#include "gallery_fixtures.h"
#include "l10n/translations.h"
#include "ui/kit/root_overlay.h"
#include "ui/kit/theme_provider.h"

namespace tovira::gallery {

std::map<std::string, Fixture>& fixtures() {
  static std::map<std::string, Fixture> all;
  return all;
}

} // namespace tovira::gallery

namespace {

using namespace tovira;

// Lets the loop run for `ms` of real time (animations settle, images load).
void settle(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  auto context = Glib::MainContext::get_default();
  while (std::chrono::steady_clock::now() < until) {
    while (context->pending())
      context->iteration(false);
    g_usleep(5000);
  }
}

int usage() {
  std::fprintf(stderr, "usage: gallery --list | --fixture NAME [--width N] [--theme light|dark] "
                       "[--accent RRGGBB] [--language en|es|pt|id|zh] --out FILE.png\n");
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  std::string fixtureName, out, language = "en", themeName = "light";
  int width = 1280;
  theme::Argb accent = 0xFF2563EB;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--list")
      list = true;
    else if (arg == "--fixture")
      fixtureName = next();
    else if (arg == "--width")
      width = std::atoi(next().c_str());
    else if (arg == "--theme")
      themeName = next();
    else if (arg == "--accent")
      accent = 0xFF000000u | static_cast<theme::Argb>(std::strtoul(next().c_str(), nullptr, 16));
    else if (arg == "--language")
      language = next();
    else if (arg == "--out")
      out = next();
    else
      return usage();
  }
  auto& all = gallery::fixtures();
  if (list) {
    for (const auto& [name, fixture] : all)
      std::printf("%s\n", name.c_str());
    return 0;
  }
  const auto found = all.find(fixtureName);
  if (found == all.end() || out.empty() || width <= 0)
    return usage();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "gallery: no display (run it under xvfb-run)\n");
    return 1;
  }
  Gtk::Main::init_gtkmm_internals();

  const Brightness brightness = themeName == "dark" ? Brightness::dark : Brightness::light;
  ThemeProvider provider;
  gallery::Context context{std::string(normalizeAppLanguage(language)),
                           detail::_buildTOVIRATheme(brightness, accent),
                           width,
                           0,
                           &base::loopClock(),
                           nullptr,
                           {}};
  provider.apply(context.theme);
  Gtk::OffscreenWindow window;
  window.get_style_context()->add_class("mono-window");
  RootOverlay root;
  root.setTheme(context.theme);
  context.root = &root;
  Gtk::Widget* widget = found->second(context);
  root.setContent(*widget);
  window.add(root);
  int minimum = 0, natural = 0;
  widget->get_preferred_height_for_width(width, minimum, natural);
  root.set_size_request(width, context.height > 0 ? context.height : natural);
  window.show_all();
  settle(100);
  // Heights for a width are known once the widget is realised.
  if (context.height <= 0) {
    widget->get_preferred_height_for_width(width, minimum, natural);
    root.set_size_request(width, natural);
  }
  settle(100);
  if (context.afterShown)
    context.afterShown();
  settle(500);
  Glib::RefPtr<Gdk::Pixbuf> picture = window.get_pixbuf();
  if (!picture) {
    std::fprintf(stderr, "gallery: nothing was drawn\n");
    return 1;
  }
  picture->save(out, "png");
  std::printf("%s: %dx%d\n", out.c_str(), picture->get_width(), picture->get_height());
  return 0;
}
