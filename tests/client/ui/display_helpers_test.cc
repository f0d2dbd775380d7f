#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "base/async.h"
#include "engine/engine.h"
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
  cache.lookup("/fails");
  cache.lookup("/missing");
  EXPECT_EQ(asked, (std::vector<std::string>{"/slow", "/fails", "/missing"}));

  for (int i = 3; i < 256; ++i)
    cache.lookup("/app" + std::to_string(i));
  EXPECT_EQ(cache.size(), 256u);
  // A path already cached evicts nothing, even when the cache is full.
  cache.lookup("/missing");
  EXPECT_TRUE(cache.contains("/slow"));
  // The 257th distinct path evicts the first one added; showing it again asks again.
  cache.lookup("/app256");
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_FALSE(cache.contains("/slow"));
  asked.clear();
  cache.lookup("/slow");
  EXPECT_EQ(asked, std::vector<std::string>{"/slow"});
  EXPECT_FALSE(cache.contains("/fails"));
}

TEST(ApplicationIconCache, WithoutARunningEngineThereIsNoIcon) {
  ASSERT_EQ(engine::Engine::current(), nullptr);
  EXPECT_FALSE(base::runUntilComplete(loadApplicationIcon("/usr/bin/editor")).has_value());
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

TEST(CompactReleaseNotes, LabelIsLookedUpExactlyAndEmptyNotesShowNothing) {
  EXPECT_STREQ(compactReleaseNotesLabel("zh"), "查看更多");
  EXPECT_STREQ(compactReleaseNotesLabel("pt"), "Ver mais");
  EXPECT_STREQ(compactReleaseNotesLabel("id"), "Lihat selengkapnya");
  EXPECT_STREQ(compactReleaseNotesLabel("es"), "Ver más");
  EXPECT_STREQ(compactReleaseNotesLabel("zh-CN"), "View more");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  GtkWidget* empty = g_object_ref_sink(compactReleaseNotesNew("   ", "en", [] {}));
  GList* children = gtk_container_get_children(GTK_CONTAINER(empty));
  EXPECT_EQ(children, nullptr);
  g_list_free(children);
  g_object_unref(empty);

  bool shown = false;
  ThemeProvider theme;
  theme.apply(detail::_buildTOVIRATheme(Brightness::light, 0xFF2563EB));
  GtkWidget* page = g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_style_context_add_class(gtk_widget_get_style_context(page), "tovira-page");
  GtkWidget* preview = compactReleaseNotesNew("New: things", "zh-CN", [&] { shown = true; });
  gtk_container_add(GTK_CONTAINER(page), preview);
  children = gtk_container_get_children(GTK_CONTAINER(preview));
  ASSERT_EQ(g_list_length(children), 2u);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(children->data)), "New: things");
  // The summary is small body text: the text-on-surfaces colour at the small size.
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(children->data));
  GdkRGBA color;
  gtk_style_context_get_color(style, GTK_STATE_FLAG_NORMAL, &color);
  EXPECT_EQ(std::lround(color.red * 255), 0x09);
  EXPECT_EQ(std::lround(color.green * 255), 0x09);
  EXPECT_EQ(std::lround(color.blue * 255), 0x0B);
  PangoFontDescription* font = nullptr;
  gtk_style_context_get(style, GTK_STATE_FLAG_NORMAL, "font", &font, nullptr);
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(pango_font_description_get_size(font) / PANGO_SCALE, 9); // 12 px at 96 dpi
  pango_font_description_free(font);
  GtkButton* button = GTK_BUTTON(children->next->data);
  EXPECT_STREQ(gtk_button_get_label(button), "View more");
  gtk_button_clicked(button);
  EXPECT_TRUE(shown);
  g_list_free(children);
  g_object_unref(page);
}

} // namespace
