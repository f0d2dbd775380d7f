/*
 * Builds the bar that switches pages and the bar that titles the current one, with the helpers
 * that turn account, language and unread count into text. The navigation bar keeps one button per
 * page and reuses it between renders; a new view model and a change of width both end in
 * `updateLayout`, which hands each button its language, selection and gap. A button paints its
 * icon through a hook where two animations meet, a movement on hover or focus and a cross-fade
 * when the selection changes. Callbacks are stored on every `apply`, outside the compared view
 * model, and handlers look them up when pressed. Both menus are emptied and filled again when the
 * navigation view model changes.
 */
#include "ui/widgets/navigation.h"

#include <cmath>

#include <gdkmm/general.h>
#include <gdkmm/pixbuf.h>
#include <glib.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/stylecontext.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include "l10n/translations.h"
#include "ui/kit/theme_provider.h"
#include "ui/kit/widget_keys.h"

namespace tovira {

namespace {

constexpr const char* kBrandLogo = "/com/tovira/linux/ui/assets/brand-logo.svg";
constexpr unsigned kMotionMs = 520;
constexpr unsigned kIconSwapMs = 160;
constexpr int kWideProfileWidth = 128;
constexpr int kProfileWidth = 48;

// Idle pages show an outlined icon, the selected page a filled one (the kit's own icons, in
// the library's resources).
const std::array<MonoNavItem, 7> kNavItems = {{
    {0, "tovira-nav-dashboard-symbolic", "tovira-nav-dashboard-filled-symbolic", "Overview",
     "Overview"},
    {1, "tovira-nav-globe-symbolic", "tovira-nav-globe-filled-symbolic", "Nodes", "Nodes"},
    {2, "tovira-nav-package-symbolic", "tovira-nav-package-filled-symbolic", "Package", "Packages"},
    {3, "tovira-nav-person-symbolic", "tovira-nav-person-filled-symbolic", "Account", "Account"},
    {4, "tovira-nav-article-symbolic", "tovira-nav-article-filled-symbolic", "Logs", "Logs"},
    {5, "tovira-nav-speed-symbolic", "tovira-nav-speed-filled-symbolic", "Test", "Test"},
    {6, "tovira-nav-gear-symbolic", "tovira-nav-gear-filled-symbolic", "Settings", "Settings"},
}};

// Works on whole characters rather than bytes, so wide Unicode spaces go as well; the text has to
// be valid UTF-8. Text made of spaces alone ends with `begin` equal to `end` and gives an empty
// string.
std::string trim(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin < end && g_unichar_isspace(g_utf8_get_char(begin)))
    begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (!last || !g_unichar_isspace(g_utf8_get_char(last)))
      break;
    end = last;
  }
  return std::string(begin, end);
}

void setClass(Gtk::Widget& widget, const char* name, bool on) {
  if (on)
    widget.get_style_context()->add_class(name);
  else
    widget.get_style_context()->remove_class(name);
}

// A menu entry: an icon, a gap of 10 and the label; the current entry shows a check mark.
Gtk::MenuItem* menuEntry(const std::string& key, const std::string& label, const char* icon,
                         bool current, std::function<void()> onChoose) {
  // The entry and its parts are managed, so they belong to their parents and go when the menu lets
  // go of the entry.
  auto* item = Gtk::manage(new Gtk::MenuItem());
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
  auto* image = Gtk::manage(new Gtk::Image());
  image->set_from_icon_name(current ? "object-select-symbolic" : icon, Gtk::ICON_SIZE_MENU);
  image->set_pixel_size(18);
  auto* text = Gtk::manage(new Gtk::Label(label));
  row->pack_start(*image, false, false);
  row->pack_start(*text, false, false);
  item->add(*row);
  setKey(*item, key);
  setClass(*item, "current", current);
  item->signal_activate().connect(std::move(onChoose));
  // Opening a menu does not show its entries, so each is made visible here.
  item->show_all();
  return item;
}

