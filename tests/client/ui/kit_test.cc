// The UI kit under a real display (Xvfb): colours sampled from drawn pixels, the toast's
// replacement and de-duplication on a manual clock, the head's layout at the compact
// breakpoint, the unread badge, keyboard focus order, and the view-model machinery.

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "support/manual_clock.h"
#include "support/test_display.h"
#include "ui/kit/busy_ring.h"
#include "ui/kit/glyph.h"
#include "ui/kit/kit_style.h"
#include "ui/kit/mono_toast.h"
#include "ui/kit/root_overlay.h"
#include "ui/kit/theme_provider.h"
#include "ui/kit/view_model.h"
#include "ui/kit/widget_keys.h"
#include "ui/widgets/cards.h"
#include "ui/widgets/mono_controls.h"
#include "ui/widgets/navigation.h"
#include "ui/widgets/notifications_panel.h"
#include "ui/widgets/settings_rows.h"

using namespace tovira;

namespace {

// Alpha is in the top byte, then red, green and blue, so this is an opaque #2563EB. over() and
// opaque() below pick the channels apart by the same shifts.
constexpr theme::Argb kAccent = 0xFF2563EB;

// Base fixture. GoogleTest builds a new object for each test, so no theme is applied until the
// test calls useTheme(); until then theme_ already holds light values, but the provider has not
// been given them.
class KitTest : public ::testing::Test {
protected:
  // Runs once per suite, not once per test; ToastTest inherits it and so runs it again for its own
  // suite. The gtkmm internals must be set up before a C++ widget is made, because no Gtk::Main
  // object is created here. A failed ASSERT returns before that step.
  static void SetUpTestSuite() {
    ASSERT_TRUE(tovira::testing::openTestDisplay()) << "no display";
    Gtk::Main::init_gtkmm_internals();
  }
  // Keeps the theme it applies in theme_, so that a test can work out its expected colours from
  // the very values the style sheet was made from.
  void useTheme(Brightness brightness) {
    theme_ = detail::_buildTOVIRATheme(brightness, kAccent);
    provider_.apply(theme_);
  }
  // Runs the loop until nothing is pending (layout, drawing, idle callbacks).
  static void settle() {
    // Iterating with false never blocks, so this handles what is ready now and does not wait for
    // work that falls due later, such as the next frame; drawn() does that waiting.
    auto context = Glib::MainContext::get_default();
    for (int round = 0; round < 4; ++round) {
      while (context->pending())
        context->iteration(false);
    }
  }
  // Draws `window` anew and waits for that frame (the frame clock paints on its own beat).
  static Glib::RefPtr<Gdk::Pixbuf> drawn(Gtk::OffscreenWindow& window) {
    bool painted = false;
    // The final true connects the handler after the window's own draw handler, so the flag means
    // that the content has been painted. Returning false lets the emission go on as usual.
    auto once = window.signal_draw().connect(
        [&](const Cairo::RefPtr<Cairo::Context>&) {
          painted = true;
          return false;
        },
        true);
    window.queue_draw();
    auto context = Glib::MainContext::get_default();
    // Blocks for events because the frame may come later than the work now pending. The window
    // must already be shown: a window that is not mapped gets no draw, and this loop would not
    // end.
    while (!painted)
      context->iteration(true);
    // The handler refers to the local flag, so it has to be disconnected before this function
    // returns.
    once.disconnect();
    settle();
    return window.get_pixbuf();
  }
  ThemeProvider provider_;
  TOVIRATheme theme_ = detail::_buildTOVIRATheme(Brightness::light, kAccent);
};

// Channels run from 0 to 255 but are held as int, so that near() can subtract them and get a
// negative difference.
struct Rgb {
  int r, g, b;
};

// Rows may be padded, so the row offset comes from the rowstride and not from width times
// channels. The first three bytes of a pixel are red, green and blue whether or not an alpha byte
// follows. The caller keeps x and y inside the picture.
Rgb pixelAt(const Glib::RefPtr<Gdk::Pixbuf>& picture, int x, int y) {
  const guint8* p =
      picture->get_pixels() + y * picture->get_rowstride() + x * picture->get_n_channels();
  return {p[0], p[1], p[2]};
}

// `color` at `alpha` laid over the opaque `under`.
Rgb over(theme::Argb color, double alpha, Rgb under) {
  // Ordinary source-over blending per channel, rounded to the nearest integer. A top value of 37
  // at 0.42 over 255 gives 15.54 + 147.9 = 163.44, hence 163. The alpha byte of the colour itself
  // plays no part; only the separate opacity counts.
  auto mix = [alpha](int top, int bottom) {
    return static_cast<int>(std::lround(top * alpha + bottom * (1 - alpha)));
  };
  return {mix((color >> 16) & 0xFF, under.r), mix((color >> 8) & 0xFF, under.g),
          mix(color & 0xFF, under.b)};
}

// Drops the alpha byte instead of blending it, so the result matches drawn pixels just for colours
// whose alpha is 0xFF.
Rgb opaque(theme::Argb color) {
  return {static_cast<int>((color >> 16) & 0xFF), static_cast<int>((color >> 8) & 0xFF),
          static_cast<int>(color & 0xFF)};
}

::testing::AssertionResult near(Rgb actual, Rgb expected) {
  // Each channel may differ by up to two, which absorbs the rounding of blends into 8-bit pixels.
  // A difference of three in one channel is enough to fail.
  if (std::abs(actual.r - expected.r) <= 2 && std::abs(actual.g - expected.g) <= 2 &&
      std::abs(actual.b - expected.b) <= 2)
    return ::testing::AssertionSuccess();
  char text[96];
  std::snprintf(text, sizeof text, "drawn #%02X%02X%02X, expected #%02X%02X%02X", actual.r,
                actual.g, actual.b, expected.r, expected.g, expected.b);
  return ::testing::AssertionFailure() << text;
}

// Works out the expected background for each tone by blending theme colours over the page, then
// renders a fresh button for each combination and samples one pixel: two themes, four tones and
// three states make 24 renderings.
TEST_F(KitTest, ActionButtonBackgroundFollowsToneStateAndTheme) {
  struct Case {
    MonoActionTone tone;
    // Background as (colour, opacity) in dark / light, idle, hovered and disabled; a hovered
    // layer of the neutral and primary tones is laid over the idle background.
    const char* name;
  };
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    useTheme(brightness);
    const bool dark = brightness == Brightness::dark;
    const ColorScheme& s = theme_.scheme;
    const Rgb page = opaque(theme_.palette.pageBackground);
    // This background is translucent, so the drawn colour depends on the page beneath. It is
    // blended once here and then serves as the bottom layer for the neutral hover colour.
    const Rgb neutralIdle = over(s.surfaceContainerHighest, dark ? 0.72 : 0.92, page);
    const Rgb primaryIdle = opaque(s.primary);
    struct Expected {
      MonoActionTone tone;
      Rgb idle, hovered, disabled;
    };
    // The bases differ on purpose. Neutral and primary hover layers go over the idle colour, while
    // danger and warning hover tints go straight over the page, replacing the idle tint. For
    // danger in light, stacking 0.14 on 0.08 would cover 1 - 0.86 * 0.92 = 0.21 of the page
    // instead of 0.14.
    const Expected table[] = {
        {MonoActionTone::neutral, neutralIdle, over(s.onSurface, dark ? 0.08 : 0.06, neutralIdle),
         over(s.surfaceContainerHighest, 0.42, page)},
        {MonoActionTone::primary, primaryIdle, over(s.onPrimary, 0.1, primaryIdle),
         over(s.primary, 0.42, page)},
        {MonoActionTone::danger, over(kDangerColor, dark ? 0.16 : 0.08, page),
         over(kDangerColor, dark ? 0.24 : 0.14, page), over(kDangerColor, 0.42, page)},
        {MonoActionTone::warning, over(kWarningColor, dark ? 0.16 : 0.10, page),
         over(kWarningColor, dark ? 0.24 : 0.16, page), over(kWarningColor, 0.42, page)},
    };
    for (const Expected& row : table) {
      for (int state = 0; state < 3; ++state) { // idle, hovered, disabled
        SCOPED_TRACE(std::string(dark ? "dark " : "light ") + monoActionToneName(row.tone) +
                     (state == 0   ? " idle"
                      : state == 1 ? " hovered"
                                   : " disabled"));
        // Window, box and button are declared from the outside in, so they are destroyed from the
        // inside out and each child leaves its parent while the parent still exists.
        Gtk::OffscreenWindow window;
        window.get_style_context()->add_class("mono-window");
        Gtk::Box page(Gtk::ORIENTATION_VERTICAL);
        // The style class lets the theme paint the box behind the button. The expected colours
        // take the page background as their lowest layer, so an unpainted box would shift the
        // translucent ones.
        page.get_style_context()->add_class("mono-page");
        page.set_border_width(6);
        MonoActionButton button;
        bool pressed = false;
        button.apply(MonoActionButton::vmFor("Save", row.tone, state != 2),
                     [&] { pressed = true; });
        page.pack_start(button, false, false);
        window.add(page);
        window.show_all();
        settle();
        if (state == 1) {
          // The pointer enters the button, as GTK reports it.
          GdkEventCrossing enter{};
          enter.type = GDK_ENTER_NOTIFY;
          // GtkButton takes a crossing as its own only when the event names the button's event
          // window and its detail is not "inferior". That window exists only once the button is
          // realized, hence the show and settle above.
          enter.window = gtk_button_get_event_window(button.gobj());
          enter.detail = GDK_NOTIFY_NONLINEAR;
          enter.mode = GDK_CROSSING_NORMAL;
          button.event(reinterpret_cast<GdkEvent*>(&enter));
          settle();
          // Stops here if the hover did not register; otherwise the idle colour would be sampled
          // and reported as a wrong hover colour.
          ASSERT_TRUE(button.get_state_flags() & Gtk::STATE_FLAG_PRELIGHT);
        }
        auto picture = drawn(window);
        ASSERT_TRUE(picture);
        // Neither the box nor the button draws into a window of its own, so this allocation is
        // already in the offscreen window's coordinates and can index the picture directly.
        const Gtk::Allocation at = button.get_allocation();
        // Inside the button, left of the label, away from the rounded corners.
        const Rgb drawn = pixelAt(picture, at.get_x() + 4, at.get_y() + at.get_height() / 2);
        const Rgb expected = state == 0 ? row.idle : state == 1 ? row.hovered : row.disabled;
        EXPECT_TRUE(near(drawn, expected));
        EXPECT_GE(at.get_height(), 30);
        // Disabled takes no press.
        EXPECT_EQ(button.get_sensitive(), state != 2);
        // clicked() emits the signal even on an insensitive button, so with state 2 this checks
        // that the callback is held back by more than GTK's own input filtering.
        button.clicked();
        EXPECT_EQ(pressed, state != 2);
      }
    }
  }
}

