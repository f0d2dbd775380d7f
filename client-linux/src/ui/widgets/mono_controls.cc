/*
 * Builds the kit's small controls and brings them up to date from view models. Constructors fix
 * the widget tree, the style classes and the signal handlers; `apply` then hands the view model to
 * an `Applied` member, whose callback writes texts, classes and colours. Press callbacks stay
 * outside that comparison: `apply` stores the new one each time, and a handler connected once
 * looks it up at the moment of the press. Given colours become CSS in a provider the control
 * keeps, except in the progress bar, which paints its fill itself. Segment items also keep a
 * picture of their last drawn look, so a change has to be announced to them before any class or
 * colour moves.
 */
#include "ui/widgets/mono_controls.h"

#include <algorithm>
#include <cstdio>

#include <gtkmm/stylecontext.h>

#include "l10n/translations.h"
#include "ui/kit/theme_provider.h"
#include "ui/kit/widget_keys.h"

namespace tovira {

namespace {

// The top byte is alpha, followed by red, green and blue: 0xFF204060 has red 32, green 64, blue 96
// and an alpha of 255/255.
std::string cssColour(theme::Argb color) {
  char text[40];
  std::snprintf(text, sizeof text, "rgba(%u,%u,%u,%.3f)", (color >> 16) & 0xFFu,
                (color >> 8) & 0xFFu, color & 0xFFu, ((color >> 24) & 0xFFu) / 255.0);
  return text;
}

// Adding a class twice or removing an absent one changes nothing, so callers pass the wanted state
// without tracking the previous one.
void setClass(Gtk::Widget& widget, const std::string& name, bool on) {
  auto style = widget.get_style_context();
  if (on)
    style->add_class(name);
  else
    style->remove_class(name);
}

} // namespace

// The caller keeps `provider` next to the widget: the first call creates and attaches it, later
// calls only reload it. A provider already set is never attached again, so each widget needs its
// own. The priority is one above the application's so that these rules win over a sheet installed
// at that level.
void setWidgetColour(Gtk::Widget& widget, Glib::RefPtr<Gtk::CssProvider>& provider,
                     const std::string& css) {
  if (!provider) {
    provider = Gtk::CssProvider::create();
    widget.get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  }
  try {
    // Loading replaces everything the provider held, so `css` has to carry all the rules still
    // wanted, not just the changed ones.
    provider->load_from_data(css);
  } catch (const Glib::Error& error) {
    g_warning("A component's colour was refused: %s", error.what().c_str());
  }
}

// The result completes the "tone-" style class, so a renamed tone needs the stylesheet changed
// with it. Neutral shares the last return with values outside the enumeration.
const char* monoActionToneName(MonoActionTone tone) {
  switch (tone) {
  case MonoActionTone::primary:
    return "primary";
  case MonoActionTone::danger:
    return "danger";
  case MonoActionTone::warning:
    return "warning";
  case MonoActionTone::neutral:
    break;
  }
  return "neutral";
}

MonoActionButton::MonoActionButton() {
  get_style_context()->add_class("mono-control");
  get_style_context()->add_class("mono-action");
  icon_.set_pixel_size(15);
  // A `show_all` from a parent would otherwise reveal the icon that `apply` hides when no name is
  // given.
  icon_.set_no_show_all(true);
  label_.set_ellipsize(Pango::ELLIPSIZE_END);
  label_.set_single_line_mode(true);
  row_.pack_start(icon_, false, false);
  row_.pack_start(label_, true, true);
  row_.set_halign(Gtk::ALIGN_CENTER);
  add(row_);
  row_.show();
  label_.show();
  useHandCursor(*this);
  // Connected once; `apply` only swaps `onPress_`, so repeated renders do not pile up handlers.
  signal_clicked().connect([this] {
    if (onPress_)
      onPress_();
  });
}

MonoActionButtonVm MonoActionButton::vmFor(std::string label, MonoActionTone tone, bool enabled,
                                           std::string icon) {
  return MonoActionButtonVm{std::move(label), std::move(icon), tone, enabled};
}

void MonoActionButton::apply(const MonoActionButtonVm& vm, std::function<void()> onPress) {
  // A disabled view model drops its callback, and an enabled one without a callback ends up
  // disabled too: the stored function alone decides.
  onPress_ = vm.enabled ? std::move(onPress) : nullptr;
  // Functions cannot be compared, so the presence of one is folded into `enabled`. The same view
  // model passed first with and then without a callback therefore counts as changed and updates
  // the sensitivity.
  MonoActionButtonVm effective = vm;
  effective.enabled = static_cast<bool>(onPress_);
  applied_.apply(effective, [this](const MonoActionButtonVm& v) {
    label_.set_text(v.label);
    setAccessibleName(*this, v.label);
    if (v.icon.empty()) {
      icon_.hide();
    } else {
      icon_.set_from_icon_name(v.icon, Gtk::ICON_SIZE_BUTTON);
      icon_.set_pixel_size(15);
      icon_.show();
    }
    // Every tone is visited so that the class of the previous tone goes as the new one comes; a
    // new tone has to join this list.
    for (auto tone : {MonoActionTone::neutral, MonoActionTone::primary, MonoActionTone::danger,
                      MonoActionTone::warning})
      setClass(*this, std::string("tone-") + monoActionToneName(tone), tone == v.tone);
    set_sensitive(v.enabled);
  });
}

MonoIconButton::MonoIconButton(const std::string& icon, const std::string& tooltip) {
  get_style_context()->add_class("mono-control");
  get_style_context()->add_class("mono-icon-button");
  icon_.set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  icon_.set_pixel_size(19);
  add(icon_);
  icon_.show();
  set_size_request(38, 38);
  // The size request is only a minimum; centring on both axes keeps a larger parent from
  // stretching the square.
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  setTooltip(tooltip);
  useHandCursor(*this);
  signal_clicked().connect([this] {
    if (onTap_)
      onTap_();
  });
}

// The button shows no text, so the tooltip also serves as its accessible name. A caller wanting
// another name has to set it after this call.
void MonoIconButton::setTooltip(const std::string& tooltip) {
  if (get_tooltip_text() != tooltip)
    set_tooltip_text(tooltip);
  setAccessibleName(*this, tooltip);
}

MonoTag::MonoTag() {
  get_style_context()->add_class("mono-tag");
  set_halign(Gtk::ALIGN_START);
  set_valign(Gtk::ALIGN_CENTER);
}

void MonoTag::apply(const MonoTagVm& vm) {
  applied_.apply(vm, [this](const MonoTagVm& v) {
    set_text(v.text);
    setWidgetColour(*this, colours_,
                    ".mono-tag { background-color: " + cssColour(v.background) +
                        "; color: " + cssColour(v.foreground) + "; }");
  });
}

// The fill is painted by a draw handler that reads `vm_` whenever the toolkit asks for a redraw,
// which may be long after `apply` returned.
MonoProgressBar::MonoProgressBar() {
  get_style_context()->add_class("mono-progress-track");
  pack_start(bar_, true, true);
  bar_.show();
  bar_.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) {
    const double width = bar_.get_allocated_width();
    const double height = bar_.get_allocated_height();
    const double radius = height / 2.0;
    // Clipped to the pill, the fill grows from the left.
    cr->begin_new_sub_path();
    // Two half circles joined by straight edges. A height of 9 gives a radius of 4.5: the left one
    // runs from the bottom over the left to the top, the right one from the top back to the
    // bottom.
    cr->arc(radius, radius, radius, M_PI / 2, 3 * M_PI / 2);
    cr->arc(width - radius, radius, radius, -M_PI / 2, M_PI / 2);
    cr->close_path();
    cr->clip();
    const theme::Argb c = vm_.fill;
    cr->set_source_rgba(((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                        ((c >> 24) & 0xFF) / 255.0);
    // The fraction is limited here only, while `fraction()` returns it as given. On a bar 200
    // wide, 0.25 fills 50, and both 1.0 and 1.7 fill 200.
    cr->rectangle(0, 0, width * std::clamp(vm_.fraction, 0.0, 1.0), height);
    cr->fill();
    return true;
  });
}

void MonoProgressBar::apply(const MonoProgressBarVm& vm) {
  applied_.apply(vm, [this](const MonoProgressBarVm& v) {
    // Stored before the redraw is queued, as the draw handler sees nothing but this copy. The
    // explicit redraw is needed because a new fraction or colour leaves the size request as it
    // was.
    vm_ = v;
    setKey(*this, v.trackKey);
    setKey(bar_, v.barKey);
    bar_.set_size_request(-1, v.barHeight);
    bar_.queue_draw();
  });
}

MonoKpiCard::MonoKpiCard() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  get_style_context()->add_class("mono-kpi");
  label_.get_style_context()->add_class("kpi-label");
  value_.get_style_context()->add_class("kpi-value");
  caption_.get_style_context()->add_class("kpi-caption");
  for (Gtk::Label* label : {&label_, &value_, &caption_}) {
    label->set_xalign(0.0);
    label->set_ellipsize(Pango::ELLIPSIZE_END);
    label->set_single_line_mode(true);
  }
  value_.set_margin_top(8);
  caption_.set_margin_top(6);
  pack_start(label_, false, false);
  pack_start(value_, false, false);
  pack_start(caption_, false, false);
  show_all();
}

