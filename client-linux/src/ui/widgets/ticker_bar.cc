/*
 * Loads the service's short messages and rotates those not dismissed through a two-page stack,
 * tinted by category. Control enters through `apply`, which compares the new record with the last
 * one and decides whether to prepare, load or only draw again. `_load` replaces the feed, then
 * arms the rotation timer and draws; a rotation step and a dismissal end in `render` too, which
 * compares with what is on screen before it touches the message or the colours. The position
 * `index_` counts in the list of visible messages, not in `items_`, so code that changes either
 * list has to settle it again.
 */
#include "ui/widgets/ticker_bar.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include <atk/atk.h>
#include <gtkmm/stylecontext.h>

#include "l10n/translations.h"
#include "ui/kit/root_overlay.h"
#include "ui/kit/theme_provider.h"
#include "ui/kit/widget_keys.h"
#include "ui/widgets/notifications_panel.h"

namespace tovira {

namespace {

// The label table, in the order en, es, pt, id, zh.
struct TickerLabelRow {
  std::string_view key;
  std::array<std::string_view, 5> texts;
};
// The "info" row must stay first: `tickerLabel` falls back to the first row for an unknown key.
constexpr TickerLabelRow kTickerLabels[] = {
    {"info", {"Notice", "Aviso", "Aviso", "Info", "提示"}},
    {"announcement", {"News", "Anuncio", "Anúncio", "Pengumuman", "公告"}},
    {"tip", {"Tip", "Consejo", "Dica", "Tips", "技巧"}},
    {"maintenance", {"Maintenance", "Mantenimiento", "Manutenção", "Pemeliharaan", "维护"}},
    {"promotion", {"Offer", "Oferta", "Oferta", "Promo", "活动"}},
    {"close", {"Close", "Cerrar", "Fechar", "Tutup", "关闭"}},
};
// A language's position here is its column in each row above, so "pt" at position 2 picks the
// third text. Both orders must change together.
constexpr std::array<std::string_view, 5> kTickerLanguages = {"en", "es", "pt", "id", "zh"};

constexpr std::string_view kApiPath = "/api/v1";

// Sizes and the parts of the colours that do not depend on the message's category.
constexpr const char* kTickerCss = R"css(
.ticker-bar { border-radius: 999px; border: 1px solid transparent; padding: 0 2px 0 5px; }
.ticker-chip { font-size: 11px; font-weight: 900; border-radius: 999px; padding: 2px 8px; }
button.ticker-message { background: none; background-image: none; border: none; box-shadow: none;
  padding: 0 4px; min-height: 0; }
button.ticker-message label { font-size: 13px; font-weight: 600; color: @tovira_on_surface; }
button.ticker-dismiss { min-width: 30px; min-height: 30px; padding: 0; border: none;
  border-radius: 999px; background: none; background-image: none; box-shadow: none;
  color: @tovira_on_surface_variant; }
button.ticker-dismiss:hover, button.ticker-dismiss:focus {
  background-color: alpha(@tovira_on_surface, 0.07); }
)css";

// The static provider makes this run once however many bars are built. The priority one above the
// application's lets these rules win over a sheet installed at the plain application priority.
void installTickerStyle() {
  static Glib::RefPtr<Gtk::CssProvider> provider;
  if (provider)
    return;
  provider = Gtk::CssProvider::create();
  provider->load_from_data(kTickerCss);
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), provider,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}

// "alpha(#RRGGBB, opacity)" of a tone.
std::string toneCss(theme::Argb tone, double opacity) {
  char text[48];
  // The mask drops the opacity byte of the tone, so 0xFF7B5CE0 prints as #7B5CE0; without it the
  // number would have eight digits.
  std::snprintf(text, sizeof text, "alpha(#%06X, %.2f)", static_cast<unsigned>(tone & 0xFFFFFFu),
                opacity);
  return text;
}

