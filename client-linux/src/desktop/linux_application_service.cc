/*
 * Turns desktop entries into a list of applications, each with an executable path and a process
 * name that is looked up among the names found under /proc. A listing goes through the application
 * folders in order, resolves each Exec line to a program, keeps one application per process name
 * and sorts the result. A picked file skips the entries but goes through the same path
 * normalization and process name check. Nothing is cached between calls, so each listing reads the
 * folders and the running processes again.
 */
#include "desktop/linux_application_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <system_error>
#include <utility>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "models/routing.h"
#include "models/utf16.h"

namespace tovira {

namespace fs = std::filesystem;

namespace detail {

namespace {

constexpr std::string_view kDesktopGroup = "[Desktop Entry]";
// A desktop entry is a few kilobytes; anything far larger is not one.
constexpr std::uint64_t kMaxDesktopEntryBytes = 1024 * 1024;

// A variable that is unset, empty or blank gives nothing, so `_applicationDirectories` treats
// these cases alike.
std::optional<std::string> trimmedEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  std::string trimmed = base::trimText(value);
  if (trimmed.empty())
    return std::nullopt;
  return trimmed;
}

// Ends a line at LF, CR or CRLF, the last taken as one break: "a\r\nb\n" gives "a" and "b". A
// break at the very end adds no empty line.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
      start = i + 1;
    }
  }
  if (start < text.size())
    lines.emplace_back(text.substr(start));
  return lines;
}

// Whether a regular file (links followed, as an existence test of a PATH candidate does) is at
// `path`.
bool fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The UTF-8 length of the character that starts `text` at `at` (1 for a byte that starts none).
std::size_t characterLength(std::string_view text, std::size_t at) {
  auto byte = static_cast<unsigned char>(text[at]);
  // The high bits of the first byte tell the length: 0xC3 >> 5 is 0x6, so that character takes two
  // bytes.
  std::size_t length = byte < 0x80         ? 1
                       : byte >> 5 == 0x6  ? 2
                       : byte >> 4 == 0xE  ? 3
                       : byte >> 3 == 0x1E ? 4
                                           : 1;
  // A character cut off by the end of the text is shortened to the bytes left, so the caller's
  // position never passes the end.
  return std::min(length, text.size() - at);
}

} // namespace

// One pass with two pieces of state, the open quote and a pending backslash. The backslash is
// tested first, so an escaped quote or blank becomes part of the word, also inside single quotes.
// For example, "/opt/My App/run" in double quotes followed by %U gives two words, the first with
// its blank and without the quotes.
std::vector<std::string> _splitDesktopCommand(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  bool escaped = false;
  for (std::size_t at = 0; at < command.size();) {
    std::size_t length = characterLength(command, at);
    std::string_view character = command.substr(at, length);
    at += length;
    if (escaped) {
      word += character;
      escaped = false;
    } else if (character == "\\") {
      escaped = true;
    } else if (quote == 0 && (character == "\"" || character == "'")) {
      quote = character[0];
    } else if (quote == 0 && base::trimView(character).empty()) {
      // Runs of blanks make no empty words, and neither does an empty pair of quotes, which only
      // changes `quote` and adds nothing to `word`.
      if (!word.empty())
        words.push_back(std::move(word));
      word.clear();
    } else if (quote != 0 && character.size() == 1 && character[0] == quote) {
      quote = 0;
    } else {
      word += character;
    }
  }
  // A backslash at the very end has nothing to escape and is kept as a character.
  if (escaped)
    word += '\\';
  if (!word.empty())
    words.push_back(std::move(word));
  return words;
}

