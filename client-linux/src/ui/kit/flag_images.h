#pragma once

// Country flags drawn from the bundled SVG files (data/flags/<CODE>.svg) with librsvg, kept per
// code and pixel size so a list of five hundred tiles parses each flag once and paints each
// size once. Made once by the composition root (or a test, or the gallery) and handed to the
// views that show flags.

#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include <cairomm/surface.h>

namespace tovira {

class FlagImages {
public:
  // `directory` holds "<CODE>.svg" files; by default the bundle's data/flags beside lib/.
  explicit FlagImages(std::filesystem::path directory = bundledFlagDirectory());
  ~FlagImages();
  FlagImages(const FlagImages&) = delete;
  FlagImages& operator=(const FlagImages&) = delete;

  // The flag of `code` (two upper-case letters) filling `width` × `height` device pixels (cut
  // to fit, centred), or null when there is no flag for it.
  Cairo::RefPtr<Cairo::ImageSurface> image(const std::string& code, int width, int height);
  bool has(const std::string& code);

  // How many SVG documents were read and how many sizes were painted (for tests and figures). A
  // document is read for each size painted and let go at once: a parsed flag holds far more
  // memory than its picture, and a list asks for one or two sizes.
  int documentsRead() const { return documentsRead_; }
  int imagesPainted() const { return imagesPainted_; }

  static std::filesystem::path bundledFlagDirectory();

private:
  std::filesystem::path pathOf(const std::string& code) const;

  std::filesystem::path directory_;
  std::map<std::string, bool> present_; // code -> whether its file is there
  std::map<std::tuple<std::string, int, int>, Cairo::RefPtr<Cairo::ImageSurface>> images_;
  int documentsRead_ = 0;
  int imagesPainted_ = 0;
};

} // namespace tovira
