/*
 * Checks how a node becomes text, colours, a flag, dates and finally a drawn tile, going from
 * plain functions up to real widgets in an offscreen window. The first tests run tables of inputs
 * from both sides of each limit; the latency table is run again through a live tile, so the
 * functions and the widget have to agree. The widget tests share a fixture holding the theme, the
 * flag cache, a manual clock, the window and press counters. A tile takes its state from a view
 * model passed to apply(), and has to be shown and laid out before sizes or pixels are read. The
 * last test drives a list of 500 such tiles that keeps widgets only near the view, and counts the
 * rows built, applied, moved and recycled.
 */
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "base/date_time.h"
#include "base/loop.h"
#include "l10n/translations.h"
#include "support/manual_clock.h"
#include "support/sanitizer.h"
#include "support/test_display.h"
#include "support/time_zone.h"
#include "ui/kit/flag_images.h"
#include "ui/kit/flag_painting.h"
#include "ui/kit/glyph.h"
#include "ui/kit/keyed_list.h"
#include "ui/kit/theme_provider.h"
#include "ui/kit/widget_keys.h"
#include "ui/widgets/node_tile.h"
#include "ui/widgets/node_visuals.h"

using namespace tovira;

namespace {

// The fixture's theme and the themes that expected colours are read from are both built from this
// accent, so they name the same primary, muted and outline colours.
constexpr theme::Argb kAccent = 0xFF2563EB;

// Opens the display first and reports failure instead of going on, since widgets cannot be made
// without one. No Gtk::Main object or application is created here, so gtkmm's wrapper tables have
// to be set up by hand; repeated calls, one per widget test, do no harm.
bool toolkitReady() {
  if (!tovira::testing::openTestDisplay())
    return false;
  Gtk::Main::init_gtkmm_internals();
  return true;
}

// The region and the country code agree, so the flag is JP whichever of the two is used. The load
// of 37 falls in the 26 to 50 band and is shown as "37%".
NodeInfo node(std::string id, std::int64_t latency, bool available = true) {
  NodeInfo info;
  info.id = std::move(id);
  info.name = "Tokyo 01";
  info.region = "Japan";
  info.countryCode = "JP";
  info.latencyMs = latency;
  info.available = available;
  info.loadPercent = 37;
  return info;
}

// ---- Latency classes ----

struct LatencyCase {
  // Above zero this is a time in milliseconds; 0, -1 and -2 are states: untested, failed and
  // cancelled.
  std::int64_t latency;
  bool available;
  LatencyStatus status;
  // From 0 to 4. Zero also means that the status does not count as measured.
  int bars;
  const char* label;
  const char* quality;
  theme::Argb color; // 0: the theme's primary colour; 1: the muted colour
};

// Theme colours are not known until a theme is built, so the table holds these two markers
// instead. Both have a zero alpha byte and cannot be mistaken for the opaque colours beside them.
constexpr theme::Argb kPrimary = 0;
constexpr theme::Argb kMuted = 1;

// Each limit belongs to the better class: 100 is still excellent and 101 is usable, 200 usable and
// 201 slow, 400 slow and 401 very slow. The last two rows show that unavailability wins over
// whatever the latency says, a good 50 and a failed -1 alike.
const LatencyCase kLatencyCases[] = {
    {0, true, LatencyStatus::untested, 0, "-- ms", "No data", kMuted},
    {-1, true, LatencyStatus::failed, 0, "Failed", "Speed test failed", 0xFFEF4444},
    {-2, true, LatencyStatus::cancelled, 0, "Cancelled", "Cancelled", kMuted},
    {1, true, LatencyStatus::excellent, 4, "1 ms", "Excellent", 0xFF16A34A},
    {100, true, LatencyStatus::excellent, 4, "100 ms", "Excellent", 0xFF16A34A},
    {101, true, LatencyStatus::usable, 3, "101 ms", "Good", kPrimary},
    {200, true, LatencyStatus::usable, 3, "200 ms", "Good", kPrimary},
    {201, true, LatencyStatus::slow, 2, "201 ms", "Fair", 0xFFF97316},
    {400, true, LatencyStatus::slow, 2, "400 ms", "Fair", 0xFFF97316},
    {401, true, LatencyStatus::verySlow, 1, "401 ms", "Slow", 0xFFEF4444},
    {50, false, LatencyStatus::unavailable, 0, "Maintenance", "Node unavailable", kMuted},
    {-1, false, LatencyStatus::unavailable, 0, "Maintenance", "Node unavailable", kMuted},
};

TEST(NodeVisuals, LatencyBoundariesGiveStatusBarsTextsAndColours) {
  const TOVIRATheme light = detail::_buildTOVIRATheme(Brightness::light, kAccent);
  for (const LatencyCase& c : kLatencyCases) {
    SCOPED_TRACE(std::to_string(c.latency) + (c.available ? "" : " unavailable"));
    const LatencyStatus status = latencyStatusFor(c.available, c.latency);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(latencyLitBars(status), c.bars);
    // Untested, failed, cancelled and unavailable light no bar, so "measured" and "at least one
    // bar" must coincide.
    EXPECT_EQ(latencyIsMeasured(status), c.bars > 0);
    EXPECT_EQ(latencyLabel("en", c.latency, c.available), c.label);
    EXPECT_EQ(latencyQualityLabel("en", c.latency, c.available), c.quality);
    // Turns the two markers into the colours of the light scheme; other values are taken as they
    // are.
    const theme::Argb expected = c.color == kPrimary ? light.scheme.primary
                                 : c.color == kMuted ? light.scheme.onSurfaceVariant
                                                     : c.color;
    // The colour can be had from the raw latency and availability or from the status already
    // worked out; both ways must give the same answer.
    EXPECT_EQ(latencyQualityColor(light.scheme, c.latency, c.available), expected);
    EXPECT_EQ(latencyStatusColor(light.scheme, status), expected);
  }
  // Texts that are not digits go through the catalogue.
  EXPECT_EQ(latencyLabel("zh", 0, false), t("zh", "Maintenance"));
  // Without this the check above would also pass if both sides fell back to the English words.
  EXPECT_NE(latencyLabel("zh", 0, false), "Maintenance");
  EXPECT_EQ(latencyLabel("zh", 120, true), "120 ms");
}

TEST(NodeVisuals, LoadColoursAndTexts) {
  // The dark scheme is used here, so the primary and muted colours come from another scheme than
  // in the latency test, while the green, amber and red stay fixed values.
  const TOVIRATheme dark = detail::_buildTOVIRATheme(Brightness::dark, kAccent);
  const struct {
    // A negative load means unknown and gives "--" in the muted colour. The bands end at 25, 50
    // and 75 inclusive: 25 is green, 26 primary, 51 amber and 76 red.
    std::int64_t load;
    const char* text;
    theme::Argb color;
  } cases[] = {{-1, "--", dark.scheme.onSurfaceVariant},
               {0, "0%", 0xFF16A34A},
               {25, "25%", 0xFF16A34A},
               {26, "26%", dark.scheme.primary},
               {50, "50%", dark.scheme.primary},
               {51, "51%", 0xFFD97706},
               {75, "75%", 0xFFD97706},
               {76, "76%", 0xFFEF4444}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.load);
    EXPECT_EQ(nodeLoadText(c.load), c.text);
    EXPECT_EQ(nodeLoadColor(dark.scheme, c.load), c.color);
  }
}

