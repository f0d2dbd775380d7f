#pragma once

// The application's light and dark themes, made from one accent colour: a monochrome look
// (white and near-black surfaces, zinc greys) with the accent as the only colour. A theme is
// plain data; `themeCss` turns it into the GTK style sheet that pages and components use, and
// the UI's `ThemeProvider` installs that sheet for the whole screen.

#include <cstdint>
#include <string>
#include <vector>

#include "theme/tonal_palette.h"

namespace tovira {

enum class Brightness { light, dark };

// The roles of a Material Design 3 colour scheme.
struct ColorScheme {
  theme::Argb primary, onPrimary, primaryContainer, onPrimaryContainer;
  theme::Argb secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  theme::Argb tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  theme::Argb error, onError, errorContainer, onErrorContainer;
  theme::Argb surface, onSurface, onSurfaceVariant;
  theme::Argb surfaceDim, surfaceBright;
  theme::Argb surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
      surfaceContainerHighest;
  theme::Argb outline, outlineVariant;
  theme::Argb inverseSurface, onInverseSurface, inversePrimary;
  theme::Argb shadow, scrim, surfaceTint;
};

// The fixed monochrome palette of one brightness.
struct MonoPalette {
  theme::Argb surface;
  theme::Argb pageBackground;
  theme::Argb text;
  theme::Argb secondaryText;
  theme::Argb hintText;
  theme::Argb outline;
  theme::Argb strongOutline;
  theme::Argb mutedFill;
  theme::Argb highestSurface;
  theme::Argb error;
};

struct TOVIRATheme {
  Brightness brightness;
  theme::Argb accent;
  ColorScheme scheme;
  MonoPalette palette;
  std::vector<std::string> fontFamilies;
};

const MonoPalette& monoPalette(Brightness brightness);

// `color` mixed `amount` (0..1) of the way toward `target`.
theme::Argb mixArgb(theme::Argb color, theme::Argb target, double amount);

namespace detail {
// The complete theme of `brightness` from the accent colour. Pure.
TOVIRATheme _buildTOVIRATheme(Brightness brightness, theme::Argb accent);
} // namespace detail

// The GTK style sheet of a theme: every scheme role as a named colour
// ("@tovira_primary", "@tovira_on_surface", ...) and the component styles (style classes
// "filled", "outlined", "text-button", "card", "chip", and entries, switches, separators).
std::string themeCss(const TOVIRATheme& theme);

} // namespace tovira
