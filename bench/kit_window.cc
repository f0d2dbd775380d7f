// The kit's start-up cost: a window of the runner's size holding the root overlay, the
// navigation and page bars and a card set of the kit's controls, timed by kit_startup.sh
// beside the bare window (bare_window.cc) in one run.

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

// Every widget is a direct member, so the window owns the whole tree and the pack and setBody
// calls only nest it. The constructor does all the building, which puts that cost inside the
// activate handler.
class KitWindow : public Gtk::ApplicationWindow {
public:
  KitWindow() : column_(Gtk::ORIENTATION_VERTICAL, 0), body_(Gtk::ORIENTATION_VERTICAL, 16) {
    set_title("TOVIRA");
    set_default_size(kWidth, kHeight);
    get_style_context()->add_class("mono-window");
    theme_.apply(detail::_buildTOVIRATheme(Brightness::light, 0xFF2563EB));
    nav_.apply(MonoTopNavVm{0, "en", AppThemeMode::system, AuthState{}, true, "v1.3.35"}, {});
    bar_.apply(MonoTopBarVm{0, false, "en", 3}, {});
    // Homogeneous packing gives the three cards equal widths, whatever their text needs.
    figures_.set_homogeneous(true);
    for (auto& card : kpis_) {
      card.apply(MonoKpiCardVm{"Nodes", "128", "Current", std::nullopt, false});
      figures_.pack_start(card, true, true);
    }
    body_.pack_start(figures_, false, false);
    card_.apply(CardPanelVm{"Settings"});
    for (int i = 0; i < 4; ++i) {
      // The index doubles as the tone, so the four buttons take the tone values 0 to 3; the loop
      // bound has to match the length of buttons_.
      buttons_[i].apply(MonoActionButton::vmFor("Save", static_cast<MonoActionTone>(i), true),
                        [] {});
      row_.pack_start(buttons_[i], false, false);
    }
    inner_.pack_start(row_, false, false);
    boot_.apply(SwitchSettingRowVm{"Start on boot", true, "Restart proxy service"}, [](bool) {});
    inner_.pack_start(boot_, false, false);
    card_.setBody(inner_);
    body_.pack_start(card_, false, false);
    page_.setBody(body_);
    column_.pack_start(nav_, false, false);
    column_.pack_start(bar_, false, false);
    // Only the page expands: the two bars keep their natural height and it takes what is left of
    // the window.
    column_.pack_start(page_, true, true);
    root_.setContent(column_);
    add(root_);
    // GTK 3 widgets start hidden. This shows the window along with its children, so main needs no
    // show call.
    show_all();
  }

private:
  // Declared first, so it is destroyed last, after all the widgets below.
  ThemeProvider theme_;
  RootOverlay root_;
  Gtk::Box column_;
  MonoTopNav nav_;
  MonoTopBar bar_;
  AppPage page_;
  Gtk::Box body_;
  Gtk::Box figures_{Gtk::ORIENTATION_HORIZONTAL, 16};
  MonoKpiCard kpis_[3];
  CardPanel card_;
  Gtk::Box inner_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  MonoActionButton buttons_[4];
  SwitchSettingRow boot_;
};

} // namespace

int main(int argc, char** argv) {
  auto app = Gtk::Application::create(argc, argv, "com.tovira.bench.kit");
  KitWindow* window = nullptr;
  app->signal_activate().connect([&] {
    window = new KitWindow();
    // The application keeps running while it has a window; without this, run would return once
    // activation is done.
    app->add_window(*window);
  });
  const int status = app->run();
  // Still null if activate never ran, in which case delete does nothing.
  delete window;
  return status;
}
