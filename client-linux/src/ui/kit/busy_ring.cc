#include "ui/kit/busy_ring.h"

#include <cmath>

#include <gtkmm/stylecontext.h>

namespace tovira {

namespace {

// A tail of this many segments fading in over three quarters of a turn.
constexpr int kSegments = 24;
constexpr double kSweep = 1.5 * M_PI;
// The themes show a spinner at half opacity while its widget is disabled.
constexpr double kDisabledOpacity = 0.5;
// One turn a second, a segment at a time.
constexpr unsigned kStepMs = 1000 / kSegments;

} // namespace

BusyRing::BusyRing(int size, base::Clock& clock) : size_(size), clock_(clock) {
  set_size_request(size_, size_);
  get_style_context()->add_class("busy-ring");
}

BusyRing::~BusyRing() {
  turn(false);
}

void BusyRing::setActive(bool active) {
  if (active == active_)
    return;
  active_ = active;
  turn(active_ && get_mapped());
  queue_draw();
}

void BusyRing::on_map() {
  Gtk::DrawingArea::on_map();
  turn(active_);
}

void BusyRing::on_unmap() {
  turn(false);
  Gtk::DrawingArea::on_unmap();
}

void BusyRing::turn(bool on) {
  if (on && !timer_.active()) {
    step();
    // A timer rather than the frame clock's tick: a tick runs every frame of the window (60 a
    // second) for as long as the ring turns, a timer wakes only for the frames it needs.
    timer_.start(
        kStepMs, [this] { step(); }, clock_);
  } else if (!on) {
    timer_.cancel();
  }
}

void BusyRing::step() {
  // Taken from the clock, so a late timer never slows the turn down.
  const int segment = static_cast<int>((clock_.nowMs() / kStepMs) % kSegments);
  if (segment == segment_)
    return;
  segment_ = segment;
  // Only the ring's own box: the tile around it stays as it was painted.
  const int x = (get_allocated_width() - size_) / 2;
  const int y = (get_allocated_height() - size_) / 2;
  queue_draw_area(x, y, size_, size_);
}

bool BusyRing::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (!active_)
    return true;
  auto style = get_style_context();
  const Gtk::StateFlags state = style->get_state();
  const Gdk::RGBA color = style->get_color(state);
  double opacity = color.get_alpha();
  if ((state & Gtk::STATE_FLAG_INSENSITIVE) == Gtk::STATE_FLAG_INSENSITIVE)
    opacity *= kDisabledOpacity;
  const int scale = get_scale_factor();
  // Painted once per colour and scale and turned as a picture, as the toolkit turns its
  // spinner's icon: every frame of the turn only copies it.
  if (!picture_ || pictureColor_ != color || pictureScale_ != scale) {
    picture_ = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, size_ * scale, size_ * scale);
    cairo_surface_set_device_scale(picture_->cobj(), scale, scale);
    auto picture = Cairo::Context::create(picture_);
    picture->translate(size_ / 2.0, size_ / 2.0);
    picture->set_line_width(2);
    picture->set_line_cap(Cairo::LINE_CAP_ROUND);
    // Each segment replaces what the one before laid under its round end.
    picture->set_operator(Cairo::OPERATOR_SOURCE);
    const double radius = size_ / 2.0 - 1.5;
    for (int segment = 0; segment < kSegments; ++segment) {
      const double start = segment * kSweep / kSegments;
      picture->arc(0, 0, radius, start, start + kSweep / kSegments);
      picture->set_source_rgba(color.get_red(), color.get_green(), color.get_blue(),
                               static_cast<double>(segment + 1) / kSegments);
      picture->stroke();
    }
    picture_->flush();
    pictureColor_ = color;
    pictureScale_ = scale;
  }
  // Kept inside its box: a turned picture's smoothing reaches a pixel beyond it, which a turn's
  // redraw of the box alone would leave behind.
  cr->rectangle((get_allocated_width() - size_) / 2, (get_allocated_height() - size_) / 2, size_,
                size_);
  cr->clip();
  cr->translate(get_allocated_width() / 2.0, get_allocated_height() / 2.0);
  cr->rotate(segment_ * 2 * M_PI / kSegments);
  cr->set_source(picture_, -size_ / 2.0, -size_ / 2.0);
  cr->paint_with_alpha(opacity);
  return true;
}

} // namespace tovira
