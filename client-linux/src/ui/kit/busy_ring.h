#pragma once

// A turning ring that shows work under way (a node's latency test), drawn with cairo in the
// widget's CSS foreground colour like the glyphs: the toolkit's spinner draws a theme icon that
// exists only as SVG, and a list showing one would load the SVG renderer for it. Turns once a
// second while active and mapped, one segment of its tail at a time: a picture of 24 segments
// looks the same turned by anything less, so it is redrawn 24 times a second, and only its own
// box. Draws nothing while inactive. Style class "busy-ring".

#include <cairomm/surface.h>
#include <gtkmm/drawingarea.h>

#include "base/loop.h"

namespace tovira {

class BusyRing : public Gtk::DrawingArea {
public:
  // `clock` gives the time of the turn (tests hand in their own).
  explicit BusyRing(int size = 16, base::Clock& clock = base::loopClock());
  ~BusyRing() override;
  void setActive(bool active);
  bool active() const { return active_; }

protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;

private:
  void turn(bool on);
  // Moves to the segment the time has reached; redraws the box when it changed.
  void step();
  int size_;
  base::Clock& clock_;
  bool active_ = false;
  base::PeriodicTimer timer_;
  // The segment the ring is turned by, 0 to 23.
  int segment_ = 0;
  // The ring as last painted, and for which colour and window scale.
  Cairo::RefPtr<Cairo::ImageSurface> picture_;
  Gdk::RGBA pictureColor_;
  int pictureScale_ = 0;
};

} // namespace tovira