// Gives the program's path, or an empty string when the command names none that can be found. With
// "foo %U" and the search path "/usr/local/bin:/usr/bin", it tries /usr/local/bin/foo, then
// /usr/bin/foo, and the first regular file wins.
std::string _linuxExecutableFromDesktopCommand(std::string_view command,
                                               std::string_view pathValue) {
  std::vector<std::string> words = _splitDesktopCommand(command);
  std::size_t program = 0;
  if (!words.empty() && linuxProcessNameFromPath(words[0]) == "env") {
    // `env` is only a launcher, so its options and assignments are passed over: in "env -i LANG=C
    // foo" the program is word 3, "foo".
    program = 1;
    while (program < words.size() &&
           (words[program].starts_with('-') || words[program].find('=') != std::string::npos))
      ++program;
  }
  if (program >= words.size())
    return {};
  const std::string& name = words[program];
  // A field code is no program name, and a bare shell name would stand for the shell instead of
  // the application it starts.
  if (name.find('%') != std::string::npos || name == "sh" || name == "bash")
    return {};
  if (name.starts_with('/'))
    return normalizeLinuxApplicationPath(name);
  std::size_t start = 0;
  // `start` ends at size + 1 after the last entry, which stops the loop; `<=` still lets an empty
  // last entry be looked at and skipped.
  while (start <= pathValue.size()) {
    std::size_t end = pathValue.find(':', start);
    if (end == std::string_view::npos)
      end = pathValue.size();
    std::string entry = base::trimText(pathValue.substr(start, end - start));
    start = end + 1;
    if (entry.empty())
      continue;
    std::string candidate = entry + "/" + name;
    if (fileExists(candidate))
      return normalizeLinuxApplicationPath(candidate);
  }
  return {};
}

// Gives nothing unless the entry is a visible application whose program resolves to an absolute
// path with a valid process name. Only the main group is read, so the Name and Exec of an action
// group further down cannot replace the application's own.
std::optional<LinuxApplicationInfo>
_linuxApplicationFromDesktopEntry(std::string_view text, std::string_view pathValue,
                                  const std::set<std::string>& running) {
  std::map<std::string, std::string> values;
  bool inDesktopGroup = false;
  for (const std::string& rawLine : splitLines(text)) {
    std::string line = base::trimText(rawLine);
    if (line.starts_with('[') && line.ends_with(']')) {
      inDesktopGroup = line == kDesktopGroup;
      continue;
    }
    if (!inDesktopGroup || line.empty() || line.starts_with('#'))
      continue;
    // The first equals sign splits the line, so "Exec=env A=b foo" keeps "env A=b foo" as its
    // value.
    std::size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0)
      continue;
    // The first value of a key counts.
    values.emplace(base::trimText(std::string_view(line).substr(0, equals)),
                   base::trimText(std::string_view(line).substr(equals + 1)));
  }
  // A missing key reads as empty text: without Type the entry is refused, while without Hidden or
  // NoDisplay it stays visible.
  auto value = [&](const char* key) {
    auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
  };
  if (value("Type") != "Application" || base::lowerText(value("Hidden")) == "true" ||
      base::lowerText(value("NoDisplay")) == "true")
    return std::nullopt;
  std::string executable = _linuxExecutableFromDesktopCommand(value("Exec"), pathValue);
  if (!executable.starts_with('/'))
    return std::nullopt;
  std::string processName = linuxProcessNameFromPath(executable);
  if (!isValidLinuxProcessName(processName))
    return std::nullopt;
  std::string name = base::trimText(value("Name"));
  return LinuxApplicationInfo{
      .displayName = name.empty() ? processName : name,
      .executablePath = executable,
      .processName = processName,
      .running = running.contains(processName),
  };
}

// Two names are collected per process because the kernel cuts "comm" to 15 characters, while the
// "exe" link holds the full file name. "comm" is read first, so it still counts when the link of
// another user's process may not be read.
std::set<std::string> _runningLinuxProcesses(const fs::path& procRoot) {
  std::set<std::string> names;
  std::error_code missing;
  if (!fs::exists(procRoot, missing))
    return names;
  for (const fs::directory_entry& entry : fs::directory_iterator(procRoot)) {
    std::string part = entry.path().filename().string();
    // Process folders have all-digit names; other entries such as "self" or "meminfo" are passed
    // over.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::error_code error;
    if (!entry.is_directory(error) || entry.is_symlink(error))
      continue;
    try {
      std::string comm = base::trimText(base::readFile(entry.path() / "comm"));
      if (isValidLinuxProcessName(comm))
        names.insert(comm);
      fs::path exe = fs::read_symlink(entry.path() / "exe");
      std::string name = linuxProcessNameFromPath(exe.string());
      if (isValidLinuxProcessName(name))
        names.insert(name);
    } catch (const base::FileSystemError&) {
      // The process ended or its files may not be read: what was found stays.
    } catch (const fs::filesystem_error&) {
    }
  }
  return names;
}