// Covers three promises of the view-model layer: equal models are not applied twice, values set
// through apply() do not come back as user changes, and item keys are built from the prefix in the
// model.
TEST_F(KitTest, ViewModelsAreAppliedOnlyWhenChangedAndCodeNeverCallsBack) {
  Applied<std::string> applied;
  int runs = 0;
  // Applied remembers the last value and reports whether it ran the function. The sequence "a",
  // "a", "b" therefore gives true, false, true and two runs.
  EXPECT_TRUE(applied.apply("a", [&](const std::string&) { ++runs; }));
  EXPECT_FALSE(applied.apply("a", [&](const std::string&) { ++runs; }));
  EXPECT_TRUE(applied.apply("b", [&](const std::string&) { ++runs; }));
  EXPECT_EQ(runs, 2);

  useTheme(Brightness::light);
  SwitchSettingRow row;
  std::vector<bool> changes;
  row.apply(SwitchSettingRowVm{"Start on boot", true, ""}, [&](bool v) { changes.push_back(v); });
  // This apply() flips the control from on to off, which makes the GTK widget announce a change.
  // The row has to tell that apart from a user's toggle, or the callback would feed the model back
  // into itself.
  row.apply(SwitchSettingRowVm{"Start on boot", false, ""}, [&](bool v) { changes.push_back(v); });
  EXPECT_TRUE(changes.empty()) << "values set by code never reach the callback";
  EXPECT_FALSE(row.control().get_active());
  // Goes to the inner control directly, past apply(), so the row treats it as a user's action and
  // reports exactly one change.
  row.control().set_active(true); // as a user's toggle does
  EXPECT_EQ(changes, std::vector<bool>{true});

  // Keys are found below a root; prefixes list every item.
  MonoSegmented segmented;
  std::vector<std::string> picked;
  segmented.apply(MonoSegmentedVm{.selected = "NodeSort.latency",
                                  .values = {"NodeSort.name", "NodeSort.latency"},
                                  .labels = {"Name", "Latency"},
                                  .keyPrefix = "node-sort"},
                  [&](const std::string& v) { picked.push_back(v); });
  // An item's key is the prefix, a hyphen and the item's value: "node-sort" and "NodeSort.latency"
  // give "node-sort-NodeSort.latency".
  ASSERT_NE(findByKey(segmented, "node-sort-NodeSort.latency"), nullptr);
  EXPECT_EQ(findAllByKeyPrefix(segmented, "node-sort-").size(), 2u);
  // The selected item calls back too.
  static_cast<Gtk::Button*>(findByKey(segmented, "node-sort-NodeSort.latency"))->clicked();
  // Latency was already the selected value, so this also shows that a press on the selected item
  // is reported and not swallowed as no change.
  EXPECT_EQ(picked, std::vector<std::string>{"NodeSort.latency"});
  MonoSegmented plain;
  plain.apply(MonoSegmentedVm{.selected = "a", .values = {"a", "b"}, .labels = {"A", "B"}},
              nullptr);
  // An empty search prefix fits whatever key there is, so an empty result means that no widget
  // below has one.
  EXPECT_TRUE(findAllByKeyPrefix(plain, "").empty()) << "without a prefix, items have no keys";
}

// Renders the control in both themes, with and without colours in the model, and compares one
// pixel of the selected item and one of the idle item.
TEST_F(KitTest, SegmentedSelectedItemTakesTheGivenColoursElseTheSurface) {
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    useTheme(brightness);
    for (bool given : {false, true}) {
      SCOPED_TRACE(std::string(brightness == Brightness::dark ? "dark" : "light") +
                   (given ? " given colours" : " theme colours"));
      Gtk::OffscreenWindow window;
      window.get_style_context()->add_class("mono-window");
      MonoSegmentedVm vm{
          .selected = "b", .values = {"a", "b"}, .labels = {"Alpha", "Beta"}, .keyPrefix = "pick"};
      if (given) {
        vm.selectedBackground = kSuccessColor;
        vm.idleBackground = kWarningColor;
      }
      MonoSegmented segmented;
      segmented.apply(vm, nullptr);
      window.add(segmented);
      window.show_all();
      // One picture serves both samples, since nothing changes between them.
      auto picture = drawn(window);
      auto sample = [&](const char* key) {
        Gtk::Widget* item = findByKey(segmented, key);
        int x = 0, y = 0;
        // The control is the window's only child, so positions relative to it serve as positions
        // in the picture. The sampled point is half-way across the item and three pixels above its
        // bottom edge, below the text.
        item->translate_coordinates(segmented, 0, 0, x, y);
        // Inside the item, beside its label, away from the pill's rounded ends.
        return pixelAt(picture, x + item->get_allocated_width() / 2,
                       y + item->get_allocated_height() - 3);
      };
      const Rgb selected = sample("pick-b");
      const Rgb idle = sample("pick-a");
      const Rgb track = opaque(theme_.scheme.surfaceContainerHighest);
      EXPECT_TRUE(near(selected, given ? opaque(kSuccessColor) : opaque(theme_.scheme.surface)));
      // Without given colours an idle item looks the same as the track behind it, so the track's
      // colour is the expected value.
      EXPECT_TRUE(near(idle, given ? opaque(kWarningColor) : track));
    }
  }
}

