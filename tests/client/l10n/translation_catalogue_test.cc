// Keeps the translation catalogue complete: every language holds exactly the English keys with
// the same placeholders, and every key the program looks up exists.
#include "l10n/translations.h"
#include "models/json_readers.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

using namespace tovira;
namespace fs = std::filesystem;

namespace {

// The exact number of English entries. Adding or removing a key means changing this number as
// well, or the English test fails.
constexpr std::size_t kCatalogueSize = 804;

// Wordings the pages use on purpose without a catalogue entry: they show in English everywhere.
const std::set<std::string, std::less<>> kUntranslatedWordings = {
    "Confirm password", "Expires", "Password changed",  "Please enter current password",
    "Reset password",   "Retry",   "Switching mode...", "Unable to open TOVIRA website: {error}",
    "Username"};

// The placeholder names the catalogue's texts may use.
const std::set<std::string, std::less<>> kPlaceholderNames = {
    "action", "bandwidth", "build",   "count",   "date",    "days",  "domain",
    "done",   "end",       "error",   "limit",   "minutes", "name",  "node",
    "os",     "page",      "percent", "plan",    "port",    "scene", "seconds",
    "start",  "time",      "total",   "traffic", "used",    "value", "version"};

// Points into the source tree, so that tree has to be present when the tests run, not only when
// they are built.
fs::path poDirectory() {
  return fs::path(TOVIRA_SOURCE_DIR) / "client-linux" / "po";
}

// The "{name}" placeholders of a text, plus the count of braces that belong to none, so a
// mangled placeholder ("{count", "{cuenta}") shows as a difference too.
struct Placeholders {
  // A multiset, because a placeholder used twice in the English text must also appear twice in the
  // translation. The order in which they appear does not matter.
  std::multiset<std::string> names;
  std::size_t strayBraces = 0;
  bool operator==(const Placeholders&) const = default;
};

Placeholders placeholdersOf(std::string_view text) {
  Placeholders result;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == '{') {
      // The search stops at either kind of brace. In "{a{b}" the first brace is a stray and "{b}"
      // is still read as a name, while "{}" counts as two strays because the name between them is
      // empty.
      std::size_t end = text.find_first_of("{}", at + 1);
      if (end != std::string_view::npos && text[end] == '}' && end > at + 1) {
        result.names.emplace(text.substr(at + 1, end - at - 1));
        at = end + 1;
        continue;
      }
      ++result.strayBraces;
    } else if (text[at] == '}') {
      ++result.strayBraces;
    }
    ++at;
  }
  return result;
}

// Names come out sorted, not in text order: "{used} / {total}" gives "[{total}{used}]". The stray
// count is added only when it is not zero.
std::string describe(const Placeholders& placeholders) {
  std::string text = "[";
  for (const auto& name : placeholders.names)
    text += "{" + name + "}";
  if (placeholders.strayBraces)
    text += " +" + std::to_string(placeholders.strayBraces) + " stray";
  return text + "]";
}

// A key that a `t(language, "key", ...)` call in the sources looks up.
struct KeyUse {
  std::string key;
  // File and line of the call, such as "x.cc:2", for the failure message.
  std::string where;
};

// Reads the C++ string literal (adjacent literals joined) that starts at `at`, if one does.
std::optional<std::string> readStringLiteral(std::string_view source, std::size_t& at) {
  std::string value;
  // Tells an empty literal from no literal at all, since both leave the value empty.
  bool any = false;
  while (true) {
    // Blanks are skipped on a copy, so `at` stays right behind the last literal when no other one
    // follows.
    std::size_t start = at;
    while (start < source.size() && std::isspace(static_cast<unsigned char>(source[start]))) {
      ++start;
    }
    if (start < source.size() && source.substr(start).starts_with("u8\""))
      start += 2;
    if (start >= source.size() || source[start] != '"')
      break;
    std::size_t i = start + 1;
    for (; i < source.size() && source[i] != '"'; ++i) {
      if (source[i] != '\\' || i + 1 >= source.size()) {
        value += source[i];
        continue;
      }
      // Stepping onto the escaped character here keeps an escaped quote from ending the literal.
      const char escaped = source[++i];
      switch (escaped) {
      case 'n':
        value += '\n';
        break;
      case 't':
        value += '\t';
        break;
      default:
        value += escaped;
        break; // \" \\ \' \?
      }
    }
    // The closing quote is missing, so the whole read fails, even if earlier literals were already
    // joined.
    if (i >= source.size())
      return std::nullopt;
    at = i + 1;
    any = true;
  }
  if (!any)
    return std::nullopt;
  return value;
}