// "fade" has no case of its own: it takes the last return, as an effect unknown here does, and
// cross-fades.
Gtk::StackTransitionType transitionFor(const std::string& effect) {
  if (effect == "slide_up")
    return Gtk::STACK_TRANSITION_TYPE_SLIDE_UP;
  if (effect == "slide_left")
    return Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT;
  if (effect == "none")
    return Gtk::STACK_TRANSITION_TYPE_NONE;
  return Gtk::STACK_TRANSITION_TYPE_CROSSFADE;
}

} // namespace

std::string tickerLabel(std::string_view key, std::string_view language) {
  const auto* row = std::find_if(std::begin(kTickerLabels), std::end(kTickerLabels),
                                 [key](const TickerLabelRow& r) { return r.key == key; });
  if (row == std::end(kTickerLabels))
    row = std::begin(kTickerLabels);
  const std::string_view code = normalizeAppLanguage(language);
  const auto* column = std::find(kTickerLanguages.begin(), kTickerLanguages.end(), code);
  // A language without a column reads the first one, English.
  const std::size_t index = column == kTickerLanguages.end()
                                ? 0
                                : static_cast<std::size_t>(column - kTickerLanguages.begin());
  return std::string(row->texts[index]);
}

theme::Argb tickerCategoryTone(std::string_view category) {
  if (category == "announcement")
    return 0xFF7B5CE0;
  if (category == "tip")
    return 0xFF1F9D6B;
  if (category == "maintenance")
    return 0xFFD97A0B;
  if (category == "promotion")
    return 0xFFD6336C;
  return 0xFF2F7DE1;
}

// For example, "x/" becomes "x/api/v1" before the route is added, while "x/api/v1//" only loses
// its two slashes and does not get the path twice.
std::string tickerMessagesUrl(std::string_view apiBase, std::string_view language) {
  std::string url(apiBase);
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  // The length is tested first because the subtraction is unsigned: for a base shorter than the
  // seven characters of the path it would wrap round, and `compare` would throw for a start beyond
  // the end.
  if (url.size() < kApiPath.size() ||
      url.compare(url.size() - kApiPath.size(), kApiPath.size(), kApiPath) != 0)
    url += kApiPath;
  return url + "/ticker-messages/active?lang=" + std::string(normalizeAppLanguage(language));
}

// --- the full text ---

TickerMessageDialog::TickerMessageDialog(const TickerItem& item, const std::string& language,
                                         std::function<void()> close)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 14) {
  get_style_context()->add_class("mono-dialog");
  setKey(*this, "ticker-full-text-dialog");
  set_size_request(420, -1);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  title_.get_style_context()->add_class("dialog-title");
  title_.set_xalign(0);
  title_.set_text(tickerLabel(item.category, language));
  text_.set_text(item.text);
  text_.set_selectable(true);
  text_.set_line_wrap(true);
  // Wraps between words where it can and inside a word too long for the line, so a long unbroken
  // string cannot widen the dialog.
  text_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  text_.set_max_width_chars(52);
  text_.set_xalign(0);
  setKey(text_, "ticker-full-text");
  const std::string closeLabel = tickerLabel("close", language);
  close_.apply(MonoActionButton::vmFor(closeLabel, MonoActionTone::primary, true),
               std::move(close));
  setKey(close_, "ticker-full-text-close");
  setAccessibleName(close_, closeLabel);
  close_.set_halign(Gtk::ALIGN_END);
  pack_start(title_, false, false);
  pack_start(text_, false, false);
  pack_start(close_, false, false);
  // The focus starts on the button, not on the text: a focused selectable label selects all of
  // itself.
  signal_map().connect([this] { close_.grab_focus(); });
}

// --- the bar ---

