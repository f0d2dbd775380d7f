/*
 * Holds the dismissed keys of one scope in memory and mirrors them to a single JSON preference.
 * `ensureScope` has to run before `dismiss`, because `save` writes whatever scope is current and
 * replaces the whole document.
 */
#include "stores/ticker_dismissal_store.h"

#include <algorithm>

#include "base/json.h"
#include "base/task.h"
#include "models/json_readers.h"

namespace tovira {

void TickerDismissalStore::ensureScope(const std::string& scope) {
  if (loaded_ && scope_ == scope)
    return;
  keys_.clear();
  const auto stored = base::tryParseJson(prefs_.getString(kPreferenceKey).value_or(""));
  if (stored && stored->is_object()) {
    const Json& storedScope = detail::valueAt(*stored, "scope");
    const Json& keys = detail::valueAt(*stored, "keys");
    if (storedScope.is_string() && storedScope.get<std::string>() == scope && keys.is_array())
      for (const Json& key : keys) {
        // An entry that is not a string is turned into text first, so the duplicate check compares
        // the form that is kept.
        std::string text = key.is_string() ? key.get<std::string>() : detail::jsonText(key);
        if (std::find(keys_.begin(), keys_.end(), text) == keys_.end())
          keys_.push_back(std::move(text));
      }
  }
  scope_ = scope;
  loaded_ = true;
  save();
}

void TickerDismissalStore::dismiss(const std::string& key) {
  if (!dismissed(key))
    keys_.push_back(key);
  // Runs for a known key too, which gives a write that was refused earlier another try.
  save();
}

bool TickerDismissalStore::dismissed(const std::string& key) const {
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

void TickerDismissalStore::save() {
  base::Json document = base::Json::object();
  document["scope"] = scope_;
  document["keys"] = keys_;
  // A store that refuses the write keeps the dismissals for this run only.
  base::detach(prefs_.setString(kPreferenceKey, base::encodeJson(document)), "Ticker dismissals");
}

} // namespace tovira
