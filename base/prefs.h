#pragma once

// The per-user preferences store: typed values (text, 64-bit integer, boolean, text list) by
// key, kept in one JSON document at "$XDG_CONFIG_HOME/tovira/preferences.json".
//
// Reads come from memory and see every change at once. The changes made in one turn of the
// main loop are written together on the next turn, as one atomic replacement of the document
// (a temporary file, flushed, then renamed over it), so a burst of changes costs one write.
// Each change reports, through its task, whether the write that carried it stored it; a write
// that could not be stored undoes the changes it carried, so what is read back afterwards is
// what the disk holds. `flush()` and the destructor write what is pending at once. Keys are
// free text: they embed e-mail addresses, Base64, "=", "[" and blanks. A document that cannot
// be read is moved aside under a new name and reported, never overwritten.
//
// One store per document and process: the composition root opens it and hands it to the
// stores that keep their state in it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async.h"

namespace tovira::base {

class Prefs {
public:
  // Opens the document at `file` (read at once; a missing file is an empty store).
  explicit Prefs(std::filesystem::path file);
  // Writes what is still pending.
  ~Prefs();
  Prefs(const Prefs&) = delete;
  Prefs& operator=(const Prefs&) = delete;

  // "$XDG_CONFIG_HOME/tovira/preferences.json", or "$HOME/.config/..." when the variable is
  // unset, empty or not absolute.
  static std::filesystem::path defaultPath();

  const std::filesystem::path& path() const noexcept { return path_; }

  // A value of another type than asked for reads as none.
  std::optional<std::string> getString(std::string_view key) const;
  std::optional<std::int64_t> getInt(std::string_view key) const;
  std::optional<bool> getBool(std::string_view key) const;
  std::optional<std::vector<std::string>> getStringList(std::string_view key) const;

  // Each applies the change at once and gives whether the write that carries it stored it; on
  // false the change is undone. A store that refuses writes, and a key or value that is not
  // valid UTF-8 (it has no JSON form), give false at once and change nothing.
  Task<bool> setString(std::string_view key, std::string_view value);
  Task<bool> setInt(std::string_view key, std::int64_t value);
  Task<bool> setBool(std::string_view key, bool value);
  Task<bool> setStringList(std::string_view key, const std::vector<std::string>& value);
  // Removing a missing key writes nothing and succeeds (unless the store refuses writes).
  Task<bool> remove(std::string_view key);

  // Writes the pending changes now instead of on the next loop turn (the exit path calls it);
  // gives whether they were stored, true when nothing was pending.
  bool flush();

  bool contains(std::string_view key) const;
  // Keys in stored order; with a prefix only those that start with it.
  std::vector<std::string> keys(std::string_view prefix = {}) const;

  // Set when the document found at opening could not be read: what was wrong, and where the
  // unreadable file was moved (empty when it could not be moved; writes then fail so the file
  // is not lost).
  const std::optional<std::string>& loadProblem() const noexcept { return loadProblem_; }
  const std::filesystem::path& setAsidePath() const noexcept { return setAside_; }

private:
  using Document = nlohmann::ordered_json;

  void load();
  void setAside(const std::string& problem);
  Task<bool> store(std::string_view key, Document value);
  // The task of the write that will carry a change made now, scheduling it if needed.
  Task<bool> pendingWrite();
  bool writePending();
  bool writeDocument(const Document& document);
  const Document* find(std::string_view key) const;

  std::filesystem::path path_;
  Document document_ = Document::object();
  // What the disk holds: a failed write puts the document back to it.
  Document stored_ = Document::object();
  std::optional<Completion<bool>> pending_;
  IdleCallback writeSoon_;
  std::optional<std::string> loadProblem_;
  std::filesystem::path setAside_;
  bool writable_ = true;
};

} // namespace tovira::base