TickerBar::TickerBar(TickerDismissalStore& dismissals, TickerFetch fetch, base::Clock& clock)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0), dismissals_(dismissals), fetch_(std::move(fetch)),
      clock_(clock) {
  installTickerStyle();
  addKitIcons();
  bar_.get_style_context()->add_class("ticker-bar");
  setKey(bar_, "ticker-bar");
  bar_.set_size_request(-1, 34);
  bar_.set_valign(Gtk::ALIGN_CENTER);
  // One container for screen readers: the category, the message and its close button.
  if (AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(bar_.gobj())))
    atk_object_set_role(accessible, ATK_ROLE_PANEL);
  chip_.get_style_context()->add_class("ticker-chip");
  chip_.set_valign(Gtk::ALIGN_CENTER);
  setKey(chip_, "ticker-category");
  // Two labels take turns, so the old text can leave while the new one comes in.
  for (Gtk::Label& page : pages_) {
    page.set_xalign(0);
    page.set_ellipsize(Pango::ELLIPSIZE_END);
    page.set_single_line_mode(true);
    stack_.add(page);
  }
  // Both pages get the same width, so the bar does not change its width request with each message.
  stack_.set_hhomogeneous(true);
  stack_.set_transition_duration(kTransitionMs);
  message_.get_style_context()->add_class("ticker-message");
  message_.set_relief(Gtk::RELIEF_NONE);
  message_.add(stack_);
  useHandCursor(message_);
  message_.signal_clicked().connect([this] { _showFull(); });
  dismiss_.get_style_context()->add_class("ticker-dismiss");
  dismissIcon_.set_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  dismissIcon_.set_pixel_size(14);
  dismiss_.add(dismissIcon_);
  dismiss_.set_size_request(30, 30);
  dismiss_.set_valign(Gtk::ALIGN_CENTER);
  setKey(dismiss_, "ticker-dismiss");
  useHandCursor(dismiss_);
  dismiss_.signal_clicked().connect([this] { _dismiss(); });
  bar_.pack_start(chip_, false, false);
  bar_.pack_start(message_, true, true);
  bar_.pack_start(dismiss_, false, false);
  // The children are shown here one by one because `bar_` opts out of `show_all` below, which then
  // does not reach them. From here on `render` only has to show or hide `bar_`.
  chip_.show();
  message_.show_all();
  dismiss_.show_all();
  // Nothing shows, and nothing takes room, until a message is there.
  bar_.set_no_show_all(true);
  pack_start(bar_, true, true);
}

TickerBar::~TickerBar() {
  *alive_ = false;
  // The modal layer was given the dialog and a callback that captures this bar, so the dialog has
  // to leave it while both still exist; the members are destroyed after this body.
  if (dialog_)
    if (RootOverlay* root = RootOverlay::of(*dialog_))
      root->closeModal();
}

Gtk::Label& TickerBar::messageText() {
  return pages_[shownPage_];
}

void TickerBar::apply(const TickerBarVm& vm) {
  if (!vm_) {
    vm_ = vm;
    foreground_ = vm.foreground;
    prepare();
    return;
  }
  if (*vm_ == vm)
    return;
  // A copy, because `vm_` is replaced next: `prepare`, `_load` and `render` read their inputs from
  // `vm_` and must find the new record there.
  const TickerBarVm before = *vm_;
  vm_ = vm;
  if (vm.foreground != before.foreground) {
    foreground_ = vm.foreground;
    if (foreground_) {
      base::detach(_load(), "Ticker load");
    } else {
      // The reload timer keeps running but loads nothing until the application is back;
      // rotation resumes after the next load.
      rotation_.cancel();
    }
  }
  // The widest change is tested first: a new scope prepares again, which also loads with the new
  // address and language. If the same record brings the application back to the foreground, two
  // loads start, and the generation check in `_load` lets only the later one store its answer.
  if (vm.scope != before.scope) {
    // Drawing while unprepared hides the bar and forgets the shown message, so nothing chosen
    // under the old scope's dismissals stays, and the next message appears without a transition.
    prepared_ = false;
    render();
    prepare();
  } else if (vm.apiBaseUrl != before.apiBaseUrl ||
             normalizeAppLanguage(vm.language) != normalizeAppLanguage(before.language)) {
    base::detach(_load(), "Ticker load");
  } else if (vm.language != before.language) {
    render();
  }
}

