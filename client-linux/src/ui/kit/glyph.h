#pragma once

// A small glyph drawn with cairo in the widget's CSS foreground colour, read at each draw, so
// the style sheet's hover, selected, disabled and dark colours apply as they do to a symbolic
// icon. Drawn as paths at the window's scale, it is crisp at any scale, and a list of five hundred
// rows loads no icon theme file and no SVG renderer for it. Style class "glyph".

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtkmm/drawingarea.h>

namespace tovira {

// Adds a rectangle with rounded corners to `cr`'s path as a closed sub-path of its own; the
// radius is cut to half the shorter side.
void roundedRectangle(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double width,
                      double height, double radius);

enum class GlyphShape {
  radio,          // an empty ring, faint
  radioChecked,   // a ring with a dot
  lock,           // a padlock
  star,           // a star's outline, faint
  starFilled,     // a filled star
  wirelessSignal, // a dot under two arcs
};

class Glyph : public Gtk::DrawingArea {
public:
  // A `size` × `size` box, the glyph centred in what the widget is given.
  Glyph(GlyphShape shape, int size);
  void setShape(GlyphShape shape);
  GlyphShape shape() const { return shape_; }

protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

private:
  GlyphShape shape_;
  int size_;
  // The glyph as last painted, and for which shape, colour and window scale.
  Cairo::RefPtr<Cairo::ImageSurface> picture_;
  GlyphShape pictureShape_ = GlyphShape::radio;
  Gdk::RGBA pictureColor_;
  int pictureScale_ = 0;
};

} // namespace tovira
