#pragma once

// Which homepage announcement the user closed: the SHA-256 of its trimmed text in one
// preference, so a closed text stays hidden across restarts until the service publishes a
// different one. Only the latest closed text is kept.

#include <string>
#include <string_view>

#include "base/prefs.h"
#include "base/task.h"

namespace tovira {

class HomepageAnnouncementDismissalStore {
public:
  static constexpr const char* kDigestKey = "tovira.homepage_announcement.dismissed_digest";

  explicit HomepageAnnouncementDismissalStore(base::Prefs& prefs) : prefs_(prefs) {}

  // The trimmed text, or empty when it is blank or was closed; a blank text reads nothing.
  base::Task<std::string> visibleAnnouncement(std::string text) const;
  // Remembers the text as closed; a blank text writes nothing. Fails when the write fails.
  base::Task<void> dismiss(std::string text) const;
  // 64 lower-case hexadecimal digits of the trimmed text's SHA-256.
  static std::string digest(std::string_view text);

private:
  base::Prefs& prefs_;
};

} // namespace tovira
