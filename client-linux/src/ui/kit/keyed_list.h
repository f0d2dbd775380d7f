#pragma once

// A scrolling list or grid of rows matched to view models by a stable key, that makes widgets
// only for the rows in view. Each `apply` takes the whole list of models: a row in view whose
// key is known is kept (the same widget object), moved when its place changed, and handed its
// model only when the model differs from the one it last showed; so a render where one node's
// latency changed touches one row of five hundred and builds none. While the user scrolls,
// rows that leave the view (with a margin) are handed the models of the rows that come in,
// so a list of five hundred nodes costs the widgets of the forty or so that can be seen.
//
// `Row` is a widget with `void apply(const Model&)` (and, when its models carry callbacks,
// `void rebind(const Model&)`, called for rows whose data did not change); `Model` has
// `operator==`. Rows are laid out in `columns` equal columns, left to right and top to bottom;
// all rows of one kind (`KindOf`, by default one kind) have the height of the first of them
// measured at the column width. Put the list into a Gtk::ScrolledWindow (its viewport keeps a
// picture of what it showed, so scrolling repaints only the strip that comes into view); it
// watches the scrolled window it is in to know what is in view.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <glibmm/main.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/fixed.h>
#include <gtkmm/scrolledwindow.h>

namespace tovira {

template <class Row, class Model> class KeyedList : public Gtk::Fixed {
public:
  using KeyOf = std::function<std::string(const Model&)>;
  using MakeRow = std::function<std::unique_ptr<Row>(const Model&)>;
  using KindOf = std::function<int(const Model&)>;

  struct Stats {
    std::size_t built = 0;          // rows made
    std::size_t applied = 0;        // rows handed a changed model (their own, or a new key's)
    std::size_t moved = 0;          // rows that changed place
    std::size_t recycled = 0;       // rows handed another key's model
    std::int64_t recycleMicros = 0; // time spent giving rows another key's model
  };

  KeyedList(KeyOf keyOf, MakeRow makeRow, int columns = 1, KindOf kindOf = {})
      : keyOf_(std::move(keyOf)), makeRow_(std::move(makeRow)), kindOf_(std::move(kindOf)),
        columns_(std::max(1, columns)) {
    // Bound to the list's life (sigc::mem_fun), so nothing calls into it once it is gone.
    signal_hierarchy_changed().connect(
        sigc::hide(sigc::mem_fun(*this, &KeyedList::watchAdjustment)));
  }
  ~KeyedList() override {
    scrolled_.disconnect();
    pending_.disconnect();
  }

  void apply(const std::vector<Model>& models) {
    models_ = models;
    index_.clear();
    index_.reserve(models_.size());
    keys_.clear();
    keys_.reserve(models_.size());
    for (std::size_t i = 0; i < models_.size(); ++i) {
      std::string key = keyOf_(models_[i]);
      if (index_.emplace(key, i).second)
        keys_.push_back(std::move(key));
      else
        keys_.emplace_back(); // a repeated key shows once, at its first place
    }
    relayout();
  }

  void setColumns(int columns) {
    columns = std::max(1, columns);
    if (columns == columns_)
      return;
    columns_ = columns;
    heights_.clear();
    relayout();
  }
  int columns() const { return columns_; }
  // Space around the rows and between the columns.
  void setPadding(int padding) {
    padding_ = padding;
    relayout();
  }
  void setColumnSpacing(int spacing) {
    spacing_ = spacing;
    relayout();
  }
  // Rows kept beyond each edge of the view, in pixels.
  void setOverscan(int pixels) {
    overscan_ = pixels;
    relayout();
  }

  // The row showing `key`, or nullptr when it is not in view.
  Row* rowFor(const std::string& key) const {
    auto found = live_.find(key);
    return found == live_.end() ? nullptr : found->second.row.get();
  }
  // The rows in view, in list order.
  std::vector<Row*> rows() const {
    std::vector<Row*> rows;
    for (std::size_t i = first_; i < last_ && i < keys_.size(); ++i)
      if (Row* row = rowFor(keys_[i]))
        rows.push_back(row);
    return rows;
  }
  std::size_t size() const { return models_.size(); }
  // Every row widget the list holds (in view or waiting to be reused).
  std::size_t widgetCount() const { return live_.size() + spare_.size(); }
  const Stats& stats() const { return stats_; }
  void resetStats() { stats_ = {}; }

protected:
  void on_size_allocate(Gtk::Allocation& allocation) override {
    const bool widthChanged = allocation.get_width() != width_;
    width_ = allocation.get_width();
    Gtk::Fixed::on_size_allocate(allocation);
    if (widthChanged) {
      heights_.clear();
      // Deferred: changing children's sizes while being allocated would be lost.
      Glib::signal_idle().connect_once(sigc::mem_fun(*this, &KeyedList::relayout),
                                       Glib::PRIORITY_HIGH_IDLE);
    } else {
      fill();
    }
  }

private:
  struct Live {
    std::unique_ptr<Row> row;
    Model model{};
    int x = -1;
    int y = -1;
    int width = -1;
  };
  static constexpr int kOutOfSight = -100000;

  void watchAdjustment() {
    scrolled_.disconnect();
    window_ = dynamic_cast<Gtk::ScrolledWindow*>(get_ancestor(GTK_TYPE_SCROLLED_WINDOW));
    if (window_ != nullptr)
      scrolled_ = window_->get_vadjustment()->signal_value_changed().connect(
          sigc::mem_fun(*this, &KeyedList::scrolled));
  }

  // The part of the list in view, in its own coordinates: what the scrolled window it is in
  // shows, or all of it.
  std::pair<int, int> inView() const {
    Gtk::Widget* view = window_ != nullptr ? window_->get_child() : nullptr;
    if (view == nullptr)
      return {0, std::max(total_, get_allocated_height())};
    int x = 0, y = 0;
    if (!view->translate_coordinates(*const_cast<KeyedList*>(this), 0, 0, x, y))
      y = static_cast<int>(window_->get_vadjustment()->get_value());
    return {y, y + view->get_allocated_height()};
  }

  void scrolled() { fill(); }

  int columnWidth() const {
    const int inner = std::max(1, width_ - 2 * padding_ - (columns_ - 1) * spacing_);
    return std::max(1, inner / columns_);
  }
  int kindOf(const Model& model) const { return kindOf_ ? kindOf_(model) : 0; }

  // The height of rows of `kind`, measured on `row` the first time.
  int heightOf(int kind, Row& row) {
    auto found = heights_.find(kind);
    if (found != heights_.end())
      return found->second;
    int minimum = 0, natural = 0;
    row.get_preferred_height_for_width(columnWidth(), minimum, natural);
    return heights_[kind] = std::max(1, minimum);
  }

  // Places of every model's row: a running top per line, a line as high as its highest kind.
  void relayout() {
    if (width_ <= 0) {
      return;
    }
    // Kinds not measured yet are measured on a row made (or reused) for them.
    for (const Model& model : models_) {
      const int kind = kindOf(model);
      if (heights_.count(kind) == 0)
        heightOf(kind, probe(model));
    }
    tops_.assign(models_.size(), 0);
    lineHeights_.clear();
    int top = padding_;
    for (std::size_t start = 0; start < models_.size(); start += columns_) {
      int line = 0;
      for (std::size_t i = start; i < std::min(models_.size(), start + columns_); ++i) {
        line = std::max(line, heights_[kindOf(models_[i])]);
        tops_[i] = top;
      }
      lineHeights_.push_back(line);
      top += line;
    }
    // Only a real change of size: setting the same one repaints the whole list.
    if (top + padding_ != total_) {
      total_ = top + padding_;
      set_size_request(-1, total_);
    }
    first_ = last_ = 0;
    fill(true);
  }

  // A row showing `model` to measure its kind: a spare one, or a new one kept as a spare.
  Row& probe(const Model& model) {
    if (spare_.empty()) {
      spare_.push_back(makeRow_(model));
      ++stats_.built;
      put(*spare_.back(), 0, kOutOfSight);
      spare_.back()->show();
    }
    Row& row = *spare_.back();
    row.set_size_request(columnWidth(), -1);
    row.apply(model);
    return row;
  }

  // The models [first, last) whose lines overlap [from, to).
  std::pair<std::size_t, std::size_t> linesBetween(int from, int to) const {
    std::size_t firstLine = 0;
    std::size_t lastLine = 0;
    int top = padding_;
    for (std::size_t line = 0; line < lineHeights_.size(); ++line) {
      const int bottom = top + lineHeights_[line];
      if (bottom <= from)
        firstLine = line + 1;
      if (top < to)
        lastLine = line + 1;
      top = bottom;
    }
    const std::size_t first = std::min(models_.size(), firstLine * columns_);
    return {first, std::min(models_.size(), std::max(first, lastLine * columns_))};
  }

  // Makes the rows in view show their models at once, and those within the overscan soon after
  // (one per turn of the loop, nearest first, so scrolling never waits for them); rows beyond
  // become spares.
  void fill(bool force = false) {
    if (models_.empty() && live_.empty())
      return;
    const auto [viewTop, viewBottom] = inView();
    const auto [first, last] = linesBetween(viewTop - overscan_, viewBottom + overscan_);
    const auto [shownFirst, shownLast] = linesBetween(viewTop, viewBottom);
    if (!force && first == first_ && last == last_ && shownFirst == shownFirst_ &&
        shownLast == shownLast_)
      return;
    first_ = first;
    last_ = last;
    shownFirst_ = shownFirst;
    shownLast_ = shownLast;

    // Rows whose key left the view become spares.
    for (auto it = live_.begin(); it != live_.end();) {
      auto found = index_.find(it->first);
      if (found == index_.end() || found->second < first_ || found->second >= last_) {
        // Spares wait out of sight.
        move(*it->second.row, 0, kOutOfSight);
        spare_.push_back(std::move(it->second.row));
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
    for (std::size_t i = first_; i < last_; ++i) {
      const bool shown = i >= shownFirst_ && i < shownLast_;
      if (shown || live_.count(keys_[i]) != 0)
        showRow(i);
    }
    if (!pending_.connected() && nextAhead() < models_.size())
      pending_ = Glib::signal_idle().connect(sigc::mem_fun(*this, &KeyedList::showAhead));
  }

  // The first row within the overscan that has no widget yet, nearest to the view first.
  std::size_t nextAhead() const {
    for (std::size_t distance = 0;; ++distance) {
      const bool below = shownLast_ + distance < last_;
      const bool above = shownFirst_ >= first_ + distance + 1;
      if (!below && !above)
        return models_.size();
      if (below && !keys_[shownLast_ + distance].empty() &&
          live_.count(keys_[shownLast_ + distance]) == 0)
        return shownLast_ + distance;
      if (above && !keys_[shownFirst_ - distance - 1].empty() &&
          live_.count(keys_[shownFirst_ - distance - 1]) == 0)
        return shownFirst_ - distance - 1;
    }
  }

  bool showAhead() {
    const std::size_t next = nextAhead();
    if (next >= models_.size())
      return false;
    showRow(next);
    return nextAhead() < models_.size();
  }

  // Gives model `i` its row: its own, a spare, or a new one; places it.
  void showRow(std::size_t i) {
    const std::string& key = keys_[i];
    if (key.empty())
      return;
    const Model& model = models_[i];
    auto found = live_.find(key);
    if (found == live_.end()) {
      Live entry;
      const std::int64_t start = g_get_monotonic_time();
      const bool reused = !spare_.empty();
      if (reused) {
        entry.row = std::move(spare_.back());
        spare_.pop_back();
        ++stats_.recycled;
        ++stats_.applied;
      } else {
        entry.row = makeRow_(model);
        ++stats_.built;
        put(*entry.row, 0, kOutOfSight);
        entry.row->show();
      }
      entry.row->apply(model);
      entry.model = model;
      if (reused)
        stats_.recycleMicros += g_get_monotonic_time() - start;
      found = live_.emplace(key, std::move(entry)).first;
    } else if (!(found->second.model == model)) {
      found->second.row->apply(model);
      found->second.model = model;
      ++stats_.applied;
    } else if constexpr (requires(Row & row) { row.rebind(model); }) {
      // Unchanged data, but callbacks are bound anew on every render.
      found->second.row->rebind(model);
    }
    Live& live = found->second;
    const int width = columnWidth();
    const int x = padding_ + static_cast<int>(i % columns_) * (width + spacing_);
    const int y = tops_[i];
    if (live.width != width) {
      live.row->set_size_request(width, -1);
      live.width = width;
    }
    if (x != live.x || y != live.y) {
      if (live.x >= 0)
        ++stats_.moved;
      move(*live.row, x, y);
      live.x = x;
      live.y = y;
    }
  }

  KeyOf keyOf_;
  MakeRow makeRow_;
  KindOf kindOf_;
  int columns_;
  int padding_ = 0;
  int spacing_ = 0;
  int overscan_ = 200;
  int width_ = 0;
  int total_ = 0;
  Gtk::ScrolledWindow* window_ = nullptr;
  std::vector<Model> models_;
  std::vector<std::string> keys_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<int> tops_;
  std::vector<int> lineHeights_;
  std::map<int, int> heights_;
  std::unordered_map<std::string, Live> live_;
  std::vector<std::unique_ptr<Row>> spare_;
  std::size_t first_ = 0;
  std::size_t last_ = 0;
  std::size_t shownFirst_ = 0;
  std::size_t shownLast_ = 0;
  sigc::connection pending_;
  sigc::connection scrolled_;
  Stats stats_;
};

} // namespace tovira
