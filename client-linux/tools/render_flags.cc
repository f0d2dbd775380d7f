// Paints every flag of a folder of "<CODE>.svg" files at the sizes the node views ask for
// (flag_painting.h) into PNG files beside them, with the views' own painting, so that the views
// read pictures instead of loading the SVG renderer.
//
//   render_flags <folder>

#include <cstdio>
#include <filesystem>
#include <set>

#include "ui/kit/flag_painting.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: render_flags <folder of <CODE>.svg files>\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path folder = argv[1];
  std::set<std::pair<int, int>> sizes;
  for (const tovira::FlagBox& box : tovira::kPrerenderedFlagBoxes)
    for (int scale : tovira::kPrerenderedFlagScales)
      sizes.emplace(tovira::flagPixels(box.width, scale), tovira::flagPixels(box.height, scale));
  int painted = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".svg")
      continue;
    const std::string code = entry.path().stem().string();
    tovira::FlagDocument document(entry.path());
    if (!document) {
      std::fprintf(stderr, "render_flags: cannot read %s\n", entry.path().c_str());
      return 1;
    }
    for (const auto& [width, height] : sizes) {
      const fs::path png = folder / tovira::prerenderedFlagName(code, width, height);
      auto surface = document.paint(width, height);
      if (!surface ||
          cairo_surface_write_to_png(surface->cobj(), png.c_str()) != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "render_flags: cannot write %s\n", png.c_str());
        return 1;
      }
      ++painted;
    }
  }
  std::printf("%d flag pictures painted\n", painted);
  return 0;
}
