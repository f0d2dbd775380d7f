#pragma once

// Transient messages: one small card near the bottom right corner of the window that slides
// in, stays 3600 ms and slides out. One toast at a time per window: a new one replaces the
// shown one at once; asking again for the toast on screen (same tone and id) changes nothing.
// The record of the shown toast lives in the window's root overlay (`ToastLayer`), so there is
// no process-wide state; there is one window.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/widget.h>

#include "ui/kit/ui_clock.h"

#include "base/loop.h"

namespace tovira {

class RootOverlay;
class ToastView;

enum class ToastTone { success, warning, error, info };

// "success"/"ok", "warning"/"warn", "error"/"err" (trimmed, any case); anything else is info.
ToastTone readToastTone(std::string_view tone);
const char* toastToneName(ToastTone tone);

struct ToastAction {
  std::string label;
  std::function<void()> onAction;
};

// The toast layer of one root overlay: the shown toast's view, key and serial.
class ToastLayer {
public:
  static constexpr unsigned kVisibleMs = 3600;
  static constexpr unsigned kAnimationMs = 180;

  ToastLayer(RootOverlay& root, base::Clock& clock);
  ~ToastLayer();

  void show(std::string_view message, std::string_view toastId, std::string_view tone,
            ToastAction action = {});

  // The toast on screen, or nullptr; its key is "<tone>:<id>".
  ToastView* current() const { return current_.get(); }
  Gtk::Widget* currentWidget() const;
  // The layer's own widget once a toast was shown (kept on top of the overlay).
  Gtk::Widget* layerWidget() { return holder_.get_parent() ? &holder_ : nullptr; }
  const std::string& currentKey() const { return key_; }
  std::uint64_t serial() const { return serial_; }
  // The widest a toast may be on a window `windowWidth` wide: min(440, width - 48).
  static int maximumWidth(int windowWidth);

  // For the overlay's placement of the toast's layer.
  bool place(Gtk::Widget* child, Gdk::Rectangle& rect, int width, int height) const;
  // The overlay's width, which bounds the toast's.
  int windowWidth() const;

private:
  friend class ToastView;
  void removeImmediately();
  void finishDismissal(std::uint64_t serial, const ToastView* view);

  RootOverlay& root_;
  base::Clock& clock_;
  // A full-size, click-through box that holds the card at the bottom right corner, so GTK
  // lays out the card's wrapped height itself.
  Gtk::Box holder_;
  std::unique_ptr<ToastView> current_;
  std::string key_;
  std::uint64_t serial_ = 0;
};

// One toast card: message in the tone's colour, optional action button; fades and slides in
// over 180 ms, stays 3600 ms from insertion, fades and slides out over 180 ms, then asks its
// layer to remove it.
class ToastView : public Gtk::Box {
public:
  ToastView(ToastLayer& layer, std::string message, ToastTone tone, ToastAction action,
            std::uint64_t serial, base::Clock& clock);
  ~ToastView() override;

  const std::string& message() const { return message_; }
  ToastTone tone() const { return tone_; }
  bool hiding() const { return hiding_; }
  std::uint64_t serial() const { return serial_; }
  // How far the card is from its place, as a share of its height (0.12 at the start).
  double slide() const { return slide_; }
  Gtk::Button* actionButton() { return action_.label.empty() ? nullptr : &actionButton_; }
  // Steps the animation from the clock (tests with a manual clock).
  void stepAnimation() { animation_.step(); }

protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;

private:
  void onFrame(double progress);
  void startHiding();

  ToastLayer& layer_;
  std::string message_;
  ToastTone tone_;
  ToastAction action_;
  std::uint64_t serial_;
  base::Clock& clock_;
  Gtk::Label label_;
  Gtk::Button actionButton_;
  ClockAnimation animation_;
  base::OneShotTimer displayTimer_;
  base::OneShotTimer removalTimer_;
  bool hiding_ = false;
  double slide_ = 0.12;
};

// The one way to show a transient message: finds the window's root overlay from `anywhere`
// (any widget inside it); does nothing when there is none.
struct MonoToast {
  static void show(Gtk::Widget& anywhere, std::string_view message, std::string_view toastId,
                   std::string_view tone, ToastAction action = {});
};

} // namespace tovira