// The control reads a manual clock, so time stands still except in advance() and each point of the
// fade can be checked against an exact value.
TEST_F(KitTest, SegmentedItemsFadeToANewSelectionOverOneHundredFiftyMs) {
  useTheme(Brightness::light);
  tovira::testing::ManualClock clock;
  Gtk::OffscreenWindow window;
  window.get_style_context()->add_class("mono-window");
  MonoSegmentedVm vm{.selected = "a",
                     .values = {"a", "b"},
                     .labels = {"Alpha", "Beta"},
                     .keyPrefix = "pick",
                     .selectedBackground = kSuccessColor,
                     .idleBackground = kWarningColor};
  MonoSegmented segmented(clock);
  segmented.apply(vm, nullptr);
  window.add(segmented);
  window.show_all();
  settle();
  // lookChange() is the eased progress of the fade: 0 shows the old look, 1 the new one. A control
  // that has just been built is already at 1.
  EXPECT_EQ(segmented.item(0).lookChange(), 1.0) << "the first look does not fade in";
  // Draws a new picture on each call, because the colours change between samples as the clock
  // moves.
  auto sample = [&](std::size_t index) {
    const auto picture = drawn(window);
    Gtk::Widget& item = segmented.item(index);
    int x = 0, y = 0;
    item.translate_coordinates(segmented, 0, 0, x, y);
    return pixelAt(picture, x + item.get_allocated_width() / 2,
                   y + item.get_allocated_height() - 3);
  };
  const Rgb selected = opaque(kSuccessColor), idle = opaque(kWarningColor);
  EXPECT_TRUE(near(sample(0), selected));
  EXPECT_TRUE(near(sample(1), idle));

  vm.selected = "b";
  segmented.apply(vm, nullptr);
  // Applying a new selection starts the fade at 0 and leaves the drawn colours as they were, so
  // there is no jump in the first frame.
  EXPECT_EQ(segmented.item(0).lookChange(), 0.0);
  EXPECT_TRUE(near(sample(0), selected)) << "at the start the old look shows";
  EXPECT_TRUE(near(sample(1), idle));

  // Half the time, 0.875 of the way on the ease-out cubic curve.
  clock.advance(75);
  // The animation is stepped by hand after the clock has moved, so the progress is known to be
  // that of this instant. Both items fade, so both need a step.
  for (std::size_t i : {0u, 1u})
    segmented.item(i).stepAnimations();
  // Half of the 150 ms has passed, and ease-out cubic gives 1 - (1 - 0.5)^3 = 0.875.
  EXPECT_DOUBLE_EQ(segmented.item(1).lookChange(), 0.875);
  // A half-done fade is the new colour at 0.875 laid over the old one. The two items run in
  // opposite directions, so their top and bottom colours are swapped.
  EXPECT_TRUE(near(sample(1), over(kSuccessColor, 0.875, idle)));
  EXPECT_TRUE(near(sample(0), over(kWarningColor, 0.875, selected)));

  clock.advance(75);
  for (std::size_t i : {0u, 1u})
    segmented.item(i).stepAnimations();
  EXPECT_EQ(segmented.item(1).lookChange(), 1.0);
  EXPECT_TRUE(near(sample(0), idle));
  EXPECT_TRUE(near(sample(1), selected));
  window.remove();
}

// Checks positions after a real layout pass, then the rule for a card's title row, which needs no
// window.
TEST_F(KitTest, PageFrameAndCardsFollowTheirLayoutRules) {
  useTheme(Brightness::light);
  // On a 2000-wide window the page's column is 1180 wide; a banner comes first, 20 above the
  // body.
  Gtk::OffscreenWindow window;
  AppPage page;
  Gtk::Label body("body"), banner("banner");
  page.setBody(body);
  page.set_size_request(2000, 600);
  window.add(page);
  window.show_all();
  // Called for the layout it forces; the picture is not used. Allocations are settled during
  // layout, so it is called again after the banner is set.
  drawn(window);
  EXPECT_EQ(page.column().get_allocated_width(), AppPage::kMaximumWidth);
  page.setBanner(&banner);
  drawn(window);
  int bannerX = 0, bannerY = 0, bodyX = 0, bodyY = 0;
  banner.translate_coordinates(page.column(), 0, 0, bannerX, bannerY);
  body.translate_coordinates(page.column(), 0, 0, bodyX, bodyY);
  // Both offsets are taken relative to the column, so the check does not depend on where the
  // column sits in the wide window.
  EXPECT_EQ(bodyY, bannerY + banner.get_allocated_height() + 20);
  window.remove();

  // A card without title text, title view or trailing view has no title row.
  CardPanel card;
  card.apply(CardPanelVm{""});
  EXPECT_FALSE(card.titleRowShown());
  card.apply(CardPanelVm{"Devices"});
  EXPECT_TRUE(card.titleRowShown());
  // Clears the title again, so that the trailing view alone has to bring the title row back.
  card.apply(CardPanelVm{""});
  Gtk::Label trailing("more");
  card.setTrailing(&trailing);
  EXPECT_TRUE(card.titleRowShown());
  // Passing null takes the trailing view away. With no title either, the row must vanish again.
  card.setTrailing(nullptr);
  EXPECT_FALSE(card.titleRowShown());
}