TEST(NodeVisuals, RegionLabelTrimsAndTranslates) {
  EXPECT_EQ(regionLabel("en", "  Japan \n"), "Japan");
  // Trimming comes before the test for emptiness, so a region of blanks gets the same fallback as
  // an empty one.
  EXPECT_EQ(regionLabel("en", "   "), "Default route");
  EXPECT_EQ(regionLabel("zh", ""), t("zh", "Default route"));
  EXPECT_NE(regionLabel("zh", ""), "Default route");
}

// ---- Flags ----

TEST(NodeVisuals, FlagCodeTable) {
  const struct {
    const char* label;
    // A code of two letters wins over the label, after trimming and upper-casing: " de " gives DE
    // whatever the label. "x1" and "1a" are not two letters, so the label decides: "us-west2-a"
    // gives US and "Mars" gives nothing.
    const char* code;
    // Empty when neither input is recognised. Cloud region names match as a whole, with an
    // optional zone letter: "asia-east1" and "asia-east1-b" give TW, but "asia-east10" is not
    // taken for "asia-east1" with a digit added.
    const char* expected;
  } cases[] = {
      {"Anything", "jp", "JP"},
      {"Anything", " de ", "DE"},
      {"asia-east1-b", "", "TW"},
      {"asia-east1", "", "TW"},
      {"ASIA-EAST1-A", "", "TW"},
      {"asia-east10", "", ""},
      {"europe-west10", "", "DE"},
      {"us-west2-a", "x1", "US"},
      {"Los Angeles 02", "", "US"},
      {"Hong Kong, China", "", "HK"},
      {"中国香港", "", "HK"},
      {"东京 01", "", "JP"},
      {"us", "", "US"},
      {" sg ", "", "SG"},
      {"Seoul", "", "KR"},
      {"South Africa", "", "ZA"},
      {"Great Britain", "", "GB"},
      {"Mars", "", ""},
      {"", "", ""},
      {"Mars", "1a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " / " + c.code);
    EXPECT_EQ(regionFlagCode(c.label, c.code), c.expected);
  }
}

TEST(FlagImages, EveryCountryOfTheNameTablesHasABundledFlagDrawnOncePerSize) {
  // A new object, so its counters start at zero and the exact counts below hold.
  FlagImages flags;
  for (const char* code :
       {"AU", "BE", "BR", "CA", "CH", "CL", "DE", "ES", "FI", "FR", "GB", "HK", "ID", "IL", "IN",
        "IT", "JP", "KR", "MX", "NL", "PL", "QA", "SA", "SE", "SG", "TH", "TW", "US", "ZA", "CN"})
    EXPECT_TRUE(flags.has(code)) << code;
  EXPECT_FALSE(flags.has("ZZ"));
  // Codes serve as file names in the flag directory, so one that contains a path must not lead out
  // of it.
  EXPECT_FALSE(flags.has("../JP"));
  // An unknown code gives an empty result, and reads no document, as the count of 1 further down
  // shows.
  EXPECT_FALSE(flags.image("ZZ", 23, 15));

  // Sizes the build did not paint beforehand: drawn from the SVG.
  auto japan = flags.image("JP", 48, 32);
  ASSERT_TRUE(japan);
  EXPECT_EQ(japan->get_width(), 48);
  // Japan's flag: a red disc in the middle of a white field, filling the whole box.
  auto pixel = [&](int x, int y) {
    // Rows are found through the stride, which may be longer than width times 4.
    const unsigned char* p = japan->get_data() + y * japan->get_stride() + x * 4;
    return std::array<int, 4>{p[2], p[1], p[0], p[3]}; // ARGB32 in memory is B, G, R, A
  };
  // The middle of the 48 by 32 box lies in the disc: strong red, little green. The limits are
  // loose so that small differences in drawing do not matter.
  EXPECT_GT(pixel(24, 16)[0], 150);
  EXPECT_LT(pixel(24, 16)[1], 80);
  EXPECT_GT(pixel(2, 2)[1], 220);
  // Opaque pixels in two opposite corners show that the flag leaves no transparent margin in the
  // box.
  EXPECT_EQ(pixel(0, 0)[3], 255);
  EXPECT_EQ(pixel(47, 31)[3], 255);
  // The pointers are compared, so this asks for the very same surface and not for one with equal
  // pixels.
  EXPECT_EQ(flags.image("JP", 48, 32), japan) << "the same size comes from the cache";
  EXPECT_EQ(flags.documentsRead(), 1);
  flags.image("JP", 30, 20);
  EXPECT_EQ(flags.documentsRead(), 2) << "a new size reads the flag again";
  EXPECT_EQ(flags.imagesPainted(), 2);
  // Neither 48 by 32 nor 30 by 20 is among the sizes with a ready picture, so both were painted.
  EXPECT_EQ(flags.prerenderedRead(), 0);
}

// Every size a node view asks for at window scale 1 and 2 comes from a picture the build
// painted, pixel for pixel what the views would paint from the SVG, for every flag.
TEST(FlagImages, PrerenderedSizesAreReadAsPicturesEqualToThePaintedOnes) {
  const std::filesystem::path bundled = FlagImages::bundledFlagDirectory();
  // A directory with links to the SVG files alone. A FlagImages opened on it finds no ready
  // pictures and has to paint, which gives the reference to compare with. The process id keeps
  // runs at the same time apart.
  const std::filesystem::path svgOnly =
      std::filesystem::temp_directory_path() / ("flags-svg-only-" + std::to_string(getpid()));
  std::filesystem::create_directories(svgOnly);
  std::vector<std::string> codes;
  for (const auto& entry : std::filesystem::directory_iterator(bundled)) {
    // The ready pictures lie beside the SVG files, so the other extensions are passed over and
    // each flag is listed once.
    if (entry.path().extension() != ".svg")
      continue;
    codes.push_back(entry.path().stem().string());
    std::filesystem::create_symlink(entry.path(), svgOnly / entry.path().filename());
  }
  // With an empty or wrong directory the loops below would not run, and the counters would all
  // agree at zero.
  ASSERT_GT(codes.size(), 200u);
  // Under the sanitizer one flag in eight is compared, to keep the slower run short. Directory
  // order is unspecified, so the codes are sorted first and the sample stays the same from run to
  // run; 250 codes would give indexes 0, 8 and so on to 248, which is 32 flags.
  if (tovira::testing::kUnderAddressSanitizer) {
    std::sort(codes.begin(), codes.end());
    std::vector<std::string> sample;
    for (std::size_t i = 0; i < codes.size(); i += 8)
      sample.push_back(codes[i]);
    codes = std::move(sample);
  }
  FlagImages pictures(bundled), painted(svgOnly);
  int sizes = 0;
  std::vector<std::string> differing;
  for (const std::string& code : codes) {
    for (const FlagBox& box : kPrerenderedFlagBoxes) {
      for (int scale : kPrerenderedFlagScales) {
        // Boxes are in window units; the pictures are looked up by device pixels, so the scale has
        // to be applied first.
        const int width = flagPixels(box.width, scale), height = flagPixels(box.height, scale);
        const std::string name = code + " " + std::to_string(width) + "x" + std::to_string(height);
        auto read = pictures.image(code, width, height);
        auto drawn = painted.image(code, width, height);
        // Has to be fatal, since both surfaces are dereferenced next.
        ASSERT_TRUE(read && drawn) << name;
        ++sizes;
        // The byte comparison below reads four bytes per pixel from both surfaces and means
        // nothing unless format and size agree.
        ASSERT_EQ(read->get_format(), drawn->get_format()) << name;
        ASSERT_EQ(read->get_width(), width) << name;
        ASSERT_EQ(read->get_height(), height) << name;
        for (int y = 0; y < height; ++y) {
          // Compared row by row over the visible pixels: the two strides may differ, and the bytes
          // past the width are padding.
          if (std::memcmp(read->get_data() + y * read->get_stride(),
                          drawn->get_data() + y * drawn->get_stride(), width * 4) != 0) {
            // One entry per picture, however many rows differ; the loop then goes on, so a failure
            // lists all the differing pictures at once.
            differing.push_back(name);
            break;
          }
        }
      }
    }
  }
  EXPECT_EQ(differing, std::vector<std::string>{});
  // A repeated size would come from the cache and not be counted, so this also needs every pair of
  // box and scale to give a pixel size of its own.
  EXPECT_EQ(pictures.prerenderedRead(), sizes);
  EXPECT_EQ(pictures.documentsRead(), 0);
  EXPECT_EQ(painted.documentsRead(), sizes);
  EXPECT_EQ(painted.prerenderedRead(), 0);
  // Any other size is still drawn, from the SVG beside the pictures.
  EXPECT_TRUE(pictures.image("JP", 47, 31));
  EXPECT_EQ(pictures.documentsRead(), 1);
  // Removes the links themselves and does not follow them, so the bundled flags stay.
  std::filesystem::remove_all(svgOnly);
}

// ---- Private node lifetime and dates ----

TEST(NodeVisuals, PrivateNodeLifetimeBoundaries) {
  const base::DateTime now = base::DateTime::utc(2026, 11, 10, 12);
  // Builds a private node from offsets to the fixed `now`; negative ones lie in the past. The
  // times pass through ISO text, so reading them back is tested too.
  auto at = [&](std::chrono::seconds created, std::chrono::seconds expires) {
    NodeInfo info = node("p", 80);
    // The node type is what switches the lifetime on; an ordinary node gets the empty result, as
    // the end of this test shows.
    info.nodeType = "private_node";
    info.createdAt = (now + created).toIso8601String();
    info.expiresAt = (now + expires).toIso8601String();
    return privateNodeLifetimeAt(info, now);
  };
  using std::chrono::hours, std::chrono::seconds;
  const seconds threeDays = hours(72);
  // Age is rounded down and time left is rounded up: 36 hours since creation count as 1 day, 25
  // hours to go count as 2.
  PrivateNodeLifetimeInfo info = at(-hours(36), hours(25));
  EXPECT_EQ(info.createdDays, 1);
  EXPECT_EQ(info.remainingDays, 2);
  EXPECT_TRUE(info.expiresSoon);
  // Exactly 72 hours is still "soon" and makes 3 days.
  info = at(-hours(1), threeDays);
  EXPECT_EQ(info.createdDays, 0);
  EXPECT_TRUE(info.expiresSoon);
  EXPECT_EQ(info.remainingDays, 3);
  // One second more leaves the "soon" range and rounds up to 4 days.
  info = at(-hours(1), threeDays + seconds(1));
  EXPECT_FALSE(info.expiresSoon);
  EXPECT_EQ(info.remainingDays, 4);
  // Once expired, the days left stop at 0 instead of going negative, and "soon" is off again. An
  // age of 100 hours is 4 days and 4 hours, so 4.
  info = at(-hours(100), -hours(1));
  EXPECT_EQ(info.remainingDays, 0);
  EXPECT_FALSE(info.expiresSoon);
  EXPECT_EQ(info.createdDays, 4);
  // A creation time in the future counts as 0 days.
  EXPECT_EQ(at(hours(30), hours(30)).createdDays, 0);

  // A creation time that cannot be read, with no expiry set, gives the default value and not a
  // half-filled one.
  NodeInfo unreadable = node("p", 80);
  unreadable.nodeType = "private_node";
  unreadable.createdAt = "soon";
  EXPECT_EQ(privateNodeLifetimeAt(unreadable, now), PrivateNodeLifetimeInfo{});
  // The creation time is readable here, so it is the missing node type alone that leaves the
  // result empty.
  NodeInfo ordinary = node("o", 80);
  ordinary.createdAt = now.toIso8601String();
  EXPECT_EQ(privateNodeLifetimeAt(ordinary, now), PrivateNodeLifetimeInfo{});
}

TEST(NodeVisuals, FormatDateTimeShowsLocalMinutes) {
  // Pins local time to UTC+8; otherwise the expected texts would depend on the machine.
  tovira::testing::ScopedTimeZone zone("Asia/Shanghai");
  // Text without a zone is taken as local time already, so the hour stays and the seconds are
  // dropped.
  EXPECT_EQ(formatDateTime("2026-11-10 08:05:09"), "2026-11-10 08:05");
  EXPECT_EQ(formatDateTime("2026-11-10T00:30:00Z"), "2026-11-10 08:30");
  // 23:59:59 at two hours behind UTC is 01:59:59 UTC on the 3rd, and 09:59:59 in Shanghai. The
  // seconds are cut off, not rounded, or this would read 10:00.
  EXPECT_EQ(formatDateTime("2026-01-02T23:59:59-02:00"), "2026-01-03 09:59");
  // Text that is not a date comes back unchanged, so the user still sees what was sent.
  EXPECT_EQ(formatDateTime("next tuesday"), "next tuesday");
  EXPECT_EQ(formatDateTime(""), "");
}

// ---- The tile ----

class NodeTileTest : public ::testing::Test {
protected:
  // A fatal failure here keeps the test body from running, so no widget is made without a display.
  // The theme is applied before the window and the tiles exist, so they take their style from it
  // from the start.
  void SetUp() override {
    ASSERT_TRUE(toolkitReady()) << "no display";
    theme_ = std::make_unique<ThemeProvider>();
    theme_->apply(detail::_buildTOVIRATheme(Brightness::light, kAccent));
    window_ = std::make_unique<Gtk::OffscreenWindow>();
  }
  // Undoes SetUp in reverse: the window goes while its theme is still there. Tiles are locals of
  // the test bodies and are gone by then.
  void TearDown() override {
    window_.reset();
    theme_.reset();
  }

  // The star and the speed button are switched on for every model, so when a test finds them
  // hidden it is the tile's own state that hid them.
  NodeTileVm vm(NodeInfo info, bool selected = false, bool compact = false) {
    NodeTileVm vm;
    vm.data.node = std::move(info);
    vm.data.selected = selected;
    vm.data.compact = compact;
    vm.data.hasFavorite = true;
    vm.data.hasLatencyTest = true;
    // The callbacks count into the fixture, so all tiles of one test share the same three
    // counters.
    vm.callbacks.onSelect = [this] { ++selects_; };
    vm.callbacks.onFavorite = [this] { ++favorites_; };
    vm.callbacks.onLatencyTest = [this] { ++tests_; };
    return vm;
  }

  // Shows `tile` in a window and lets it lay out and draw.
  void show(Gtk::Widget& tile, int width = 640) {
    window_->set_default_size(width, 200);
    // The window holds a single child, so a test with several tiles packs them in a box and shows
    // that.
    window_->add(tile);
    window_->show_all();
    // Layout happens in the main loop; before it has run, allocated sizes and positions mean
    // nothing.
    base::drainLoop();
  }

  std::unique_ptr<ThemeProvider> theme_;
  // Handed to the tiles by reference, so its counters show what all tiles of a test have asked
  // for.
  FlagImages flags_;
  tovira::testing::ManualClock clock_;
  std::unique_ptr<Gtk::OffscreenWindow> window_;
  int selects_ = 0, favorites_ = 0, tests_ = 0;
};

// Looks at the widget's own flag and its direct parent's, because a part may be hidden through the
// box around it. Ancestors further up are not considered.
bool visible(Gtk::Widget& widget) {
  return widget.get_visible() &&
         (widget.get_parent() == nullptr || widget.get_parent()->get_visible());
}

TEST_F(NodeTileTest, KeysTextsAndPartsOfAnOrdinarySelectedTile) {
  NodeTile tile({flags_});
  tile.apply(vm(node("n1", 101), /*selected=*/true));
  show(tile);
  EXPECT_EQ(keyOf(tile), "node-tile-n1");
  // The addresses are compared, so the key has to lead to the very widget that the accessor
  // returns.
  EXPECT_EQ(findByKey(tile, "node-favorite-n1"), &tile.favoriteButton());
  EXPECT_EQ(findByKey(tile, "node-latency-test-n1"), &tile.latencyTestButton());
  EXPECT_EQ(findByKey(tile, "node-load-n1"), &tile.load());
  EXPECT_EQ(findByKey(tile, "region-flag-JP"), &tile.flag());
  EXPECT_EQ(tile.regionText().get_text(), "Japan");
  EXPECT_EQ(tile.nameText().get_text(), "Tokyo 01");
  EXPECT_EQ(tile.latencyText().text(), "101 ms");
  EXPECT_EQ(tile.load().text().text(), "37%");
  EXPECT_EQ(tile.bars().litBars(), 3);
  EXPECT_TRUE(visible(tile.currentTag()));
  EXPECT_EQ(tile.currentTag().get_text(), "Current");
  EXPECT_FALSE(visible(tile.lockedText()));
  EXPECT_EQ(tile.favoriteButton().get_tooltip_text(), "Add favorite");
  EXPECT_EQ(tile.latencyTestButton().get_tooltip_text(), "Test node latency");
  EXPECT_EQ(accessibleName(tile.flag()), "JP flag");
  EXPECT_EQ(tile.leadingIcon(), GlyphShape::radioChecked);
  EXPECT_TRUE(tile.get_style_context()->has_class("selected"));

  // A click and the Enter and space keys press the tile, as assistive tools and the keyboard do.
  auto send = [&](GdkEventType type, guint value) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free() drops a reference to the event's window, so one is taken here. Without it
    // each event sent would use up a reference belonging to the tile.
    event->any.window = GDK_WINDOW(g_object_ref(tile.get_window()->gobj()));
    // The event is a union, so just the member that fits its type may be written.
    if (type == GDK_KEY_PRESS)
      event->key.keyval = value;
    else
      event->button.button = value;
    // Hands the event straight to the tile, so neither focus nor pointer position matters.
    gtk_widget_event(GTK_WIDGET(tile.gobj()), event);
    gdk_event_free(event);
  };
  send(GDK_BUTTON_RELEASE, 1);
  send(GDK_BUTTON_RELEASE, 3);
  send(GDK_KEY_PRESS, GDK_KEY_Return);
  send(GDK_KEY_PRESS, GDK_KEY_space);
  send(GDK_KEY_PRESS, GDK_KEY_a);
  // Three of the five events count: button 1, Return and space. Button 3 and the letter are
  // ignored.
  EXPECT_EQ(selects_, 3);
  EXPECT_TRUE(tile.get_can_focus());
  selects_ = 0;

  // Presses reach the callbacks the page bound.
  tile.press();
  tile.favoriteButton().clicked();
  tile.latencyTestButton().clicked();
  EXPECT_EQ(selects_, 1);
  EXPECT_EQ(favorites_, 1);
  EXPECT_EQ(tests_, 1);

  // In Chinese the words change, the digits do not.
  NodeTileVm zh = vm(node("n1", 101), true);
  zh.data.language = "zh";
  zh.data.favorite = true;
  // The same tile takes a second model, so every text has to follow the language without a new
  // widget.
  tile.apply(zh);
  EXPECT_EQ(tile.currentTag().get_text(), t("zh", "Current"));
  EXPECT_EQ(tile.favoriteButton().get_tooltip_text(), t("zh", "Remove favorite"));
  EXPECT_NE(t("zh", "Remove favorite"), "Remove favorite");
  EXPECT_EQ(tile.latencyText().text(), "101 ms");
}

