/*
 * Builds a theme in two layers and prints it as GTK CSS. A full set of tonal roles is first
 * derived from the accent; `_buildTOVIRATheme` then overwrites the main ones with the accent
 * itself and with fixed monochrome colours, so that mostly container, tertiary and inverse roles
 * keep their derived values. `themeCss` defines the colours by name and follows them with fixed
 * rules that refer to those names, so another accent changes the definitions and not the rules.
 */
#include "theme/theme.h"

#include <cmath>
#include <cstdio>

namespace tovira {

using theme::Argb;
using theme::TonalPalette;

namespace {

constexpr Argb kWhite = 0xFFFFFFFF;
constexpr Argb kBlack = 0xFF000000;
// Share of black (light theme) or white (dark theme) mixed into the accent for the secondary
// colour.
constexpr double kSecondaryMix = 0.12;

// The values are positional and follow the member order of `MonoPalette`, from `surface` to
// `error`; reordering the members there would silently reassign the colours here.
const MonoPalette kLight = {kWhite,     kWhite,     0xFF09090B, 0xFF52525B, 0xFFA1A1AA,
                            0xFFE6E6E9, 0xFFD4D4D8, 0xFFF0F0F2, 0xFFFAFAFA, 0xFFEF4444};
// The dark surface is slightly lighter than the page behind it, while the light palette uses white
// for both and leaves it to the outline to set a card apart.
const MonoPalette kDark = {0xFF0F0F12, 0xFF09090B, 0xFFFAFAFA, 0xFFA1A1AA, 0xFF71717A,
                           0xFF26262B, 0xFF3A3A40, 0xFF1C1C20, 0xFF161619, 0xFFEF4444};

// The tonal-spot scheme: the accent's hue at moderate chroma for the main roles, a calmer
// secondary, a tertiary turned by 60 degrees, and near-neutral surfaces.
ColorScheme tonalScheme(Brightness brightness, Argb seed) {
  // Only the hue of the seed is used. The chromas below are fixed, so a pale and a vivid accent of
  // the same hue give the same tonal scheme.
  const theme::HueChroma source = theme::hueChromaOf(seed);
  const TonalPalette primary(source.hue, 36.0);
  const TonalPalette secondary(source.hue, 16.0);
  // The sum may pass a full turn, such as 330 + 60 = 390; `argbFromHct` wraps it to 30 before
  // searching.
  const TonalPalette tertiary(source.hue + 60.0, 24.0);
  const TonalPalette neutral(source.hue, 6.0);
  const TonalPalette neutralVariant(source.hue, 8.0);
  // The one palette not taken from the seed, so the derived error roles are the same for every
  // accent.
  const TonalPalette error(25.0, 84.0);
  const bool light = brightness == Brightness::light;
  // Picks the tone by brightness: `tone(primary, 40, 80)` is tone 40 in light and 80 in dark. The
  // pairs below keep a role and its `on` partner at least 60 tones apart, such as 40 with 100 and
  // 80 with 20, which keeps text readable; hold to that distance when changing a tone.
  auto tone = [light](const TonalPalette& palette, double lightTone, double darkTone) {
    return palette.tone(light ? lightTone : darkTone);
  };
  // Zeroed first, so a role added to the struct without a line here would be 0, fully transparent
  // black.
  ColorScheme s{};
  s.primary = tone(primary, 40, 80);
  s.onPrimary = tone(primary, 100, 20);
  s.primaryContainer = tone(primary, 90, 30);
  s.onPrimaryContainer = tone(primary, 10, 90);
  s.secondary = tone(secondary, 40, 80);
  s.onSecondary = tone(secondary, 100, 20);
  s.secondaryContainer = tone(secondary, 90, 30);
  s.onSecondaryContainer = tone(secondary, 10, 90);
  s.tertiary = tone(tertiary, 40, 80);
  s.onTertiary = tone(tertiary, 100, 20);
  s.tertiaryContainer = tone(tertiary, 90, 30);
  s.onTertiaryContainer = tone(tertiary, 10, 90);
  s.error = tone(error, 40, 80);
  s.onError = tone(error, 100, 20);
  s.errorContainer = tone(error, 90, 30);
  s.onErrorContainer = tone(error, 10, 90);
  s.surface = tone(neutral, 98, 6);
  s.onSurface = tone(neutral, 10, 90);
  s.onSurfaceVariant = tone(neutralVariant, 30, 80);
  s.surfaceDim = tone(neutral, 87, 6);
  s.surfaceBright = tone(neutral, 98, 24);
  s.surfaceContainerLowest = tone(neutral, 100, 4);
  s.surfaceContainerLow = tone(neutral, 96, 10);
  s.surfaceContainer = tone(neutral, 94, 12);
  s.surfaceContainerHigh = tone(neutral, 92, 17);
  s.surfaceContainerHighest = tone(neutral, 90, 22);
  s.outline = tone(neutralVariant, 50, 60);
  s.outlineVariant = tone(neutralVariant, 80, 30);
  s.inverseSurface = tone(neutral, 20, 90);
  s.onInverseSurface = tone(neutral, 95, 20);
  s.inversePrimary = tone(primary, 80, 40);
  s.shadow = kBlack;
  s.scrim = kBlack;
  s.surfaceTint = s.primary;
  return s;
}

std::string hex(Argb argb) {
  // Room for `#`, six digits and the terminating zero. The mask drops alpha, so 0xFFEF4444 prints
  // as `#EF4444` and the text cannot grow past six digits.
  char text[8];
  std::snprintf(text, sizeof text, "#%06X", argb & 0xFFFFFFu);
  return text;
}

} // namespace

const MonoPalette& monoPalette(Brightness brightness) {
  return brightness == Brightness::light ? kLight : kDark;
}

// Moves each colour channel linearly and rounds to the nearest value, keeping the alpha of
// `color`. With `amount` 0.12 toward white, a channel of 100 becomes 100 + 155 * 0.12 = 118.6,
// stored as 119. An amount outside 0..1 could carry a channel beyond its 8 bits and into its
// neighbour.
Argb mixArgb(Argb color, Argb target, double amount) {
  auto channel = [&](int shift) {
    // Held as doubles because `to - from` is negative when a channel darkens, which would wrap
    // around in the unsigned `Argb`.
    const double from = (color >> shift) & 0xFF;
    const double to = (target >> shift) & 0xFF;
    return static_cast<Argb>(std::lround(from + (to - from) * amount)) << shift;
  };
  return (color & 0xFF000000u) | channel(16) | channel(8) | channel(0);
}

namespace detail {

TOVIRATheme _buildTOVIRATheme(Brightness brightness, Argb accent) {
  const MonoPalette& palette = monoPalette(brightness);
  ColorScheme scheme = tonalScheme(brightness, accent);
  // The accent is used exactly as given in both brightnesses, in place of its tone 40 or 80. These
  // assignments have to follow `tonalScheme`, which fills every role.
  scheme.primary = accent;
  scheme.onPrimary = kWhite;
  // Mixed away from the surface: darker than the accent on white, lighter on near-black.
  scheme.secondary =
      mixArgb(accent, brightness == Brightness::light ? kBlack : kWhite, kSecondaryMix);
  scheme.surface = palette.surface;
  scheme.onSurface = palette.text;
  scheme.surfaceContainerHighest = palette.highestSurface;
  scheme.onSurfaceVariant = palette.secondaryText;
  scheme.outline = palette.outline;
  // The variant takes the stronger grey. In the style sheet it borders outlined buttons, while
  // cards and entries use `outline`.
  scheme.outlineVariant = palette.strongOutline;
  scheme.error = palette.error;
  // Set again because `tonalScheme` copied its own primary here before the accent replaced it.
  scheme.surfaceTint = accent;
  return TOVIRATheme{brightness,
                     accent,
                     scheme,
                     palette,
                     // Inter and Noto Sans CJK come from Debian (fonts-inter, fonts-noto-cjk), so
                     // weights and Chinese render as designed on every desktop.
                     {"Inter", "Noto Sans CJK SC", "sans-serif"}};
}

} // namespace detail

std::string themeCss(const TOVIRATheme& theme) {
  const ColorScheme& s = theme.scheme;
  const MonoPalette& p = theme.palette;
  std::string css;
  // Appends one definition, such as `@define-color tovira_error #EF4444;`. The rules further down
  // use these names, so a rename has to be made in both places.
  auto color = [&css](const char* name, Argb argb) {
    css += "@define-color tovira_";
    css += name;
    css += " " + hex(argb) + ";\n";
  };
  color("primary", s.primary);
  color("on_primary", s.onPrimary);
  color("primary_container", s.primaryContainer);
  color("on_primary_container", s.onPrimaryContainer);
  color("secondary", s.secondary);
  color("on_secondary", s.onSecondary);
  color("secondary_container", s.secondaryContainer);
  color("on_secondary_container", s.onSecondaryContainer);
  color("tertiary", s.tertiary);
  color("on_tertiary", s.onTertiary);
  color("tertiary_container", s.tertiaryContainer);
  color("on_tertiary_container", s.onTertiaryContainer);
  color("error", s.error);
  color("on_error", s.onError);
  color("error_container", s.errorContainer);
  color("on_error_container", s.onErrorContainer);
  color("surface", s.surface);
  color("on_surface", s.onSurface);
  color("on_surface_variant", s.onSurfaceVariant);
  color("surface_dim", s.surfaceDim);
  color("surface_bright", s.surfaceBright);
  color("surface_container_lowest", s.surfaceContainerLowest);
  color("surface_container_low", s.surfaceContainerLow);
  color("surface_container", s.surfaceContainer);
  color("surface_container_high", s.surfaceContainerHigh);
  color("surface_container_highest", s.surfaceContainerHighest);
  color("outline", s.outline);
  color("outline_variant", s.outlineVariant);
  color("inverse_surface", s.inverseSurface);
  color("on_inverse_surface", s.onInverseSurface);
  color("inverse_primary", s.inversePrimary);
  // These three have no role in the scheme and come straight from the monochrome palette.
  color("page_background", p.pageBackground);
  color("hint", p.hintText);
  color("muted_fill", p.mutedFill);

  std::string fonts;
  for (const auto& family : theme.fontFamilies) {
    if (!fonts.empty())
      fonts += ", ";
    // Family names are quoted because they may contain spaces. `sans-serif` stays bare, since it
    // is a CSS keyword and quotes would make it the name of a font.
    fonts += family == "sans-serif" ? family : "\"" + family + "\"";
  }
  css += "* { font-family: " + fonts + "; }\n";
  // `.tovira-page label` colours labels directly, which beats a colour inherited from a button, so
  // buttons and chips have label rules of their own. `.chip label` has the same specificity as the
  // page rule and wins only by coming later. Likewise `.chip:disabled` has to follow
  // `.chip:checked` for a disabled selected chip to look muted. `background-image: none` removes a
  // desktop theme's gradient, which would cover the background colour.
  css += R"(
.tovira-page { background-color: @tovira_page_background; color: @tovira_on_surface; }
.tovira-page label { color: @tovira_on_surface; }
.tovira-page label.body-small { font-size: 12px; color: @tovira_on_surface; }
.tovira-page label.secondary-text { color: @tovira_on_surface_variant; }
.tovira-page label.hint-text { color: @tovira_hint; }
.tovira-page label.error-text { color: @tovira_error; }

button.filled {
  min-height: 40px; padding: 12px 18px; border-radius: 8px; border: none; box-shadow: none;
  background-image: none; background-color: @tovira_primary; color: @tovira_on_primary;
}
button.filled label { color: @tovira_on_primary; }
button.filled:disabled { background-color: @tovira_muted_fill; }
button.filled:disabled label { color: @tovira_hint; }

button.outlined {
  padding: 12px 16px; border-radius: 8px; border: 1px solid @tovira_outline_variant;
  box-shadow: none; background-image: none; background-color: transparent;
  color: @tovira_on_surface;
}
button.outlined label { color: @tovira_on_surface; }

button.text-button {
  padding: 8px 10px; border: none; box-shadow: none; background-image: none;
  background-color: transparent; color: @tovira_primary;
}
button.text-button label { color: @tovira_primary; }

.card {
  background-color: @tovira_surface; border: 1px solid @tovira_outline; border-radius: 10px;
  box-shadow: none; margin: 0;
}

.chip {
  background-color: @tovira_muted_fill; border-radius: 8px; border: none; box-shadow: none;
  background-image: none; color: @tovira_on_surface_variant; font-weight: 600;
}
.chip label { color: @tovira_on_surface_variant; font-weight: 600; }
.chip:checked, .chip.selected { background-color: @tovira_surface; }
.chip:disabled { background-color: @tovira_muted_fill; }
.chip .secondary-label { color: @tovira_primary; font-weight: 700; }

.tovira-page entry {
  background-color: @tovira_surface; background-image: none; color: @tovira_on_surface;
  padding: 13px 14px; border: 1px solid @tovira_outline; border-radius: 8px; box-shadow: none;
}
.tovira-page entry:focus { border-color: @tovira_primary; }

.tovira-page switch {
  background-color: @tovira_muted_fill; background-image: none;
  border: 1px solid @tovira_outline;
}
.tovira-page switch:checked { background-color: @tovira_primary; border-color: @tovira_primary; }
.tovira-page switch slider { background-color: #FFFFFF; background-image: none; }

.tovira-page separator { background-color: @tovira_outline; }
)";
  return css;
}

} // namespace tovira