// Keyboard focus follows the reading order of the bar. GTK orders by the controls' vertical
// centres first, and the bell (lifted to make room for its badge) would come before the
// connection badge.
void setFocusOrder(Gtk::Container& container, std::initializer_list<Gtk::Widget*> order) {
  // The list only borrows the widgets, and GTK makes its own copy, so it is freed right after the
  // call. Children left out of `order` are skipped by Tab, so a new focusable child has to be
  // added where this is called. The call is deprecated in GTK 3, hence the guards around it.
  GList* chain = nullptr;
  for (Gtk::Widget* widget : order)
    chain = g_list_append(chain, widget->gobj());
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_container_set_focus_chain(container.gobj(), chain);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_list_free(chain);
}

void clearMenu(Gtk::Menu& menu) {
  // `get_children` returns a list of its own, so removing entries while walking it is fine.
  for (Gtk::Widget* child : menu.get_children())
    menu.remove(*child);
}

} // namespace

// The result ends up in the keys of the theme menu's entries, such as "mono-theme-option-dark".
const char* appThemeModeName(AppThemeMode mode) {
  switch (mode) {
  case AppThemeMode::light:
    return "light";
  case AppThemeMode::dark:
    return "dark";
  case AppThemeMode::system:
    break;
  }
  return "system";
}

const std::array<MonoNavItem, 7>& monoNavItems() {
  return kNavItems;
}

// Each language is named in itself, so readers find theirs whatever language is on. A code without
// a branch here reads "English", so a language added to `kAppLanguages` needs its own.
std::string appLanguageDisplayName(std::string_view code) {
  const std::string_view language = normalizeAppLanguage(code);
  if (language == "es")
    return "Español";
  if (language == "pt")
    return "Português";
  if (language == "id")
    return "Bahasa Indonesia";
  if (language == "zh")
    return "中文";
  return "English";
}

// Falls back step by step: "Guest" without a user, then the nickname, then the part of the email
// before the first "@", or the whole of it when there is none. A nickname of spaces alone counts
// as missing, but one that is used comes back untrimmed.
std::string profileName(const AuthState& auth, std::string_view language) {
  if (!auth.user)
    return t(language, "Guest");
  if (!trim(auth.user->nickname).empty())
    return auth.user->nickname;
  const std::string& email = auth.user->email;
  const auto at = email.find('@');
  return at == std::string::npos ? email : email.substr(0, at);
}

// Returns the first character of the trimmed name in upper case, or "P" when nothing is left.
std::string avatarLetter(std::string_view name) {
  const std::string trimmed = trim(name);
  if (trimmed.empty())
    return "P";
  // The first character as a reader sees it: a combined character stays whole.
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(trimmed);
  UErrorCode status = U_ZERO_ERROR;
  // An "e" followed by a combining accent is two code points but one character to the iterator, so
  // the accent is not cut off.
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::string first;
  if (U_SUCCESS(status)) {
    characters->setText(text);
    // The position is in UTF-16 units, which is why the cut is made on `text` and not on the UTF-8
    // string.
    const int32_t end = characters->next();
    text.tempSubString(0, end).toUTF8String(first);
  } else {
    // Without an iterator the first code point has to do; stepping by a whole UTF-8 character
    // keeps the bytes valid.
    first = trimmed.substr(0, g_utf8_next_char(trimmed.c_str()) - trimmed.c_str());
  }
  // The upper case may be longer than the letter: "ß" becomes "SS". GLib allocates the result, so
  // it is copied and then freed.
  gchar* upper = g_utf8_strup(first.c_str(), -1);
  std::string result = upper;
  g_free(upper);
  return result;
}

// An empty result tells `MonoTopBar` to hide the badge: 0 gives "", 99 gives "99" and 100 gives
// "99+".
std::string unreadBadgeText(long long unread) {
  if (unread <= 0)
    return "";
  return unread >= 100 ? "99+" : std::to_string(unread);
}