void MonoKpiCard::apply(const MonoKpiCardVm& vm) {
  applied_.apply(vm, [this](const MonoKpiCardVm& v) {
    label_.set_text(v.label);
    value_.set_text(v.value);
    caption_.set_text(v.caption);
    setClass(*this, "warning", v.warning);
    // Without a caption colour an empty rule is loaded, which clears the colour of an earlier view
    // model.
    setWidgetColour(caption_, captionColour_,
                    v.captionColor ? "label { color: " + cssColour(*v.captionColor) + "; }"
                                   : std::string("label {}"));
    setAccessibleName(*this, v.label + ": " + v.value + ", " + v.caption);
  });
}

StatusBadge::StatusBadge() {
  get_style_context()->add_class("mono-control");
  get_style_context()->add_class("mono-status-badge");
  setKey(*this, "mono-connection-status");
  icon_.set_from_icon_name("security-high-symbolic", Gtk::ICON_SIZE_BUTTON);
  icon_.set_pixel_size(15);
  row_.pack_start(icon_, false, false);
  row_.pack_start(label_, false, false);
  add(row_);
  row_.show_all();
  set_valign(Gtk::ALIGN_CENTER);
  useHandCursor(*this);
  signal_clicked().connect([this] {
    if (onTap_)
      onTap_();
  });
}

