/*
 * Looks flags up through two caches: whether a code has an SVG file, and the finished picture per
 * code, width and height. A request that misses the picture cache first checks the code, then
 * tries the PNG of exactly that size, and parses the SVG only if that fails. The SVG must exist
 * even where a PNG would serve. Both caches grow without eviction and take no lock, so calls must
 * not overlap between threads.
 */
#include "ui/kit/flag_images.h"

#include <dlfcn.h>

#include <cairo.h>
#include <cairomm/context.h>

#include "ui/kit/flag_painting.h"

namespace tovira {

namespace {

// Checked before a path is built in has(), so "jp" or "../x" never becomes part of a file name.
bool isFlagCode(const std::string& code) {
  return code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z';
}

} // namespace

FlagImages::FlagImages(std::filesystem::path directory) : directory_(std::move(directory)) {}
FlagImages::~FlagImages() = default;

std::filesystem::path FlagImages::bundledFlagDirectory() {
  // The flags are installed beside the application library: <bundle>/lib/libapp.so and
  // <bundle>/data/flags.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&FlagImages::bundledFlagDirectory), &info) == 0 ||
      info.dli_fname == nullptr)
    return "data/flags";
  std::error_code error;
  // Resolves symbolic links and relative parts first, so that going up two levels is meaningful:
  // /opt/app/lib/libapp.so gives /opt/app/data/flags.
  auto library = std::filesystem::canonical(info.dli_fname, error);
  if (error)
    return "data/flags";
  return library.parent_path().parent_path() / "data" / "flags";
}

std::filesystem::path FlagImages::pathOf(const std::string& code) const {
  return directory_ / (code + ".svg");
}

bool FlagImages::has(const std::string& code) {
  auto found = present_.find(code);
  if (found == present_.end()) {
    std::error_code error;
    // A failed file check counts as absent instead of throwing. Either answer is kept, so a file
    // added later goes unnoticed.
    found = present_
                .emplace(code,
                         isFlagCode(code) && std::filesystem::is_regular_file(pathOf(code), error))
                .first;
  }
  return found->second;
}

Cairo::RefPtr<Cairo::ImageSurface> FlagImages::readPrerendered(const std::string& code, int width,
                                                               int height) const {
  // cairo's own PNG reader: gdk-pixbuf would load its loaders, and through them librsvg.
  const auto path = directory_ / prerenderedFlagName(code, width, height);
  cairo_surface_t* read = cairo_image_surface_create_from_png(path.c_str());
  // On failure cairo returns a surface in an error state, not null, and it still has to be
  // destroyed.
  if (cairo_surface_status(read) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(read);
    return {};
  }
  // The true hands over the reference already held, so the wrapper releases it on every return
  // below.
  Cairo::RefPtr<Cairo::ImageSurface> surface(new Cairo::ImageSurface(read, true));
  if (surface->get_width() != width || surface->get_height() != height)
    return {};
  if (surface->get_format() == Cairo::FORMAT_ARGB32)
    return surface;
  // cairo stores a picture without transparent pixels as RGB; the views get the format a
  // painted flag has either way.
  auto withAlpha = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  auto cr = Cairo::Context::create(withAlpha);
  cr->set_operator(Cairo::OPERATOR_SOURCE);
  cr->set_source(surface, 0, 0);
  cr->paint();
  withAlpha->flush();
  return withAlpha;
}

Cairo::RefPtr<Cairo::ImageSurface> FlagImages::image(const std::string& code, int width,
                                                     int height) {
  if (width <= 0 || height <= 0)
    return {};
  const auto key = std::make_tuple(code, width, height);
  if (auto found = images_.find(key); found != images_.end())
    return found->second;
  if (!has(code))
    return {};
  auto surface = readPrerendered(code, width, height);
  if (surface) {
    ++prerenderedRead_;
  } else {
    // A document that cannot be read is not cached, so each later request tries again.
    FlagDocument document(pathOf(code));
    if (!document)
      return {};
    ++documentsRead_;
    surface = document.paint(width, height);
    ++imagesPainted_;
  }
  images_.emplace(key, surface);
  return surface;
}

} // namespace tovira