TOVIRABrandLogo::TOVIRABrandLogo(BrandLogoKind kind) : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8) {
  const int size = kind == BrandLogoKind::horizontal ? 38 : 56;
  try {
    image_.set(Gdk::Pixbuf::create_from_resource(kBrandLogo, size, size, true));
  } catch (const Glib::Error& error) {
    g_warning("The brand image could not be loaded: %s", error.what().c_str());
  }
  // Requested even when loading failed, so the layout keeps the logo's place.
  image_.set_size_request(size, size);
  pack_start(image_, false, false);
  if (kind == BrandLogoKind::horizontal) {
    word_.set_text("TOVIRA");
    word_.get_style_context()->add_class("mono-brand-word");
    pack_start(word_, false, false);
  }
  set_valign(Gtk::ALIGN_CENTER);
  // One image for screen readers, its parts not announced on their own.
  if (AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(gobj()))) {
    atk_object_set_role(accessible, ATK_ROLE_IMAGE);
    atk_object_set_name(accessible, "TOVIRA");
  }
  for (Gtk::Widget* part : {static_cast<Gtk::Widget*>(&image_), static_cast<Gtk::Widget*>(&word_)})
    if (AtkObject* accessible = gtk_widget_get_accessible(part->gobj()))
      atk_object_set_role(accessible, ATK_ROLE_REDUNDANT_OBJECT);
  show_all();
}

TopNavButton::TopNavButton(const MonoNavItem& item, base::Clock& clock)
    : item_(item), animation_(
                       *this, kMotionMs,
                       [this](double v) {
                         // Zero means at rest. Resetting at the end of the run lets `drawIcon`
                         // return to its plain path.
                         motion_ = v >= 1.0 ? 0.0 : v;
                         icon_.queue_draw();
                       },
                       clock),
      swap_(
          *this, kIconSwapMs,
          [this](double v) {
            swapValue_ = v;
            // The finished swap lets go of the old icon's picture, leaving only the current icon
            // to draw.
            if (v >= 1.0) {
              outgoing_.reset();
              outgoingName_.clear();
            }
            icon_.queue_draw();
          },
          clock) {
  addKitIcons();
  get_style_context()->add_class("mono-control");
  get_style_context()->add_class("mono-nav-button");
  setKey(*this, std::string("mono-nav-") + item.keyWord);
  setKey(icon_, std::string("mono-nav-icon-") + item.keyWord);
  icon_.set_pixel_size(18);
  label_.get_style_context()->add_class("nav-label");
  row_.pack_start(icon_, false, false);
  row_.pack_start(label_, false, false);
  row_.set_valign(Gtk::ALIGN_CENTER);
  row_.set_halign(Gtk::ALIGN_CENTER);
  underline_.get_style_context()->add_class("mono-nav-underline");
  underline_.set_size_request(-1, 2);
  underline_.set_margin_bottom(4);
  underline_.set_margin_start(2);
  underline_.set_margin_end(2);
  column_.pack_start(row_, true, true);
  column_.pack_end(underline_, false, false);
  add(column_);
  column_.show_all();
  set_size_request(-1, 68);
  useHandCursor(*this);
  // Takes over the icon's painting: `drawIcon` receives the context and a function that draws the
  // ordinary image, which it can move, turn or fade.
  icon_.paint = [this](const Cairo::RefPtr<Cairo::Context>& cr,
                       const std::function<void()>& image) { drawIcon(cr, image); };
  add_events(Gdk::ENTER_NOTIFY_MASK);
  signal_enter_notify_event().connect([this](GdkEventCrossing*) {
    startMotion();
    return false;
  });
  // Keyboard focus sets off the same movement as the pointer. Returning false lets the toolkit go
  // on handling the event.
  signal_focus_in_event().connect([this](GdkEventFocus*) {
    startMotion();
    return false;
  });
}

void TopNavButton::startMotion() {
  animation_.start();
}

void TopNavButton::stepAnimations() {
  animation_.step();
  swap_.step();
}