// The callback is replaced even when the view model is equal, so a press reaches the latest one.
// An empty callback leaves the badge sensitive, and a press then does nothing.
void StatusBadge::apply(const StatusBadgeVm& vm, std::function<void()> onTap) {
  onTap_ = std::move(onTap);
  applied_.apply(vm, [this](const StatusBadgeVm& v) {
    const std::string text = t(v.language, v.connected ? "Connected" : "Disconnected");
    label_.set_text(text);
    set_tooltip_text(t(v.language, "Open Dashboard connection controls"));
    setAccessibleName(*this, text);
    setClass(*this, "connected", v.connected);
  });
}

namespace {
constexpr unsigned kSegmentFadeMs = 150;
constexpr unsigned kSegmentPressMs = 120;
constexpr double kSegmentPressedScale = 0.97;
} // namespace

MonoSegmentItem::MonoSegmentItem(base::Clock& clock)
    : fade_(
          *this, kSegmentFadeMs,
          [this](double progress) {
            // The old picture is released when the fade ends; from then on `lookChange` returns 1
            // and drawing takes the plain path.
            if (progress >= 1.0)
              oldLook_ = Cairo::RefPtr<Cairo::ImageSurface>();
            queue_draw();
          },
          clock),
      press_(
          *this, kSegmentPressMs,
          [this](double progress) {
            // A press from 1.0 to 0.97 at half its time has an eased progress of 0.875, which
            // gives 1.0 - 0.03 * 0.875 = 0.97375.
            pressScale_ = pressFrom_ + (pressTo_ - pressFrom_) * easeOutCubic(progress);
            queue_draw();
          },
          clock) {
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::LEAVE_NOTIFY_MASK);
  // Connected ahead of the button's own handling, so the press is seen before the button can
  // consume it. Returning false passes the event on, and the click still happens.
  signal_button_press_event().connect(
      [this](GdkEventButton*) {
        setPressed(true);
        return false;
      },
      false);
  signal_button_release_event().connect(
      [this](GdkEventButton*) {
        setPressed(false);
        return false;
      },
      false);
  signal_leave_notify_event().connect([this](GdkEventCrossing*) {
    setPressed(false);
    return false;
  });
}

// Leaving the dense look settles the press at once: `setPressed` ignores items that are not dense,
// so a release arriving later could not bring the scale back to 1.
void MonoSegmentItem::setDense(bool dense) {
  dense_ = dense;
  if (!dense_) {
    pressed_ = false;
    press_.stop();
    pressScale_ = 1.0;
  }
}

void MonoSegmentItem::setPressed(bool pressed) {
  // Only the dense look tracks the press.
  if (!dense_ || pressed == pressed_)
    return;
  pressed_ = pressed;
  // Starts from the scale shown now: a release at 0.98, halfway into the shrink, grows from 0.98
  // to 1.0 without a jump.
  pressFrom_ = pressScale_;
  pressTo_ = pressed ? kSegmentPressedScale : 1.0;
  press_.start();
}

