/*
 * Checks the colours derived from an accent and the style sheet built from them. The palette tests
 * measure generated tones by converting them back to lightness, hue and chroma, while the scheme
 * tests compare fixed roles exactly and derived roles by lightness. The last test feeds the
 * finished sheet to GTK's own parser, which needs a display.
 */
#include <cmath>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "theme/theme.h"
#include "theme/tonal_palette.h"

using namespace tovira;
using theme::Argb;

namespace {

// The accent palette the application offers.
constexpr Argb kAccents[] = {0xFF0EA5E9, 0xFF2563EB, 0xFF10B981,
                             0xFF7C3AED, 0xFFEF4444, 0xFFF59E0B};

TEST(TonalPalette, TonesHaveTheirLightnessAndKeepTheHue) {
  for (Argb accent : kAccents) {
    const theme::HueChroma source = theme::hueChromaOf(accent);
    const theme::TonalPalette palette(source.hue, 36.0);
    SCOPED_TRACE(accent);
    // Lightness 0 and 100 leave no room for colour, so both ends are exact whatever the hue. The
    // loop below omits them because black and white have no meaningful hue.
    EXPECT_EQ(palette.tone(0), 0xFF000000u);
    EXPECT_EQ(palette.tone(100), 0xFFFFFFFFu);
    for (double tone : {10.0, 30.0, 40.0, 50.0, 80.0, 90.0, 95.0}) {
      const Argb color = palette.tone(tone);
      EXPECT_NEAR(theme::lstarFromArgb(color), tone, 1.0) << "tone " << tone;
      const theme::HueChroma got = theme::hueChromaOf(color);
      // The remainder takes the shorter way round the circle: hues 2 and 359 differ by -357, which
      // becomes 3.
      const double hueDistance = std::abs(std::remainder(got.hue - source.hue, 360.0));
      EXPECT_LT(hueDistance, 8.0) << "tone " << tone;
      // Only an upper bound, because very dark and very light sRGB colours cannot reach a chroma
      // of 36.
      EXPECT_LE(got.chroma, 36.0 + 1.5) << "tone " << tone;
    }
  }
}

// Returns L*, which runs from 0 to 100, so the limits 85 and 35 below are on that scale.
double luminance(Argb argb) {
  return theme::lstarFromArgb(argb);
}

TEST(Theme, SchemeTakesTheFixedMonochromePaletteAndTheAccent) {
  for (Argb accent : kAccents) {
    SCOPED_TRACE(accent);
    const TOVIRATheme light = detail::_buildTOVIRATheme(Brightness::light, accent);
    const TOVIRATheme dark = detail::_buildTOVIRATheme(Brightness::dark, accent);
    for (const TOVIRATheme* t : {&light, &dark}) {
      EXPECT_EQ(t->scheme.primary, accent);
      // White text on filled buttons, whatever the accent: fixed, never derived.
      EXPECT_EQ(t->scheme.onPrimary, 0xFFFFFFFFu);
      EXPECT_EQ(t->scheme.error, 0xFFEF4444u);
    }
    EXPECT_EQ(light.scheme.surface, 0xFFFFFFFFu);
    EXPECT_EQ(light.scheme.onSurface, 0xFF09090Bu);
    EXPECT_EQ(light.scheme.onSurfaceVariant, 0xFF52525Bu);
    EXPECT_EQ(light.scheme.outline, 0xFFE6E6E9u);
    EXPECT_EQ(light.scheme.outlineVariant, 0xFFD4D4D8u);
    EXPECT_EQ(light.scheme.surfaceContainerHighest, 0xFFFAFAFAu);
    EXPECT_EQ(dark.scheme.surface, 0xFF0F0F12u);
    EXPECT_EQ(dark.scheme.onSurface, 0xFFFAFAFAu);
    EXPECT_EQ(dark.scheme.onSurfaceVariant, 0xFFA1A1AAu);
    EXPECT_EQ(dark.scheme.outline, 0xFF26262Bu);
    EXPECT_EQ(dark.scheme.outlineVariant, 0xFF3A3A40u);
    EXPECT_EQ(dark.scheme.surfaceContainerHighest, 0xFF161619u);
    EXPECT_EQ(dark.palette.pageBackground, 0xFF09090Bu);
    // The secondary colour is the accent 12% toward black (light) or white (dark).
    EXPECT_LT(luminance(light.scheme.secondary), luminance(accent));
    EXPECT_GT(luminance(dark.scheme.secondary), luminance(accent));
    EXPECT_EQ(light.scheme.secondary, mixArgb(accent, 0xFF000000, 0.12));
    // Roles not fixed by the palette follow the accent's tonal palette for the brightness.
    EXPECT_GT(luminance(light.scheme.primaryContainer), 85.0);
    EXPECT_LT(luminance(dark.scheme.primaryContainer), 35.0);
  }
}

TEST(Theme, StyleSheetIsValidGtkCssForBothBrightnesses) {
  // Stops here without a display, before a style provider is created.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    const std::string css = themeCss(detail::_buildTOVIRATheme(brightness, 0xFF2563EB));
    GtkCssProvider* provider = gtk_css_provider_new();
    int errors = 0;
    // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    // The counter is passed by address and outlives the provider, which is released in the same
    // round.
    g_signal_connect(provider, "parsing-error",
                     G_CALLBACK(+[](GtkCssProvider*, GtkCssSection*, GError* error, gpointer n) {
                       ADD_FAILURE() << error->message;
                       ++*static_cast<int*>(n);
                     }),
                     &errors);
    // A length of -1 means the text ends at its null byte. No GError is requested, as the handler
    // above receives the parsing errors.
    EXPECT_TRUE(gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr));
    EXPECT_EQ(errors, 0);
    g_object_unref(provider);
    // Colours are written without the alpha byte: 0xFF2563EB becomes #2563EB.
    EXPECT_NE(css.find("@define-color tovira_primary #2563EB;"), std::string::npos);
  }
}

} // namespace
