#include <cmath>
#include <string>
#include <vector>

#include <map>

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "base/loop.h"
#include "base/task.h"
#include "engine/messenger.h"
#include "support/test_display.h"
#include "ui/kit/theme_provider.h"
#include "ui/widgets/application_icon.h"
#include "ui/widgets/release_notes_preview.h"

using namespace tovira;

namespace {

TEST(ApplicationIconCache, KeepsTheNewest256PathsAndAsksOncePerPath) {
  std::vector<std::string> asked;
  base::Completion<IconBytes> slow;
  ApplicationIconCache cache([&](const std::string& path) -> base::Task<IconBytes> {
    asked.push_back(path);
    if (path == "/slow")
      return slow.task();
    if (path == "/fails")
      return base::failedTask<IconBytes>(base::StateError("broken"));
    return base::completedTask(IconBytes(std::nullopt));
  });
  // Concurrent lookups share one load; a failure and a miss stay cached as they are.
  auto a = cache.lookup("/slow");
  auto b = cache.lookup("/slow");
  slow.complete(IconBytes(std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(base::runUntilComplete(a), base::runUntilComplete(b));
  EXPECT_TRUE(cache.lookup("/fails").failed());
  EXPECT_FALSE(base::runUntilComplete(cache.lookup("/missing")).has_value());
  EXPECT_TRUE(cache.lookup("/fails").failed());
  EXPECT_TRUE(cache.lookup("/missing").done());
  EXPECT_EQ(asked, (std::vector<std::string>{"/slow", "/fails", "/missing"}));

  for (int i = 3; i < 256; ++i)
    EXPECT_TRUE(cache.lookup("/app" + std::to_string(i)).done());
  EXPECT_EQ(cache.size(), 256u);
  // A path already cached evicts nothing, even when the cache is full.
  EXPECT_TRUE(cache.lookup("/missing").done());
  EXPECT_TRUE(cache.contains("/slow"));
  // The 257th distinct path evicts the first one added; showing it again asks again.
  EXPECT_TRUE(cache.lookup("/app256").done());
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_FALSE(cache.contains("/slow"));
  asked.clear();
  EXPECT_TRUE(cache.lookup("/slow").done()) << "the slow load finished earlier";
  EXPECT_EQ(asked, std::vector<std::string>{"/slow"});
  EXPECT_FALSE(cache.contains("/fails"));
}

TEST(ApplicationIconCache, WithoutTheRunnersLookupThereIsNoIcon) {
  EXPECT_FALSE(base::runUntilComplete(loadApplicationIcon(nullptr, "/usr/bin/editor")));
  // A messenger whose runner side serves no icons, and one that has shut down.
  auto unserved = engine::Messenger::create();
  EXPECT_FALSE(base::runUntilComplete(loadApplicationIcon(unserved, "/usr/bin/editor")));
  unserved->shutdown();
  EXPECT_FALSE(base::runUntilComplete(loadApplicationIcon(unserved, "/usr/bin/editor")));
}

std::string repeat(const std::string& unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i)
    text += unit;
  return text;
}

TEST(ReleaseNotesSummary, CountsUserPerceivedCharacters) {
  EXPECT_EQ(releaseNotesSummary("  Fixes:\n\n\t- faster\u00a0start  "), "Fixes: - faster start");
  EXPECT_EQ(releaseNotesSummary(" \n\t "), "");
  // Every kind of white space: the vertical tab, the next-line control, separators.
  EXPECT_EQ(releaseNotesSummary("a\vb\u0085c\u2028d\u3000\ufeffe\r\n"), "a b c d e");
  const std::string five00 = repeat("a", 500);
  EXPECT_EQ(releaseNotesSummary(five00), five00);
  EXPECT_EQ(releaseNotesSummary(repeat("a", 501)), repeat("a", 499) + "…");
  // A family emoji (several code points joined) counts as one character.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  EXPECT_EQ(releaseNotesSummary(repeat(family, 500)), repeat(family, 500));
  EXPECT_EQ(releaseNotesSummary(repeat(family, 501)), repeat(family, 499) + "…");
  // Thai consonant and SARA AM, and a Hangul syllable in jamo: one character each, and a cut
  // never splits them.
  for (const std::string cluster : {"\u0E01\u0E33", "\u1100\u1161\u11A8"}) {
    EXPECT_EQ(releaseNotesSummary(repeat(cluster, 500)), repeat(cluster, 500));
    EXPECT_EQ(releaseNotesSummary(repeat(cluster, 501)), repeat(cluster, 499) + "…");
  }
  const std::string accented = "e\u0301"; // e and a combining accent
  EXPECT_EQ(releaseNotesSummary("x" + repeat(accented, 500)), "x" + repeat(accented, 498) + "…");
}

// The toolkit and its C++ binding, once per test program.
bool toolkitReady() {
  if (!tovira::testing::openTestDisplay())
    return false;
  Gtk::Main::init_gtkmm_internals();
  return true;
}

TEST(CompactReleaseNotes, LabelIsLookedUpExactlyAndEmptyNotesShowNothing) {
  EXPECT_STREQ(compactReleaseNotesLabel("zh"), "查看更多");
  EXPECT_STREQ(compactReleaseNotesLabel("pt"), "Ver mais");
  EXPECT_STREQ(compactReleaseNotesLabel("id"), "Lihat selengkapnya");
  EXPECT_STREQ(compactReleaseNotesLabel("es"), "Ver más");
  EXPECT_STREQ(compactReleaseNotesLabel("zh-CN"), "View more");
  ASSERT_TRUE(toolkitReady()) << "no display";
  CompactReleaseNotes empty("   ", "en", [] {});
  EXPECT_TRUE(empty.get_children().empty());

  bool shown = false;
  ThemeProvider theme;
  theme.apply(detail::_buildTOVIRATheme(Brightness::light, 0xFF2563EB));
  Gtk::Box page(Gtk::ORIENTATION_VERTICAL);
  page.get_style_context()->add_class("tovira-page");
  auto* preview =
      Gtk::manage(new CompactReleaseNotes("New: things", "zh-CN", [&] { shown = true; }));
  page.add(*preview);
  const std::vector<Gtk::Widget*> children = preview->get_children();
  ASSERT_EQ(children.size(), 2u);
  auto* summary = dynamic_cast<Gtk::Label*>(children[0]);
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->get_text(), "New: things");
  // The summary is small body text: the text-on-surfaces colour at the small size.
  auto style = summary->get_style_context();
  const Gdk::RGBA color = style->get_color(Gtk::STATE_FLAG_NORMAL);
  EXPECT_EQ(std::lround(color.get_red() * 255), 0x09);
  EXPECT_EQ(std::lround(color.get_green() * 255), 0x09);
  EXPECT_EQ(std::lround(color.get_blue() * 255), 0x0B);
  const Pango::FontDescription font = style->get_font(Gtk::STATE_FLAG_NORMAL);
  EXPECT_EQ(font.get_size() / PANGO_SCALE, 9); // 12 px at 96 dpi
  auto* button = dynamic_cast<Gtk::Button*>(children[1]);
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->get_label(), "View more");
  button->clicked();
  EXPECT_TRUE(shown);
}

