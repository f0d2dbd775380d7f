#include "ui/kit/flag_painting.h"

#include <dlfcn.h>
#include <librsvg/rsvg.h>

#include <algorithm>

#include <cairomm/context.h>

namespace tovira {

namespace {

// librsvg is loaded when the first flag is painted from its SVG, not linked: a linked librsvg
// (with libxml2 under it) costs every start about two megabytes of resident memory for its
// relocations alone, and the views mostly ask for sizes painted beforehand.
struct Rsvg {
  decltype(&rsvg_handle_new_from_file) newFromFile = nullptr;
  decltype(&rsvg_handle_get_intrinsic_size_in_pixels) intrinsicSize = nullptr;
  decltype(&rsvg_handle_render_document) renderDocument = nullptr;
};

template <class Function> void bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
}

// The library stays loaded for the rest of the process, as a linked one would.
const Rsvg* rsvg() {
  static const Rsvg* const loaded = []() -> const Rsvg* {
    void* library = dlopen("librsvg-2.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
      return nullptr;
    static Rsvg functions;
    bind(library, "rsvg_handle_new_from_file", functions.newFromFile);
    bind(library, "rsvg_handle_get_intrinsic_size_in_pixels", functions.intrinsicSize);
    bind(library, "rsvg_handle_render_document", functions.renderDocument);
    if (!functions.newFromFile || !functions.intrinsicSize || !functions.renderDocument)
      return nullptr;
    return &functions;
  }();
  return loaded;
}

} // namespace

std::string prerenderedFlagName(const std::string& code, int width, int height) {
  return code + "-" + std::to_string(width) + "x" + std::to_string(height) + ".png";
}

FlagDocument::FlagDocument(const std::filesystem::path& svg) {
  const Rsvg* library = rsvg();
  if (library == nullptr)
    return;
  GError* error = nullptr;
  handle_ = base::GObjectRef<RsvgHandle>::adopt(library->newFromFile(svg.c_str(), &error));
  if (error != nullptr)
    g_error_free(error);
  if (!handle_)
    return;
  gdouble width = 0, height = 0;
  if (library->intrinsicSize(handle_.get(), &width, &height) && width > 0 && height > 0) {
    width_ = width;
    height_ = height;
  }
}

Cairo::RefPtr<Cairo::ImageSurface> FlagDocument::paint(int width, int height) const {
  if (!handle_ || width <= 0 || height <= 0)
    return {};
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  {
    auto cr = Cairo::Context::create(surface);
    const double scale = std::max(width / width_, height / height_);
    const double drawnWidth = width_ * scale;
    const double drawnHeight = height_ * scale;
    RsvgRectangle viewport{(width - drawnWidth) / 2, (height - drawnHeight) / 2, drawnWidth,
                           drawnHeight};
    GError* error = nullptr;
    rsvg()->renderDocument(handle_.get(), cr->cobj(), &viewport, &error);
    if (error != nullptr)
      g_error_free(error);
  }
  surface->flush();
  return surface;
}

} // namespace tovira