TEST_F(NodeTileTest, LatencyBoundariesOnTheTile) {
  NodeTile tile({flags_});
  // Shown before it has any model, so an empty tile has to lay out as well.
  show(tile);
  for (const LatencyCase& c : kLatencyCases) {
    SCOPED_TRACE(std::to_string(c.latency) + (c.available ? "" : " unavailable"));
    // One tile goes through the whole table, so each row also checks that nothing of the previous
    // state is left, such as lit bars after a failed test.
    tile.apply(vm(node("n1", c.latency, c.available)));
    EXPECT_EQ(tile.latencyText().text(), c.label);
    EXPECT_EQ(tile.bars().litBars(), c.bars);
    EXPECT_EQ(tile.bars().status(), c.status);
  }
}

TEST_F(NodeTileTest, CompactGuestLockedAndUnavailableTiles) {
  NodeTile compact({flags_});
  compact.apply(vm(node("c", 80), /*selected=*/true, /*compact=*/true));
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL);
  box.add(compact);
  NodeInfo lockedNode = node("g", 0, false);
  // The locked tag stands second, so it has to be found among others. The node has the same
  // latency and availability as `down` below; this tag makes the whole difference between the two
  // tiles.
  lockedNode.tags = {"premium", "guest-locked"};
  NodeTile locked({flags_});
  locked.apply(vm(lockedNode));
  box.add(locked);
  NodeTile down({flags_});
  down.apply(vm(node("d", 0, false)));
  box.add(down);
  show(box);

  // Compact: the load figure stays; the tag, the star and the speed button go.
  EXPECT_TRUE(visible(compact.load()));
  EXPECT_FALSE(visible(compact.currentTag()));
  EXPECT_FALSE(visible(compact.favoriteButton()));
  EXPECT_FALSE(visible(compact.latencyTestButton()));
  EXPECT_GE(compact.get_allocated_height(), 44);

  // Guest-locked: the lock and the sign-in text, no load and no latency; pressable.
  EXPECT_EQ(keyOf(locked), "guest-locked-g");
  // The locked key replaces the ordinary one; the tile must not be found under both.
  EXPECT_EQ(findByKey(box, "node-tile-g"), nullptr);
  EXPECT_EQ(locked.leadingIcon(), GlyphShape::lock);
  EXPECT_TRUE(visible(locked.lockedText()));
  EXPECT_EQ(locked.lockedText().get_text(), "Sign in to unlock all nodes");
  EXPECT_FALSE(visible(locked.load()));
  EXPECT_FALSE(visible(locked.latencyText()));
  EXPECT_FALSE(visible(locked.bars()));
  EXPECT_FALSE(visible(locked.favoriteButton()));
  // The tag wins over the node being unavailable: a press has to get through, as it is the way to
  // signing in.
  EXPECT_TRUE(locked.pressable());
  locked.press();
  EXPECT_EQ(selects_, 1);

  // Unavailable without the tag: not pressable, shows "Maintenance", test disabled.
  EXPECT_FALSE(down.pressable());
  down.press();
  // Still the one press from the locked tile: press() itself checks whether the tile is pressable.
  EXPECT_EQ(selects_, 1);
  EXPECT_EQ(down.latencyText().text(), "Maintenance");
  EXPECT_FALSE(down.latencyTestButton().get_sensitive());
  EXPECT_TRUE(down.nameText().get_style_context()->has_class("unavailable"));
}

