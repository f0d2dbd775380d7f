#include "ui/widgets/icon_image.h"

#include <gdkmm/pixbufloader.h>

namespace tovira {

Glib::RefPtr<Gdk::Pixbuf> decodeSquareIcon(const std::vector<std::uint8_t>& bytes, int size) {
  auto loader = Gdk::PixbufLoader::create();
  try {
    // Decoded at the size shown: a large image never lands in memory whole.
    loader->set_size(size, size);
    loader->write(bytes.data(), bytes.size());
    loader->close();
  } catch (const Glib::Error&) {
    try {
      loader->close();
    } catch (const Glib::Error&) {
    }
    return {};
  }
  auto decoded = loader->get_pixbuf();
  if (decoded && (decoded->get_width() != size || decoded->get_height() != size))
    decoded = decoded->scale_simple(size, size, Gdk::INTERP_BILINEAR);
  return decoded;
}

} // namespace tovira
