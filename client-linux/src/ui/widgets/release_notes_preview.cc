/*
 * Cuts release notes down to a short plain summary and shows it above a button for the full text.
 * The notes are first made valid UTF-8, then their white space is collapsed, and ICU counts what
 * is left in user-perceived characters. The widget's label adds a limit of its own in lines, so a
 * summary within the character limit can still be cut on screen.
 */
#include "ui/widgets/release_notes_preview.h"

#include <optional>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "base/text.h"
#include "ui/kit/theme_provider.h"

namespace tovira {

namespace {

constexpr int kMaxCharacters = 500;
constexpr int kMaxLines = 4;
constexpr const char* kEllipsis = "…";

// Needs valid UTF-8, since GLib's stepping trusts the lead byte of each character. A blank is only
// noted when met and written once a visible character follows, which drops leading and trailing
// runs: " a \n b " gives "a b".
std::string collapseWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingBlank = false;
  const gchar* end = text.data() + text.size();
  for (const gchar* p = text.data(); p < end; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    // White space as the notes' producers mean it: Unicode's White_Space (the vertical tab and
    // the next-line control too) and the byte-order mark.
    if (base::isUnicodeSpace(c)) {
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

// The byte offset where the `keep`-th user-perceived character (extended grapheme cluster)
// ends, when `text` has more than `limit` of them; none when it has at most `limit`.
std::optional<std::size_t> cutAfterClusters(const std::string& text, int keep, int limit) {
  // ICU calls do nothing once `status` holds a failure, so the steps can follow each other and be
  // checked together.
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  UBreakIterator* clusters = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_SUCCESS(status))
    ubrk_setUText(clusters, utext, &status);
  std::optional<std::size_t> cut;
  if (U_SUCCESS(status)) {
    int count = 0;
    std::size_t kept = 0;
    ubrk_first(clusters);
    for (int32_t boundary = ubrk_next(clusters); boundary != UBRK_DONE;
         boundary = ubrk_next(clusters)) {
      // Boundaries over a UTF-8 `UText` are byte offsets, ready for `substr`. With `keep` 499 and
      // `limit` 500 the offset is noted at the 499th character but used only if a 501st turns up;
      // a text of exactly 500 runs to the end and stays whole.
      if (++count == keep)
        kept = static_cast<std::size_t>(boundary);
      if (count > limit) {
        cut = kept;
        break;
      }
    }
  } else {
    // Without segmentation no cut is reported, so the caller returns the whole text and the
    // label's line limit is what shortens it.
    g_warning("Could not segment the release notes: %s", u_errorName(status));
  }
  ubrk_close(clusters);
  utext_close(utext);
  return cut;
}

} // namespace

// The validated copy belongs to this function and can be freed once the collapsed text exists. A
// text of 501 characters comes back as 499 and the ellipsis, 500 in all.
std::string releaseNotesSummary(std::string_view notes) {
  gchar* valid = g_utf8_make_valid(notes.data(), static_cast<gssize>(notes.size()));
  const std::string text = collapseWhiteSpace(valid);
  g_free(valid);
  if (auto cut = cutAfterClusters(text, kMaxCharacters - 1, kMaxCharacters))
    return text.substr(0, *cut) + kEllipsis;
  return text;
}

const char* compactReleaseNotesLabel(std::string_view languageCode) {
  if (languageCode == "zh")
    return "查看更多";
  if (languageCode == "es")
    return "Ver más";
  if (languageCode == "pt")
    return "Ver mais";
  if (languageCode == "id")
    return "Lihat selengkapnya";
  // Codes without a match above, the empty one included, get the English label.
  return "View more";
}

CompactReleaseNotes::CompactReleaseNotes(std::string_view notes, std::string_view languageCode,
                                         std::function<void()> showAll)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), summary_(releaseNotesSummary(notes)) {
  // Returns before anything is packed, so the box has no children and takes no space.
  if (summary_.get_text().empty())
    return;
  set_halign(Gtk::ALIGN_START);
  summary_.set_line_wrap(true);
  // The line limit takes effect only together with wrapping and an ellipsize mode, so these three
  // settings belong together.
  summary_.set_lines(kMaxLines);
  summary_.set_ellipsize(Pango::ELLIPSIZE_END);
  summary_.set_xalign(0.0f);
  summary_.get_style_context()->add_class("body-small");
  pack_start(summary_, Gtk::PACK_SHRINK);
  showAll_.set_label(compactReleaseNotesLabel(languageCode));
  showAll_.get_style_context()->add_class("text-button");
  showAll_.set_halign(Gtk::ALIGN_START);
  useHandCursor(showAll_);
  showAll_.signal_clicked().connect([showAll = std::move(showAll)] {
    if (showAll)
      showAll();
  });
  pack_start(showAll_, Gtk::PACK_SHRINK);
  show_all();
}

} // namespace tovira