void TickerBar::prepare() {
  // The scope comes before drawing and loading, since both filter the messages by the store's
  // dismissals.
  dismissals_.ensureScope(vm_->scope);
  prepared_ = true;
  // A scope change comes through here again and leaves a running timer as it is.
  if (!reload_.active())
    reload_.start(
        kReloadMs,
        [this] {
          if (foreground_)
            base::detach(_load(), "Ticker load");
        },
        clock_);
  render();
  base::detach(_load(), "Ticker load");
}

std::vector<TickerItem> TickerBar::_visible() const {
  std::vector<TickerItem> visible;
  for (const TickerItem& item : items_)
    if (!dismissals_.dismissed(item.dismissKey()))
      visible.push_back(item);
  return visible;
}

std::optional<TickerItem> TickerBar::_currentItem() const {
  const std::vector<TickerItem> visible = _visible();
  if (visible.empty())
    return std::nullopt;
  // The list may have shrunk since `index_` was set: position 3 with two messages left reads
  // position 1. The empty list has to return earlier, as a remainder by zero is undefined.
  return visible[index_ % visible.size()];
}

base::Task<void> TickerBar::_load() {
  if (!vm_ || !fetch_)
    co_return;
  // Each load takes the next number, and an answer counts only while its number is still the
  // latest, so a slow reply for an old language cannot overwrite a newer one.
  const std::int64_t generation = ++loadGeneration_;
  // Held by the coroutine itself, so that it can be asked after the wait without touching the bar,
  // which may be gone by then.
  const std::weak_ptr<bool> alive = alive_;
  const std::string url = tickerMessagesUrl(vm_->apiBaseUrl, vm_->language);
  std::optional<base::HttpResponse> response;
  try {
    base::Task<base::HttpResponse> request =
        base::withTimeout(fetch_(url, {{"Accept", "application/json"}}), kRequestTimeoutMs, clock_);
    response = co_await request;
  } catch (...) {
    // A network failure or a time-out changes nothing.
  }
  // The order matters: `loadGeneration_` belongs to the bar and may be read only once `alive` has
  // shown that the bar still exists.
  if (alive.expired() || generation != loadGeneration_ || !response || response->status != 200)
    co_return;
  std::optional<TickerFeed> feed = readTickerFeed(response->body);
  if (!feed)
    co_return;
  // The message on screen stays on screen while it is still published.
  const std::optional<TickerItem> before = _currentItem();
  items_ = std::move(feed->items);
  intervalSeconds_ = feed->intervalSeconds;
  effect_ = feed->effect;
  index_ = 0;
  // With B shown from A, B, C and a new feed of B, D, the position goes from 1 to 0 and B stays.
  // If B is no longer in the visible list, the position stays at 0 and the first message shows.
  if (before) {
    const std::vector<TickerItem> visible = _visible();
    const auto found = std::find_if(visible.begin(), visible.end(), [&](const TickerItem& item) {
      return item.dismissKey() == before->dismissKey();
    });
    if (found != visible.end())
      index_ = static_cast<std::size_t>(found - visible.begin());
  }
  armRotation();
  render();
}

// Cancelling first means every call gives the shown message a full interval. An answer that
// arrives in the background is still stored and drawn, but starts no rotation.
void TickerBar::armRotation() {
  rotation_.cancel();
  if (!foreground_ || _visible().size() < 2)
    return;
  // The feed's interval is in seconds and the timer's in milliseconds: 6 becomes 6000.
  rotation_.start(
      static_cast<unsigned>(intervalSeconds_) * 1000u,
      [this] {
        // Counted afresh at each step, because the store may have changed since the timer started.
        // With fewer than two messages left, `armRotation` cancels the timer and does not start it
        // again.
        const std::size_t count = _visible().size();
        if (count < 2) {
          armRotation();
          return;
        }
        index_ = (index_ + 1) % count;
        render();
      },
      clock_);
}

