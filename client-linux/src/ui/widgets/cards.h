#pragma once

// The page frame and cards: `AppPage` (a vertically scrolling column at most 1180 wide with an
// optional banner), `CardPanel` (a bordered card with an optional title row) and
// `HoverRefreshCardPanel` (a card whose refresh button shows while the card is hovered or
// focused, or a refresh runs).

#include <functional>
#include <memory>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include "base/loop.h"
#include "base/task.h"
#include "ui/kit/painted_image.h"
#include "ui/kit/ui_clock.h"
#include "ui/kit/view_model.h"

namespace tovira {

// Inner spacing 28 left, 20 top, 28 right, 28 bottom; the column is at most 1180 wide.
class AppPage : public Gtk::ScrolledWindow {
public:
  static constexpr int kMaximumWidth = 1180;
  AppPage();
  // The body and the banner are the page's own widgets (managed or owned by the caller); a
  // null banner shows none. Replacing them swaps the children.
  void setBody(Gtk::Widget& body);
  void setBanner(Gtk::Widget* banner);
  Gtk::Box& column() { return column_; }

private:
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Widget* body_ = nullptr;
  Gtk::Widget* banner_ = nullptr;
};

struct CardPanelVm {
  std::string title{};
  bool operator==(const CardPanelVm&) const = default;
};

// A full-width card: surface colour, outline border, radius 10, inner spacing 20. The title
// row shows when there is a title text, a title view or a trailing view.
class CardPanel : public Gtk::Box {
public:
  CardPanel();
  void apply(const CardPanelVm& vm);
  void setTitleView(Gtk::Widget* view);
  void setTrailing(Gtk::Widget* view);
  void setBody(Gtk::Widget& body);
  bool titleRowShown() const { return titleRow_.get_visible(); }

private:
  void updateTitleRow();
  Applied<CardPanelVm> applied_;
  Gtk::Box titleRow_{Gtk::ORIENTATION_HORIZONTAL, 0};
  Gtk::Label title_;
  Gtk::Widget* titleView_ = nullptr;
  Gtk::Widget* trailing_ = nullptr;
  Gtk::Widget* body_ = nullptr;
};

// The refresh button of a hover-refresh card: 24 by 24, turns once per 850 ms while a refresh
// runs; its opacity moves to each new target over 120 ms.
class CardRefreshButton : public Gtk::Button {
public:
  CardRefreshButton(base::Clock& clock);
  void setState(bool visible, bool refreshing);
  double opacityTarget() const;
  // The opacity shown now, on its way to the target.
  double opacity() const { return opacity_; }
  double angle() const { return angle_; }
  bool refreshing() const { return refreshing_; }
  // Steps the clock-driven animations outside a frame (tests with a manual clock).
  void stepAnimations();

private:
  void fadeToTarget();
  void showOpacity(double opacity);

  PaintedImage icon_;
  ClockAnimation turn_;
  ClockAnimation fade_;
  double opacity_ = 0, fadeFrom_ = 0, fadeTo_ = 0;
  bool visible_ = false;
  bool refreshing_ = false;
  bool hovered_ = false;
  double angle_ = 0;
};

// A card with a refresh button that appears on hover or focus; one refresh at a time.
class HoverRefreshCardPanel : public Gtk::EventBox {
public:
  using RefreshAction = std::function<base::Task<void>()>;
  HoverRefreshCardPanel(const std::string& cardId, base::Clock& clock = base::loopClock());
  ~HoverRefreshCardPanel() override;

  void apply(const std::string& language, RefreshAction refresh);
  CardPanel& card() { return card_; }
  CardRefreshButton& refreshButton() { return refreshButton_; }
  // Presses the refresh button's action; the task fails as the action failed.
  base::Task<void> refresh();
  bool hovered() const { return hovered_; }
  bool focused() const { return focused_; }
  bool refreshing() const { return refreshing_; }

private:
  void update();
  CardPanel card_;
  CardRefreshButton refreshButton_;
  RefreshAction action_;
  bool hovered_ = false, focused_ = false, refreshing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tovira
