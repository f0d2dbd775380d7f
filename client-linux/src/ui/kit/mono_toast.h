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

#include <gtkmm/widget.h>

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
  const std::string& currentKey() const { return key_; }
  std::uint64_t serial() const { return serial_; }
  // The widest a toast may be on a window `windowWidth` wide: min(440, width - 48).
  static int maximumWidth(int windowWidth);

  // For the overlay's placement of the toast's card.
  bool place(Gtk::Widget* child, Gdk::Rectangle& rect, int width, int height) const;

private:
  friend class ToastView;
  void removeImmediately();
  void finishDismissal(std::uint64_t serial, const ToastView* view);

  RootOverlay& root_;
  base::Clock& clock_;
  std::unique_ptr<ToastView> current_;
  std::string key_;
  std::uint64_t serial_ = 0;
};

// The one way to show a transient message: finds the window's root overlay from `anywhere`
// (any widget inside it); does nothing when there is none.
struct MonoToast {
  static void show(Gtk::Widget& anywhere, std::string_view message, std::string_view toastId,
                   std::string_view tone, ToastAction action = {});
};

} // namespace tovira
