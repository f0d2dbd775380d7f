/*
 * Builds the messages dialog once and refills its rows as the view model changes. The constructor
 * lays out the header and, below it, a scroller around `list_`, which holds the empty text and the
 * rows. `apply` stores the callbacks, updates the two buttons, then lets `applied_` run the lambda
 * that rebuilds the rows. `rows_` owns what is rebuilt, while `dots_` only points into those rows,
 * so the two are emptied together.
 */
#include "ui/widgets/notifications_panel.h"

#include <algorithm>
#include <cstdio>

#include <gtkmm/stylecontext.h>

#include "base/date_time.h"
#include "l10n/system_messages.h"
#include "l10n/translations.h"
#include "models/json_readers.h"
#include "ui/kit/widget_keys.h"

namespace tovira {

std::string compactMessageTime(const std::string& text) {
  const auto parsed = base::DateTime::tryParse(text);
  // A text that does not parse still gives something to show, so a malformed date never loses its
  // row.
  if (!parsed)
    return detail::_dateOnly(text);
  const base::CivilTime local = parsed->toLocal().civil();
  // The result takes 11 characters and the closing zero; `snprintf` is bounded by the buffer
  // whatever the numbers are.
  char result[32];
  std::snprintf(result, sizeof result, "%02d-%02d %02d:%02d", local.month, local.day, local.hour,
                local.minute);
  return result;
}

// The top byte is the alpha: 0x94 is 148 of 255, about 58 %, and 0x70 is 112 of 255, about 44 %,
// so the dark scrim covers more.
theme::Argb notificationsScrim(Brightness brightness) {
  return brightness == Brightness::dark ? 0x9403070D : 0x70080F1A;
}

NotificationsPanel::NotificationsPanel() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  get_style_context()->add_class("mono-dialog");
  setKey(*this, "notifications-panel");
  bell_.set_from_icon_name("preferences-system-notifications-symbolic", Gtk::ICON_SIZE_BUTTON);
  bell_.set_pixel_size(22);
  bell_.get_style_context()->add_class("dialog-icon");
  bell_.set_margin_end(10);
  title_.get_style_context()->add_class("dialog-title");
  title_.set_xalign(0.0);
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  setKey(markAll_, "notifications-mark-all-read");
  setKey(close_, "notifications-close");
  close_.set_margin_start(8);
  header_.pack_start(bell_, false, false);
  header_.pack_start(title_, true, true);
  header_.pack_start(markAll_, false, false);
  header_.pack_start(close_, false, false);
  header_.set_margin_bottom(16);
  pack_start(header_, false, false);
  empty_.get_style_context()->add_class("empty-text");
  empty_.set_margin_top(28);
  empty_.set_margin_bottom(28);
  list_.pack_start(empty_, false, false);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // The scroller asks for the height of its content, so a short list gives a short dialog. Growth
  // ends at the cap set next, 560 - 44 - 60 = 456, and from there the list scrolls.
  scroller_.set_propagate_natural_height(true);
  // 560 high at most with 22 of inner space on each side and the header above.
  scroller_.set_max_content_height(kMaximumHeight - 44 - 60);
  scroller_.add(list_);
  pack_start(scroller_, false, false);
  show_all();
}

void NotificationsPanel::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  // Replaces the children's natural width, so a long message cannot widen the dialog. A natural
  // 900 with a minimum of 300 becomes 460; a minimum of 500 gives 500, as the natural width may
  // not be below the minimum.
  natural = std::max(minimum, kMaximumWidth);
}

// The pointers hold until the rows are next rebuilt.
std::vector<Gtk::Widget*> NotificationsPanel::dots() {
  return dots_;
}