// Each glyph and the busy ring are drawn inside their box, in the colour the style sheet gives
// them when they are drawn: a new class or the disabled state recolours them with nothing else
// told.
TEST_F(KitTest, GlyphsDrawInsideTheirBoxInTheirCurrentCssColour) {
  useTheme(Brightness::light);
  auto css = Gtk::CssProvider::create();
  // The order of the rules matters. ".probe.other" and ".probe:disabled" are equally specific, so
  // the later one wins; a glyph that has the class "other" and is disabled therefore turns green,
  // not blue.
  css->load_from_data(".probe { color: #FF0000; } .probe.other { color: #0000FF; }"
                      " .probe:disabled { color: #00FF00; }");
  auto screen = Gdk::Screen::get_default();
  // User priority outranks GTK's theme and application priorities, so rules added at those levels
  // cannot override the probe colours. The provider applies to the whole screen and is taken off
  // at the end, so that it does not reach later tests.
  Gtk::StyleContext::add_provider_for_screen(screen, css, GTK_STYLE_PROVIDER_PRIORITY_USER);
  struct Drawn {
    int r = 0, g = 0, b = 0, a = 0; // the most opaque pixel, unpremultiplied
    int outside = 0;                // covered pixels outside the glyph's box
    int covered = 0;
  };
  // The 18-pixel box centred in 30 pixels starts at (30 - 18) / 2 = 6 and covers pixels 6 to 23 on
  // each axis. The margin around it is there to catch drawing that spills over.
  constexpr int kWindow = 30, kSize = 18, kLeft = (kWindow - kSize) / 2;
  auto draw = [&](Gtk::Widget& widget) {
    // Draws the widget alone onto a transparent surface. In the window's picture the background
    // would hide the alpha that tells covered pixels from empty ones.
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kWindow, kWindow);
    auto cr = Cairo::Context::create(surface);
    gtk_widget_draw(GTK_WIDGET(widget.gobj()), cr->cobj());
    // Cairo requires a flush before the surface's bytes are read directly.
    surface->flush();
    Drawn drawn;
    for (int y = 0; y < kWindow; ++y)
      for (int x = 0; x < kWindow; ++x) {
        // ARGB32 pixels are native 32-bit words, so on a little-endian machine the bytes run blue,
        // green, red, alpha, with the colours premultiplied by alpha.
        const unsigned char* p = surface->get_data() + y * surface->get_stride() + x * 4;
        if (p[3] == 0)
          continue;
        ++drawn.covered;
        if (x < kLeft || y < kLeft || x >= kLeft + kSize || y >= kLeft + kSize)
          ++drawn.outside;
        // Keeps the most opaque pixel, since antialiased edges have little alpha and would give
        // coarse colours. Dividing by alpha undoes the premultiplication: red 89 at alpha 89
        // becomes 255. The assignment replaces the whole struct, so the two counts are passed
        // along or they would fall back to zero.
        if (p[3] > drawn.a)
          drawn = {p[2] * 255 / p[3], p[1] * 255 / p[3], p[0] * 255 / p[3], p[3],
                   drawn.outside,     drawn.covered};
      }
    return drawn;
  };
  // The alpha values are out of 255, and 89 is about 0.35 of that. The check below allows two
  // either way, so 87 to 91 passes.
  const struct {
    GlyphShape shape;
    int alpha; // the faint shapes are drawn at a third of the colour
  } cases[] = {{GlyphShape::radio, 89},       {GlyphShape::radioChecked, 255},
               {GlyphShape::lock, 255},       {GlyphShape::star, 89},
               {GlyphShape::starFilled, 255}, {GlyphShape::wirelessSignal, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.shape));
    Gtk::OffscreenWindow window;
    window.set_size_request(kWindow, kWindow);
    Glyph glyph(c.shape, kSize);
    glyph.get_style_context()->add_class("probe");
    window.add(glyph);
    window.show_all();
    drawn(window);
    // The glyph must fill the whole window although its shape is smaller; otherwise there would be
    // no margin in which a spill could be seen.
    ASSERT_EQ(glyph.get_allocated_width(), kWindow);
    Drawn red = draw(glyph);
    EXPECT_GT(red.covered, 40);
    EXPECT_EQ(red.outside, 0);
    EXPECT_NEAR(red.a, c.alpha, 2);
    EXPECT_TRUE(near({red.r, red.g, red.b}, {255, 0, 0}));
    // Nothing but the style class changes here. A glyph that had stored its colour when it was
    // built would still come out red.
    glyph.get_style_context()->add_class("other");
    Drawn blue = draw(glyph);
    EXPECT_TRUE(near({blue.r, blue.g, blue.b}, {0, 0, 255}));
    glyph.set_sensitive(false);
    Drawn green = draw(glyph);
    EXPECT_TRUE(near({green.r, green.g, green.b}, {0, 255, 0}));
    // Comparing the number of covered pixels shows that the disabled state changes the colour and
    // leaves the outline alone.
    EXPECT_EQ(green.covered, red.covered) << "the same shape";
    window.remove();
  }

  // The busy ring, drawn the same way: nothing while inactive, then its colour, at half
  // opacity while disabled as the themes show a spinner.
  Gtk::OffscreenWindow window;
  window.set_size_request(kWindow, kWindow);
  BusyRing ring(kSize);
  ring.get_style_context()->add_class("probe");
  window.add(ring);
  window.show_all();
  drawn(window);
  // An inactive ring must leave the surface wholly transparent, not just faint.
  EXPECT_EQ(draw(ring).covered, 0);
  ring.setActive(true);
  Drawn turning = draw(ring);
  EXPECT_GT(turning.covered, 20);
  EXPECT_EQ(turning.outside, 0);
  EXPECT_TRUE(near({turning.r, turning.g, turning.b}, {255, 0, 0}));
  ring.set_sensitive(false);
  Drawn disabled = draw(ring);
  EXPECT_TRUE(near({disabled.r, disabled.g, disabled.b}, {0, 255, 0}));
  // Only the peak alpha is compared, not the pixels, because the ring may stand at another angle
  // in the second drawing.
  EXPECT_NEAR(disabled.a, turning.a / 2, 2);
  window.remove();
  Gtk::StyleContext::remove_provider_for_screen(screen, css);
}

// The busy ring's window, as the last test that turned one saw it: each region invalidated in
// it, in its own coordinates.
std::vector<cairo_rectangle_int_t> ringInvalidations;

// Counts the regions GDK is asked to redraw while a manual clock turns the ring. Redrawing a whole
// row for each step, or more often than the ring moves, would look the same on screen, so pixels
// could not show it.
TEST_F(KitTest, BusyRingRedrawsOnlyItsBoxOncePerSegment) {
  // A turning ring in a wider row, as in a node tile: each step of the turn invalidates the
  // ring's own 16 x 16 box and nothing around it, once per segment (24 a second), and time
  // shorter than a segment redraws nothing.
  useTheme(Brightness::light);
  tovira::testing::ManualClock clock;
  Gtk::OffscreenWindow window;
  Gtk::Box row(Gtk::ORIENTATION_HORIZONTAL);
  row.set_size_request(400, 48);
  Gtk::Label name("Node name");
  BusyRing ring(16, clock);
  row.pack_start(name, Gtk::PACK_EXPAND_WIDGET);
  row.pack_start(ring, Gtk::PACK_SHRINK);
  window.add(row);
  window.show_all();
  drawn(window);
  ring.setActive(true);
  // Lets the redraw caused by switching the ring on pass before recording starts, so that the
  // first count is of a timed step alone.
  drawn(window);
  ringInvalidations.clear();
  // GDK takes a plain function pointer here, so the lambda can capture nothing, and the record
  // goes to a vector outside the test.
  gdk_window_set_invalidate_handler(ring.get_window()->gobj(),
                                    [](GdkWindow*, cairo_region_t* region) {
                                      // The extents are the smallest box around the region, so any
                                      // part redrawn outside the ring would make the box larger
                                      // than 16 x 16.
                                      cairo_rectangle_int_t box;
                                      cairo_region_get_extents(region, &box);
                                      ringInvalidations.push_back(box);
                                    });
  // The ring may be given more room than it asks for, and it draws centred in that room. At the
  // row's full height of 48, for instance, y is (48 - 16) / 2 = 16.
  const int x = (ring.get_allocated_width() - 16) / 2;
  const int y = (ring.get_allocated_height() - 16) / 2;
  // A second split into 24 segments gives 41 ms in whole milliseconds. The loop takes 24 such
  // steps and ends at 984 ms.
  for (int ms = 0; ms < 984; ms += 41) {
    ringInvalidations.clear();
    clock.advance(41);
    // Must be an ASSERT, because front() below is undefined on an empty vector. Two redraws in one
    // step fail as well.
    ASSERT_EQ(ringInvalidations.size(), 1u) << "one redraw after " << ms + 41 << " ms";
    const cairo_rectangle_int_t box = ringInvalidations.front();
    EXPECT_EQ(box.x, x);
    EXPECT_EQ(box.y, y);
    EXPECT_EQ(box.width, 16);
    EXPECT_EQ(box.height, 16);
  }
  ringInvalidations.clear();
  clock.advance(20);
  EXPECT_TRUE(ringInvalidations.empty()) << "less than a segment later, nothing to redraw";
  // Removed before the ring is stopped, so the redraw that stopping causes is no longer recorded.
  gdk_window_set_invalidate_handler(ring.get_window()->gobj(), nullptr);
  ring.setActive(false);
  window.remove();
}

// GTK 3's link accessibles and their label's accessible hold each other; a label with a link
// must still free both when it is destroyed (as a page rebuilding its cards destroys it).
TEST_F(KitTest, ALabelWithALinkFreesItsAccessiblesWhenDestroyed) {
  Gtk::Box box;
  auto* text = Gtk::manage(new Gtk::Label());
  setKey(*text, "linked-text");
  setLinkMarkup(*text, "Based on <a href=\"rules\">the rules</a>, chosen");
  setAccessibleName(*text, "Based on the rules, chosen");
  box.add(*text);
  gpointer accessible = gtk_widget_get_accessible(GTK_WIDGET(text->gobj()));
  // The link shows up as the one accessible child of the label's accessible, which also confirms
  // that the markup was parsed as a link.
  ASSERT_EQ(atk_object_get_n_accessible_children(ATK_OBJECT(accessible)), 1);
  gpointer link = atk_object_ref_accessible_child(ATK_OBJECT(accessible), 0);
  // The call above returned a reference of its own. It is given back at once, or the test itself
  // would keep the link's accessible alive.
  g_object_unref(link);
  // A weak pointer takes no reference; GObject sets the variable to null when the object goes.
  // That is how the checks can tell, after the label is deleted, whether either accessible is
  // left.
  g_object_add_weak_pointer(G_OBJECT(accessible), &accessible);
  g_object_add_weak_pointer(G_OBJECT(link), &link);
  box.remove(*text);
  delete text;
  EXPECT_EQ(accessible, nullptr) << "the label's accessible outlives the label";
  EXPECT_EQ(link, nullptr) << "the link's accessible outlives the label";
  // If an object is still alive, its weak pointer has to be withdrawn, because it refers to a
  // local variable that is gone once this function returns.
  if (accessible)
    g_object_remove_weak_pointer(G_OBJECT(accessible), &accessible);
  if (link)
    g_object_remove_weak_pointer(G_OBJECT(link), &link);
}