// Finds `t(<language>, "<key>"` calls: the language argument may itself hold calls and commas
// inside parentheses or braces; the key must be a literal for the call to count.
std::vector<KeyUse> translationKeysIn(std::string_view source, const std::string& file) {
  std::vector<KeyUse> uses;
  auto identifierChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  };
  for (std::size_t at = source.find("t("); at != std::string_view::npos;
       at = source.find("t(", at + 1)) {
    // "t(" also ends names such as "format(" and "split(", and it may be a method call after "."
    // or "->". None of these is a lookup, but "tovira::t(" is, so a colon in front is allowed.
    if (at > 0 &&
        (identifierChar(source[at - 1]) || source[at - 1] == '.' || source[at - 1] == '>')) {
      continue;
    }
    std::size_t i = at + 2;
    // Counts the brackets opened inside the language argument. In `t(normalize(get("a", "b")),
    // "Key")` the comma between "a" and "b" is met at depth 2 and passed over; the one before
    // "Key" is met at depth 0 and ends the argument.
    int depth = 0;
    bool inString = false;
    for (; i < source.size(); ++i) {
      const char c = source[i];
      // Commas and brackets inside a string are text, so they must not end the argument or change
      // the depth.
      if (inString) {
        if (c == '\\')
          ++i;
        else if (c == '"')
          inString = false;
        continue;
      }
      if (c == '"')
        inString = true;
      else if (c == '(' || c == '{' || c == '[')
        ++depth;
      else if (c == ')' || c == '}' || c == ']') {
        // A closing bracket at depth 0 belongs to the call itself, which then has no second
        // argument.
        if (depth-- == 0)
          break;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    if (i >= source.size() || source[i] != ',')
      continue;
    ++i;
    if (auto key = readStringLiteral(source, i)) {
      // Newlines before the call are counted, so the line is where the call starts, even if its
      // key stands further down.
      const auto line = std::count(source.begin(), source.begin() + at, '\n') + 1;
      uses.push_back({*key, file + ":" + std::to_string(line)});
    }
  }
  return uses;
}

// The result of the search is dereferenced unchecked, so the English catalogue must be compiled
// in.
const TranslationCatalog& english() {
  return *appTranslationCatalogs().find("en");
}

TEST(TranslationCatalogue, EnglishHoldsEveryKeyOnceWithItsPlaceholders) {
  const auto& catalog = english();
  EXPECT_EQ(catalog.size(), kCatalogueSize);
  std::set<std::string_view> seen;
  for (const auto& [key, text] : catalog.entries()) {
    // The entries are walked as a list because a lookup by key would not reveal a key that is
    // listed twice.
    EXPECT_TRUE(seen.insert(key).second) << "duplicate key: " << key;
    EXPECT_FALSE(text.empty()) << key;
    EXPECT_FALSE(kUntranslatedWordings.contains(key)) << key << " must stay out of the catalogue";
    const Placeholders inKey = placeholdersOf(key);
    const Placeholders inText = placeholdersOf(text);
    // Symbolic keys carry no placeholders; a wording key keeps its own in the English text.
    if (!inKey.names.empty()) {
      EXPECT_EQ(inText, inKey) << key << " → " << text;
    }
    // Also covers the symbolic keys, for which the comparison above is skipped.
    EXPECT_EQ(inText.strayBraces, 0u) << text;
    for (const auto& name : inText.names) {
      EXPECT_TRUE(kPlaceholderNames.contains(name))
          << "unknown placeholder {" << name << "} in " << text;
    }
  }
}

class LanguageCatalogue : public ::testing::TestWithParam<std::string_view> {
protected:
  // The compiled catalogue of the language; a missing Portuguese, Indonesian or Chinese file
  // only skips (naming it), anything else missing fails.
  void SetUp() override {
    const std::string_view language = GetParam();
    file_ = poDirectory() / (std::string(language) + ".po");
    catalog_ = appTranslationCatalogs().find(language);
    // A catalogue that was compiled in is enough. The file is looked for only to explain why there
    // is none.
    if (catalog_ != nullptr)
      return;
    if (fs::exists(file_)) {
      FAIL() << file_ << " exists but was not compiled in: reconfigure the build";
    } else if (language == "pt" || language == "id" || language == "zh") {
      GTEST_SKIP() << "translation file " << file_ << " is missing";
    } else {
      FAIL() << "translation file " << file_ << " is missing";
    }
  }

  fs::path file_;
  // Borrowed from the compiled catalogues. The test bodies use it without a null check, because a
  // fatal failure or a skip in SetUp() keeps them from running.
  const TranslationCatalog* catalog_ = nullptr;
};

TEST_P(LanguageCatalogue, HoldsExactlyTheEnglishKeysInTheirOrder) {
  const auto* catalog = catalog_;
  const auto& reference = english();
  std::vector<std::string_view> missing;
  std::vector<std::string_view> extra;
  for (const auto& [key, text] : reference.entries()) {
    if (!catalog->contains(key))
      missing.push_back(key);
  }
  for (const auto& [key, text] : catalog->entries()) {
    if (!reference.contains(key))
      extra.push_back(key);
  }
  for (auto key : missing)
    ADD_FAILURE() << GetParam() << " misses \"" << key << "\"";
  for (auto key : extra)
    ADD_FAILURE() << GetParam() << " has the extra key \"" << key << "\"";
  // Order is compared only once the keys agree, since one missing key would shift the entries
  // after it. If the sizes still differ, a key is listed twice, and the ASSERT stops before the
  // loop could index past the shorter list.
  if (missing.empty() && extra.empty()) {
    ASSERT_EQ(catalog->size(), reference.size()) << "duplicate keys";
    for (std::size_t i = 0; i < reference.size(); ++i) {
      if (catalog->entries()[i].first != reference.entries()[i].first) {
        ADD_FAILURE() << GetParam() << " is out of order at entry " << i << ": \""
                      << catalog->entries()[i].first << "\" where \""
                      << reference.entries()[i].first << "\" belongs";
        // One report is enough, as a single displaced entry usually puts its neighbours out of
        // place too.
        break;
      }
    }
  }
}

TEST_P(LanguageCatalogue, EveryTextKeepsThePlaceholdersOfItsEnglishText) {
  const auto* catalog = catalog_;
  for (const auto& [key, text] : catalog->entries()) {
    const auto englishText = english().find(key);
    if (!englishText)
      continue; // reported as an extra key
    // Trimmed first, so a translation made only of blanks counts as empty.
    EXPECT_FALSE(detail::trimView(text).empty()) << GetParam() << ": empty text for " << key;
    const Placeholders expected = placeholdersOf(*englishText);
    const Placeholders actual = placeholdersOf(text);
    // Placeholders has no stream operator, so both sides are described in words for the message.
    EXPECT_EQ(actual, expected) << GetParam() << ": \"" << text << "\" has " << describe(actual)
                                << ", its English text \"" << *englishText << "\" has "
                                << describe(expected);
  }
}

TEST_P(LanguageCatalogue, SourceFileIsValidGettext) {
  // Needs msgfmt on the search path. Its compiled output is thrown away, since only the exit
  // status and the error text matter.
  const std::string command = "msgfmt --check-format -o /dev/null " + file_.string();
  gchar* errors = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // This fails only if the command could not be run. A complaint from msgfmt itself arrives in
  // `status` and is checked next.
  ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, &errors, &status, &error))
      << (error ? error->message : "");
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << errors;
  // GLib hands the captured error text over to the caller, who has to free it.
  g_free(errors);
}

