#pragma once

// The per-user preferences store: typed values (text, 64-bit integer, boolean, text list) by
// key, kept in one JSON document at "$XDG_CONFIG_HOME/tovira/preferences.json".
//
// Reads come from memory. Every write goes straight to disk (a temporary file, flushed, then
// renamed over the document) and reports whether it was stored; a write that could not be
// stored leaves the store as it was, so what is read back is always what the disk holds. Keys
// are free text: they embed e-mail addresses, Base64, "=", "[" and blanks. A document that
// cannot be read is moved aside under a new name and reported, never overwritten.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovira::base {

class Prefs {
public:
  // Opens the document at `file` (read at once; a missing file is an empty store).
  explicit Prefs(std::filesystem::path file);
  Prefs(const Prefs&) = delete;
  Prefs& operator=(const Prefs&) = delete;

  // The process-wide store at `defaultPath()`, opened on first use.
  static Prefs& shared();
  // Drops the process-wide store so the next `shared()` opens `defaultPath()` afresh. For
  // tests that change the configuration folder; references taken earlier become invalid.
  static void resetShared();
  // "$XDG_CONFIG_HOME/tovira/preferences.json", or "$HOME/.config/..." when the variable is
  // unset, empty or not absolute.
  static std::filesystem::path defaultPath();

  const std::filesystem::path& path() const noexcept { return path_; }

  // A value of another type than asked for reads as none.
  std::optional<std::string> getString(std::string_view key) const;
  std::optional<std::int64_t> getInt(std::string_view key) const;
  std::optional<bool> getBool(std::string_view key) const;
  std::optional<std::vector<std::string>> getStringList(std::string_view key) const;

  // Each gives whether the change reached the disk; on false nothing changed.
  bool setString(std::string_view key, std::string_view value);
  bool setInt(std::string_view key, std::int64_t value);
  bool setBool(std::string_view key, bool value);
  bool setStringList(std::string_view key, const std::vector<std::string>& value);
  // Removing a missing key writes nothing and succeeds (unless the store refuses writes).
  bool remove(std::string_view key);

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
  bool store(std::string_view key, Document value);
  bool writeDocument(const Document& document);
  const Document* find(std::string_view key) const;

  std::filesystem::path path_;
  Document document_ = Document::object();
  std::optional<std::string> loadProblem_;
  std::filesystem::path setAside_;
  bool writable_ = true;
};

} // namespace tovira::base
