#pragma once

// A turning ring that shows work under way (a node's latency test), drawn with cairo in the
// widget's CSS foreground colour like the glyphs: the toolkit's spinner draws a theme icon that
// exists only as SVG, and a list showing one would load the SVG renderer for it. Turns once a
// second on the frame clock while active and mapped; draws nothing while inactive. Style class
// "busy-ring".

#include <cairomm/surface.h>
#include <gtkmm/drawingarea.h>

namespace tovira {

class BusyRing : public Gtk::DrawingArea {
public:
  explicit BusyRing(int size = 16);
  ~BusyRing() override;
  void setActive(bool active);
  bool active() const { return active_; }

protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;

private:
  void turn(bool on);
  int size_;
  bool active_ = false;
  guint tick_ = 0;
  double angle_ = 0;
  // The ring as last painted, and for which colour and window scale.
  Cairo::RefPtr<Cairo::ImageSurface> picture_;
  Gdk::RGBA pictureColor_;
  int pictureScale_ = 0;
};

} // namespace tovira
