/*
 * Implements the common settings line and the three rows derived from it. A row's constructor
 * connects its signals once and puts its control in the trailing slot with `setTrailing`. Its
 * `apply` stores the callback, then passes the view model through the row's own `applied_`, whose
 * lambda calls `SettingsLine::apply` for the title and description. Callbacks stay outside the
 * view models because functions cannot be compared, and handlers use the one stored last.
 */
#include "ui/widgets/settings_rows.h"

#include <cstdio>

#include <glib.h>
#include <gtkmm/stylecontext.h>

#include "l10n/translations.h"
#include "ui/kit/kit_style.h"
#include "ui/kit/theme_provider.h"
#include "ui/kit/widget_keys.h"
#include "ui/widgets/mono_controls.h"

namespace tovira {

SettingsLine::SettingsLine() : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 20) {
  get_style_context()->add_class("mono-settings-line");
  title_.get_style_context()->add_class("line-title");
  description_.get_style_context()->add_class("line-description");
  for (Gtk::Label* label : {&title_, &description_}) {
    label->set_xalign(0.0);
    label->set_line_wrap(true);
  }
  left_.pack_start(title_, false, false);
  left_.pack_start(description_, false, false);
  left_.set_valign(Gtk::ALIGN_CENTER);
  pack_start(left_, true, true);
  left_.show();
  title_.show();
  // Keeps a page's `show_all` from revealing the label; `apply` and `setContent` decide whether it
  // shows.
  description_.set_no_show_all(true);
}

void SettingsLine::apply(const SettingsLineVm& vm) {
  applied_.apply(vm, [this](const SettingsLineVm& v) {
    title_.set_text(v.title);
    description_.set_text(v.description);
    description_.set_visible(!v.description.empty() && !content_);
    // The empty rule is used when no colour is given, so a colour from an earlier call does not
    // linger.
    char css[96] = "label {}";
    if (v.descriptionColor) {
      const theme::Argb c = *v.descriptionColor;
      // Drops the alpha byte, as the CSS form holds six digits: 0xFFB42318 becomes "#B42318".
      std::snprintf(css, sizeof css, "label { color: #%06X; }", c & 0xFFFFFFu);
    }
    setWidgetColour(description_, descriptionColour_, css);
  });
}

// Content stands in for the description, whose text is kept while hidden and returns with a null
// `content`. Only the pointer is stored, so detach the widget here before it is destroyed.
void SettingsLine::setContent(Gtk::Widget* content) {
  if (content_ == content)
    return;
  if (content_)
    left_.remove(*content_);
  content_ = content;
  if (content_) {
    left_.pack_start(*content_, false, false);
    content_->show();
  }
  description_.set_visible(!content_ && !description_.get_text().empty());
}

// The line has one trailing control: a former one is taken out first. Packing from the end keeps
// the control at the far side of the text.
void SettingsLine::setTrailing(Gtk::Widget& control) {
  if (trailing_)
    remove(*trailing_);
  trailing_ = &control;
  control.set_valign(Gtk::ALIGN_CENTER);
  pack_end(control, false, false);
  control.show();
}

SettingRow::SettingRow() {
  button_.get_style_context()->add_class("mono-control");
  button_.get_style_context()->add_class("mono-setting-value");
  icon_.set_from_icon_name("edit-copy-symbolic", Gtk::ICON_SIZE_BUTTON);
  icon_.set_pixel_size(15);
  row_.pack_start(icon_, false, false);
  row_.pack_start(value_, false, false);
  button_.add(row_);
  row_.show_all();
  useHandCursor(button_);
  button_.signal_clicked().connect([this] {
    if (onPress_)
      onPress_();
  });
  setTrailing(button_);
}

void SettingRow::apply(const SettingRowVm& vm, std::function<void()> onPress) {
  onPress_ = std::move(onPress);
  applied_.apply(vm, [this](const SettingRowVm& v) {
    // The description is left empty, which hides its label.
    SettingsLine::apply(SettingsLineVm{v.title, {}, {}});
    value_.set_text(v.value);
    setKey(button_, v.buttonKey);
    button_.set_tooltip_text(v.tooltip);
    // The name joins both parts because the visible button shows only the value: tooltip "Copy"
    // and value "7890" read as "Copy: 7890".
    setAccessibleName(button_, v.tooltip + ": " + v.value);
  });
}

SwitchSettingRow::SwitchSettingRow() {
  // The property changes both when the user flips the switch and when `apply` sets it; `userOnly`
  // with the silencer tells the two apart.
  switch_.property_active().signal_changed().connect([this] {
    userOnly(silencer_, [this] {
      if (onChange_)
        onChange_(switch_.get_active());
    });
  });
  setTrailing(switch_);
}

void SwitchSettingRow::apply(const SwitchSettingRowVm& vm, std::function<void(bool)> onChange) {
  onChange_ = std::move(onChange);
  applied_.apply(vm, [this](const SwitchSettingRowVm& v) {
    // Held until the lambda ends, so that `set_active` below is not reported to `onChange_` as the
    // user's choice.
    auto quiet = silencer_.scope();
    SettingsLine::apply(SettingsLineVm{v.title, v.description, {}});
    switch_.set_active(v.value);
    setAccessibleName(switch_, v.title);
  });
}

EditablePortRow::EditablePortRow() {
  field_.set_width_chars(6);
  field_.set_size_request(128, -1);
  field_.set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
  // Digits only: anything else typed or pasted is refused before it reaches the text.
  field_.signal_insert_text().connect(
      [this](const Glib::ustring& text, int*) {
        // One bad character stops the whole insertion, so pasting "80a" adds nothing. The handler
        // is connected to run before the default one, which would insert the text. The 0x7F bound
        // is needed because GLib also counts digits of other scripts.
        for (gunichar c : text) {
          if (!g_unichar_isdigit(c) || c > 0x7F) {
            field_.signal_insert_text().emission_stop();
            return;
          }
        }
      },
      false);
  trailing_.pack_start(field_, false, false);
  trailing_.pack_start(save_, false, false);
  trailing_.show_all();
  setTrailing(trailing_);
}

void EditablePortRow::apply(const EditablePortRowVm& vm, std::function<void()> onSave) {
  onSave_ = std::move(onSave);
  field_.get_style_context()->add_class("mono-field");
  applied_.apply(vm, [this](const EditablePortRowVm& v) {
    // `messageKey` is a translation key, not finished text; an empty one selects the restart hint.
    const std::string description =
        t(v.language,
          v.messageKey.empty() ? "Restart proxy service to apply changes." : v.messageKey);
    SettingsLine::apply(
        SettingsLineVm{t(v.language, "Mixed port"), description,
                       v.messageIsError ? std::optional<theme::Argb>(kDangerColor) : std::nullopt});
    // The handler reads `onSave_` at the click, so a callback replaced without a change in the
    // view model still takes effect.
    save_.apply(MonoActionButton::vmFor(t(v.language, "Save"), MonoActionTone::primary, v.canSave),
                [this] {
                  if (onSave_)
                    onSave_();
                });
    setAccessibleName(field_, t(v.language, "Mixed port"));
  });
}

} // namespace tovira
