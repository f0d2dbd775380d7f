// The yardstick for the runner's start-up: the least a desktop program of its kind does, a
// gtkmm window of the runner's size with an Ayatana tray indicator and a one-item menu. Built
// and timed by runner_startup.sh beside the runner.

#include <gtkmm.h>
#include <libayatana-appindicator/app-indicator.h>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 866;

class BareWindow : public Gtk::ApplicationWindow {
public:
  BareWindow() : label_("bare") {
    set_title("bare");
    set_default_size(kWidth, kHeight);
    add(label_);
    label_.show();
    quit_.set_label("Quit");
    quit_.signal_activate().connect([this] { hide(); });
    menu_.append(quit_);
    menu_.show_all();
    indicator_ = app_indicator_new("bare-window", "application-x-executable",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_menu(indicator_, menu_.gobj());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~BareWindow() override { g_object_unref(indicator_); }

private:
  Gtk::Label label_;
  Gtk::Menu menu_;
  Gtk::MenuItem quit_;
  AppIndicator* indicator_ = nullptr;
};

} // namespace

int main(int argc, char** argv) {
  auto app = Gtk::Application::create(argc, argv, "com.tovira.bench.bare");
  BareWindow window;
  return app->run(window);
}