// An assistive technology (the desktop's accessibility bridge) may hold a label's accessible past
// the label. Its links must be gone while it is still alive: GTK lets go of them in its
// finalization by emitting a signal on the object being finalized, which ends the program once
// the bridge listens.
TEST_F(KitTest, ALabelWithALinkLeavesNoLinkOnAnAccessibleHeldPastIt) {
  Gtk::Box box;
  auto* text = Gtk::manage(new Gtk::Label());
  setLinkMarkup(*text, "Based on <a href=\"rules\">the rules</a>, chosen");
  box.add(*text);
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(text->gobj()));
  ASSERT_EQ(atk_object_get_n_accessible_children(accessible), 1);
  // Stands in for an assistive technology holding the accessible. It also keeps the object valid
  // for the check made after the label is deleted.
  g_object_ref(accessible);
  box.remove(*text);
  delete text;
  EXPECT_EQ(atk_object_get_n_accessible_children(accessible), 0)
      << "the held accessible keeps its links until it is finalized";
  // Gives up the last reference held here, so the accessible can be finalized at a point where it
  // no longer has links.
  g_object_unref(accessible);
}

// Puts text in through the entry's insertion path, which typing and pasting use too, so the row's
// digit filter sees each piece of text as a whole.
TEST_F(KitTest, PortRowTakesDigitsOnlyAndSavesOnlyWhenAllowed) {
  useTheme(Brightness::light);
  EditablePortRow row;
  int saves = 0;
  row.apply(EditablePortRowVm{"en", "", false, false}, [&] { ++saves; });
  EXPECT_FALSE(row.saveButton().get_sensitive()) << "cannot save: disabled whatever the field";
  row.field().set_text("");
  int position = 0;
  // A length of -1 means up to the end of the string. One letter in the middle is enough to refuse
  // the lot; the digits around it are not kept.
  row.field().insert_text("20a2x6", -1, position);
  EXPECT_EQ(row.field().get_text(), "") << "a paste with letters is refused whole";
  // The position is passed by reference and can be moved by the call, so it is reset before the
  // next insertion.
  position = 0;
  row.field().insert_text("20260", -1, position);
  EXPECT_EQ(row.field().get_text(), "20260");
  // clicked() emits although the button is insensitive, so the row has to hold the save back by
  // itself.
  row.saveButton().clicked();
  EXPECT_EQ(saves, 0);
  row.apply(EditablePortRowVm{"en", "Port must be between 1 and 65535", true, true},
            [&] { ++saves; });
  EXPECT_TRUE(row.saveButton().get_sensitive());
  row.saveButton().clicked();
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(row.titleLabel().get_text(), "Mixed port");
  // The second apply() carried a new error text and new flags, yet it left alone what had been
  // typed.
  EXPECT_EQ(row.field().get_text(), "20260") << "the field's text is the page's";
}

// Gives each toast test a shown overlay whose timers run on clock_, so display times can be
// checked to the millisecond without waiting.
class ToastTest : public KitTest {
protected:
  void SetUp() override {
    useTheme(Brightness::light);
    root_ = std::make_unique<RootOverlay>(clock_);
    window_.add(*root_);
    // The window is sized and laid out before a test starts, since the toast's width and position
    // follow from the overlay's size.
    root_->set_size_request(1400, 600);
    window_.show_all();
    settle();
  }
  void TearDown() override {
    // Takes the overlay out of the window before destroying it. The clock is declared first among
    // the members, so it outlives the overlay that uses it.
    window_.remove();
    root_.reset();
  }
  ToastLayer& toasts() { return root_->toasts(); }
  tovira::testing::ManualClock clock_;
  Gtk::OffscreenWindow window_;
  std::unique_ptr<RootOverlay> root_;
};

TEST_F(ToastTest, ReplacesAtOnceIgnoresTheSameToastAndStaysItsTime) {
  // A blank message shows nothing and leaves a shown toast in place.
  MonoToast::show(*root_, "  ", "blank", "info");
  EXPECT_EQ(toasts().current(), nullptr);
  // The message is trimmed for display, and the toast is identified by its tone and id together,
  // as in "success:saved".
  MonoToast::show(*root_, " Saved ", "saved", "success");
  ASSERT_NE(toasts().current(), nullptr);
  EXPECT_EQ(toasts().current()->message(), "Saved");
  EXPECT_EQ(toasts().currentKey(), "success:saved");
  EXPECT_NE(findByKey(*root_, "mono-toast"), nullptr);
  MonoToast::show(*root_, "   ", "blank", "info");
  EXPECT_EQ(toasts().currentKey(), "success:saved");

  // "ok" reads as success: the same toast, its display time not restarted.
  const auto serial = toasts().serial();
  // Timeline from the first show: the repeat comes at 3000 ms, at 3599 the toast is still fully
  // shown, at 3600 it starts to hide and at 3780 it is gone. Had the repeat restarted the time,
  // hiding would begin at 6600.
  clock_.advance(3000);
  MonoToast::show(*root_, "Saved again", "saved", " OK ");
  EXPECT_EQ(toasts().serial(), serial);
  // A repeat is dropped whole, so its new wording is not taken over either.
  EXPECT_EQ(toasts().current()->message(), "Saved");
  clock_.advance(599);
  EXPECT_FALSE(toasts().current()->hiding());
  clock_.advance(1);
  ASSERT_NE(toasts().current(), nullptr);
  EXPECT_TRUE(toasts().current()->hiding());
  clock_.advance(180);
  EXPECT_EQ(toasts().current(), nullptr) << "gone 3780 ms after it was shown";
  EXPECT_EQ(findByKey(*root_, "mono-toast"), nullptr);
  MonoToast::show(*root_, "Saved", "saved", "success");
  // The serial counts toasts actually shown. Once the earlier toast is gone, the same key counts
  // as a new one.
  EXPECT_EQ(toasts().serial(), serial + 1);

  // The same id with another tone replaces it at once.
  MonoToast::show(*root_, "Failed", "saved", "err");
  EXPECT_EQ(toasts().serial(), serial + 2);
  EXPECT_EQ(toasts().current()->tone(), ToastTone::error);
  // This prefix also matches "mono-toast-action", so a count of one rules out a leftover action
  // button as well as a second card.
  EXPECT_EQ(findAllByKeyPrefix(*root_, "mono-toast").size(), 1u) << "one toast at a time";
  EXPECT_EQ(readToastTone("warn"), ToastTone::warning);
  // An empty or unknown tone falls back to info instead of failing.
  EXPECT_EQ(readToastTone(""), ToastTone::info);
  EXPECT_EQ(readToastTone("fatal"), ToastTone::info);
}

