#pragma once

// The kit's small controls, each a retained gtkmm widget fed a plain view model:
// `MonoActionButton` with its tones, `MonoIconButton`, `MonoTag`, `MonoProgressBar`,
// `MonoKpiCard`, `StatusBadge` and `MonoSegmented`. Pages create them once and call `apply`
// on every render; equal view models cost nothing, and values set by code never call back.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include "base/loop.h"
#include "theme/theme.h"
#include "ui/kit/ui_clock.h"
#include "ui/kit/view_model.h"

namespace tovira {

enum class MonoActionTone { neutral, primary, danger, warning };
const char* monoActionToneName(MonoActionTone tone);

struct MonoActionButtonVm {
  std::string label{};
  std::string icon{}; // an icon name, or empty
  MonoActionTone tone = MonoActionTone::neutral;
  bool enabled = true; // false: no press callback
  bool operator==(const MonoActionButtonVm&) const = default;
};

// A compact text button at least 30 high; disabled when there is no press callback.
class MonoActionButton : public Gtk::Button {
public:
  MonoActionButton();
  // `onPress` empty means disabled.
  void apply(const MonoActionButtonVm& vm, std::function<void()> onPress);
  static MonoActionButtonVm vmFor(std::string label, MonoActionTone tone, bool enabled,
                                  std::string icon = {});

private:
  Applied<MonoActionButtonVm> applied_;
  std::function<void()> onPress_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 5};
  Gtk::Image icon_;
  Gtk::Label label_;
};

// A 38 by 38 square with an icon and a tooltip.
class MonoIconButton : public Gtk::Button {
public:
  MonoIconButton(const std::string& icon, const std::string& tooltip);
  void setTooltip(const std::string& tooltip);
  void onTap(std::function<void()> callback) { onTap_ = std::move(callback); }

private:
  Gtk::Image icon_;
  std::function<void()> onTap_;
};

struct MonoTagVm {
  std::string text{};
  theme::Argb background = 0;
  theme::Argb foreground = 0;
  bool operator==(const MonoTagVm&) const = default;
};

// A pill label in given colours.
class MonoTag : public Gtk::Label {
public:
  MonoTag();
  void apply(const MonoTagVm& vm);

private:
  Applied<MonoTagVm> applied_;
  Glib::RefPtr<Gtk::CssProvider> colours_;
};

struct MonoProgressBarVm {
  double fraction = 0;
  std::string trackKey{};
  std::string barKey{};
  int barHeight = 9;
  theme::Argb fill = 0;
  bool operator==(const MonoProgressBarVm&) const = default;
};

// A pill track with a determinate bar, clipped to the pill.
class MonoProgressBar : public Gtk::Box {
public:
  MonoProgressBar();
  void apply(const MonoProgressBarVm& vm);
  double fraction() const { return vm_.fraction; }

private:
  Applied<MonoProgressBarVm> applied_;
  MonoProgressBarVm vm_;
  Gtk::DrawingArea bar_;
};

struct MonoKpiCardVm {
  std::string label{};
  std::string value{};
  std::string caption{};
  std::optional<theme::Argb> captionColor{};
  bool warning = false;
  bool operator==(const MonoKpiCardVm&) const = default;
};

// A figure card: label, large value, caption; a warning look on request.
class MonoKpiCard : public Gtk::Box {
public:
  MonoKpiCard();
  void apply(const MonoKpiCardVm& vm);

private:
  Applied<MonoKpiCardVm> applied_;
  Gtk::Label label_, value_, caption_;
  Glib::RefPtr<Gtk::CssProvider> captionColour_;
};

struct StatusBadgeVm {
  bool connected = false;
  std::string language{};
  bool operator==(const StatusBadgeVm&) const = default;
};

// The connection badge of the page bar: "Connected" or "Disconnected"; a press calls back.
class StatusBadge : public Gtk::Button {
public:
  StatusBadge();
  void apply(const StatusBadgeVm& vm, std::function<void()> onTap);

private:
  Applied<StatusBadgeVm> applied_;
  std::function<void()> onTap_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image icon_;
  Gtk::Label label_;
};

struct MonoSegmentedVm {
  std::string selected{};            // the selected value's text form
  std::vector<std::string> values{}; // text forms, in order
  std::vector<std::string> labels{}; // shown texts, one per value
  std::string keyPrefix{};           // items get "<prefix>-<value>" when given
  bool dense = false;
  int horizontalPadding = 14;
  int minimumItemWidth = 0;
  // Optional colours; unset ones take the theme's.
  std::optional<theme::Argb> selectedBackground{};
  std::optional<theme::Argb> selectedText{};
  std::optional<theme::Argb> idleBackground{};
  std::optional<theme::Argb> idleBorder{};
  bool operator==(const MonoSegmentedVm&) const = default;
};

// One item of `MonoSegmented`. When its selected look changes it fades from a picture of the
// old look to the new one over 150 ms (ease-out cubic), colours, border, shadow and text alike.
class MonoSegmentItem : public Gtk::Button {
public:
  explicit MonoSegmentItem(base::Clock& clock);
  // Starts the fade from the look last drawn; call before changing the look. A first look (an
  // item not drawn yet) does not fade in.
  void beginLookChange();
  // The fade's eased progress (1 when settled).
  double lookChange() const;
  // Dense items shrink to 0.97 while pressed (over 120 ms, ease-out cubic); others do not.
  void setDense(bool dense);
  double pressScale() const { return pressScale_; }
  void stepAnimations() {
    fade_.step();
    press_.step();
  }

protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

private:
  void setPressed(bool pressed);

  ClockAnimation fade_;
  ClockAnimation press_;
  bool dense_ = false, pressed_ = false;
  double pressScale_ = 1.0, pressFrom_ = 1.0, pressTo_ = 1.0;
  Cairo::RefPtr<Cairo::ImageSurface> shown_, oldLook_; // the last look drawn; the fading one
  int shownX_ = 0, shownY_ = 0, oldX_ = 0, oldY_ = 0;  // the pictures' origins, from the item's
};

// A segmented choice over text forms of values (an enumeration's value reads
// "<Type>.<value>"). Pressing any item, the selected one too, calls back with its value.
class MonoSegmented : public Gtk::Box {
public:
  explicit MonoSegmented(base::Clock& clock = base::loopClock());
  void apply(const MonoSegmentedVm& vm, std::function<void(const std::string&)> onChange);
  // The item buttons, in order (tests).
  std::vector<Gtk::Button*> items();
  MonoSegmentItem& item(std::size_t index) { return *items_[index]; }

private:
  base::Clock& clock_;
  Applied<MonoSegmentedVm> applied_;
  std::function<void(const std::string&)> onChange_;
  std::vector<std::unique_ptr<MonoSegmentItem>> items_;
  Glib::RefPtr<Gtk::CssProvider> colours_;
};

// Sets `widget`'s CSS `property` to a colour through a provider of its own.
void setWidgetColour(Gtk::Widget& widget, Glib::RefPtr<Gtk::CssProvider>& provider,
                     const std::string& css);

} // namespace tovira
