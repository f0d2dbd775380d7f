#pragma once

// The short preview of a release's notes shown by the update row and the required-update
// page, with a button that opens the full notes.

#include <functional>
#include <string>
#include <string_view>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

namespace tovira {

// White space runs collapsed to one blank and trimmed; above 500 user-perceived characters,
// the first 499 followed by "…".
std::string releaseNotesSummary(std::string_view notes);

// The button's label for a language code, looked up exactly as given ("zh-CN" is not "zh").
const char* compactReleaseNotesLabel(std::string_view languageCode);

// The preview: the summary (at most four lines, cut with an ellipsis) above a text button that
// runs `showAll`; an empty, zero-size box when the summary is empty.
class CompactReleaseNotes : public Gtk::Box {
public:
  CompactReleaseNotes(std::string_view notes, std::string_view languageCode,
                      std::function<void()> showAll);

private:
  Gtk::Label summary_;
  Gtk::Button showAll_;
};

} // namespace tovira