void NotificationsPanel::apply(const NotificationsPanelVm& vm,
                               NotificationsPanelCallbacks callbacks) {
  // Stored on each call, outside `applied_`: two `std::function` values cannot be compared, so a
  // new callback would not count as a change. The button handlers look `callbacks_` up at the
  // click and so reach the latest ones.
  callbacks_ = std::move(callbacks);
  const std::string& language = vm.language;
  markAll_.apply(
      MonoActionButton::vmFor(t(language, vm.processing ? "Processing..." : "Mark all read"),
                              MonoActionTone::neutral, vm.canMarkAllRead && !vm.processing),
      [this] {
        if (callbacks_.markAllRead)
          callbacks_.markAllRead();
      });
  close_.apply(MonoActionButton::vmFor(t(language, "Close"), MonoActionTone::neutral, true),
               [this] {
                 if (callbacks_.close)
                   callbacks_.close();
               });
  applied_.apply(vm, [this](const NotificationsPanelVm& v) {
    title_.set_text(t(v.language, "Notifications"));
    setAccessibleName(*this, t(v.language, "Notifications"));
    // Each row leaves the list while it is still alive. Clearing `rows_` then destroys the rows
    // with their managed children, the dots among them, so the pointers in `dots_` have to go too.
    for (auto& row : rows_)
      list_.remove(*row);
    rows_.clear();
    dots_.clear();
    empty_.set_text(t(v.language, "No messages"));
    // The empty text stays in the list as its first child; just its visibility follows the
    // messages.
    empty_.set_visible(v.messages.items.empty());
    bool first = true;
    for (const MessageInfo& message : v.messages.items) {
      if (!first) {
        // Dividers are kept in `rows_` as well, so that the next rebuild removes them: three
        // messages give five entries there but three in `dots_`. An index into `rows_` is
        // therefore not a message index.
        auto divider = std::make_unique<Gtk::Box>();
        divider->get_style_context()->add_class("mono-divider");
        divider->set_size_request(-1, 1);
        list_.pack_start(*divider, false, false);
        divider->show();
        rows_.push_back(std::move(divider));
      }
      first = false;
      auto row = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
      row->get_style_context()->add_class("mono-notification-row");
      auto* dot = Gtk::manage(new Gtk::Box());
      dot->get_style_context()->add_class("mono-dot");
      if (!message.read)
        dot->get_style_context()->add_class("unread");
      dot->set_size_request(8, 8);
      // Held at the top beside the title; the default alignment would stretch the dot over the
      // height of a row with a long body.
      dot->set_valign(Gtk::ALIGN_START);
      dot->set_halign(Gtk::ALIGN_START);
      dot->set_margin_top(7);
      dots_.push_back(dot);
      auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
      auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
      std::string title = localizedMessageTitle(message, v.language);
      if (title.empty())
        title = t(v.language, "Notifications");
      auto* titleLabel = Gtk::manage(new Gtk::Label(title));
      titleLabel->get_style_context()->add_class("row-title");
      titleLabel->set_xalign(0.0);
      // The title gives way when space is short, so the time beside it stays readable.
      titleLabel->set_ellipsize(Pango::ELLIPSIZE_END);
      line->pack_start(*titleLabel, true, true);
      if (!message.createdAt.empty()) {
        auto* time = Gtk::manage(new Gtk::Label(compactMessageTime(message.createdAt)));
        time->get_style_context()->add_class("row-time");
        line->pack_start(*time, false, false);
      }
      column->pack_start(*line, false, false);
      const std::string content = localizedMessageContent(message, v.language);
      if (!content.empty()) {
        auto* body = Gtk::manage(new Gtk::Label(content));
        body->get_style_context()->add_class("row-content");
        body->set_xalign(0.0);
        body->set_line_wrap(true);
        // Breaks inside a word where needed. With horizontal scrolling off, a long unbroken word
        // would otherwise force the dialog wider.
        body->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
        body->set_max_width_chars(48);
        column->pack_start(*body, false, false);
      }
      row->pack_start(*dot, false, false);
      row->pack_start(*column, true, true);
      list_.pack_start(*row, false, false);
      // Limited to this row: showing the whole list this way would also bring back the hidden
      // empty text.
      row->show_all();
      rows_.push_back(std::move(row));
    }
  });
}

} // namespace tovira
