#pragma once

// The small views of one node that the node tile is made of and that other pages show on their
// own: the country flag, the four latency bars, the load figure with its server glyph and a
// private node's lifetime line. Each takes plain values through `apply` and redraws only when
// they change; colours come from the installed theme's named colours.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/label.h>

#include "base/date_time.h"
#include "models/node_info.h"
#include "ui/kit/glyph.h"
#include "ui/widgets/node_visuals.h"

namespace tovira {

class FlagImages;

// A colour of the theme's style sheet by role name ("tovira_primary"), or `fallback`.
Gdk::RGBA themeColor(Gtk::Widget& widget, const char* role, const Gdk::RGBA& fallback);
Gdk::RGBA rgbaOf(theme::Argb argb);

// The flag of the node's country in a rounded box of the given size, with a faint border;
// takes no space when no country can be found. Key "region-flag-" + code.
class RegionFlagIcon : public Gtk::DrawingArea {
public:
  RegionFlagIcon(FlagImages& flags, double width, double height);
  void apply(const std::string& regionLabel, const std::string& countryCode);
  void setSize(double width, double height);
  const std::string& code() const { return code_; }

protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

private:
  FlagImages& flags_;
  double width_;
  double height_;
  std::string code_;
  bool applied_ = false;
};

// Four rounded bars, 5 to 14 high, lit by the latency status.
class LatencyBars : public Gtk::DrawingArea {
public:
  LatencyBars();
  void apply(std::int64_t latencyMs, bool available);
  LatencyStatus status() const { return status_; }
  int litBars() const { return latencyLitBars(status_); }

protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

private:
  LatencyStatus status_ = LatencyStatus::untested;
  bool applied_ = false;
};

// One line of text that changes often (a node's latency): drawn by itself, so a new value
// repaints only its own box. Its width is at least that of `widest`; only a text that does not
// fit asks the layout to make room.
class LiveText : public Gtk::DrawingArea {
public:
  explicit LiveText(std::string widest);
  void setText(const std::string& text);
  void setColor(const Gdk::RGBA& color);
  const std::string& text() const { return text_; }

protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_style_updated() override;

private:
  int widthOf(const std::string& text) const;
  std::string widest_;
  std::string text_;
  Gdk::RGBA color_;
  Glib::RefPtr<Pango::Layout> layout_;
  int width_ = 0;
  int height_ = 0;
};

// One of a few glyphs, each made when first selected (most rows of a list only ever show one)
// and then shown or hidden.
class IconChoice : public Gtk::Box {
public:
  IconChoice(std::initializer_list<GlyphShape> shapes, int size);
  void select(GlyphShape shape);
  GlyphShape selected() const { return selected_; }

private:
  void showSelected();
  int size_;
  std::vector<std::pair<GlyphShape, std::unique_ptr<Glyph>>> glyphs_;
  GlyphShape selected_;
};

// The server glyph of the load figure, in one colour; repaints only when the colour changes.
class NodeLoadServerIcon : public Gtk::DrawingArea {
public:
  explicit NodeLoadServerIcon(int size = 16);
  void setColor(const Gdk::RGBA& color);

protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

private:
  int size_;
  Gdk::RGBA color_;
};

// The glyph and "37%" (or "--"), coloured by the load. Key "node-load-" + node id.
class NodeLoadIndicator : public Gtk::Box {
public:
  NodeLoadIndicator();
  void apply(const std::string& nodeId, const std::string& language, std::int64_t loadPercent);
  const LiveText& text() const { return text_; }

private:
  void recolor();
  NodeLoadServerIcon icon_;
  LiveText text_{"100%"};
  std::int64_t load_ = -1;
  std::string nodeId_;
  std::string language_;
  bool applied_ = false;
};

// "Created: 3 days", "Days remaining: 2" and "Expires soon" of a private node, in a wrapping
// row. Key "private-node-lifetime-" + node id.
class PrivateNodeLifetime : public Gtk::FlowBox {
public:
  PrivateNodeLifetime();
  void apply(const NodeInfo& node, const std::string& language, const base::DateTime& now);
  const PrivateNodeLifetimeInfo& info() const { return info_; }
  // The visible texts in order.
  std::vector<std::string> texts() const;

private:
  Gtk::Label created_, remaining_, soon_;
  PrivateNodeLifetimeInfo info_;
  std::string language_;
  bool applied_ = false;
};

} // namespace tovira