void TickerBar::_dismiss() {
  const std::optional<TickerItem> current = _currentItem();
  if (!current)
    return;
  dismissals_.dismiss(current->dismissKey());
  const std::size_t count = _visible().size();
  // The position stays, so the following message moves into it: dismissing B at position 1 of A,
  // B, C leaves A, C and shows C. Dismissing C then gives 1 % 1 = 0, which is A.
  index_ = count == 0 ? 0 : index_ % count;
  armRotation();
  render();
}

void TickerBar::_showFull() {
  const std::optional<TickerItem> current = _currentItem();
  RootOverlay* root = RootOverlay::of(*this);
  if (!current || !vm_ || !root)
    return;
  // An earlier dialog must leave the modal layer before `dialog_` is overwritten, which would
  // destroy it on the spot.
  closeFull();
  dialog_ = std::make_unique<TickerMessageDialog>(*current, vm_->language, [this] { closeFull(); });
  dialog_->show_all();
  root->showModal(*dialog_, notificationsScrim(root->theme().brightness), [this] { closeFull(); });
}

void TickerBar::closeFull() {
  if (!dialog_)
    return;
  if (RootOverlay* root = RootOverlay::of(*dialog_))
    root->closeModal();
  // From here `dialog_` is empty, so a further call returns at once, while the widget itself lives
  // on until the idle callback. The overlay is looked up before the move because that needs the
  // dialog.
  closing_ = std::move(dialog_);
  dropClosed_.start([this] { closing_.reset(); });
}

void TickerBar::render() {
  const std::optional<TickerItem> current = prepared_ ? _currentItem() : std::nullopt;
  if (!current) {
    bar_.hide();
    shownKey_.clear();
    shownText_.clear();
    return;
  }
  const std::string& language = vm_->language;
  const std::string key = current->dismissKey();
  const bool wasShown = bar_.get_visible() && !shownKey_.empty();
  if (key != shownKey_) {
    // The new message comes in on the other page, as the feed's effect says; the first one
    // simply appears.
    const int next = wasShown ? 1 - shownPage_ : shownPage_;
    pages_[next].set_text(current->text);
    stack_.set_transition_type(wasShown ? transitionFor(effect_) : Gtk::STACK_TRANSITION_TYPE_NONE);
    // The transition type is set before this call, because the stack uses the type in force when
    // its visible child changes.
    stack_.set_visible_child(pages_[next]);
    shownPage_ = next;
  } else if (current->text != shownText_) {
    // Same message with a changed text: it is rewritten in place, without a transition.
    pages_[shownPage_].set_text(current->text);
  }
  if (key != shownKey_ || current->text != shownText_) {
    setKey(message_, "ticker-item-" + key);
    // The label may cut the text short, so the tooltip and the accessible name carry all of it.
    message_.set_tooltip_text(current->text);
    setAccessibleName(message_, current->text);
  }
  // The labels are written on every draw, as the language can change while the message stays the
  // same.
  const std::string category = tickerLabel(current->category, language);
  chip_.set_text(category);
  const theme::Argb tone = tickerCategoryTone(current->category);
  // `shownTone_` starts at 0, which no category's tone equals, so the first draw sets the colours.
  if (tone != shownTone_) {
    setWidgetColour(bar_, barColours_,
                    ".ticker-bar { background-color: " + toneCss(tone, 0.09) +
                        "; border-color: " + toneCss(tone, 0.28) + "; }");
    setWidgetColour(chip_, chipColours_,
                    ".ticker-chip { color: " + toneCss(tone, 1.0) +
                        "; background-color: " + toneCss(tone, 0.16) + "; }");
    shownTone_ = tone;
  }
  const std::string close = tickerLabel("close", language);
  dismiss_.set_tooltip_text(close);
  setAccessibleName(dismiss_, close);
  setAccessibleName(bar_, category);
  // Remembered only now, since the comparisons above need the previous key and text.
  shownKey_ = key;
  shownText_ = current->text;
  bar_.show();
}

} // namespace tovira
