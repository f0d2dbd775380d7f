#pragma once

// Colour science behind the theme: the HCT colour space (hue and chroma of CAM16, tone of
// L*) and tonal palettes, so a whole colour scheme follows from one accent colour.

#include <cstdint>

namespace tovira::theme {

using Argb = std::uint32_t;

// L* (0..100) of a colour.
double lstarFromArgb(Argb argb);

// A colour's hue (degrees) and chroma in CAM16.
struct HueChroma {
  double hue;
  double chroma;
};
HueChroma hueChromaOf(Argb argb);

// The sRGB colour closest to the given hue, chroma and tone; chroma is reduced until the
// colour fits the sRGB gamut.
Argb argbFromHct(double hue, double chroma, double tone);

// All tones of one hue and chroma.
class TonalPalette {
public:
  TonalPalette(double hue, double chroma) : hue_(hue), chroma_(chroma) {}
  Argb tone(double tone) const { return argbFromHct(hue_, chroma_, tone); }
  double hue() const { return hue_; }
  double chroma() const { return chroma_; }

private:
  double hue_;
  double chroma_;
};

} // namespace tovira::theme