// The user's own folder comes first, and `listNow` keeps the first entry of a process name, so
// this order decides which entry wins. HOME matters only when XDG_DATA_HOME gives nothing; without
// both, the two system folders remain.
std::vector<fs::path> _applicationDirectories() {
  std::vector<fs::path> directories;
  if (auto dataHome = trimmedEnv("XDG_DATA_HOME")) {
    directories.emplace_back(*dataHome + "/applications");
  } else if (auto home = trimmedEnv("HOME")) {
    directories.emplace_back(*home + "/.local/share/applications");
  }
  directories.emplace_back("/usr/local/share/applications");
  directories.emplace_back("/usr/share/applications");
  return directories;
}

namespace {

// The running names and PATH are read once up front, so all entries of one listing are judged
// against the same state.
std::vector<LinuxApplicationInfo> listNow() {
  std::set<std::string> running = _runningLinuxProcesses();
  const char* pathEnv = std::getenv("PATH");
  std::string pathValue = pathEnv ? pathEnv : "";

  std::vector<LinuxApplicationInfo> kept;
  std::map<std::string, std::size_t> byProcess;
  for (const fs::path& directory : _applicationDirectories()) {
    std::error_code error;
    if (!fs::is_directory(directory, error))
      continue;
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory))
      entries.push_back(entry.path());
    // Directory order is the file system's; a fixed order keeps "first found" stable.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& path : entries) {
      if (path.extension() != ".desktop")
        continue;
      std::optional<LinuxApplicationInfo> application;
      try {
        // Only regular files, never a link: a link inside an application folder is not read.
        std::string text = base::readFileNoFollow(
            path,
            {.requireRegularFile = true, .owner = std::nullopt, .maxSize = kMaxDesktopEntryBytes});
        if (!base::isValidUtf8(text))
          continue;
        application = _linuxApplicationFromDesktopEntry(text, pathValue, running);
      } catch (const base::FileSystemError&) {
        continue;
      }
      if (!application)
        continue;
      std::string key = base::trimText(application->processName);
      auto found = byProcess.find(key);
      if (found == byProcess.end()) {
        // An index is stored because `kept` may move its elements as it grows, which would break a
        // pointer or reference.
        byProcess.emplace(key, kept.size());
        kept.push_back(std::move(*application));
      } else if (application->running && !kept[found->second].running) {
        kept[found->second] = std::move(*application);
      }
    }
  }
  // Running applications come first, then lower-cased names in UTF-16 unit order, then process
  // names. The process name settles equal display names, so the order does not hang on the folder
  // an entry came from.
  std::stable_sort(
      kept.begin(), kept.end(), [](const LinuxApplicationInfo& a, const LinuxApplicationInfo& b) {
        if (a.running != b.running)
          return a.running;
        std::u16string nameA = toUtf16(base::lowerText(a.displayName));
        std::u16string nameB = toUtf16(base::lowerText(b.displayName));
        if (nameA != nameB)
          return nameA < nameB;
        return toUtf16(base::trimText(a.processName)) < toUtf16(base::trimText(b.processName));
      });
  return kept;
}

} // namespace

} // namespace detail

base::Task<std::vector<LinuxApplicationInfo>>
NativeLinuxApplicationService::listApplications() const {
  // There is no wait inside `listNow`, so the whole scan runs on the thread that resumes this
  // coroutine.
  co_return detail::listNow();
}

base::Task<std::optional<LinuxApplicationInfo>>
NativeLinuxApplicationService::pickExecutable() const {
  // The copy lives in the coroutine's frame, so the chooser stays valid while the dialog is open,
  // and no member is read after the wait.
  ExecutableChooser choose = chooseExecutable_;
  std::optional<std::string> chosen = co_await choose();
  if (!chosen)
    co_return std::nullopt;
  std::string path = normalizeLinuxApplicationPath(*chosen);
  std::string processName = linuxProcessNameFromPath(path);
  if (!path.starts_with('/') || !isValidLinuxProcessName(processName))
    throw base::FormatError("invalid Linux executable");
  // The `error_code` overloads keep `fs::filesystem_error` from escaping: a path that cannot be
  // examined is reported as not existing, like a dangling link.
  std::error_code error;
  if (!fs::exists(path, error) || fs::is_directory(path, error))
    throw base::FileSystemError("selected executable does not exist", path);
  co_return LinuxApplicationInfo{
      .displayName = processName,
      .executablePath = path,
      .processName = processName,
      .running = detail::_runningLinuxProcesses().contains(processName),
  };
}

} // namespace tovira
