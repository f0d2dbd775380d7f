#pragma once

// The ticker's dismissals: which message revisions the user closed, for one scope (a signed-in
// session or the guest), in one preference. One store per process, made by the composition
// root and shared by every ticker bar; a change of scope replaces the stored keys at once.

#include <string>
#include <vector>

#include "base/prefs.h"

namespace tovira {

class TickerDismissalStore {
public:
  static constexpr const char* kPreferenceKey = "tov.ticker.dismissed.v1";

  explicit TickerDismissalStore(base::Prefs& prefs) : prefs_(prefs) {}
  TickerDismissalStore(const TickerDismissalStore&) = delete;
  TickerDismissalStore& operator=(const TickerDismissalStore&) = delete;

  // Makes `scope` the current one: its stored keys when the preference holds that scope,
  // otherwise none, written back at once. Nothing happens when it already is the current one.
  void ensureScope(const std::string& scope);
  // Adds the key (at once, in memory) and saves; a failed save leaves it in memory only.
  void dismiss(const std::string& key);
  bool dismissed(const std::string& key) const;

  const std::string& scope() const { return scope_; }
  bool loaded() const { return loaded_; }

private:
  void save();

  base::Prefs& prefs_;
  std::string scope_;
  bool loaded_ = false;
  // In the order they were added, each once.
  std::vector<std::string> keys_;
};

} // namespace tovira