// PNG bytes of a square image of `size` pixels.
std::vector<std::uint8_t> pngBytes(int size) {
  auto pixbuf = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, size, size);
  pixbuf->fill(0x2563EBFF);
  gchar* buffer = nullptr;
  gsize length = 0;
  pixbuf->save_to_buffer(buffer, length, "png");
  std::vector<std::uint8_t> bytes(buffer, buffer + length);
  g_free(buffer);
  return bytes;
}

// What an application icon shows: a themed icon's name, or a picture's width and height.
struct Shown {
  std::string iconName;
  int width = 0;
  int height = 0;
};

Shown shown(Gtk::Image& image) {
  Shown result;
  if (image.get_storage_type() == Gtk::IMAGE_ICON_NAME) {
    result.iconName = image.property_icon_name().get_value();
  } else if (auto pixbuf = image.get_pixbuf()) {
    result.width = pixbuf->get_width();
    result.height = pixbuf->get_height();
  }
  return result;
}

TEST(ApplicationIcon, ShowsTheGenericIconUntilDecodableBytesArriveAt24Pixels) {
  ASSERT_TRUE(toolkitReady()) << "no display";
  std::map<std::string, base::Completion<IconBytes>> loads;
  ApplicationIconCache cache(
      [&](const std::string& path) -> base::Task<IconBytes> { return loads[path].task(); });
  ApplicationIcon editor(cache, "/usr/bin/editor");
  ApplicationIcon missing(cache, "/usr/bin/missing");
  ApplicationIcon broken(cache, "/usr/bin/broken");
  ApplicationIcon failing(cache, "/usr/bin/failing");
  EXPECT_EQ(shown(editor).iconName, "application-x-executable");
  EXPECT_EQ(editor.get_pixel_size(), 20);

  loads["/usr/bin/editor"].complete(IconBytes(pngBytes(48)));
  loads["/usr/bin/missing"].complete(IconBytes(std::nullopt));
  loads["/usr/bin/broken"].complete(IconBytes(std::vector<std::uint8_t>{1, 2, 3}));
  loads["/usr/bin/failing"].fail(base::StateError("runner gone"));
  // Answers reach the icons from the loop.
  base::drainLoop();

  EXPECT_EQ(shown(editor).width, 24);
  EXPECT_EQ(shown(editor).height, 24);
  for (Gtk::Image* image : {&missing, &broken, &failing})
    EXPECT_EQ(shown(*image).iconName, "application-x-executable");
}

TEST(ApplicationIcon, AnAnswerThatArrivesAfterTheIconIsGoneIsDropped) {
  ASSERT_TRUE(toolkitReady()) << "no display";
  base::Completion<IconBytes> load;
  ApplicationIconCache cache([&](const std::string&) { return load.task(); });
  {
    Gtk::Box row;
    row.add(*Gtk::manage(new ApplicationIcon(cache, "/usr/bin/editor")));
  }
  // A late answer written into the destroyed image would meet a dead object: GTK's checks
  // then abort this test (and the address sanitizer names the freed memory).
  const GLogLevelFlags fatal =
      g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(fatal | G_LOG_LEVEL_CRITICAL));
  load.complete(IconBytes(pngBytes(48)));
  base::drainLoop();
  g_log_set_always_fatal(fatal);
  base::Task<IconBytes> answer = cache.lookup("/usr/bin/editor");
  EXPECT_TRUE(base::runUntilComplete(answer).has_value());
}

} // namespace
