#pragma once

// The window's head: the navigation bar `MonoTopNav` (brand logo, page buttons, theme and
// language menus, profile button) and the page bar `MonoTopBar` (page icon and title, ticker
// slot, connection badge, notifications button with its unread badge), and the brand mark
// `TOVIRABrandLogo`.

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/menu.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>

#include "base/loop.h"
#include "models/auth_state.h"
#include "ui/kit/layout.h"
#include "ui/kit/painted_image.h"
#include "ui/kit/ui_clock.h"
#include "ui/kit/view_model.h"
#include "ui/widgets/mono_controls.h"

namespace tovira {

// The theme choice of the application (stored by the settings; the head only shows it).
enum class AppThemeMode { light, dark, system };
const char* appThemeModeName(AppThemeMode mode);

// One page of the navigation, in the table's order (pages 0 to 6).
struct MonoNavItem {
  int index;
  const char* icon;
  const char* selectedIcon;
  const char* keyWord;  // the button's label key and its key "mono-nav-<keyWord>"
  const char* labelKey; // the page bar's title key
};
const std::array<MonoNavItem, 7>& monoNavItems();

// "English", "Español", "Português", "Bahasa Indonesia", "中文" (never translated).
std::string appLanguageDisplayName(std::string_view code);

// The name and avatar letter of the profile button.
std::string profileName(const AuthState& auth, std::string_view language);
std::string avatarLetter(std::string_view name);

// The unread badge's text: "" for 0 (no badge), the count up to 99, else "99+".
std::string unreadBadgeText(long long unread);

enum class BrandLogoKind { horizontal, compact };

// The brand image (38 by 38, then "TOVIRA") or, compact, the image alone at 56 by 56;
// announced as one image labelled "TOVIRA".
class TOVIRABrandLogo : public Gtk::Box {
public:
  explicit TOVIRABrandLogo(BrandLogoKind kind);

private:
  Gtk::Image image_;
  Gtk::Label word_;
};

// One page button of the navigation: icon and label, selected look, a 520 ms motion of the
// icon on each hover or keyboard focus, and a 160 ms cross-fade of the icon when the button is
// selected or deselected (the incoming icon turning from -0.04 of a turn to upright).
class TopNavButton : public Gtk::Button {
public:
  TopNavButton(const MonoNavItem& item, base::Clock& clock);
  void apply(const std::string& language, bool selected, int gapAfter);
  const MonoNavItem& item() const { return item_; }
  bool selected() const { return selected_; }
  double motion() const { return motion_; }
  // The icon cross-fade: its progress (1 when settled), the icon fading out ("" when none) and
  // the incoming icon's turn, in turns.
  double iconSwap() const { return swapValue_; }
  const std::string& outgoingIcon() const { return outgoingName_; }
  double incomingTurn() const { return -0.04 * (1.0 - swapValue_); }
  // Steps the clock-driven animations outside a frame (tests with a manual clock).
  void stepAnimations();

private:
  void drawIcon(const Cairo::RefPtr<Cairo::Context>& cr, const std::function<void()>& image);
  void applyMotion(const Cairo::RefPtr<Cairo::Context>& cr);
  void startIconSwap(const char* from);
  void startMotion();

  const MonoNavItem& item_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 5};
  PaintedImage icon_;
  Gtk::Label label_;
  Gtk::Box underline_;
  ClockAnimation animation_;
  double motion_ = 0;
  ClockAnimation swap_;
  double swapValue_ = 1.0;
  std::string outgoingName_;
  Glib::RefPtr<Gdk::Pixbuf> outgoing_; // drawn in the colour it had when it was replaced
  bool selected_ = false;
  bool firstApply_ = true;
  std::string language_;
};

struct MonoTopNavVm {
  int selectedPage = 0;
  std::string language = "en";
  AppThemeMode themeMode = AppThemeMode::system;
  AuthState auth{};
  bool logsVisible = true;
  std::string versionText{}; // the brand logo's tooltip, "v" and the running version
  bool operator==(const MonoTopNavVm&) const = default;
};

struct MonoTopNavCallbacks {
  std::function<void(int)> selectPage{};
  std::function<void()> openAccount{};
  std::function<void(const std::string&)> setLanguage{};
  std::function<void(AppThemeMode)> setThemeMode{};
};

class MonoTopNav : public WidthBreakpoint {
public:
  static constexpr int kCompactBelow = 1400;
  static constexpr int kWideGap = 48;
  static constexpr int kCompactGap = 30;

  explicit MonoTopNav(base::Clock& clock = base::loopClock());
  void apply(const MonoTopNavVm& vm, MonoTopNavCallbacks callbacks);

  bool compact() const { return compact_; }
  // The page buttons shown, in order (tests).
  std::vector<TopNavButton*> pageButtons();
  Gtk::Menu& themeMenu() { return themeMenu_; }
  Gtk::Menu& languageMenu() { return languageMenu_; }
  Gtk::Label& profileNameLabel() { return profileName_; }
  Gtk::Label& avatar() { return avatar_; }

private:
  void setCompact(bool compact);
  void rebuildMenus(const MonoTopNavVm& vm);
  void updateLayout();

  base::Clock& clock_;
  Applied<MonoTopNavVm> applied_;
  MonoTopNavCallbacks callbacks_;
  bool compact_ = false;
  Gtk::Box bar_{Gtk::ORIENTATION_HORIZONTAL, 0};
  TOVIRABrandLogo logo_{BrandLogoKind::horizontal};
  Gtk::ScrolledWindow strip_;
  Gtk::Box pages_{Gtk::ORIENTATION_HORIZONTAL, 0};
  std::vector<std::unique_ptr<TopNavButton>> buttons_;
  Gtk::EventBox themeCursor_, languageCursor_;
  MonoIconButton themeButton_{"display-brightness-symbolic", ""};
  MonoIconButton languageButton_{"web-browser-symbolic", ""};
  Gtk::Menu themeMenu_, languageMenu_;
  Gtk::Button profile_;
  Gtk::Box profileRow_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label avatar_, profileName_;
};

struct MonoTopBarVm {
  int page = 0;
  bool connected = false;
  std::string language = "en";
  long long unread = 0;
  bool operator==(const MonoTopBarVm&) const = default;
};

struct MonoTopBarCallbacks {
  std::function<void()> openNotifications{};
  std::function<void()> badgeTap{};
};

class MonoTopBar : public Gtk::Box {
public:
  MonoTopBar();
  void apply(const MonoTopBarVm& vm, MonoTopBarCallbacks callbacks);
  // The ticker bar (overview only); nullptr removes it. The caller owns it.
  void setTicker(Gtk::Widget* ticker);

  Gtk::Label& title() { return title_; }
  StatusBadge& badge() { return badge_; }
  MonoIconButton& notificationButton() { return bell_; }
  Gtk::Label& unreadBadge() { return unread_; }

private:
  Applied<MonoTopBarVm> applied_;
  MonoTopBarCallbacks callbacks_;
  Gtk::Image icon_;
  Gtk::Label title_;
  Gtk::Box middle_{Gtk::ORIENTATION_HORIZONTAL, 0};
  Gtk::Widget* ticker_ = nullptr;
  Gtk::Widget* tickerClamp_ = nullptr;
  StatusBadge badge_;
  Gtk::Overlay bellOverlay_;
  MonoIconButton bell_{"preferences-system-notifications-symbolic", ""};
  Gtk::Label unread_;
};

} // namespace tovira