TEST_F(NodeTileTest, SpeedButtonIsDisabledWhileAnyTestRunsAndTheTestedTileShowsTheRing) {
  NodeTile tested({flags_});
  NodeTile other({flags_});
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL);
  box.add(tested);
  box.add(other);
  NodeTileVm a = vm(node("a", 90));
  NodeTileVm b = vm(node("b", 90));
  tested.apply(a);
  other.apply(b);
  show(box);
  EXPECT_TRUE(tested.latencyTestButton().get_sensitive());
  EXPECT_FALSE(visible(tested.testRing()));
  // `testing` marks the tile whose own test runs and shows its ring; `testBusy` says that some
  // test is running and disables the button. The other tile gets `testBusy` alone.
  a.data.testing = a.data.testBusy = true;
  b.data.testBusy = true;
  tested.apply(a);
  other.apply(b);
  EXPECT_FALSE(tested.latencyTestButton().get_sensitive());
  EXPECT_FALSE(other.latencyTestButton().get_sensitive());
  EXPECT_TRUE(visible(tested.testRing()));
  EXPECT_FALSE(visible(other.testRing()));
  a.data.testing = a.data.testBusy = false;
  tested.apply(a);
  EXPECT_TRUE(tested.latencyTestButton().get_sensitive());
  EXPECT_FALSE(visible(tested.testRing()));
}

