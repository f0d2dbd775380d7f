#pragma once

// A list or grid of rows matched to view models by a stable key. Each `apply` walks the new
// models in order: a row whose key is known is kept (the same widget object), moved to its new
// place when it changed place, and handed the model only when the model differs from the one it
// last showed; a new key builds a row; a key that is gone destroys its row. So a render where
// one node's latency changed touches one row of five hundred and builds none, and a row keeps
// its view state (focus, hover, a running spinner) across renders and reorders.
//
// `Row` is a widget with `void apply(const Model&)` (and, when its models carry callbacks,
// `void rebind(const Model&)`, called for rows whose data did not change); `Model` has
// `operator==`. Rows are laid out
// in `columns` equal columns, left to right and top to bottom.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtkmm/grid.h>

namespace tovira {

template <class Row, class Model> class KeyedList : public Gtk::Grid {
public:
  using KeyOf = std::function<std::string(const Model&)>;
  using MakeRow = std::function<std::unique_ptr<Row>(const Model&)>;

  struct Stats {
    std::size_t built = 0;     // rows made
    std::size_t applied = 0;   // rows handed a changed model
    std::size_t moved = 0;     // rows that changed place
    std::size_t destroyed = 0; // rows dropped
  };

  KeyedList(KeyOf keyOf, MakeRow makeRow, int columns = 1)
      : keyOf_(std::move(keyOf)), makeRow_(std::move(makeRow)),
        columns_(columns < 1 ? 1 : columns) {
    set_column_homogeneous(true);
  }

  void apply(const std::vector<Model>& models) {
    std::unordered_map<std::string, Entry> previous;
    previous.swap(entries_);
    order_.clear();
    order_.reserve(models.size());
    entries_.reserve(models.size());
    for (std::size_t index = 0; index < models.size(); ++index) {
      const Model& model = models[index];
      std::string key = keyOf_(model);
      if (entries_.count(key) != 0)
        continue; // a repeated key shows once, at its first place
      auto found = previous.find(key);
      Entry entry;
      if (found != previous.end()) {
        entry = std::move(found->second);
        previous.erase(found);
        if (!(entry.model == model)) {
          entry.row->apply(model);
          entry.model = model;
          ++stats_.applied;
        } else if constexpr (requires(Row & row) { row.rebind(model); }) {
          // Unchanged data, but callbacks are bound anew on every render.
          entry.row->rebind(model);
        }
      } else {
        entry.row = makeRow_(model);
        entry.row->apply(model);
        entry.model = model;
        entry.index = kNowhere;
        ++stats_.built;
      }
      place(entry, order_.size());
      order_.push_back(entry.row.get());
      entries_.emplace(std::move(key), std::move(entry));
    }
    for (auto& [key, entry] : previous) {
      remove(*entry.row);
      ++stats_.destroyed;
    }
  }

  // Lays the rows out again in `columns` columns (a width breakpoint changed).
  void setColumns(int columns) {
    columns = columns < 1 ? 1 : columns;
    if (columns == columns_)
      return;
    columns_ = columns;
    for (auto& [key, entry] : entries_) {
      const std::size_t index = entry.index;
      entry.index = kNowhere - 1; // forces a move to the same index
      place(entry, index);
    }
  }
  int columns() const { return columns_; }

  Row* rowFor(const std::string& key) const {
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second.row.get();
  }
  // The rows in their shown order.
  const std::vector<Row*>& rows() const { return order_; }
  std::size_t size() const { return order_.size(); }
  const Stats& stats() const { return stats_; }
  void resetStats() { stats_ = {}; }

private:
  static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);

  struct Entry {
    std::unique_ptr<Row> row;
    Model model{};
    std::size_t index = kNowhere;
  };

  void place(Entry& entry, std::size_t index) {
    if (entry.index == index)
      return;
    const int left = static_cast<int>(index % columns_);
    const int top = static_cast<int>(index / columns_);
    if (entry.index == kNowhere) {
      attach(*entry.row, left, top);
      entry.row->show();
    } else {
      // Moving keeps the widget: only its cell changes.
      gtk_container_child_set(GTK_CONTAINER(gobj()), GTK_WIDGET(entry.row->gobj()), "left-attach",
                              left, "top-attach", top, nullptr);
      ++stats_.moved;
    }
    entry.index = index;
  }

  KeyOf keyOf_;
  MakeRow makeRow_;
  int columns_;
  std::unordered_map<std::string, Entry> entries_;
  std::vector<Row*> order_;
  Stats stats_;
};

} // namespace tovira
