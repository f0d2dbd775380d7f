// The kit's start-up cost: a window of the runner's size holding the root overlay, the
// navigation and page bars and a card set of the kit's controls, timed by kit_startup.sh
// beside the bare window (bare_window.cc) in one run. With KIT_WINDOW_EMPTY=1 the window stays
// empty (the application library is loaded, no kit widget or style sheet is made), which
// splits the library's own cost from the kit's.

#include <memory>

#include <gtkmm.h>

#include "ui/kit/root_overlay.h"
#include "ui/kit/theme_provider.h"
#include "ui/widgets/cards.h"
#include "ui/widgets/mono_controls.h"
#include "ui/widgets/navigation.h"
#include "ui/widgets/settings_rows.h"

namespace {

using namespace tovira;

constexpr int kWidth = 1280;
constexpr int kHeight = 866;

// The head and a card set in the root overlay.
struct KitParts {
  KitParts() {
    theme.apply(detail::_buildTOVIRATheme(Brightness::light, 0xFF2563EB));
    nav.apply(MonoTopNavVm{0, "en", AppThemeMode::system, AuthState{}, true, "v1.3.35"}, {});
    bar.apply(MonoTopBarVm{0, false, "en", 3}, {});
    figures.set_homogeneous(true);
    for (auto& card : kpis) {
      card.apply(MonoKpiCardVm{"Nodes", "128", "Current", std::nullopt, false});
      figures.pack_start(card, true, true);
    }
    body.pack_start(figures, false, false);
    card.apply(CardPanelVm{"Settings"});
    for (int i = 0; i < 4; ++i) {
      buttons[i].apply(MonoActionButton::vmFor("Save", static_cast<MonoActionTone>(i), true),
                       [] {});
      row.pack_start(buttons[i], false, false);
    }
    inner.pack_start(row, false, false);
    boot.apply(SwitchSettingRowVm{"Start on boot", true, "Restart proxy service"}, [](bool) {});
    inner.pack_start(boot, false, false);
    card.setBody(inner);
    body.pack_start(card, false, false);
    page.setBody(body);
    column.pack_start(nav, false, false);
    column.pack_start(bar, false, false);
    column.pack_start(page, true, true);
    root.setContent(column);
  }

  ThemeProvider theme;
  RootOverlay root;
  Gtk::Box column{Gtk::ORIENTATION_VERTICAL, 0};
  MonoTopNav nav;
  MonoTopBar bar;
  AppPage page;
  Gtk::Box body{Gtk::ORIENTATION_VERTICAL, 16};
  Gtk::Box figures{Gtk::ORIENTATION_HORIZONTAL, 16};
  MonoKpiCard kpis[3];
  CardPanel card;
  Gtk::Box inner{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Box row{Gtk::ORIENTATION_HORIZONTAL, 8};
  MonoActionButton buttons[4];
  SwitchSettingRow boot;
};

class KitWindow : public Gtk::ApplicationWindow {
public:
  KitWindow() {
    set_title("TOVIRA");
    set_default_size(kWidth, kHeight);
    get_style_context()->add_class("mono-window");
    if (!g_getenv("KIT_WINDOW_EMPTY")) {
      parts_ = std::make_unique<KitParts>();
      add(parts_->root);
    }
    show_all();
  }

private:
  std::unique_ptr<KitParts> parts_;
};

} // namespace

int main(int argc, char** argv) {
  auto app = Gtk::Application::create(argc, argv, "com.tovira.bench.kit");
  std::unique_ptr<KitWindow> window;
  app->signal_activate().connect([&] {
    window = std::make_unique<KitWindow>();
    app->add_window(*window);
  });
  return app->run();
}
