#pragma once

// The window's one root overlay. Layers, bottom to top: the content (head and current page),
// anchored panels (menus that hang from a control), the in-window modal layer (a dimmed scrim
// with one dialog card centred on it), and the toast layer above everything. Dialogs and
// toasts find it from any widget of the window with `RootOverlay::of`.

#include <functional>
#include <memory>
#include <string>

#include <gtkmm/eventbox.h>
#include <gtkmm/overlay.h>

#include "base/loop.h"
#include "theme/theme.h"

namespace tovira {

class ToastLayer;

class RootOverlay : public Gtk::Overlay {
public:
  explicit RootOverlay(base::Clock& clock = base::loopClock());
  ~RootOverlay() override;

  // The overlay that holds `widget`, or nullptr when it is not inside one.
  static RootOverlay* of(Gtk::Widget& widget);

  // Replaces the content (the overlay does not own it; pass a managed widget to hand it over).
  void setContent(Gtk::Widget& content);

  // Anchored panels: `panel` is placed at `x`, `y` in the overlay's coordinates until
  // `closePanel` or a press outside it (which calls `onDismiss`).
  void showPanel(Gtk::Widget& panel, int x, int y, std::function<void()> onDismiss);
  void closePanel();

  // The modal layer: shows `card` centred over a scrim of `scrim` (ARGB). A press on the scrim
  // outside the card, or Escape, calls `onDismiss` (the owner closes the dialog); nothing below
  // the scrim takes pointer or keyboard input while it is shown. One dialog at a time: a new
  // one replaces the shown one.
  void showModal(Gtk::Widget& card, theme::Argb scrim, std::function<void()> onDismiss);
  void closeModal();
  bool modalShown() const;
  Gtk::Widget* modalCard() const { return modalCard_; }

  // The toast layer (see mono_toast.h).
  ToastLayer& toasts() { return *toasts_; }
  base::Clock& clock() { return clock_; }

  // Called by the window when the theme changes (the toast's colours and shadow follow it).
  void setTheme(const TOVIRATheme& theme);
  const TOVIRATheme& theme() const { return theme_; }

private:
  bool onGetChildPosition(Gtk::Widget* child, Gdk::Rectangle& rect);

  base::Clock& clock_;
  TOVIRATheme theme_;
  Gtk::Widget* content_ = nullptr;
  Gtk::Widget* panel_ = nullptr;
  int panelX_ = 0, panelY_ = 0;
  std::function<void()> panelDismiss_;
  Gtk::EventBox panelCatcher_;
  Gtk::EventBox scrim_;
  theme::Argb scrimColor_ = 0;
  Gtk::Widget* modalCard_ = nullptr;
  std::function<void()> modalDismiss_;
  std::unique_ptr<ToastLayer> toasts_;
};

} // namespace tovira
