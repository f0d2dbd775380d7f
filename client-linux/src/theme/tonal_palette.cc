/*
 * Converts between sRGB and the CAM16 colour model, and searches for the colour with a wanted hue,
 * chroma and tone. Going forward, channels are linearized, turned into XYZ, adapted to the viewing
 * conditions and reduced to hue, chroma and lightness J; `toArgb` runs those steps backwards.
 * `argbFromHct` nests two bisections: the outer one lowers the chroma, and for each try
 * `findCamByJ` looks for the J whose L* meets the tone. The viewing conditions, computed on first
 * use, are the only state kept between calls.
 */
#include "theme/tonal_palette.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tovira::theme {

namespace {

constexpr double kPi = 3.14159265358979323846;
// D65 white in XYZ, scaled so that Y is 100; linear channels and XYZ values here share that 0 to
// 100 scale.
constexpr double kWhitePoint[3] = {95.047, 100.0, 108.883};

// Undoes the sRGB transfer curve for a channel of 0..255. Channel 10 (0.0392) still takes the
// linear piece near black, 11 (0.0431) the power curve.
double linearized(int component) {
  const double normalized = component / 255.0;
  return normalized <= 0.040449936 ? normalized / 12.92 * 100.0
                                   : std::pow((normalized + 0.055) / 1.055, 2.4) * 100.0;
}

// A negative component takes the linear piece, so `pow` gets no negative base. The clamp is what
// clips an out-of-gamut colour, and `findCamByJ` relies on it by measuring the clipped result.
int delinearized(double component) {
  const double normalized = component / 100.0;
  const double value = normalized <= 0.0031308 ? normalized * 12.92
                                               : 1.055 * std::pow(normalized, 1.0 / 2.4) - 0.055;
  return std::clamp(static_cast<int>(std::lround(value * 255.0)), 0, 255);
}

// The cube root and the straight line meet at `e`, where both give 24/116, which is L* 8.
// `labInvf` must keep the same constants to remain its inverse.
double labF(double t) {
  constexpr double e = 216.0 / 24389.0;
  constexpr double kappa = 24389.0 / 27.0;
  return t > e ? std::cbrt(t) : (kappa * t + 16.0) / 116.0;
}

double labInvf(double ft) {
  constexpr double e = 216.0 / 24389.0;
  constexpr double kappa = 24389.0 / 27.0;
  const double ft3 = ft * ft * ft;
  return ft3 > e ? ft3 : (116.0 * ft - 16.0) / kappa;
}

// Tone 50 gives ((50 + 16) / 116)^3 * 100, a Y of about 18.4.
double yFromLstar(double lstar) {
  return 100.0 * labInvf((lstar + 16.0) / 116.0);
}

Argb argbFromRgb(int r, int g, int b) {
  return 0xFF000000u | (static_cast<Argb>(r) << 16) | (static_cast<Argb>(g) << 8) |
         static_cast<Argb>(b);
}

Argb argbFromLstar(double lstar) {
  const int component = delinearized(yFromLstar(lstar));
  return argbFromRgb(component, component, component);
}

void xyzFromArgb(Argb argb, double xyz[3]) {
  const double r = linearized((argb >> 16) & 0xFF);
  const double g = linearized((argb >> 8) & 0xFF);
  const double b = linearized(argb & 0xFF);
  xyz[0] = 0.41233895 * r + 0.35762064 * g + 0.18051042 * b;
  // The weights add up to 1, so white gets a Y of 100.
  xyz[1] = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  xyz[2] = 0.01932141 * r + 0.11916382 * g + 0.95034478 * b;
}

Argb argbFromXyz(double x, double y, double z) {
  const double r = 3.2413774792388685 * x - 1.5376652402851851 * y - 0.49885366846268053 * z;
  const double g = -0.9691452513005321 * x + 1.8758853451067872 * y + 0.04156585616912061 * z;
  const double b = 0.05562093689691305 * x - 0.20395524564742123 * y + 1.0571799111220335 * z;
  return argbFromRgb(delinearized(r), delinearized(g), delinearized(b));
}

// `fmod` keeps the sign of its input: -30 stays -30 and needs a full turn added to become 330.
double sanitizeDegrees(double degrees) {
  degrees = std::fmod(degrees, 360.0);
  return degrees < 0 ? degrees + 360.0 : degrees;
}

// The standard viewing conditions: average surround, a mid-grey background, adapted to D65.
struct ViewingConditions {
  double n, aw, nbb, ncb, c, nc, fl, flRoot, z;
  double rgbD[3];

