#pragma once

// An image whose owner paints it: `paint` receives the context and the image's own drawing, to
// run inside the transforms and groups it sets. A draw handler cannot do this: GTK saves the
// context before each handler and restores it after, so a transform set in one is gone before
// the image draws.

#include <functional>

#include <gtkmm/image.h>

namespace tovira {

class PaintedImage : public Gtk::Image {
public:
  std::function<void(const Cairo::RefPtr<Cairo::Context>&, const std::function<void()>&)> paint;

protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
};

} // namespace tovira