TEST_F(NodeTileTest, PrivateNodeLifetimeFollowsTheClock) {
  // Wall time on the test's clock: the tile reads it when it is applied.
  const base::DateTime start = base::DateTime::utc(2026, 11, 10, 12);
  // The clock callback captures locals by reference, so `start` and the context are declared
  // before the tile and outlive it.
  NodeTileContext context{flags_,
                          [&] { return start + std::chrono::milliseconds(clock_.nowMs()); }};
  NodeTile tile(context);
  NodeInfo info = node("p1", 60);
  info.nodeType = "private_node";
  info.createdAt = (start - std::chrono::hours(36)).toIso8601String();
  // 73 hours is an hour over three days: it rounds up to 4 days and is not yet "soon".
  info.expiresAt = (start + std::chrono::hours(73)).toIso8601String();
  NodeTileVm model = vm(info);
  tile.apply(model);
  show(tile);
  ASSERT_EQ(findByKey(tile, "private-node-lifetime-p1"), &tile.lifetime());
  EXPECT_TRUE(visible(tile.lifetime()));
  EXPECT_EQ(tile.lifetime().texts(),
            (std::vector<std::string>{"Created: 1 days", "Days remaining: 4"}));

  // An hour and a second later it expires within three days.
  clock_.advance(3'601'000);
  // 71 hours, 59 minutes and 59 seconds remain, which makes 3 days and falls within 72 hours. The
  // age is now 37 hours, still 1 day.
  model.data.language = "zh";
  tile.apply(model);
  EXPECT_EQ(tile.lifetime().texts(),
            (std::vector<std::string>{t("zh", "Created: {days} days", {{"days", 1}}),
                                      t("zh", "Days remaining: {days}", {{"days", 3}}),
                                      t("zh", "Expires soon")}));

  // Past the expiry: 0 days left, no longer "soon".
  clock_.advance(73 * 3'600'000);
  // 74 hours and a second have passed since the start, an hour and a second beyond the expiry. The
  // age is 36 plus 74, or 110 hours, which makes 4 whole days.
  model.data.language = "en";
  tile.apply(model);
  EXPECT_EQ(tile.lifetime().texts(),
            (std::vector<std::string>{"Created: 4 days", "Days remaining: 0"}));

  // An ordinary node has no lifetime line.
  tile.apply(vm(node("p1", 60)));
  // The id is the same but the type is not, so a tile that showed a lifetime has to drop it when
  // it is given another node.
  EXPECT_FALSE(visible(tile.lifetime()));
}

