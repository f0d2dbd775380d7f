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

struct FlagImages::Document {
  RsvgHandle* handle = nullptr;
  double width = 0;
  double height = 0;
  ~Document() {
    if (handle != nullptr)
      g_object_unref(handle);
  }
};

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

FlagImages::Document* FlagImages::document(const std::string& code) {
  auto found = documents_.find(code);
  if (found != documents_.end())
    return found->second.get();
  std::unique_ptr<Document> document;
  if (isFlagCode(code)) {
    const auto path = directory_ / (code + ".svg");
    GError* error = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_file(path.c_str(), &error);
    if (error != nullptr)
      g_error_free(error);
    if (handle != nullptr) {
      ++documentsRead_;
      document = std::make_unique<Document>();
      document->handle = handle;
      gdouble width = 0, height = 0;
      if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) || width <= 0 ||
          height <= 0) {
        width = 640;
        height = 480;
      }
      document->width = width;
      document->height = height;
    }
  }
  return documents_.emplace(code, std::move(document)).first->second.get();
}

bool FlagImages::has(const std::string& code) {
  return document(code) != nullptr;
}

Cairo::RefPtr<Cairo::ImageSurface> FlagImages::image(const std::string& code, int width,
                                                     int height) {
  if (width <= 0 || height <= 0)
    return {};
  const auto key = std::make_tuple(code, width, height);
  if (auto found = images_.find(key); found != images_.end())
    return found->second;
  Document* flag = document(code);
  if (flag == nullptr)
    return {};
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  {
    auto cr = Cairo::Context::create(surface);
    // Fill the box and cut what overhangs, as a photo fills a frame.
    const double scale = std::max(width / flag->width, height / flag->height);
    const double drawnWidth = flag->width * scale;
    const double drawnHeight = flag->height * scale;
    RsvgRectangle viewport{(width - drawnWidth) / 2, (height - drawnHeight) / 2, drawnWidth,
                           drawnHeight};
    GError* error = nullptr;
    rsvg_handle_render_document(flag->handle, cr->cobj(), &viewport, &error);
    if (error != nullptr)
      g_error_free(error);
  }
  surface->flush();
  ++imagesPainted_;
  images_.emplace(key, surface);
  return surface;
}

} // namespace tovira