  ViewingConditions() {
    const double adaptingLuminance = (200.0 / kPi) * yFromLstar(50.0) / 100.0;
    const double backgroundLstar = 50.0;
    const double surround = 2.0;
    const double* w = kWhitePoint;
    const double rW = w[0] * 0.401288 + w[1] * 0.650173 + w[2] * -0.051461;
    const double gW = w[0] * -0.250268 + w[1] * 1.204414 + w[2] * 0.045854;
    const double bW = w[0] * -0.002079 + w[1] * 0.048952 + w[2] * 0.953127;
    // With a surround of 2.0, `f` is 1.0, which makes `c` 0.69 and `nc` 1.0.
    const double f = 0.8 + surround / 10.0;
    c = f >= 0.9 ? 0.59 + (0.69 - 0.59) * ((f - 0.9) * 10.0)
                 : 0.525 + (0.59 - 0.525) * ((f - 0.8) * 10.0);
    // About 0.85 here: the factors in `rgbD` take each response most of the way, not fully, toward
    // a neutral white.
    double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0));
    d = std::clamp(d, 0.0, 1.0);
    nc = f;
    rgbD[0] = d * (100.0 / rW) + 1.0 - d;
    rgbD[1] = d * (100.0 / gW) + 1.0 - d;
    rgbD[2] = d * (100.0 / bW) + 1.0 - d;
    const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
    const double k4 = k * k * k * k;
    const double k4F = 1.0 - k4;
    fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
    n = yFromLstar(backgroundLstar) / w[1];
    z = 1.48 + std::sqrt(n);
    nbb = 0.725 / std::pow(n, 0.2);
    ncb = nbb;
    const double rgbW[3] = {rW, gW, bW};
    double rgbA[3];
    // The same compression as in `fromArgb`, applied to the white point, so that `aw` is the
    // response that gives J 100. A change to one has to be made in the other.
    for (int i = 0; i < 3; ++i) {
      const double factor = std::pow(fl * rgbD[i] * rgbW[i] / 100.0, 0.42);
      rgbA[i] = 400.0 * factor / (factor + 27.13);
    }
    aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * nbb;
    flRoot = std::pow(fl, 0.25);
  }
};

const ViewingConditions& viewing() {
  static const ViewingConditions conditions;
  return conditions;
}

// Build values through `make`, which derives `m` and the starred coordinates from J, chroma and
// hue. Only `distance` reads the starred ones; `toArgb` needs just the first three.
struct Cam16 {
  double hue, chroma, j, m, jstar, astar, bstar;

