#include "ui/kit/flag_images.h"

#include <dlfcn.h>

#include <cairomm/context.h>
#include <librsvg/rsvg.h>

#include <algorithm>

namespace tovira {

namespace {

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
    found = present_
                .emplace(code,
                         isFlagCode(code) && std::filesystem::is_regular_file(pathOf(code), error))
                .first;
  }
  return found->second;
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
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_file(pathOf(code).c_str(), &error);
  if (error != nullptr)
    g_error_free(error);
  if (handle == nullptr)
    return {};
  ++documentsRead_;
  gdouble flagWidth = 0, flagHeight = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &flagWidth, &flagHeight) ||
      flagWidth <= 0 || flagHeight <= 0) {
    flagWidth = 640;
    flagHeight = 480;
  }
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  {
    auto cr = Cairo::Context::create(surface);
    // Fill the box and cut what overhangs, as a photo fills a frame.
    const double scale = std::max(width / flagWidth, height / flagHeight);
    const double drawnWidth = flagWidth * scale;
    const double drawnHeight = flagHeight * scale;
    RsvgRectangle viewport{(width - drawnWidth) / 2, (height - drawnHeight) / 2, drawnWidth,
                           drawnHeight};
    rsvg_handle_render_document(handle, cr->cobj(), &viewport, &error);
    if (error != nullptr)
      g_error_free(error);
  }
  g_object_unref(handle);
  surface->flush();
  ++imagesPainted_;
  images_.emplace(key, surface);
  return surface;
}

} // namespace tovira