TEST_F(NodeTileTest, PrivateNodeLifetimeSitsBesideTheNameOnlyOnWideTiles) {
  const base::DateTime start = base::DateTime::utc(2026, 11, 10, 12);
  NodeInfo info = node("p2", 60);
  info.nodeType = "private_node";
  info.createdAt = (start - std::chrono::hours(36)).toIso8601String();
  // 30 hours left gives "soon" as well, so the line carries all three texts in both layouts.
  info.expiresAt = (start + std::chrono::hours(30)).toIso8601String();
  struct Case {
    int width;
    bool beside;
  };
  for (const Case c : {Case{640, false}, Case{1100, true}}) {
    SCOPED_TRACE(c.width);
    // A new tile for each width, with its time standing still at `start`.
    NodeTile tile({flags_, [&] { return start; }});
    tile.apply(vm(info));
    Gtk::OffscreenWindow window;
    window.set_default_size(c.width, 200);
    window.add(tile);
    window.show_all();
    base::drainLoop();
    const int middleWidth = tile.middle().get_allocated_width();
    // The limit of 700 applies to the middle part, not to the tile. This makes sure that the two
    // window widths really fall on either side of it; if the parts around it grow, the widths here
    // have to change.
    ASSERT_EQ(middleWidth >= 700, c.beside) << "middle part " << middleWidth << " wide";
    EXPECT_EQ(tile.middle().wide(), c.beside);

    int lineX = 0, lineY = 0, lifeX = 0, lifeY = 0;
    // The name shares its row with other parts, so the whole row is measured and not the label.
    Gtk::Widget& line = *tile.nameText().get_parent();
    // Both origins are put in the tile's coordinates, as positions relative to different parents
    // could not be compared.
    ASSERT_TRUE(line.translate_coordinates(tile, 0, 0, lineX, lineY));
    ASSERT_TRUE(tile.lifetime().translate_coordinates(tile, 0, 0, lifeX, lifeY));
    const int lineWidth = line.get_allocated_width();
    const int lifeWidth = tile.lifetime().get_allocated_width();
    if (c.beside) {
      // Beside the name line, 12 apart, in the ratio 3 to 2.
      EXPECT_EQ(lifeX, lineX + lineWidth + 12);
      // The gap is taken off before sharing: a middle part 912 wide leaves 900, split into 540 and
      // 360. The tolerance of 1 covers rounding to whole pixels.
      EXPECT_NEAR(lineWidth, (middleWidth - 12) * 3 / 5, 1);
      EXPECT_NEAR(lifeWidth, (middleWidth - 12) * 2 / 5, 1);
      // The tops may differ, as the two can have different heights; it is enough that the lifetime
      // starts above the bottom of the name line.
      EXPECT_LT(lifeY, lineY + line.get_allocated_height()) << "on the same row";
    } else {
      // Under the name line, 6 below it, as wide as the middle part.
      EXPECT_EQ(lifeX, lineX);
      EXPECT_EQ(lifeY, lineY + line.get_allocated_height() + 6);
      EXPECT_EQ(lifeWidth, middleWidth);
    }
    EXPECT_EQ(tile.lifetime().texts(),
              (std::vector<std::string>{"Created: 1 days", "Days remaining: 2", "Expires soon"}));
    // The window was declared after the tile and is destroyed first, so the tile is taken out
    // beforehand.
    window.remove();
  }
}