  static Cam16 fromArgb(Argb argb) {
    const ViewingConditions& vc = viewing();
    double xyz[3];
    xyzFromArgb(argb, xyz);
    const double rC = 0.401288 * xyz[0] + 0.650173 * xyz[1] - 0.051461 * xyz[2];
    const double gC = -0.250268 * xyz[0] + 1.204414 * xyz[1] + 0.045854 * xyz[2];
    const double bC = -0.002079 * xyz[0] + 0.048952 * xyz[1] + 0.953127 * xyz[2];
    const double d[3] = {vc.rgbD[0] * rC, vc.rgbD[1] * gC, vc.rgbD[2] * bC};
    double a3[3];
    for (int i = 0; i < 3; ++i) {
      // The power is taken of the magnitude and the sign put back after it, since a fractional
      // power of a negative number is NaN.
      const double af = std::pow(vc.fl * std::abs(d[i]) / 100.0, 0.42);
      a3[i] = std::copysign(1.0, d[i]) * 400.0 * af / (af + 27.13);
    }
    const double a = (11.0 * a3[0] - 12.0 * a3[1] + a3[2]) / 11.0;
    const double b = (a3[0] + a3[1] - 2.0 * a3[2]) / 9.0;
    const double u = (20.0 * a3[0] + 20.0 * a3[1] + 21.0 * a3[2]) / 20.0;
    const double p2 = (40.0 * a3[0] + 20.0 * a3[1] + a3[2]) / 20.0;
    const double hue = sanitizeDegrees(std::atan2(b, a) * 180.0 / kPi);
    const double ac = p2 * vc.nbb;
    const double j = 100.0 * std::pow(ac / vc.aw, vc.c * vc.z);
    // The added turn leaves the cosine as it is, which is why `toArgb` can use the hue directly.
    const double huePrime = hue < 20.14 ? hue + 360.0 : hue;
    const double eHue = 0.25 * (std::cos(huePrime * kPi / 180.0 + 2.0) + 3.8);
    const double p1 = 50000.0 / 13.0 * eHue * vc.nc * vc.ncb;
    const double t = p1 * std::hypot(a, b) / (u + 0.305);
    const double alpha = std::pow(t, 0.9) * std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
    const double chroma = alpha * std::sqrt(j / 100.0);
    return make(j, chroma, hue);
  }

  static Cam16 make(double j, double chroma, double hue) {
    const ViewingConditions& vc = viewing();
    const double m = chroma * vc.flRoot;
    // Bends J while keeping its ends: 0 stays 0, 100 gives 170 / 1.7 = 100, and 50 becomes about
    // 63.
    const double jstar = (1.0 + 100.0 * 0.007) * j / (1.0 + 0.007 * j);
    const double mstar = 1.0 / 0.0228 * std::log1p(0.0228 * m);
    const double rad = hue * kPi / 180.0;
    return Cam16{hue, chroma, j, m, jstar, mstar * std::cos(rad), mstar * std::sin(rad)};
  }

  double distance(const Cam16& other) const {
    const double dJ = jstar - other.jstar;
    const double dA = astar - other.astar;
    const double dB = bstar - other.bstar;
    return 1.41 * std::pow(std::sqrt(dJ * dJ + dA * dA + dB * dB), 0.63);
  }

