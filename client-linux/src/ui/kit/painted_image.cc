/*
 * Draws an image through its owner's paint callback, or as GTK does without one.
 */
#include "ui/kit/painted_image.h"

namespace tovira {

bool PaintedImage::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (!paint)
    return Gtk::Image::on_draw(cr);
  bool handled = false;
  paint(cr, [&] { handled = Gtk::Image::on_draw(cr); });
  return handled;
}

} // namespace tovira
