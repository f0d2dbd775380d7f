#pragma once

#include <cstdint>
#include <vector>

#include <gdkmm/pixbuf.h>

namespace tovira {

// Image bytes from outside (a favicon, an application's icon) as a `size` × `size` picture, or
// none when they are not an image the toolkit can read.
Glib::RefPtr<Gdk::Pixbuf> decodeSquareIcon(const std::vector<std::uint8_t>& bytes, int size);

} // namespace tovira
