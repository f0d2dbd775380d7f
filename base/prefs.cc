/*
 * Keeps preferences as one JSON object in memory, read from a file at construction and written
 * back whole. Getters look only at the object in memory, so a change shows at once, before it
 * reaches the disk. Changes made before the next write share one pending completion, and a
 * callback on the main loop or a flush settles them together. A failed write takes the object back
 * to the last state that was loaded or stored. A file that can be neither read nor moved aside
 * turns writing off, and later changes are then refused.
 */
#include "base/prefs.h"

#include "base/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <glib.h>

namespace tovira::base {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderName = "tovira";
constexpr const char* kFileName = "preferences.json";

std::string timestampUtc() {
  GDateTime* now = g_date_time_new_now_utc();
  gchar* text = g_date_time_format(now, "%Y%m%dT%H%M%SZ");
  std::string result = text ? text : "unknown";
  g_free(text);
  g_date_time_unref(now);
  return result;
}

} // namespace

// The loaded state is also the first rollback point, so a first write that fails restores what was
// loaded.
Prefs::Prefs(fs::path file) : path_(std::move(file)) {
  load();
  stored_ = document_;
}

// Changes still waiting for the loop are written here, since the idle callback goes away with the
// object.
Prefs::~Prefs() {
  flush();
}

fs::path Prefs::defaultPath() {
  fs::path base;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored as if unset: "conf" with HOME "/home/u" gives
  // "/home/u/.config/tovira/preferences.json".
  if (config && *config && fs::path(config).is_absolute()) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : g_get_home_dir()) / ".config";
  }
  return base / kFolderName / kFileName;
}

void Prefs::load() {
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(path_.c_str(), &contents, &length, &error)) {
    // No file (or no folder) yet: an empty store that writes create.
    const bool missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT) ||
                         g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOTDIR);
    if (!missing) {
      // Something is there that we cannot read: leave it alone and refuse to replace it.
      loadProblem_ = std::string("cannot read preferences: ") + error->message;
      writable_ = false;
      g_warning("Preferences at %s cannot be read (%s); changes will not be saved", path_.c_str(),
                error->message);
    }
    g_error_free(error);
    return;
  }
  std::string text(contents, length);
  g_free(contents);

  // With exceptions off, malformed text comes back as a discarded value. An empty file takes that
  // path too and is set aside.
  Document parsed = Document::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    setAside("the preferences file is not valid JSON");
  } else if (!parsed.is_object()) {
    setAside(std::string("the preferences file holds a JSON ") + parsed.type_name() +
             " instead of an object");
  } else {
    document_ = std::move(parsed);
  }
}

// Moves an unreadable document out of the way under a name that keeps it for the user, and
// starts empty. If it cannot be moved, writes stay refused so the file is never overwritten.
void Prefs::setAside(const std::string& problem) {
  const std::string stem = path_.string() + ".corrupt-" + timestampUtc();
  std::string target = stem;
  // A second file set aside within the same second gets the suffix "-2", the next "-3". The link
  // itself is examined, so a dangling symlink also counts as a name in use.
  for (int n = 2; fs::exists(fs::symlink_status(target)) && n < 1000; ++n) {
    target = stem + "-" + std::to_string(n);
  }
  if (::rename(path_.c_str(), target.c_str()) == 0) {
    setAside_ = target;
    loadProblem_ = problem;
    g_warning("Preferences at %s could not be read (%s); the file was moved to %s and the "
              "store starts empty",
              path_.c_str(), problem.c_str(), target.c_str());
  } else {
    // Saved first, because the string building and logging below may change errno.
    const int code = errno;
    loadProblem_ = problem + "; moving it aside failed: " + std::strerror(code);
    writable_ = false;
    g_warning("Preferences at %s could not be read (%s) nor moved aside (%s); changes will "
              "not be saved",
              path_.c_str(), problem.c_str(), std::strerror(code));
  }
}

// The pointer leads into the live document, so it must not be kept across a change, a write or a
// wait. A key holding JSON null is found, though every typed getter gives none for it.
const Prefs::Document* Prefs::find(std::string_view key) const {
  const auto it = document_.find(std::string(key));
  return it == document_.end() ? nullptr : &*it;
}

std::optional<std::string> Prefs::getString(std::string_view key) const {
  const Document* value = find(key);
  if (!value || !value->is_string())
    return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int64_t> Prefs::getInt(std::string_view key) const {
  const Document* value = find(key);
  if (!value)
    return std::nullopt;
  // The JSON reader files non-negative numbers as unsigned; both are integers to us, reals
  // are not.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    return value->get<std::int64_t>();
  }
  if (value->is_number_unsigned()) {
    const auto unsignedValue = value->get<std::uint64_t>();
    // 9223372036854775807 still fits; 9223372036854775808 would turn negative in the cast, so it
    // reads as none.
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(unsignedValue);
  }
  return std::nullopt;
}