// The first toast starts hiding at 3600 ms and is due for removal at 3780. The second arrives at
// 3600, so that removal time passes while the new toast is showing.
TEST_F(ToastTest, AReplacedToastsLateRemovalNeverRemovesTheNewOne) {
  MonoToast::show(*root_, "First", "first", "info");
  clock_.advance(3600);
  ASSERT_TRUE(toasts().current()->hiding());
  MonoToast::show(*root_, "Second", "second", "info");
  clock_.advance(180);
  ASSERT_NE(toasts().current(), nullptr);
  EXPECT_EQ(toasts().current()->message(), "Second");
  // With the 180 ms before, this makes 3600 since the second toast was shown: it has begun to hide
  // but is still the current one, so its message can be read.
  clock_.advance(3420);
  EXPECT_EQ(toasts().current()->message(), "Second");
  clock_.advance(180);
  EXPECT_EQ(toasts().current(), nullptr);
  // No timer may be left behind, neither from the toast that was replaced nor from the one that
  // ran its course.
  EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(ToastTest, ActionButtonShowsOnlyWithLabelAndCallbackAndRemovesTheToastFirst) {
  // The three toasts use different ids, so none is dropped as a repeat of the one before. A label
  // that is blank after trimming counts as no label.
  MonoToast::show(*root_, "Copied", "a", "info", ToastAction{"   ", [] {}});
  EXPECT_EQ(findByKey(*root_, "mono-toast-action"), nullptr);
  MonoToast::show(*root_, "Copied", "b", "info", ToastAction{"Undo", nullptr});
  EXPECT_EQ(findByKey(*root_, "mono-toast-action"), nullptr);
  bool ran = false;
  MonoToast::show(*root_, "Copied", "c", "info",
                  ToastAction{" Undo ", [&] {
                                EXPECT_EQ(toasts().current(), nullptr) << "the toast goes first";
                                ran = true;
                              }});
  auto* action = dynamic_cast<Gtk::Button*>(findByKey(*root_, "mono-toast-action"));
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->get_label(), "Undo");
  // The button belongs to the toast that this click removes, so the pointer must not be used
  // afterwards.
  action->clicked();
  EXPECT_TRUE(ran);
  EXPECT_EQ(toasts().current(), nullptr);
}

TEST_F(ToastTest, WidthIsAtMostFourHundredFortyOrTheWindowLessFortyEight) {
  // The limit is the smaller of 440 and the window's width less 48: 400 gives 352, while 1400
  // would give 1352 and is capped at 440.
  EXPECT_EQ(ToastLayer::maximumWidth(400), 352);
  EXPECT_EQ(ToastLayer::maximumWidth(1400), 440);
  std::string longText;
  for (int i = 0; i < 40; ++i)
    longText += "connection ";
  // Repeats the check on both sides of that limit. The id contains the width, so the second toast
  // is new and replaces the first instead of being ignored.
  for (int width : {1400, 400}) {
    root_->set_size_request(width, 600);
    window_.resize(width, 600);
    MonoToast::show(*root_, longText, "long-" + std::to_string(width), "info");
    settle();
    // Slid in: the entry animation reads the manual clock.
    EXPECT_DOUBLE_EQ(toasts().current()->slide(), 0.12);
    // The entry lasts 180 ms. Stepping by hand after the clock has moved brings slide and opacity
    // to their final values before the position is measured.
    clock_.advance(180);
    toasts().current()->stepAnimation();
    EXPECT_DOUBLE_EQ(toasts().current()->slide(), 0.0);
    EXPECT_DOUBLE_EQ(toasts().current()->get_opacity(), 1.0);
    drawn(window_);
    Gtk::Widget* toast = toasts().currentWidget();
    // Overlay layers have windows of their own: place the card in the overlay's coordinates.
    int x = 0, y = 0;
    ASSERT_TRUE(toast->translate_coordinates(*root_, 0, 0, x, y));
    EXPECT_LE(toast->get_allocated_width(), ToastLayer::maximumWidth(width)) << width;
    // The card keeps 26 pixels from the right edge and 24 from the bottom. In an overlay of 1400
    // by 600 its right edge is at 1374 and its lower edge at 576.
    EXPECT_EQ(x + toast->get_allocated_width(), root_->get_allocated_width() - 26) << width;
    EXPECT_EQ(y + toast->get_allocated_height(), root_->get_allocated_height() - 24)
        << width << " y " << y << " h " << toast->get_allocated_height() << " H "
        << root_->get_allocated_height();
  }
}

// The head in an offscreen window of a given width.
struct Head {
  // Off screen, or in a window of the display when the test needs keyboard focus.
  explicit Head(int width, bool onScreen = false)
      : holder(onScreen ? std::make_unique<Gtk::Window>()
                        : std::unique_ptr<Gtk::Window>(std::make_unique<Gtk::OffscreenWindow>())),
        window(*holder) {
    column.pack_start(nav, false, false);
    column.pack_start(bar, false, false);
    column.set_size_request(width, -1);
    window.add(column);
  }
  // The column is a member, so it is taken out of the window before the members are destroyed.
  ~Head() { window.remove(); }
  // Owns the window that the reference below refers to. It must stay declared first, because
  // members are initialized in declaration order.
  std::unique_ptr<Gtk::Window> holder;
  Gtk::Window& window;
  Gtk::Box column{Gtk::ORIENTATION_VERTICAL, 0};
  MonoTopNav nav;
  MonoTopBar bar;
};

// The two widths lie one pixel apart on either side of the breakpoint, and each is tried with and
// without the Logs page.
TEST_F(KitTest, NavigationShowsSixOrSevenPagesAndTurnsCompactBelowFourteenHundred) {
  useTheme(Brightness::light);
  for (int width : {1399, 1400}) {
    for (bool logs : {false, true}) {
      SCOPED_TRACE(std::to_string(width) + (logs ? " with logs" : " without logs"));
      Head head(width);
      std::vector<int> selected;
      head.nav.apply(MonoTopNavVm{1, "en", AppThemeMode::dark, AuthState{}, logs, "v1.3.35"},
                     {[&](int i) { selected.push_back(i); }, {}, {}, {}});
      head.window.show_all();
      settle();
      // Confirms that the navigation really got the requested width; without that, the compact
      // answer would say nothing about the breakpoint.
      EXPECT_EQ(head.nav.get_allocated_width(), width);
      const bool compact = width < 1400;
      EXPECT_EQ(head.nav.compact(), compact);
      const auto buttons = head.nav.pageButtons();
      ASSERT_EQ(buttons.size(), logs ? 7u : 6u);
      EXPECT_EQ(findByKey(head.nav, "mono-nav-Logs") != nullptr, logs);
      for (TopNavButton* button : buttons)
        EXPECT_EQ(button->get_margin_end(), compact ? 30 : 48) << keyOf(*button);
      EXPECT_EQ(head.nav.profileNameLabel().get_visible(), !compact);
      EXPECT_EQ(head.nav.profileNameLabel().get_text(), "Guest");
      EXPECT_EQ(head.nav.avatar().get_text(), "G");
      EXPECT_TRUE(buttons[1]->selected());
      auto* package = dynamic_cast<Gtk::Button*>(findByKey(head.nav, "mono-nav-Package"));
      ASSERT_NE(package, nullptr);
      package->clicked();
      // Logs comes after Package, so showing it does not shift this index: the page is 2 in both
      // variants.
      EXPECT_EQ(selected, std::vector<int>{2});
      EXPECT_EQ(accessibleName(*package), "Plan");
    }
  }
}