// The language code becomes the end of the test name, where GoogleTest accepts only letters,
// digits and underscores. A code with a hyphen would need converting first.
INSTANTIATE_TEST_SUITE_P(Languages, LanguageCatalogue,
                         ::testing::Values("en", "es", "pt", "id", "zh"),
                         [](const auto& info) { return std::string(info.param); });

TEST(TranslationCatalogue, FindsKeysOfTranslationCallsInSource) {
  const std::string source = R"(
    label.setText(t(language, "Overview"));
    auto text = t(normalizeAppLanguage(prefs.get("a", "b")), "Used {used} / "
                  "{total}", {{"used", used}});
    t(state.language(), key);                 // not a literal: not checked here
    format(t(lang, "Say \"hi\"\n"));
    obj.t(lang, "Method call"); split(lang, "Other");
    tovira::t(vm.language, u8"Node");
  )";
  std::vector<std::string> keys;
  for (const auto& use : translationKeysIn(source, "x.cc"))
    keys.push_back(use.key);
  // Keys come back in source order, with adjacent literals joined. "Say \"hi\"" is found although
  // it sits inside "format(", because the search goes on within a call it has passed over.
  EXPECT_EQ(keys, (std::vector<std::string>{"Overview", "Used {used} / {total}", "Say \"hi\"\n",
                                            "Node"}));
  EXPECT_EQ(translationKeysIn(source, "x.cc").front().where, "x.cc:2");
}

TEST(TranslationCatalogue, EveryKeyUsedInTheSourceExists) {
  const fs::path root = fs::path(TOVIRA_SOURCE_DIR) / "client-linux" / "src";
  // Checked first because the directory iterator throws if the folder does not exist.
  ASSERT_TRUE(fs::is_directory(root)) << root;
  std::size_t checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".cc" && extension != ".h"))
      continue;
    std::ifstream in(entry.path());
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string file = fs::relative(entry.path(), TOVIRA_SOURCE_DIR).string();
    for (const auto& use : translationKeysIn(buffer.str(), file)) {
      // Counts each use that is found, including the wordings that are left untranslated.
      ++checked;
      if (kUntranslatedWordings.contains(use.key))
        continue;
      EXPECT_TRUE(english().contains(use.key))
          << use.where << ": \"" << use.key << "\" is not in the catalogue";
    }
  }
  RecordProperty("keysChecked", static_cast<int>(checked));
}

} // namespace