double MonoSegmentItem::lookChange() const {
  return oldLook_ ? easeOutCubic(fade_.progress()) : 1.0;
}

// Keeps the last picture with its origin, as the two looks may have clips of different extent. The
// surface is shared rather than copied, which works because `on_draw` creates a new one each time
// and never paints into an old one.
void MonoSegmentItem::beginLookChange() {
  if (!shown_)
    return;
  oldLook_ = shown_;
  oldX_ = shownX_;
  oldY_ = shownY_;
  fade_.start();
}

bool MonoSegmentItem::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Each look is drawn into a picture of its own and kept, so that a change of look can fade
  // from exactly what was last shown (a fade under way included). The clip holds the shadow
  // beyond the allocation.
  const Gtk::Allocation allocation = get_allocation();
  const Gtk::Allocation clip = get_clip();
  const int scale = get_scale_factor();
  if (clip.get_width() <= 0 || clip.get_height() <= 0)
    return Gtk::Button::on_draw(cr);
  // Sized in device pixels: a clip of 100 by 40 at a scale factor of 2 gives 200 by 80. The device
  // scale set next lets the drawing below keep to logical units.
  auto picture = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, clip.get_width() * scale,
                                             clip.get_height() * scale);
  cairo_surface_set_device_scale(picture->cobj(), scale, scale);
  // The clip's origin as seen from the item, negative where a shadow reaches out: a clip at 6 and
  // an allocation at 10 give -4. Drawing into the picture is shifted by +4, and painting the
  // picture at -4 undoes that.
  const int x = clip.get_x() - allocation.get_x();
  const int y = clip.get_y() - allocation.get_y();
  {
    auto own = Cairo::Context::create(picture);
    own->translate(-x, -y);
    const double change = lookChange();
    if (change < 1.0) {
      // old * (1 - change) + new * change.
      own->set_source(oldLook_, oldX_, oldY_);
      own->paint_with_alpha(1.0 - change);
      // The button is drawn into a group first, so that background, border and text fade as one
      // instead of showing through each other.
      own->push_group();
      Gtk::Button::on_draw(own);
      own->pop_group_to_source();
      // Adding keeps the sum whole: halfway between two opaque looks it gives 0.5 + 0.5 = 1, where
      // the usual operator would give 0.5 + 0.5 * 0.5 = 0.75 and the item would turn see-through
      // during the fade.
      own->set_operator(Cairo::OPERATOR_ADD);
      own->paint_with_alpha(change);
    } else {
      Gtk::Button::on_draw(own);
    }
  }
  // Kept without the press scale, which is applied to `cr` only; a later fade would otherwise
  // shrink the old look twice.
  shown_ = picture;
  shownX_ = x;
  shownY_ = y;
  if (pressScale_ != 1.0) {
    // A pressed dense item shrinks about its centre.
    const double cx = allocation.get_width() / 2.0, cy = allocation.get_height() / 2.0;
    cr->translate(cx, cy);
    cr->scale(pressScale_, pressScale_);
    cr->translate(-cx, -cy);
  }
  cr->set_source(picture, x, y);
  cr->paint();
  return false;
}

MonoSegmented::MonoSegmented(base::Clock& clock)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0), clock_(clock),
      colours_(Gtk::CssProvider::create()) {
  get_style_context()->add_class("mono-segmented");
  set_halign(Gtk::ALIGN_START);
}

std::vector<Gtk::Button*> MonoSegmented::items() {
  std::vector<Gtk::Button*> result;
  for (auto& item : items_)
    result.push_back(item.get());
  return result;
}