TEST_F(KitTest, NavigationIconsCrossFadeOverOneHundredSixtyMsOnAPageChange) {
  useTheme(Brightness::light);
  tovira::testing::ManualClock clock;
  auto showNav = [](MonoTopNav& nav, Gtk::OffscreenWindow& window) {
    nav.set_size_request(1400, -1);
    window.add(nav);
    window.show_all();
    settle();
  };
  // Collects the icon's pixels from a fresh frame into one flat list, so that two looks can be
  // compared with a plain equality check.
  auto iconArea = [](Gtk::OffscreenWindow& window, TopNavButton& button) {
    Gtk::Widget& icon = *findByKey(button, std::string("mono-nav-icon-") + button.item().keyWord);
    int x = 0, y = 0;
    EXPECT_TRUE(icon.translate_coordinates(window, 0, 0, x, y));
    const auto picture = drawn(window);
    std::vector<int> pixels;
    for (int row = y; row < y + icon.get_allocated_height(); ++row)
      for (int column = x; column < x + icon.get_allocated_width(); ++column) {
        const Rgb p = pixelAt(picture, column, row);
        pixels.insert(pixels.end(), {p.r, p.g, p.b});
      }
    return pixels;
  };

  // What settled "Plan" buttons look like selected and not, and "Nodes" not selected.
  std::vector<int> selectedLook, idleLook, nodesIdleLook;
  // Each round uses a new navigation that has had no page change, so these looks are free of any
  // fade. Page 2 gives Plan selected and Nodes idle; page 1 gives Plan idle.
  for (int page : {2, 1}) {
    Gtk::OffscreenWindow window;
    MonoTopNav nav(clock);
    nav.apply(MonoTopNavVm{page, "en"}, {});
    showNav(nav, window);
    (page == 2 ? selectedLook : idleLook) = iconArea(window, *nav.pageButtons()[2]);
    if (page == 2)
      nodesIdleLook = iconArea(window, *nav.pageButtons()[1]);
    window.remove();
  }
  // If the two looks were equal, the comparisons further down would prove nothing, so the test
  // stops here.
  ASSERT_NE(selectedLook, idleLook);

  Gtk::OffscreenWindow window;
  MonoTopNav nav(clock);
  nav.apply(MonoTopNavVm{1, "en"}, {});
  showNav(nav, window);
  // These references are used across the next apply(), so the navigation has to keep its button
  // widgets and update them in place.
  TopNavButton& plan = *nav.pageButtons()[2];
  TopNavButton& nodes = *nav.pageButtons()[1];
  EXPECT_EQ(plan.iconSwap(), 1.0) << "the first look does not fade in";
  EXPECT_EQ(plan.outgoingIcon(), "");

  // Moving from page 1 to page 2 changes two buttons at once, one gaining the selection and one
  // losing it, and both must animate.
  nav.apply(MonoTopNavVm{2, "en"}, {});
  for (TopNavButton* button : {&plan, &nodes}) {
    EXPECT_EQ(button->iconSwap(), 0.0);
    EXPECT_DOUBLE_EQ(button->incomingTurn(), -0.04);
  }
  // The outgoing icon is the one shown before the change: Plan was idle, so it is the plain icon,
  // while Nodes was selected, so it is the selected variant.
  EXPECT_EQ(plan.outgoingIcon(), monoNavItems()[2].icon);
  EXPECT_EQ(nodes.outgoingIcon(), monoNavItems()[1].selectedIcon);
  EXPECT_EQ(nav.pageButtons()[0]->iconSwap(), 1.0) << "an unchanged button does not fade";

  clock.advance(80);
  plan.stepAnimations();
  nodes.stepAnimations();
  // The swap is linear: 80 of 160 ms is 0.5. The turn shrinks with it, from -0.04 to -0.04 * (1 -
  // 0.5) = -0.02.
  EXPECT_DOUBLE_EQ(plan.iconSwap(), 0.5);
  EXPECT_DOUBLE_EQ(plan.incomingTurn(), -0.02);
  const std::vector<int> halfway = iconArea(window, plan);
  EXPECT_NE(halfway, selectedLook) << "half-way both icons show, the incoming one turned";
  EXPECT_NE(halfway, idleLook);

  clock.advance(80);
  plan.stepAnimations();
  nodes.stepAnimations();
  for (TopNavButton* button : {&plan, &nodes}) {
    EXPECT_EQ(button->iconSwap(), 1.0);
    EXPECT_EQ(button->incomingTurn(), 0.0);
    EXPECT_EQ(button->outgoingIcon(), "");
  }
  // Exact equality, with no tolerance, shows that no trace of the rotation or of the old icon is
  // left once the fade ends.
  EXPECT_EQ(iconArea(window, plan), selectedLook) << "finished: the selected icon alone, upright";
  EXPECT_EQ(iconArea(window, nodes), nodesIdleLook);
  window.remove();
}

TEST_F(KitTest, UnreadBadgeShowsTheCountUpToNinetyNine) {
  useTheme(Brightness::dark);
  Head head(1400);
  head.window.show_all();
  const std::pair<long long, const char*> cases[] = {
      {0, ""}, {1, "1"}, {99, "99"}, {100, "99+"}, {250, "99+"}};
  for (const auto& [unread, text] : cases) {
    head.bar.apply(MonoTopBarVm{2, false, "en", unread}, {});
    settle();
    EXPECT_EQ(head.bar.unreadBadge().get_visible(), unread > 0) << unread;
    EXPECT_EQ(head.bar.unreadBadge().get_text(), text) << unread;
    // The badge keeps its key and can be found even at zero, when it is merely hidden.
    EXPECT_EQ(findByKey(head.bar, "mono-notification-badge"), &head.bar.unreadBadge());
  }
  // The plans page bar reads "Packages" while its navigation button reads "Package".
  EXPECT_EQ(head.bar.title().get_text(), "Plan");
  head.bar.apply(MonoTopBarVm{2, false, "zh", 3}, {});
  EXPECT_NE(head.bar.title().get_text(), "Plan");
}

TEST_F(KitTest, KeyboardFocusWalksThroughTheHeadInOrder) {
  useTheme(Brightness::light);
  // Uses a real window on the display, since keyboard focus is what is being tested.
  Head head(1400, true);
  AuthState auth;
  auth.signedIn = true;
  auth.user = UserInfo{};
  // A nickname of blanks counts as none, so the name comes from the part of the email before the
  // "@", and the avatar letter from that name.
  auth.user->nickname = "   ";
  auth.user->email = "anna@example.com";
  head.nav.apply(MonoTopNavVm{0, "en", AppThemeMode::light, auth, true, "v1.3.35"}, {});
  head.bar.apply(MonoTopBarVm{0, true, "en", 5}, {});
  head.window.show_all();
  settle();
  EXPECT_EQ(head.nav.profileNameLabel().get_text(), "anna");
  EXPECT_EQ(head.nav.avatar().get_text(), "A");
  // The window is the active one, as the desktop makes it when the user works in it.
  GdkEvent* focusIn = gdk_event_new(GDK_FOCUS_CHANGE);
  // gdk_event_free() releases the window stored in the event, so the event needs a reference of
  // its own here.
  focusIn->focus_change.window = GDK_WINDOW(g_object_ref(head.window.get_window()->gobj()));
  focusIn->focus_change.in = TRUE;
  gtk_widget_send_focus_change(GTK_WIDGET(head.window.gobj()), focusIn);
  gdk_event_free(focusIn);
  // Clears the focus GTK may have set on showing the window, so that the walk begins at the first
  // stop.
  head.window.unset_focus();
  std::vector<std::string> order;
  for (int step = 0; step < 12; ++step) {
    // What the Tab key does.
    g_signal_emit_by_name(head.window.gobj(), "move-focus", GTK_DIR_TAB_FORWARD);

    Gtk::Widget* focus = head.window.get_focus();
    // A step that lands nowhere is recorded as a word, so the comparison shows where the chain
    // broke.
    order.push_back(focus ? keyOf(*focus) : "(none)");
  }
  const std::vector<std::string> expected = {
      "mono-nav-Overview",   "mono-nav-Nodes",         "mono-nav-Package",
      "mono-nav-Account",    "mono-nav-Logs",          "mono-nav-Test",
      "mono-nav-Settings",   "mono-theme-button",      "mono-language-button",
      "mono-profile-button", "mono-connection-status", "mono-notification-button"};
  EXPECT_EQ(order, expected);
  // Every stop has a name for screen readers.
  for (const std::string& key : expected)
    EXPECT_FALSE(accessibleName(*findByKey(head.column, key)).empty()) << key;
}

TEST_F(KitTest, ProfileNameAndAvatarLetter) {
  AuthState guest;
  EXPECT_EQ(profileName(guest, "en"), "Guest");
  AuthState empty;
  // A user record with blank fields is present, which is enough to leave the guest name behind;
  // the result is an empty name, for which the avatar falls back to "P".
  empty.user = UserInfo{};
  EXPECT_EQ(profileName(empty, "en"), "");
  EXPECT_EQ(avatarLetter(""), "P");
  // Leading blanks are skipped, and upper-casing works beyond ASCII.
  EXPECT_EQ(avatarLetter("  émile"), "É");
  EXPECT_EQ(avatarLetter("e\u0301mile"), "E\u0301") << "a combined character stays whole";
  EXPECT_EQ(avatarLetter("张伟"), "张");
  EXPECT_EQ(appLanguageDisplayName("zh-CN"), "中文");
  // An unknown language code is shown as English.
  EXPECT_EQ(appLanguageDisplayName("xx"), "English");
}

