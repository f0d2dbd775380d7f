#pragma once

// Country flags of the bundle's data/flags, kept per code and pixel size so a list of five
// hundred tiles reads each flag once per size. A size the build painted beforehand
// ("<CODE>-<W>x<H>.png", see flag_painting.h) is read from its PNG file; any other is painted
// from the flag's SVG file with librsvg. Made once by the composition root (or a test, or the
// gallery) and handed to the views that show flags.

#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include <cairomm/surface.h>

namespace tovira {

class FlagImages {
public:
  // `directory` holds "<CODE>.svg" files and the PNG files painted from them; by default the
  // bundle's data/flags beside lib/.
  explicit FlagImages(std::filesystem::path directory = bundledFlagDirectory());
  ~FlagImages();
  FlagImages(const FlagImages&) = delete;
  FlagImages& operator=(const FlagImages&) = delete;

  // The flag of `code` (two upper-case letters) filling `width` × `height` device pixels (cut
  // to fit, centred), or null when there is no flag for it.
  Cairo::RefPtr<Cairo::ImageSurface> image(const std::string& code, int width, int height);
  bool has(const std::string& code);

  // How many SVG documents were read, how many sizes were painted from them and how many were
  // read from PNG files painted beforehand (for tests and figures). A document is read for each
  // size painted and let go at once: a parsed flag holds far more memory than its picture, and
  // a list asks for one or two sizes.
  int documentsRead() const { return documentsRead_; }
  int imagesPainted() const { return imagesPainted_; }
  int prerenderedRead() const { return prerenderedRead_; }

  static std::filesystem::path bundledFlagDirectory();

private:
  std::filesystem::path pathOf(const std::string& code) const;
  Cairo::RefPtr<Cairo::ImageSurface> readPrerendered(const std::string& code, int width,
                                                     int height) const;

  std::filesystem::path directory_;
  std::map<std::string, bool> present_; // code -> whether its file is there
  std::map<std::tuple<std::string, int, int>, Cairo::RefPtr<Cairo::ImageSurface>> images_;
  int documentsRead_ = 0;
  int imagesPainted_ = 0;
  int prerenderedRead_ = 0;
};

} // namespace tovira