// The order inside matters: pictures of the old look first, then classes and colours, then the
// number of items, and last the text and state of each item.
void MonoSegmented::apply(const MonoSegmentedVm& vm,
                          std::function<void(const std::string&)> onChange) {
  onChange_ = std::move(onChange);
  applied_.apply(vm, [this](const MonoSegmentedVm& v) {
    // Pictures of the items whose selection changes, before anything here changes their look.
    for (std::size_t i = 0; i < items_.size() && i < v.values.size(); ++i) {
      // Compares the wanted selection with the class the item carries now. When it moves from the
      // first of three values to the third, items 0 and 2 fade and item 1 stays still.
      if ((v.values[i] == v.selected) != items_[i]->get_style_context()->has_class("selected"))
        items_[i]->beginLookChange();
    }
    setClass(*this, "dense", v.dense);
    for (auto& item : items_)
      item->setDense(v.dense);
    // The given colours, as a sheet of this control's own (items share it through their
    // ancestor's class, so it is installed for the screen's items under this control only).
    std::string css;
    if (v.idleBackground || v.idleBorder)
      css += "button.mono-segment { " +
             (v.idleBackground ? "background-color: " + cssColour(*v.idleBackground) + "; "
                               : std::string()) +
             (v.idleBorder ? "border-color: " + cssColour(*v.idleBorder) + "; " : std::string()) +
             "}\n";
    if (v.selectedBackground || v.selectedText || v.idleBorder) {
      // The selected item's border follows its background and falls back to the idle border's
      // colour.
      const std::optional<theme::Argb> border =
          v.selectedBackground ? v.selectedBackground : v.idleBorder;
      // The shadow is the selected background with its alpha replaced: 0xFF204060 becomes
      // 0x38204060, about 22 percent opaque.
      css += "button.mono-segment.selected { " +
             (v.selectedBackground
                  ? "background-color: " + cssColour(*v.selectedBackground) +
                        "; box-shadow: 0 4px 14px " +
                        cssColour((*v.selectedBackground & 0xFFFFFFu) | 0x38000000u) + "; "
                  : std::string()) +
             (border ? "border-color: " + cssColour(*border) + "; " : std::string()) + "}\n";
      if (v.selectedText)
        css +=
            "button.mono-segment.selected label { color: " + cssColour(*v.selectedText) + "; }\n";
    }
    try {
      // With no colours given, an empty rule still has to be loaded to clear those of the previous
      // view model.
      colours_->load_from_data(css.empty() ? std::string("* {}") : css);
    } catch (const Glib::Error& error) {
      g_warning("A segmented control's colours were refused: %s", error.what().c_str());
    }
    // Items are reused by position; only a change in their number adds or removes buttons.
    while (items_.size() > v.values.size()) {
      remove(*items_.back());
      items_.pop_back();
    }
    while (items_.size() < v.values.size()) {
      auto item = std::make_unique<MonoSegmentItem>(clock_);
      auto* text = Gtk::manage(new Gtk::Label());
      item->add(*text);
      text->show();
      // The control's own colours reach the item and its text.
      item->get_style_context()->add_provider(colours_,
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
      // A provider added to one style context does not reach the widget's children, so the label
      // gets it as well.
      text->get_style_context()->add_provider(colours_,
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
      item->get_style_context()->add_class("mono-control");
      item->get_style_context()->add_class("mono-segment");
      useHandCursor(*item);
      // The handler keeps the position, not the value, because a reused item may stand for another
      // value later. Items come and go only at the end, so the position stays right.
      const std::size_t index = items_.size();
      item->signal_clicked().connect([this, index] {
        const auto& last = applied_.last();
        if (onChange_ && last && index < last->values.size())
          onChange_(last->values[index]);
      });
      pack_start(*item, false, false);
      item->show();
      // The loop over the items above ran before this one existed.
      item->setDense(v.dense);
      items_.push_back(std::move(item));
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
      MonoSegmentItem& item = *items_[i];
      // A missing label falls back to the value's text.
      const std::string& label = i < v.labels.size() ? v.labels[i] : v.values[i];
      static_cast<Gtk::Label*>(item.get_child())->set_text(label);
      const bool selected = v.values[i] == v.selected;
      setClass(item, "selected", selected);
      // Announced as a toggle button with its selected state.
      if (AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(item.gobj()))) {
        atk_object_set_name(accessible, label.c_str());
        atk_object_set_role(accessible, ATK_ROLE_TOGGLE_BUTTON);
      }
      // The second argument keeps the other state flags, such as hover; true would clear them.
      if (selected)
        item.set_state_flags(Gtk::STATE_FLAG_CHECKED, false);
      else
        item.unset_state_flags(Gtk::STATE_FLAG_CHECKED);
      // A prefix "mode" with the value "Mode.auto" gives "mode-Mode.auto"; without a prefix the
      // key is empty.
      setKey(item, v.keyPrefix.empty() ? std::string() : v.keyPrefix + "-" + v.values[i]);
      item.set_size_request(v.minimumItemWidth > 0 ? v.minimumItemWidth : -1, -1);
      // The padding only chooses a class here: 8 and 13 both give the narrow look, 14 does not.
      setClass(item, "narrow", v.horizontalPadding < 14);
    }
  });
}

} // namespace tovira
