#pragma once

// The ticker bar of the page bar (overview only): the service's short messages, one at a time,
// rotating; a tap opens a message in full, the close button hides that revision of it for the
// user (the process's `TickerDismissalStore`). The bar fetches its messages itself through the
// fetch it is given, again every 600 s while the application is in the foreground, at each
// return to the foreground and whenever the API base or the language changes. It takes no
// space while it has nothing to show.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/stack.h>

#include "base/http.h"
#include "base/loop.h"
#include "base/task.h"
#include "models/ticker_messages.h"
#include "stores/ticker_dismissal_store.h"
#include "theme/theme.h"
#include "ui/widgets/mono_controls.h"

namespace tovira {

// The label table the ticker carries in five languages ("info", "announcement", "tip",
// "maintenance", "promotion", "close"); an unknown key reads as "info", the language as
// `normalizeAppLanguage` gives it.
std::string tickerLabel(std::string_view key, std::string_view language);
// The colour of a category; blue for "info" and anything unknown.
theme::Argb tickerCategoryTone(std::string_view category);
// The API base without trailing "/", "/api/v1" when it does not end so, the route and the
// normalised language: ".../api/v1/ticker-messages/active?lang=pt".
std::string tickerMessagesUrl(std::string_view apiBase, std::string_view language);

// A GET of `url` with `headers`, no token; the answer as it came.
using TickerFetch =
    std::function<base::Task<base::HttpResponse>(std::string url, base::HttpHeaders headers)>;

struct TickerBarVm {
  std::string apiBaseUrl{};
  std::string language = "en";
  // `tickerSessionScope` of the signed-in access token, "guest" otherwise.
  std::string scope = "guest";
  // Whether the application is in the foreground (its window shown).
  bool foreground = true;
  bool operator==(const TickerBarVm&) const = default;
};

// The full text of one message: its category's label as title, the text selectable, and one
// close button.
class TickerMessageDialog : public Gtk::Box {
public:
  TickerMessageDialog(const TickerItem& item, const std::string& language,
                      std::function<void()> close);
  Gtk::Label& text() { return text_; }
  MonoActionButton& closeButton() { return close_; }

private:
  Gtk::Label title_, text_;
  MonoActionButton close_;
};

class TickerBar : public Gtk::Box {
public:
  static constexpr unsigned kReloadMs = 600000;
  static constexpr unsigned kRequestTimeoutMs = 8000;
  static constexpr unsigned kTransitionMs = 380;

  TickerBar(TickerDismissalStore& dismissals, TickerFetch fetch,
            base::Clock& clock = base::loopClock());
  ~TickerBar() override;
  TickerBar(const TickerBar&) = delete;
  TickerBar& operator=(const TickerBar&) = delete;

  // The first record prepares the bar; later ones reload or prepare again as their inputs say.
  void apply(const TickerBarVm& vm);

  bool prepared() const { return prepared_; }
  const std::vector<TickerItem>& items() const { return items_; }
  int intervalSeconds() const { return intervalSeconds_; }
  const std::string& effect() const { return effect_; }
  // The messages not dismissed, in the service's order, and the one shown of them.
  std::vector<TickerItem> _visible() const;
  std::optional<TickerItem> _currentItem() const;

  // Fetches the messages; any failure leaves the bar as it was. Never fails.
  base::Task<void> _load();
  // Hides the message shown (its revision) and gives the next one a full interval.
  void _dismiss();
  // Opens the message shown in full in the window's modal layer.
  void _showFull();

  Gtk::Box& bar() { return bar_; }
  Gtk::Label& chip() { return chip_; }
  Gtk::Button& messageButton() { return message_; }
  Gtk::Button& dismissButton() { return dismiss_; }
  // The label that shows the current message.
  Gtk::Label& messageText();
  TickerMessageDialog* fullText() { return dialog_.get(); }

private:
  void prepare();
  void armRotation();
  void render();
  void closeFull();

  TickerDismissalStore& dismissals_;
  TickerFetch fetch_;
  base::Clock& clock_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<TickerBarVm> vm_;
  std::vector<TickerItem> items_;
  int intervalSeconds_ = 6;
  std::string effect_ = "fade";
  std::size_t index_ = 0;
  std::int64_t loadGeneration_ = 0;
  bool foreground_ = true;
  bool prepared_ = false;
  base::PeriodicTimer rotation_;
  base::PeriodicTimer reload_;
  // What the bar shows: the dismiss key and text of the message, its category's colour.
  std::string shownKey_, shownText_;
  theme::Argb shownTone_ = 0;
  int shownPage_ = 0;

  Gtk::Box bar_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Label chip_;
  Gtk::Button message_;
  Gtk::Stack stack_;
  Gtk::Label pages_[2];
  Gtk::Button dismiss_;
  Gtk::Image dismissIcon_;
  Glib::RefPtr<Gtk::CssProvider> barColours_, chipColours_;
  std::unique_ptr<TickerMessageDialog> dialog_;
  // A closed dialog goes on the next loop turn: it may be closing from its own button's press.
  std::unique_ptr<TickerMessageDialog> closing_;
  base::IdleCallback dropClosed_;
};

} // namespace tovira