// Sampled colours of the drawn bars: lit ones in the status colour, the rest in the outline.
TEST_F(NodeTileTest, BarsAreDrawnInTheStatusColour) {
  LatencyBars bars;
  show(bars, 40);
  const TOVIRATheme light = detail::_buildTOVIRATheme(Brightness::light, kAccent);
  const struct {
    std::int64_t latency;
    // One colour per bar, from left to right.
    std::vector<theme::Argb> colors;
  } cases[] = {
      {100, {0xFF16A34A, 0xFF16A34A, 0xFF16A34A, 0xFF16A34A}},
      {101,
       {light.scheme.primary, light.scheme.primary, light.scheme.primary,
        light.scheme.outlineVariant}},
      {401,
       {0xFFEF4444, light.scheme.outlineVariant, light.scheme.outlineVariant,
        light.scheme.outlineVariant}},
      {0, std::vector<theme::Argb>(4, light.scheme.outlineVariant)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latency);
    bars.apply(c.latency, true);
    const int width = bars.get_allocated_width();
    const int height = bars.get_allocated_height();
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
    auto cr = Cairo::Context::create(surface);
    // Draws at once into our own surface, so the new state is seen without running the main loop
    // again.
    gtk_widget_draw(GTK_WIDGET(bars.gobj()), cr->cobj());
    surface->flush();
    // Four bars 3 wide, each starting 5 after the one before, take 18 in all and stand centred. At
    // a width of 40 they start at 11 and are sampled at 12, 17, 22 and 27.
    const int left = (width - 18) / 2;
    for (int i = 0; i < 4; ++i) {
      // The middle of each bar, one pixel above the common bottom.
      const int x = left + i * 5 + 1;
      // The tallest bar is 14 high and centred, so the common bottom is at (height + 14) / 2. Near
      // it every bar has ink, even the shortest; for a height of 200 the row is 105.
      const int y = (height + 14) / 2 - 2;
      const unsigned char* p = surface->get_data() + y * surface->get_stride() + x * 4;
      const theme::Argb want = c.colors[i];
      // The wanted colour is 0xAARRGGBB while the bytes lie as B, G, R, hence the shifts and the
      // falling index.
      EXPECT_NEAR(p[2], (want >> 16) & 0xFF, 2) << "bar " << i;
      EXPECT_NEAR(p[1], (want >> 8) & 0xFF, 2) << "bar " << i;
      EXPECT_NEAR(p[0], want & 0xFF, 2) << "bar " << i;
    }
  }
}

TEST_F(NodeTileTest, AFlagThatCannotBeFoundTakesNoSpace) {
  NodeTile tile({flags_});
  NodeInfo mars = node("m", 50);
  mars.region = "Mars";
  // The code has to be cleared too, or JP would still give a flag whatever the region is called.
  mars.countryCode = "";
  tile.apply(vm(mars));
  show(tile);
  EXPECT_FALSE(visible(tile.flag()));
  EXPECT_EQ(findAllByKeyPrefix(tile, "region-flag-").size(), 0u);
  mars.countryCode = "us";
  // The same tile gets its flag back once the code is known; the key carries the code in upper
  // case.
  tile.apply(vm(mars));
  EXPECT_TRUE(visible(tile.flag()));
  EXPECT_EQ(keyOf(tile.flag()), "region-flag-US");
}

// The tile's flags come from the pictures the build painted, and its glyphs take the colours of
// the tile's style sheet: the leading mark faint in the outline colour, in the accent when
// selected or locked; the star amber when a favourite.
TEST_F(NodeTileTest, TilesReadPaintedFlagsAndDrawGlyphsInTheirStyleColours) {
  NodeTile plain({flags_}), selected({flags_}), compact({flags_}), locked({flags_});
  NodeTileVm favorite = vm(node("s", 50), /*selected=*/true);
  favorite.data.favorite = true;
  plain.apply(vm(node("p", 50)));
  selected.apply(favorite);
  compact.apply(vm(node("c", 50), false, /*compact=*/true));
  NodeInfo lockedNode = node("g", 0, false);
  lockedNode.tags = {"premium", "guest-locked"};
  locked.apply(vm(lockedNode));
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL);
  for (NodeTile* tile : {&plain, &selected, &compact, &locked})
    box.add(*tile);
  show(box);
  // Draws one widget into an image of its own size, which starts out transparent.
  auto drawn = [](Gtk::Widget& widget) {
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, widget.get_allocated_width(),
                                               widget.get_allocated_height());
    auto cr = Cairo::Context::create(surface);
    gtk_widget_draw(GTK_WIDGET(widget.gobj()), cr->cobj());
    surface->flush();
    return surface;
  };
  for (NodeTile* tile : {&plain, &selected, &compact, &locked})
    drawn(*tile);
  // No SVG was read: all four tiles show the same country, and the sizes they need are among the
  // ready pictures.
  EXPECT_EQ(flags_.documentsRead(), 0);
  EXPECT_EQ(flags_.prerenderedRead(), 2) << "the tile's size and the compact one's";

  // The most opaque pixel of each shown glyph, unpremultiplied.
  auto strongest = [&](Gtk::Widget& root) {
    std::vector<std::array<int, 4>> found;
    // A std::function, because the walk calls itself.
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& widget) {
      // A hidden widget ends the walk for all that is inside it, so parts that the tile has
      // switched off are not found.
      if (!widget.get_visible())
        return;
      if (dynamic_cast<Glyph*>(&widget) != nullptr) {
        auto surface = drawn(widget);
        std::array<int, 4> best{0, 0, 0, 0};
        for (int y = 0; y < surface->get_height(); ++y)
          for (int x = 0; x < surface->get_width(); ++x) {
            const unsigned char* p = surface->get_data() + y * surface->get_stride() + x * 4;
            // Starting from an alpha of 0 and asking for more also keeps the division off empty
            // pixels. Cairo stores colours multiplied by alpha: a red of 44 at alpha 89 becomes 44
            // * 255 / 89 = 126.
            if (p[3] > best[3])
              best = {p[2] * 255 / p[3], p[1] * 255 / p[3], p[0] * 255 / p[3], p[3]};
          }
        // Glyphs are collected in the order of the tile's children, which the indexes below rely
        // on.
        found.push_back(best);
      }
      if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
        for (Gtk::Widget* child : container->get_children())
          walk(*child);
    };
    walk(root);
    return found;
  };
  const TOVIRATheme light = detail::_buildTOVIRATheme(Brightness::light, kAccent);
  auto expectColour = [](const std::array<int, 4>& got, theme::Argb want, int alpha) {
    // Undoing the multiplication magnifies rounding: at alpha 89 one step in the stored byte is
    // almost 3 in the result.
    EXPECT_NEAR(got[0], (want >> 16) & 0xFF, 3);
    EXPECT_NEAR(got[1], (want >> 8) & 0xFF, 3);
    EXPECT_NEAR(got[2], want & 0xFF, 3);
    EXPECT_NEAR(got[3], alpha, 3);
  };
  const auto plainGlyphs = strongest(plain);
  ASSERT_EQ(plainGlyphs.size(), 3u) << "the ring, the star and the signal";
  // 89 of 255 is an opacity of about 35 percent, which makes the mark faint.
  expectColour(plainGlyphs[0], light.scheme.outlineVariant, 89);
  // A star that is not set is just as faint, but in the muted colour.
  expectColour(plainGlyphs[1], light.scheme.onSurfaceVariant, 89);
  expectColour(plainGlyphs[2], light.scheme.onSurfaceVariant, 255);
  const auto selectedGlyphs = strongest(selected);
  ASSERT_EQ(selectedGlyphs.size(), 3u);
  expectColour(selectedGlyphs[0], light.scheme.primary, 255);
  expectColour(selectedGlyphs[1], 0xFFD97706, 255);
  const auto lockedGlyphs = strongest(locked);
  ASSERT_EQ(lockedGlyphs.size(), 1u) << "the lock alone";
  expectColour(lockedGlyphs[0], light.scheme.primary, 255);
}