// Call this while the button still has its old look: the picture takes its colour from the icon's
// style at this moment. If the theme has no such icon, `outgoing_` stays empty and the swap runs
// with the incoming icon alone.
void TopNavButton::startIconSwap(const char* from) {
  // The outgoing icon keeps the colour it is drawn in now (the selected look changes after).
  outgoing_.reset();
  outgoingName_ = from;
  const Glib::RefPtr<Gtk::IconTheme> theme = Gtk::IconTheme::get_default();
  if (Gtk::IconInfo info = theme->lookup_icon(from, 18, Gtk::ICON_LOOKUP_FORCE_SIZE)) {
    // (gtkmm wraps only the asynchronous form of this call.)
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gtk_icon_info_load_symbolic_for_context(
        info.gobj(), icon_.get_style_context()->gobj(), nullptr, &error);
    // The call returns a reference that belongs to the caller, and wrapping it hands that
    // reference to `outgoing_`, so no unref is needed here.
    if (pixbuf != nullptr)
      outgoing_ = Glib::wrap(pixbuf); // else the incoming icon simply fades in
    g_clear_error(&error);
  }
  swap_.start();
}

// The movement is applied first and so carries both icons of a swap; the turn further down is for
// the incoming one only.
void TopNavButton::drawIcon(const Cairo::RefPtr<Cairo::Context>& cr,
                            const std::function<void()>& image) {
  // At rest the image is drawn directly, without transforms or a group.
  if (motion_ <= 0.0 && swapValue_ >= 1.0) {
    image();
    return;
  }
  cr->save();
  if (motion_ > 0.0)
    applyMotion(cr);
  if (swapValue_ >= 1.0) {
    image();
    cr->restore();
    return;
  }
  const double cx = icon_.get_allocated_width() / 2.0;
  const double cy = icon_.get_allocated_height() / 2.0;
  if (outgoing_) {
    cr->save();
    // Rounded down to whole units so the picture is not smeared between pixels: 18 wide in an
    // allocation of 21 starts at 10.5 - 9 = 1.5, which becomes 1.
    Gdk::Cairo::set_source_pixbuf(cr, outgoing_, std::floor(cx - outgoing_->get_width() / 2.0),
                                  std::floor(cy - outgoing_->get_height() / 2.0));
    // The two icons trade places in opacity: at a swap value of 0.25 the old one is painted at
    // 0.75 and the new one at 0.25.
    cr->paint_with_alpha(1.0 - swapValue_);
    cr->restore();
  }
  cr->translate(cx, cy);
  // `incomingTurn` counts in full turns, hence the factor of 2 pi. Moving the centre to the origin
  // and back makes the icon spin in place.
  cr->rotate(2 * M_PI * incomingTurn());
  cr->translate(-cx, -cy);
  // Grouped so that the whole image can be painted at one opacity.
  cr->push_group();
  image();
  cr->pop_group_to_source();
  cr->paint_with_alpha(swapValue_);
  cr->restore();
}

// Bends the context for one frame of the hover movement; the caller saves and restores around it.
void TopNavButton::applyMotion(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double v = motion_;
  // The sine is 0 at both ends and 1 halfway, so the icon leaves its place and returns to it
  // without a jump. At a motion of 0.5 it is lifted by 3 and scaled to 1.09.
  const double s = std::sin(M_PI * v);
  const double cx = icon_.get_allocated_width() / 2.0;
  const double cy = icon_.get_allocated_height() / 2.0;
  double lift = 3 * s;
  double turn = 0, stretchX = 1, stretchY = 1;
  // Each page has a movement of its own on top of the shared lift and scale; an index without a
  // case gets only those two. Turns are in radians, so 0.28 is about 16 degrees, and positive ones
  // go clockwise.
  switch (item_.index) {
  case 0:
    turn = -0.07 * s;
    break;
  case 1:
    turn = 0.28 * s;
    break;
  case 2:
    turn = -0.2 * s;
    break;
  case 3:
    turn = -0.12 * s;
    break;
  case 4:
    // The faster sine makes the icon hop twice: the lift is 1.5 + 2 = 3.5 at a sixth of the way, 3
    // - 2 = 1 at the middle and 3.5 again at five sixths.
    lift += 2 * std::sin(3 * M_PI * v);
    break;
  case 5:
    // Wider and flatter at the peak: with the shared scale, 1.14 * 1.09 is about 1.24 across and
    // 0.88 * 1.09 about 0.96 in height.
    stretchX = 1 + 0.14 * s;
    stretchY = 1 - 0.12 * s;
    break;
  case 6:
    turn = 0.66 * s;
    break;
  }
  const double scale = 1 + 0.09 * s;
  // Cairo applies these to the drawing in reverse: the centre moves to the origin, is scaled and
  // turned there, then goes back raised by `lift`, as y grows downwards.
  cr->translate(cx, cy - lift);
  cr->rotate(turn);
  cr->scale(scale * stretchX, scale * stretchY);
  cr->translate(-cx, -cy);
}

