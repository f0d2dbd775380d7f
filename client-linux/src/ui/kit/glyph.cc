#include "ui/kit/glyph.h"

#include <algorithm>
#include <cmath>

#include <gtkmm/stylecontext.h>

namespace tovira {

namespace {

// The empty ring and the star's outline are drawn faint, as the themes' symbolic icons for
// "not chosen" are.
constexpr double kFaint = 0.35;

void starPath(const Cairo::RefPtr<Cairo::Context>& cr) {
  constexpr double kCentreX = 8, kCentreY = 8.7, kOuter = 7.2, kInner = 3.6;
  for (int point = 0; point < 10; ++point) {
    const double radius = point % 2 == 0 ? kOuter : kInner;
    const double angle = -M_PI / 2 + point * M_PI / 5;
    const double x = kCentreX + radius * std::cos(angle);
    const double y = kCentreY + radius * std::sin(angle);
    if (point == 0)
      cr->move_to(x, y);
    else
      cr->line_to(x, y);
  }
  cr->close_path();
}

double opacityOf(GlyphShape shape) {
  return shape == GlyphShape::radio || shape == GlyphShape::star ? kFaint : 1;
}

// Draws `shape` in a 16 × 16 design box with the current source.
void drawShape(const Cairo::RefPtr<Cairo::Context>& cr, GlyphShape shape) {
  cr->set_line_width(2);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  cr->set_line_join(Cairo::LINE_JOIN_ROUND);
  switch (shape) {
  case GlyphShape::radio:
    cr->arc(8, 8, 7, 0, 2 * M_PI);
    cr->stroke();
    return;
  case GlyphShape::radioChecked:
    cr->arc(8, 8, 7, 0, 2 * M_PI);
    cr->stroke();
    cr->arc(8, 8, 3, 0, 2 * M_PI);
    cr->fill();
    return;
  case GlyphShape::lock: {
    cr->move_to(5, 8);
    cr->line_to(5, 5);
    cr->arc(8, 5, 3, M_PI, 2 * M_PI);
    cr->line_to(11, 8);
    cr->set_line_cap(Cairo::LINE_CAP_BUTT);
    cr->stroke();
    roundedRectangle(cr, 2, 7, 12, 8, 1.5);
    cr->fill();
    return;
  }
  case GlyphShape::star:
    starPath(cr);
    cr->stroke();
    return;
  case GlyphShape::starFilled:
    // Filled and stroked: the same outer edge as the outline, with the same rounded points.
    starPath(cr);
    cr->fill_preserve();
    cr->stroke();
    return;
  case GlyphShape::wirelessSignal:
    cr->arc(8, 12, 2, 0, 2 * M_PI);
    cr->fill();
    for (double radius : {5.5, 9.5}) {
      cr->arc(8, 12, radius, -3 * M_PI / 4, -M_PI / 4);
      cr->stroke();
    }
    return;
  }
}

} // namespace

void roundedRectangle(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double width,
                      double height, double radius) {
  radius = std::min({radius, width / 2, height / 2});
  cr->begin_new_sub_path();
  cr->arc(x + width - radius, y + radius, radius, -M_PI / 2, 0);
  cr->arc(x + width - radius, y + height - radius, radius, 0, M_PI / 2);
  cr->arc(x + radius, y + height - radius, radius, M_PI / 2, M_PI);
  cr->arc(x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

Glyph::Glyph(GlyphShape shape, int size) : shape_(shape), size_(size) {
  set_size_request(size_, size_);
  get_style_context()->add_class("glyph");
}

void Glyph::setShape(GlyphShape shape) {
  if (shape == shape_)
    return;
  shape_ = shape;
  queue_draw();
}

bool Glyph::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  auto style = get_style_context();
  const Gdk::RGBA color = style->get_color(style->get_state());
  const int scale = get_scale_factor();
  // Painted once per colour and scale, as an image is: a scrolled list draws every glyph on
  // every frame, and copying a picture costs less than filling the paths again.
  if (!picture_ || pictureShape_ != shape_ || pictureColor_ != color || pictureScale_ != scale) {
    picture_ = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, size_ * scale, size_ * scale);
    cairo_surface_set_device_scale(picture_->cobj(), scale, scale);
    auto picture = Cairo::Context::create(picture_);
    picture->scale(size_ / 16.0, size_ / 16.0);
    // Opaque, and laid down with the colour's opacity, so parts that cross do not darken.
    picture->set_source_rgb(color.get_red(), color.get_green(), color.get_blue());
    drawShape(picture, shape_);
    picture_->flush();
    pictureShape_ = shape_;
    pictureColor_ = color;
    pictureScale_ = scale;
  }
  // On whole pixels, so the glyph lands on whole device pixels at every position.
  cr->set_source(picture_, std::floor((get_allocated_width() - size_) / 2.0),
                 std::floor((get_allocated_height() - size_) / 2.0));
  cr->paint_with_alpha(opacityOf(shape_) * color.get_alpha());
  return true;
}

} // namespace tovira
