#pragma once

// The notifications dialog: the signed-in user's messages with a mark-all-read button. The
// controller opens it in the root overlay's modal layer (scrim 0x9403070D dark, 0x70080F1A
// light), passes the messages and the processing flag, and rebuilds it when they change.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include "models/account_commerce_records.h"
#include "theme/theme.h"
#include "ui/kit/view_model.h"
#include "ui/widgets/mono_controls.h"

namespace tovira {

// "03-04 09:05": month, day, hour and minute in local time; a text that is no date-time gives
// its date part as `_dateOnly` does.
std::string compactMessageTime(const std::string& text);

// The scrim colour behind the dialog.
theme::Argb notificationsScrim(Brightness brightness);

struct NotificationsPanelVm {
  std::string language = "en";
  MessagesInfo messages;
  bool processing = false;
  bool canMarkAllRead = false; // whether the mark-all-read callback is given
  bool operator==(const NotificationsPanelVm&) const = default;
};

struct NotificationsPanelCallbacks {
  std::function<void()> markAllRead;
  std::function<void()> close;
};

class NotificationsPanel : public Gtk::Box {
public:
  static constexpr int kMaximumWidth = 460;
  static constexpr int kMaximumHeight = 560;

  NotificationsPanel();
  void apply(const NotificationsPanelVm& vm, NotificationsPanelCallbacks callbacks);
  MonoActionButton& markAllReadButton() { return markAll_; }
  MonoActionButton& closeButton() { return close_; }
  // The rows' dots, in order (tests).
  std::vector<Gtk::Widget*> dots();

protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;

private:
  Applied<NotificationsPanelVm> applied_;
  NotificationsPanelCallbacks callbacks_;
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 0};
  Gtk::Image bell_;
  Gtk::Label title_;
  MonoActionButton markAll_, close_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Label empty_;
  std::vector<std::unique_ptr<Gtk::Widget>> rows_;
  std::vector<Gtk::Widget*> dots_;
};

} // namespace tovira