// Language and selection are compared separately, so a new language rewrites the text without
// setting off the icon swap. The first call writes both and does not fade.
void TopNavButton::apply(const std::string& language, bool selected, int gapAfter) {
  if (firstApply_ || language != language_) {
    const std::string text = t(language, item_.keyWord);
    label_.set_text(text);
    setAccessibleName(*this, text);
    language_ = language;
  }
  if (firstApply_ || selected != selected_) {
    // `selected_` still holds the old state here, so this names the icon being left. It has to run
    // before the icon and the class change below.
    if (!firstApply_)
      startIconSwap(selected_ ? item_.selectedIcon : item_.icon);
    selected_ = selected;
    icon_.set_from_icon_name(selected ? item_.selectedIcon : item_.icon, Gtk::ICON_SIZE_BUTTON);
    icon_.set_pixel_size(18);
    setClass(*this, "selected", selected);
    if (AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(gobj())))
      atk_object_set_description(accessible, selected ? "selected" : "");
  }
  firstApply_ = false;
  // Compared first so that a render with the same gap does not ask for a new layout.
  if (get_margin_end() != gapAfter)
    set_margin_end(gapAfter);
}

// The base reports crossings of the compact width to `setCompact`, which does no harm before the
// first `apply`, as `updateLayout` returns when there is no view model yet.
MonoTopNav::MonoTopNav(base::Clock& clock)
    : WidthBreakpoint(kCompactBelow, [this](bool below) { setCompact(below); }), clock_(clock) {
  bar_.get_style_context()->add_class("mono-head");
  bar_.get_style_context()->add_class("mono-top-nav");
  bar_.set_size_request(-1, 68);
  setKey(logo_, "top-navigation-brand-logo");
  logo_.set_margin_end(20);
  bar_.pack_start(logo_, false, false);
  // Pages that do not fit scroll sideways. Passing on their natural width makes the strip ask for
  // room for all of them first, as a scrolled window would otherwise ask for little.
  strip_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
  strip_.set_overlay_scrolling(true);
  strip_.set_propagate_natural_width(true);
  strip_.add(pages_);
  strip_.set_margin_end(10);
  bar_.pack_start(strip_, true, true);
  auto squareIn = [](Gtk::EventBox& cursor, MonoIconButton& button, const char* key,
                     const char* cursorKey) {
    cursor.set_visible_window(false);
    cursor.add(button);
    setKey(button, key);
    setKey(cursor, cursorKey);
  };
  squareIn(themeCursor_, themeButton_, "mono-theme-button", "mono-theme-button-cursor");
  squareIn(languageCursor_, languageButton_, "mono-language-button", "mono-language-button-cursor");
  themeCursor_.set_margin_end(8);
  languageCursor_.set_margin_end(8);
  bar_.pack_start(themeCursor_, false, false);
  bar_.pack_start(languageCursor_, false, false);
  themeMenu_.get_style_context()->add_class("mono-menu");
  languageMenu_.get_style_context()->add_class("mono-menu");
  // The menus hang 44 below the buttons' top (the buttons are 38 high).
  auto popup = [](Gtk::Menu& menu, Gtk::Widget& anchor) {
    // The menu is anchored to the button's lower left corner, so 38 + 6 gives the 44.
    menu.property_rect_anchor_dy() = 6;
    menu.popup_at_widget(&anchor, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
  };
  themeButton_.onTap([this, popup] { popup(themeMenu_, themeButton_); });
  languageButton_.onTap([this, popup] { popup(languageMenu_, languageButton_); });

  profile_.get_style_context()->add_class("mono-control");
  profile_.get_style_context()->add_class("mono-profile");
  setKey(profile_, "mono-profile-button");
  avatar_.get_style_context()->add_class("mono-avatar");
  avatar_.set_size_request(32, 32);
  avatar_.set_valign(Gtk::ALIGN_CENTER);
  profileName_.get_style_context()->add_class("profile-name");
  profileName_.get_style_context()->add_class("muted");
  profileName_.set_ellipsize(Pango::ELLIPSIZE_END);
  profileName_.set_max_width_chars(8);
  // The `show_all` at the end would otherwise show the name in the compact bar too; `updateLayout`
  // alone decides on it.
  profileName_.set_no_show_all(true);
  profileRow_.pack_start(avatar_, false, false);
  profileRow_.pack_start(profileName_, false, false);
  profile_.add(profileRow_);
  profile_.set_valign(Gtk::ALIGN_CENTER);
  profile_.set_size_request(kProfileWidth, 42);
  useHandCursor(profile_);
  profile_.signal_clicked().connect([this] {
    if (callbacks_.openAccount)
      callbacks_.openAccount();
  });
  bar_.pack_start(profile_, false, false);
  setFocusOrder(bar_, {&strip_, &themeCursor_, &languageCursor_, &profile_});
  add(bar_);
  show_all();
}

// The buttons stay owned by the bar. A pointer to the Logs button is no longer valid once `apply`
// has dropped that page.
std::vector<TopNavButton*> MonoTopNav::pageButtons() {
  std::vector<TopNavButton*> shown;
  for (auto& button : buttons_)
    shown.push_back(button.get());
  return shown;
}

// An unchanged width class is skipped only once a view model has been applied. Before that the
// value is just stored, and the first `apply` lays out with it.
void MonoTopNav::setCompact(bool compact) {
  if (compact == compact_ && applied_.last())
    return;
  compact_ = compact;
  updateLayout();
}

// Safe to repeat, as each button compares what it is given with what it shows. If the selected
// page has no button, such as Logs while hidden, none is marked.
void MonoTopNav::updateLayout() {
  const auto& vm = applied_.last();
  if (!vm)
    return;
  const int gap = compact_ ? kCompactGap : kWideGap;
  for (auto& button : buttons_)
    button->apply(vm->language, button->item().index == vm->selectedPage, gap);
  profileName_.set_visible(!compact_);
}

void MonoTopNav::apply(const MonoTopNavVm& vm, MonoTopNavCallbacks callbacks) {
  callbacks_ = std::move(callbacks);
  applied_.apply(vm, [this](const MonoTopNavVm& v) {
    // Buttons are kept by page; only the Logs button comes and goes with its flag.
    std::vector<std::unique_ptr<TopNavButton>> kept;
    // Walks the table in page order and takes over the button each page already has. What is still
    // in `buttons_` afterwards belongs to pages no longer shown.
    for (const MonoNavItem& item : kNavItems) {
      if (item.index == 4 && !v.logsVisible)
        continue;
      std::unique_ptr<TopNavButton> button;
      // Buttons already taken over leave an empty pointer behind, so `old` is tested before use.
      for (auto& old : buttons_)
        if (old && old->item().index == item.index)
          button = std::move(old);
      if (!button) {
        button = std::make_unique<TopNavButton>(item, clock_);
        const int index = item.index;
        button->signal_clicked().connect([this, index] {
          if (callbacks_.selectPage)
            callbacks_.selectPage(index);
        });
      }
      kept.push_back(std::move(button));
    }
    // Leftover buttons leave the box while they still exist; the assignment that follows destroys
    // them.
    for (auto& old : buttons_)
      if (old)
        pages_.remove(*old);
    buttons_ = std::move(kept);
    for (auto& button : buttons_) {
      // A reused button is still in the box, and packing a widget that has a parent is an error.
      if (!button->get_parent())
        pages_.pack_start(*button, false, false);
      button->show();
    }
    // A new button is packed at the end, so a returning Logs button would land after Settings;
    // reordering puts it back between Test's and Account's neighbours in table order.
    int position = 0;
    for (auto& button : buttons_)
      pages_.reorder_child(*button, position++);
    pages_.show();

    logo_.set_tooltip_text(v.versionText);
    themeButton_.setTooltip(t(v.language, "Theme"));
    languageButton_.setTooltip(t(v.language, "Language"));
    const char* themeIcon = v.themeMode == AppThemeMode::dark    ? "weather-clear-night-symbolic"
                            : v.themeMode == AppThemeMode::light ? "weather-clear-symbolic"
                                                                 : "display-brightness-symbolic";
    // The icon is private to `MonoIconButton`, so it is reached as the button's child; 19 is the
    // size the button's constructor gives it.
    if (auto* image = dynamic_cast<Gtk::Image*>(themeButton_.get_child())) {
      image->set_from_icon_name(themeIcon, Gtk::ICON_SIZE_BUTTON);
      image->set_pixel_size(19);
    }
    rebuildMenus(v);

    const std::string name = profileName(v.auth, v.language);
    avatar_.set_text(avatarLetter(name));
    profileName_.set_text(name);
    profile_.set_tooltip_text(name);
    setAccessibleName(profile_, name);
  });
  // Outside the comparison and after it, because `updateLayout` reads the view model from
  // `applied_.last()`.
  updateLayout();
}

// Entries are made anew rather than changed, so labels follow the language and the check mark
// follows the current choice.
void MonoTopNav::rebuildMenus(const MonoTopNavVm& v) {
  clearMenu(themeMenu_);
  const std::pair<AppThemeMode, const char*> modes[] = {{AppThemeMode::light, "Light"},
                                                        {AppThemeMode::dark, "Dark"},
                                                        {AppThemeMode::system, "Follow system"}};
  for (const auto& [mode, label] : modes) {
    const char* icon = mode == AppThemeMode::dark    ? "weather-clear-night-symbolic"
                       : mode == AppThemeMode::light ? "weather-clear-symbolic"
                                                     : "display-brightness-symbolic";
    // Captured by value, as the entry's handler runs long after the loop has ended.
    const AppThemeMode chosen = mode;
    themeMenu_.append(*menuEntry(std::string("mono-theme-option-") + appThemeModeName(mode),
                                 t(v.language, label), icon, mode == v.themeMode, [this, chosen] {
                                   if (callbacks_.setThemeMode)
                                     callbacks_.setThemeMode(chosen);
                                 }));
  }
  clearMenu(languageMenu_);
  // Brought to the form used in `kAppLanguages`, or the comparison below could miss the current
  // language and leave no entry checked.
  const std::string_view current = normalizeAppLanguage(v.language);
  for (std::string_view code : kAppLanguages) {
    // The handler needs a string of its own to pass on, not a view tied to the loop.
    const std::string chosen(code);
    languageMenu_.append(*menuEntry("mono-language-option-" + chosen, appLanguageDisplayName(code),
                                    "web-browser-symbolic", code == current, [this, chosen] {
                                      if (callbacks_.setLanguage)
                                        callbacks_.setLanguage(chosen);
                                    }));
  }
}

MonoTopBar::MonoTopBar() : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0) {
  addKitIcons();
  get_style_context()->add_class("mono-head");
  get_style_context()->add_class("mono-top-bar");
  set_size_request(-1, 64);
  icon_.set_pixel_size(22);
  icon_.get_style_context()->add_class("mono-page-icon");
  icon_.set_margin_end(10);
  title_.get_style_context()->add_class("mono-page-title");
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  pack_start(icon_, false, false);
  pack_start(title_, false, false);
  pack_start(middle_, true, true);
  pack_start(badge_, false, false);
  badge_.set_margin_end(10);
  setKey(bell_, "mono-notification-button");
  setKey(unread_, "mono-notification-badge");
  unread_.get_style_context()->add_class("mono-unread-badge");
  // The badge is aligned to the overlay's upper right corner, while the margins below push the
  // bell inwards from it; that difference makes the badge stick out.
  unread_.set_halign(Gtk::ALIGN_END);
  unread_.set_valign(Gtk::ALIGN_START);
  // Keeps the `show_all` below from showing an empty badge before the first count arrives.
  unread_.set_no_show_all(true);
  // The badge sits 5 above the button's top edge and 4 beyond its right edge.
  bell_.set_margin_top(5);
  bell_.set_margin_end(4);
  bellOverlay_.add(bell_);
  bellOverlay_.add_overlay(unread_);
  // Lets a click on the badge fall through to the bell beneath it.
  bellOverlay_.set_overlay_pass_through(unread_, true);
  bellOverlay_.set_valign(Gtk::ALIGN_CENTER);
  pack_start(bellOverlay_, false, false);
  setFocusOrder(*this, {&middle_, &badge_, &bellOverlay_});
  bell_.onTap([this] {
    if (callbacks_.openNotifications)
      callbacks_.openNotifications();
  });
  show_all();
}

