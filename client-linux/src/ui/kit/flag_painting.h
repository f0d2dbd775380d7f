#pragma once

// How a country flag is painted into a box, shared by the views (for a size the build did not
// paint) and by the build itself (tools/render_flags.cc), which paints beforehand every flag at
// the sizes the views ask for: a list of nodes then shows PNG files and never loads the SVG
// renderer, whose code alone is several megabytes of resident memory.

#include <cmath>
#include <filesystem>
#include <string>

#include <cairomm/surface.h>

#include "base/gobject_ref.h"

struct _RsvgHandle;

namespace tovira {

// A box that views show flags in, in logical pixels.
struct FlagBox {
  double width;
  double height;
};

inline constexpr FlagBox kNodeTileFlagBox{23, 15.3};
inline constexpr FlagBox kCompactNodeTileFlagBox{20, 13.3};

// What the build paints beforehand: each of these boxes at each of these window scales.
inline constexpr FlagBox kPrerenderedFlagBoxes[] = {kNodeTileFlagBox, kCompactNodeTileFlagBox};
inline constexpr int kPrerenderedFlagScales[] = {1, 2};

// The device pixels a view asks for to show a logical length at a window scale.
inline int flagPixels(double logical, int scale) {
  return static_cast<int>(std::lround(logical * scale));
}

// The file of a flag painted beforehand at a size, beside its SVG: "JP-46x31.png".
std::string prerenderedFlagName(const std::string& code, int width, int height);

// One flag's parsed SVG document.
class FlagDocument {
public:
  explicit FlagDocument(const std::filesystem::path& svg);
  FlagDocument(const FlagDocument&) = delete;
  FlagDocument& operator=(const FlagDocument&) = delete;

  // Whether the document could be read.
  explicit operator bool() const { return static_cast<bool>(handle_); }

  // The flag filling `width` × `height` device pixels as a photo fills a frame: scaled to cover
  // the box, centred, what overhangs cut. Null when the document could not be read.
  Cairo::RefPtr<Cairo::ImageSurface> paint(int width, int height) const;

private:
  base::GObjectRef<_RsvgHandle> handle_;
  double width_ = 640;
  double height_ = 480;
};

} // namespace tovira
