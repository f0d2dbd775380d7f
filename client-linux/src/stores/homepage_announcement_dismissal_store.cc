/*
 * Shows an announcement unless the digest of its trimmed text equals the one that the last
 * dismissal stored. Both paths trim first, so a change in the surrounding blanks alone does not
 * bring a closed text back.
 */
#include "stores/homepage_announcement_dismissal_store.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/text.h"

namespace tovira {

std::string HomepageAnnouncementDismissalStore::digest(std::string_view text) {
  return base::sha256Hex(base::trimText(text));
}

base::Task<std::string>
HomepageAnnouncementDismissalStore::visibleAnnouncement(std::string text) const {
  std::string trimmed = base::trimText(text);
  if (trimmed.empty())
    co_return std::string();
  const std::string dismissed = prefs_.getString(kDigestKey).value_or("");
  co_return dismissed == digest(trimmed) ? std::string() : trimmed;
}

base::Task<void> HomepageAnnouncementDismissalStore::dismiss(std::string text) const {
  const std::string trimmed = base::trimText(text);
  if (trimmed.empty())
    co_return;
  base::Task<bool> write = prefs_.setString(kDigestKey, digest(trimmed));
  // A write that reports false becomes an exception, so the caller cannot take it for a remembered
  // dismissal.
  if (!co_await write)
    throw base::StateError("the announcement dismissal could not be saved");
}

} // namespace tovira