void MonoTopBar::apply(const MonoTopBarVm& vm, MonoTopBarCallbacks callbacks) {
  callbacks_ = std::move(callbacks);
  // The badge compares its own smaller view model, so a change of page or unread count alone does
  // not rewrite it. Its closure reads `callbacks_` at the press.
  badge_.apply(StatusBadgeVm{vm.connected, vm.language}, [this] {
    if (callbacks_.badgeTap)
      callbacks_.badgeTap();
  });
  applied_.apply(vm, [this](const MonoTopBarVm& v) {
    // A page outside the table is drawn to its nearest end: -1 shows Overview and 9 shows
    // Settings. The upper bound has to follow the table's size.
    const MonoNavItem& item = kNavItems[std::clamp(v.page, 0, 6)];
    icon_.set_from_icon_name(item.icon, Gtk::ICON_SIZE_BUTTON);
    icon_.set_pixel_size(22);
    title_.set_text(t(v.language, item.labelKey));
    const std::string notifications = t(v.language, "Notifications");
    const std::string count = unreadBadgeText(v.unread);
    bell_.setTooltip(notifications);
    // Comes after `setTooltip`, which sets the accessible name to the bare word. With five unread
    // it reads "Notifications (5)", in the current language.
    setAccessibleName(bell_, count.empty() ? notifications : notifications + " (" + count + ")");
    unread_.set_text(count);
    unread_.set_visible(!count.empty());
  });
}

// Passing the ticker already shown does nothing, and passing null removes it and leaves the middle
// empty.
void MonoTopBar::setTicker(Gtk::Widget* ticker) {
  if (ticker_ == ticker)
    return;
  // The old wrapper goes before the new one is packed, so the middle holds at most one ticker.
  if (tickerClamp_)
    middle_.remove(*tickerClamp_);
  tickerClamp_ = nullptr;
  ticker_ = ticker;
  if (ticker_) {
    // At most 680 wide, at the right, with 20 on both sides.
    tickerClamp_ = makeClamp(*ticker_, 680);
    tickerClamp_->set_halign(Gtk::ALIGN_END);
    tickerClamp_->set_margin_start(20);
    tickerClamp_->set_margin_end(20);
    middle_.pack_start(*tickerClamp_, true, true);
    ticker_->show();
  }
}

} // namespace tovira