// ---- The keyed list ----

TEST_F(NodeTileTest, KeyedListReusesRowsByKeyAndTouchesOnlyChangedOnes) {
  // Managed, so the scrolled window it is added to owns it. The first function gives the key that
  // ties a model to its row, the second makes an empty row, and the 2 sets two columns.
  auto* list = Gtk::manage(new KeyedList<NodeTile, NodeTileVm>(
      [](const NodeTileVm& vm) { return vm.data.node.id; },
      [this](const NodeTileVm&) { return std::make_unique<NodeTile>(NodeTileContext{flags_}); },
      2));
  Gtk::ScrolledWindow scrolled;
  // Wider than two tiles at their narrowest: a view narrower than its rows would grow with the
  // widest one shown so far, and lay the list out again whenever a wider one came into view.
  scrolled.set_size_request(800, 600);
  scrolled.add(*list);
  std::vector<NodeTileVm> models;
  // Each latency follows from the index, so a row's text tells which node it shows: the last one
  // has 50 + 499 = 549 ms.
  for (int i = 0; i < 500; ++i)
    models.push_back(vm(node("n" + std::to_string(i), 50 + i)));
  list->apply(models);
  show(scrolled, 800);
  base::drainLoop();

  // Only the rows in and near the view have widgets.
  const std::size_t widgets = list->widgetCount();
  // The bounds are wide because the number of rows in view depends on the tile's height; what
  // matters is that it is far below 500.
  EXPECT_GT(widgets, 20u);
  EXPECT_LT(widgets, 80u);
  // As many rows built as there are widgets: none was made and thrown away.
  EXPECT_EQ(list->stats().built, widgets);
  ASSERT_NE(list->rowFor("n0"), nullptr);
  EXPECT_EQ(list->rowFor("n499"), nullptr);
  // The row pointers and their update counts are kept, to show later that the same widgets are
  // still there and which of them were touched.
  const std::vector<NodeTile*> first = list->rows();
  std::vector<int> updates;
  for (NodeTile* row : first)
    updates.push_back(row->updates());

  // One node's latency changes: one row is touched, none is built, every widget survives.
  list->resetStats();
  models[3].data.node.latencyMs = 999;
  list->apply(models);
  base::drainLoop();
  EXPECT_EQ(list->stats().built, 0u);
  EXPECT_EQ(list->stats().applied, 1u);
  EXPECT_EQ(list->stats().moved, 0u);
  EXPECT_EQ(list->rows(), first);
  // rows() follows the order of the models, so index 3 is the row of n3, the one node that
  // changed.
  for (std::size_t i = 0; i < first.size(); ++i)
    EXPECT_EQ(first[i]->updates(), updates[i] + (i == 3 ? 1 : 0)) << i;
  EXPECT_EQ(list->rowFor("n3")->latencyText().text(), "999 ms");
  // A change far out of view touches nothing.
  models[400].data.node.latencyMs = 7;
  list->apply(models);
  // The counters were not reset, so the 1 is still the change to n3.
  EXPECT_EQ(list->stats().applied, 1u);

  // The callbacks are rebound even where nothing else changed.
  int picked = -1;
  // std::function values cannot be compared, so a list that skips unchanged data still has to pass
  // the new callback on, or n7 would keep calling the old one.
  models[7].callbacks.onSelect = [&] { picked = 7; };
  list->apply(models);
  list->rowFor("n7")->press();
  EXPECT_EQ(picked, 7);

  // Two nodes trade places: the same two widgets move, nothing is built or applied.
  list->resetStats();
  NodeTile* zero = list->rowFor("n0");
  NodeTile* one = list->rowFor("n1");
  std::swap(models[0], models[1]);
  list->apply(models);
  EXPECT_EQ(list->stats().built, 0u);
  // Each key still has the same data, so changing places is no reason to apply a model again.
  EXPECT_EQ(list->stats().applied, 0u);
  EXPECT_EQ(list->stats().moved, 2u);
  EXPECT_EQ(list->rowFor("n0"), zero);
  EXPECT_EQ(list->rows()[0], one);
  EXPECT_EQ(list->rows()[1], zero);
  // Reads the position the list has set as its container's child property, which needs no new
  // layout.
  auto placeOf = [&](NodeTile* row) {
    int x = 0;
    gtk_container_child_get(GTK_CONTAINER(list->gobj()), GTK_WIDGET(row->gobj()), "x", &x, nullptr);
    return x;
  };
  EXPECT_EQ(placeOf(one), 0);
  // The two nodes now stand side by side, n1 in the left column and n0 in the right. The list is
  // about 800 wide, so the right column starts well beyond 300.
  EXPECT_GT(placeOf(zero), 300);

  // Scrolled to the end: rows are reused for the nodes that come into view, none is built.
  list->resetStats();
  auto adjustment = scrolled.get_vadjustment();
  // The largest value the adjustment can take: the whole height less the part in view.
  adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  base::drainLoop();
  EXPECT_EQ(list->stats().built, 0u);
  EXPECT_GT(list->stats().recycled, 0u);
  // The number of widgets stays the same however far one scrolls; n0's row now serves another
  // node, so its key is no longer found.
  EXPECT_EQ(list->widgetCount(), widgets);
  ASSERT_NE(list->rowFor("n499"), nullptr);
  EXPECT_EQ(list->rowFor("n0"), nullptr);
  EXPECT_EQ(list->rowFor("n499")->nameText().get_text(), "Tokyo 01");
  // A reused row must show all of its new node and nothing of the one before.
  EXPECT_EQ(list->rowFor("n499")->latencyText().text(), "549 ms");

  // A node in view goes: its row waits as a spare; the list has one model less.
  models.pop_back();
  list->apply(models);
  base::drainLoop();
  EXPECT_EQ(list->rowFor("n499"), nullptr);
  // The size counts models and widgetCount() counts widgets, so the first falls by one while the
  // second keeps the spare row.
  EXPECT_EQ(list->size(), 499u);
  EXPECT_EQ(list->widgetCount(), widgets);
}

} // namespace
