/*
 * Declares view models that compare by value and the widgets that show them. The base line
 * arranges text on the left and one control at the end; derived rows own their control and hand it
 * to the base. Callbacks are passed to `apply` beside the view model, so they can change without
 * counting as a new state.
 */
#pragma once

// Settings rows: `SettingsLine` (title, description or content, trailing control, bottom
// border), `SettingRow` (a copy-style value button), `SwitchSettingRow` and `EditablePortRow`.

#include <functional>
#include <optional>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/switch.h>

#include "theme/theme.h"
#include "ui/kit/view_model.h"
#include "ui/widgets/mono_controls.h"

namespace tovira {

// An empty description hides its label, and no colour leaves the style sheet's colour in force.
struct SettingsLineVm {
  std::string title;
  std::string description;
  std::optional<theme::Argb> descriptionColor;
  bool operator==(const SettingsLineVm&) const = default;
};

class SettingsLine : public Gtk::Box {
public:
  SettingsLine();
  // Not virtual, and hidden by the `apply` of each derived row. Called through a `SettingsLine`
  // reference it sets just the title and description, leaving the row's control and callback as
  // they were.
  void apply(const SettingsLineVm& vm);
  // Takes the place of the description; null brings the description back. The line does not own
  // the widget.
  void setContent(Gtk::Widget* content);
  void setTrailing(Gtk::Widget& control);
  Gtk::Label& titleLabel() { return title_; }
  Gtk::Label& descriptionLabel() { return description_; }

private:
  // Separate from the `applied_` of a derived row: the row's compares its full view model, this
  // one the title and description made from it.
  Applied<SettingsLineVm> applied_;
  Gtk::Box left_{Gtk::ORIENTATION_VERTICAL, 5};
  Gtk::Label title_, description_;
  Gtk::Widget* content_ = nullptr;
  // Points at a control owned elsewhere, in the derived rows at one of their own members.
  Gtk::Widget* trailing_ = nullptr;
  Glib::RefPtr<Gtk::CssProvider> descriptionColour_;
};

struct SettingRowVm {
  std::string title;
  std::string value;
  std::string buttonKey;
  std::string tooltip;
  bool operator==(const SettingRowVm&) const = default;
};

class SettingRow : public SettingsLine {
public:
  SettingRow();
  void apply(const SettingRowVm& vm, std::function<void()> onPress);
  Gtk::Button& button() { return button_; }

private:
  Applied<SettingRowVm> applied_;
  std::function<void()> onPress_;
  Gtk::Button button_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image icon_;
  Gtk::Label value_;
};

struct SwitchSettingRowVm {
  std::string title;
  // The state to show; setting it through `apply` does not run `onChange`.
  bool value = false;
  std::string description;
  bool operator==(const SwitchSettingRowVm&) const = default;
};

class SwitchSettingRow : public SettingsLine {
public:
  SwitchSettingRow();
  void apply(const SwitchSettingRowVm& vm, std::function<void(bool)> onChange);
  Gtk::Switch& control() { return switch_; }

private:
  Applied<SwitchSettingRowVm> applied_;
  // In force while `apply` sets the switch, so the change handler can skip changes made by code.
  Silencer silencer_;
  std::function<void(bool)> onChange_;
  Gtk::Switch switch_;
};

struct EditablePortRowVm {
  std::string language;
  std::string messageKey; // empty: the default hint
  bool messageIsError = false;
  // Passed on to the save button; the row does not check the field's text itself.
  bool canSave = false;
  bool operator==(const EditablePortRowVm&) const = default;
};

// The mixed-port row: a digits-only field the page owns the text of, and a save button.
class EditablePortRow : public SettingsLine {
public:
  EditablePortRow();
  void apply(const EditablePortRowVm& vm, std::function<void()> onSave);
  Gtk::Entry& field() { return field_; }
  MonoActionButton& saveButton() { return save_; }

private:
  Applied<EditablePortRowVm> applied_;
  std::function<void()> onSave_;
  Gtk::Box trailing_{Gtk::ORIENTATION_HORIZONTAL, 10};
  Gtk::Entry field_;
  MonoActionButton save_;
};

} // namespace tovira