TEST_F(KitTest, ModalLayerClosesOnAPressOutsideTheCardOrEscape) {
  useTheme(Brightness::dark);
  tovira::testing::ManualClock clock;
  Gtk::OffscreenWindow window;
  RootOverlay root(clock);
  Gtk::Label content("page");
  root.setContent(content);
  root.set_size_request(900, 700);
  window.add(root);
  window.show_all();
  NotificationsPanel panel;
  MessagesInfo messages;
  panel.apply(NotificationsPanelVm{"en", messages, false, false}, {});
  int dismissed = 0;
  // The callback itself calls closeModal(), so the layer is taken down while the press or key
  // event is still being handled.
  root.showModal(panel, notificationsScrim(Brightness::dark), [&] {
    ++dismissed;
    root.closeModal();
  });
  settle();
  ASSERT_TRUE(root.modalShown());
  EXPECT_FALSE(panel.markAllReadButton().get_sensitive()) << "no unread: disabled";
  EXPECT_TRUE(panel.closeButton().get_sensitive());
  // A press inside the card does not dismiss; one on the scrim does.
  auto* scrim = findByKey(root, "mono-modal-scrim");
  ASSERT_NE(scrim, nullptr);
  const Gtk::Allocation card = panel.get_allocation();
  GdkEventButton press{};
  press.type = GDK_BUTTON_PRESS;
  press.button = 1;
  // The press carries the scrim's window and coordinates in it, the same space in which the card's
  // allocation is read. Ten pixels in from the card's corner is inside; (5, 5) is near the
  // window's corner, well away from the card.
  press.window = scrim->get_window()->gobj();
  press.x = card.get_x() + 10;
  press.y = card.get_y() + 10;
  scrim->event(reinterpret_cast<GdkEvent*>(&press));
  EXPECT_EQ(dismissed, 0);
  press.x = 5;
  press.y = 5;
  scrim->event(reinterpret_cast<GdkEvent*>(&press));
  EXPECT_EQ(dismissed, 1);
  EXPECT_FALSE(root.modalShown());
  // The same panel is shown a second time, so closing the modal must release it without destroying
  // it.
  root.showModal(panel, notificationsScrim(Brightness::dark), [&] {
    ++dismissed;
    root.closeModal();
  });
  GdkEventKey escape{};
  escape.type = GDK_KEY_PRESS;
  escape.keyval = GDK_KEY_Escape;
  escape.window = window.get_window()->gobj();
  // Goes to the overlay directly, so Escape is checked without depending on which widget has the
  // focus.
  root.event(reinterpret_cast<GdkEvent*>(&escape));
  EXPECT_EQ(dismissed, 2);
  // Text that cannot be read as a time is handed back unchanged.
  EXPECT_EQ(compactMessageTime("not a time"), "not a time");
}

TEST_F(KitTest, HoverRefreshCardRunsOneRefreshAtATime) {
  useTheme(Brightness::light);
  tovira::testing::ManualClock clock;
  HoverRefreshCardPanel card("devices", clock);
  // The refresh stays pending until this is completed, which holds the card in its refreshing
  // state for as long as the checks need.
  base::Completion<void> gate;
  int runs = 0;
  card.apply("en", [&]() -> base::Task<void> {
    ++runs;
    return gate.task();
  });
  EXPECT_DOUBLE_EQ(card.refreshButton().opacityTarget(), 0.0);
  auto first = card.refresh();
  // Asking again during a refresh does not start another: the count stays at one.
  auto second = card.refresh();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(card.refreshing());
  EXPECT_DOUBLE_EQ(card.refreshButton().opacityTarget(), 1.0) << "visible while refreshing";
  EXPECT_FALSE(card.refreshButton().get_sensitive());
  gate.complete();
  // Completing the gate is not enough by itself; the loop has to run for the card to resume and
  // leave the refreshing state.
  base::runUntilComplete(first);
  EXPECT_FALSE(card.refreshing());
  EXPECT_DOUBLE_EQ(card.refreshButton().opacityTarget(), 0.0);
  EXPECT_NE(findByKey(card, "account-refresh-devices"), nullptr);
}

TEST_F(KitTest, RefreshButtonOpacityMovesToItsTargetOverOneHundredTwentyMs) {
  useTheme(Brightness::light);
  tovira::testing::ManualClock clock;
  Gtk::OffscreenWindow window;
  HoverRefreshCardPanel card("devices", clock);
  base::Completion<void> gate, secondGate;
  // The card is given its callback once, and the callback reads this pointer on each run, so
  // pointing it at the second gate later gives the second refresh a task that is still pending.
  base::Completion<void>* current = &gate;
  card.apply("en", [&]() -> base::Task<void> { return current->task(); });
  window.add(card);
  window.show_all();
  settle();
  CardRefreshButton& button = card.refreshButton();
  // The argument is the time to add, not a point in time. GTK stores a widget's opacity in 8 bits,
  // so reading it back may differ from the exact value by up to 1/255.
  auto at = [&](unsigned ms) {
    clock.advance(ms);
    button.stepAnimations();
    EXPECT_NEAR(button.get_opacity(), button.opacity(), 1.0 / 255);
    return button.opacity();
  };
  EXPECT_EQ(button.opacity(), 0.0);
  auto run = card.refresh(); // shown at full opacity while it refreshes
  EXPECT_DOUBLE_EQ(at(0), 0.0);
  // Half of the 120 ms gives half the opacity, as the fade is linear.
  EXPECT_DOUBLE_EQ(at(60), 0.5);
  EXPECT_DOUBLE_EQ(at(60), 1.0);
  EXPECT_DOUBLE_EQ(at(500), 1.0);

  // Meanwhile the icon turns, one turn per 850 ms, about its centre.
  auto iconPicture = [&] {
    Gtk::Widget& icon = *button.get_child();
    int x = 0, y = 0;
    EXPECT_TRUE(icon.translate_coordinates(window, 0, 0, x, y));
    const auto picture = drawn(window);
    std::vector<int> pixels;
    for (int row = y; row < y + icon.get_allocated_height(); ++row)
      for (int column = x; column < x + icon.get_allocated_width(); ++column) {
        const Rgb p = pixelAt(picture, column, row);
        pixels.insert(pixels.end(), {p.r, p.g, p.b});
      }
    return pixels;
  };
  // The steps so far add up: 60 + 60 + 500 + 230 = 850.
  at(230); // 850 ms in: a whole turn, upright again
  EXPECT_EQ(button.angle(), 0.0);
  const std::vector<int> upright = iconPicture();
  at(212);
  // 212 of 850 ms is 0.2494 of a turn, or 1.567 radians, which is within 0.01 of a quarter turn at
  // 1.571.
  EXPECT_NEAR(button.angle(), M_PI / 2, 0.01);
  EXPECT_NE(iconPicture(), upright) << "a quarter turn shows";
  // 212 + 638 completes the second turn, so the picture must match the upright one exactly.
  at(638);
  EXPECT_EQ(iconPicture(), upright);

  // Ended and not hovered: hidden again; a change half-way starts from where it got to.
  gate.complete();
  base::runUntilComplete(run);
  // The opacity heads from 1 to 0, and 30 of 120 ms takes off a quarter.
  EXPECT_DOUBLE_EQ(at(30), 0.75);
  current = &secondGate;
  auto again = card.refresh();
  // The new fade covers the remaining distance in a full 120 ms, so after 60 ms it is at 0.75 +
  // 0.25 / 2 = 0.875. Starting again from 0 would show as a jump.
  EXPECT_DOUBLE_EQ(at(60), 0.875) << "from 0.75 back towards 1";
  EXPECT_DOUBLE_EQ(at(60), 1.0);
  secondGate.complete();
  base::runUntilComplete(again);
  window.remove();
}

} // namespace