std::optional<bool> Prefs::getBool(std::string_view key) const {
  const Document* value = find(key);
  if (!value || !value->is_boolean())
    return std::nullopt;
  return value->get<bool>();
}

std::optional<std::vector<std::string>> Prefs::getStringList(std::string_view key) const {
  const Document* value = find(key);
  if (!value || !value->is_array())
    return std::nullopt;
  std::vector<std::string> list;
  list.reserve(value->size());
  // One item that is not a string rejects the whole list, while an empty array gives an empty list
  // rather than none.
  for (const auto& item : *value) {
    if (!item.is_string())
      return std::nullopt;
    list.push_back(item.get<std::string>());
  }
  return list;
}

Task<bool> Prefs::setString(std::string_view key, std::string_view value) {
  return store(key, Document(std::string(value)));
}

Task<bool> Prefs::setInt(std::string_view key, std::int64_t value) {
  return store(key, Document(value));
}

Task<bool> Prefs::setBool(std::string_view key, bool value) {
  return store(key, Document(value));
}

Task<bool> Prefs::setStringList(std::string_view key, const std::vector<std::string>& value) {
  Document list = Document::array();
  for (const auto& item : value)
    list.push_back(item);
  return store(key, std::move(list));
}

Task<bool> Prefs::remove(std::string_view key) {
  // Removing an absent key needs no write and succeeds at once; a store that refuses writes
  // answers false.
  if (!find(key) || !writable_)
    return completedTask(writable_);
  document_.erase(std::string(key));
  return pendingWrite();
}

bool Prefs::contains(std::string_view key) const {
  return find(key) != nullptr;
}

std::vector<std::string> Prefs::keys(std::string_view prefix) const {
  std::vector<std::string> result;
  for (const auto& item : document_.items()) {
    // A key shorter than the prefix simply fails to match, and an empty prefix matches every key.
    if (std::string_view(item.key()).substr(0, prefix.size()) == prefix) {
      result.push_back(item.key());
    }
  }
  return result;
}

Task<bool> Prefs::store(std::string_view key, Document value) {
  // Refused before the document is touched, so memory never shows a value that cannot be saved.
  if (!writable_)
    return completedTask(false);
  try {
    // Text that is not UTF-8 has no JSON form; refuse it now rather than fail the whole write
    // it would share with other changes.
    (void)Document{{std::string(key), value}}.dump();
  } catch (const nlohmann::json::exception&) {
    g_warning("Preferences not saved: a key or value is not valid UTF-8");
    return completedTask(false);
  }
  document_[std::string(key)] = std::move(value);
  return pendingWrite();
}

Task<bool> Prefs::pendingWrite() {
  // Only the first change of a batch schedules a write; later ones get a task on the same
  // completion. Setting one key twice before the write stores the last value, and both callers get
  // the same result.
  if (!pending_) {
    pending_.emplace();
    // Default priority instead of the idle default keeps other busy sources from putting the write
    // off indefinitely.
    writeSoon_.start([this] { writePending(); }, G_PRIORITY_DEFAULT);
  }
  return pending_->task();
}

bool Prefs::flush() {
  writeSoon_.cancel();
  return writePending();
}

bool Prefs::writePending() {
  if (!pending_)
    return true;
  // The batch is detached before anything else, so a change made in response to its completion
  // opens a new batch with its own write.
  Completion<bool> written = std::move(*pending_);
  pending_.reset();
  const bool stored = writeDocument(document_);
  if (stored) {
    stored_ = document_;
  } else {
    // The rollback drops every change of the batch, matching the single false all its callers
    // receive.
    document_ = stored_;
  }
  written.complete(stored);
  return stored;
}

bool Prefs::writeDocument(const Document& document) {
  if (!writable_)
    return false;
  std::string text;
  try {
    text = document.dump(2);
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 has no JSON form; refuse it rather than store something else.
    g_warning("Preferences not saved: a key or value is not valid UTF-8");
    return false;
  }
  text += '\n';

  try {
    ensurePrivateDirectory(path_.parent_path());
    writeFileAtomic(path_, text, AtomicWriteOptions{0600});
  } catch (const Error& e) {
    g_warning("Preferences not saved: %s", e.message().c_str());
    return false;
  }
  return true;
}

} // namespace tovira::base
