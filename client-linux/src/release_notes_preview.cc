/*
 * Builds a short preview of release notes: a shortened text in a label, with a button that runs
 * the caller's action. The notes are made valid UTF-8, their white space is collapsed, and the
 * result is cut by user-perceived characters before GTK limits it again by lines. The widget
 * builder takes its text from the summary function, and its button caption from the language code.
 */
#include "release_notes_preview.h"

#include <vector>

#include <pango/pango.h>

#include "theme/theme.h"

namespace tovira {

namespace {

constexpr int kMaxCharacters = 500;
constexpr int kMaxLines = 4;
constexpr const char* kEllipsis = "…";

// White space as the notes' producers mean it: Unicode spaces, line and paragraph separators,
// the usual control characters and the byte-order mark.
bool isSpace(gunichar c) {
  return g_unichar_isspace(c) || c == 0xFEFF;
}

std::string collapseWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A run of white space is only noted here and written as one blank before the next visible
  // character, so leading and trailing white space vanishes: "  a \n b " becomes "a b".
  bool pendingBlank = false;
  const gchar* end = text.data() + text.size();
  for (const gchar* p = text.data(); p < end; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (isSpace(c)) {
      pendingBlank = true;
      continue;
    }
    if (pendingBlank && !out.empty())
      out.push_back(' ');
    pendingBlank = false;
    out.append(p, g_utf8_next_char(p) - p);
  }
  return out;
}

} // namespace

std::string releaseNotesSummary(std::string_view notes) {
  // The UTF-8 stepping macros used later do not check their input, so invalid bytes have to be
  // replaced first. The returned copy belongs to this function and is freed below.
  gchar* valid = g_utf8_make_valid(notes.data(), static_cast<gssize>(notes.size()));
  const std::string text = collapseWhiteSpace(valid);
  g_free(valid);
  if (text.empty())
    return text;
  // Boundaries of user-perceived characters (extended grapheme clusters), as Pango finds
  // cursor positions.
  const glong characters = g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size()));
  // Pango wants one entry per character plus one for the end of the text: "abc" needs 4.
  std::vector<PangoLogAttr> attrs(characters + 1);
  pango_get_log_attrs(text.c_str(), static_cast<int>(text.size()), -1, pango_language_get_default(),
                      attrs.data(), static_cast<int>(attrs.size()));
  int clusters = 0;
  glong cutAt = -1; // character index where the 500th cluster ends... or the 499th
  // Starts at 1 because position 0 is the start of the text; each later cursor position closes one
  // cluster.
  for (glong i = 1; i <= characters; ++i) {
    if (!attrs[i].is_cursor_position)
      continue;
    ++clusters;
    // Remembers the end of cluster 499, which leaves room for the ellipsis as the 500th.
    if (clusters == kMaxCharacters - 1)
      cutAt = i;
  }
  // Exactly 500 clusters stay whole, while 501 become 499 and the ellipsis. Past this check cutAt
  // is always set, as the count has gone through 499.
  if (clusters <= kMaxCharacters)
    return text;
  // cutAt counts characters, which take one to four bytes each, so it must be turned into a byte
  // position.
  const gchar* cut = g_utf8_offset_to_pointer(text.c_str(), cutAt);
  return std::string(text.c_str(), cut) + kEllipsis;
}

// The code is compared exactly, so "pt" finds its label but "pt-BR" gets the English one.
const char* compactReleaseNotesLabel(std::string_view languageCode) {
  if (languageCode == "zh")
    return "查看更多";
  if (languageCode == "es")
    return "Ver más";
  if (languageCode == "pt")
    return "Ver mais";
  if (languageCode == "id")
    return "Lihat selengkapnya";
  return "View more";
}

GtkWidget* compactReleaseNotesNew(std::string_view notes, std::string_view languageCode,
                                  std::function<void()> showAll) {
  const std::string summary = releaseNotesSummary(notes);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Without text the caller still gets a widget, an empty box with neither label nor button.
  if (summary.empty())
    return column;
  gtk_widget_set_halign(column, GTK_ALIGN_START);
  GtkWidget* label = gtk_label_new(summary.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  // The line limit takes effect only with both wrapping and ellipsizing on, so these three
  // settings belong together.
  gtk_label_set_lines(GTK_LABEL(label), kMaxLines);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_style_context_add_class(gtk_widget_get_style_context(label), "secondary-text");
  gtk_box_pack_start(GTK_BOX(column), label, FALSE, FALSE, 0);
  GtkWidget* button = gtk_button_new_with_label(compactReleaseNotesLabel(languageCode));
  gtk_style_context_add_class(gtk_widget_get_style_context(button), "text-button");
  gtk_widget_set_halign(button, GTK_ALIGN_START);
  useHandCursor(button);
  // The signal connection owns this heap copy: its destroy callback deletes it when the handler
  // goes away, for example with the button.
  auto* action = new std::function<void()>(std::move(showAll));
  g_signal_connect_data(
      button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
        auto* run = static_cast<std::function<void()>*>(data);
        // Calling an empty std::function throws, so a click without an action does nothing.
        if (*run)
          (*run)();
      }),
      action, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
  gtk_box_pack_start(GTK_BOX(column), button, FALSE, FALSE, 0);
  gtk_widget_show_all(column);
  return column;
}

} // namespace tovira