  Argb toArgb() const {
    const ViewingConditions& vc = viewing();
    // Zero J would divide by zero, and zero chroma needs no scaling; both lead to a grey through
    // `t` = 0.
    const double alpha = (chroma == 0.0 || j == 0.0) ? 0.0 : chroma / std::sqrt(j / 100.0);
    const double t = std::pow(alpha / std::pow(1.64 - std::pow(0.29, vc.n), 0.73), 1.0 / 0.9);
    const double rad = hue * kPi / 180.0;
    const double eHue = 0.25 * (std::cos(rad + 2.0) + 3.8);
    const double ac = vc.aw * std::pow(j / 100.0, 1.0 / vc.c / vc.z);
    const double p1 = eHue * (50000.0 / 13.0) * vc.nc * vc.ncb;
    const double p2 = ac / vc.nbb;
    const double hSin = std::sin(rad);
    const double hCos = std::cos(rad);
    const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hCos + 108.0 * t * hSin);
    const double a = gamma * hCos;
    const double b = gamma * hSin;
    const double rA = (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0;
    const double gA = (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0;
    const double bA = (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0;
    auto unadapt = [&](double component) {
      // A magnitude above 400 turns the quotient negative; the floor at 0 keeps `pow` from
      // returning NaN.
      const double base =
          std::max(0.0, 27.13 * std::abs(component) / (400.0 - std::abs(component)));
      return std::copysign(1.0, component) * (100.0 / vc.fl) * std::pow(base, 1.0 / 0.42);
    };
    const double rF = unadapt(rA) / vc.rgbD[0];
    const double gF = unadapt(gA) / vc.rgbD[1];
    const double bF = unadapt(bA) / vc.rgbD[2];
    const double x = 1.86206786 * rF - 1.01125463 * gF + 0.14918677 * bF;
    const double y = 0.38752654 * rF + 0.62144744 * gF - 0.00897398 * bF;
    const double z = -0.01584150 * rF - 0.03412294 * gF + 1.04996444 * bF;
    return argbFromXyz(x, y, z);
  }
};

// The CAM16 colour of `hue` and `chroma` whose sRGB form has L* closest to `tone`, when one
// exists in gamut.
std::optional<Cam16> findCamByJ(double hue, double chroma, double tone) {
  // Halving 100 down to 0.01 takes at most 14 rounds.
  double low = 0.0, high = 100.0;
  double bestDl = 1000.0, bestDe = 1000.0;
  std::optional<Cam16> best;
  while (std::abs(low - high) > 0.01) {
    const double mid = low + (high - low) / 2.0;
    const Argb clipped = Cam16::make(mid, chroma, hue).toArgb();
    const double clippedLstar = lstarFromArgb(clipped);
    const double dL = std::abs(tone - clippedLstar);
    if (dL < 0.2) {
      const Cam16 camClipped = Cam16::fromArgb(clipped);
      // The second colour has the J and chroma of the clipped one but the wanted hue, so the
      // distance measures only the hue shift that clipping caused. More than 1.0 rejects the try.
      const double dE = camClipped.distance(Cam16::make(camClipped.j, camClipped.chroma, hue));
      if (dE <= 1.0 && dE <= bestDe) {
        bestDl = dL;
        bestDe = dE;
        best = camClipped;
      }
    }
    if (bestDl == 0.0 && bestDe == 0.0)
      break;
    // Works because L* rises with J at a fixed hue and chroma.
    if (clippedLstar < tone) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return best;
}

} // namespace

double lstarFromArgb(Argb argb) {
  double xyz[3];
  xyzFromArgb(argb, xyz);
  return 116.0 * labF(xyz[1] / 100.0) - 16.0;
}

HueChroma hueChromaOf(Argb argb) {
  const Cam16 cam = Cam16::fromArgb(argb);
  return {cam.hue, cam.chroma};
}

Argb argbFromHct(double hue, double chroma, double tone) {
  // Greys skip the search, as do tones that round to 0 or 100, where hardly any chroma fits.
  if (chroma < 1.0 || std::round(tone) <= 0.0 || std::round(tone) >= 100.0) {
    return argbFromLstar(tone);
  }
  hue = sanitizeDegrees(hue);
  double high = chroma, mid = chroma, low = 0.0;
  bool firstLoop = true;
  std::optional<Cam16> answer;
  while (std::abs(low - high) >= 0.4) {
    const std::optional<Cam16> possible = findCamByJ(hue, mid, tone);
    // The first round tries the full chroma and returns at once if it fits. Otherwise the
    // bisection starts: for chroma 36 it tries 18, then 27 or 9, until the range is narrower than
    // 0.4.
    if (firstLoop) {
      if (possible)
        return possible->toArgb();
      firstLoop = false;
      mid = low + (high - low) / 2.0;
      continue;
    }
    if (!possible) {
      high = mid;
    } else {
      answer = possible;
      low = mid;
    }
    mid = low + (high - low) / 2.0;
  }
  // `answer` holds the highest chroma that fitted; if none did, the result is the grey of the same
  // tone.
  return answer ? answer->toArgb() : argbFromLstar(tone);
}

} // namespace tovira::theme
