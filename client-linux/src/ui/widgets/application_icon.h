#pragma once

// Icons of installed applications, which only the desktop runner can look up (channel
// "tovira/applications"). One cache, made by the composition root, remembers the outcome for
// each executable path, the missing ones too, so the runner is asked at most once per path
// while the path stays among the 256 most recently added.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtkmm/image.h>

#include "base/task.h"
#include "engine/messenger.h"

namespace tovira {

using IconBytes = std::optional<std::vector<std::uint8_t>>;

class ApplicationIconCache {
public:
  using Loader = std::function<base::Task<IconBytes>(std::string path)>;
  static constexpr std::size_t kCapacity = 256;

  explicit ApplicationIconCache(Loader loader);

  // The icon of `path` as PNG bytes, or none; concurrent lookups of one path share one load.
  base::Task<IconBytes> lookup(const std::string& path);
  std::size_t size() const { return entries_.size(); }
  bool contains(const std::string& path) const { return entries_.count(path) != 0; }

private:
  Loader loader_;
  std::list<std::string> order_; // insertion order, oldest first
  std::map<std::string, base::Task<IconBytes>> entries_;
};

// Asks the runner, through `messenger`, for the icon of `path`. An error answer and a missing
// handler (or no messenger, or one that has shut down) give none; any other failure fails the
// task.
base::Task<IconBytes> loadApplicationIcon(std::shared_ptr<engine::Messenger> messenger,
                                          std::string path);

// A 24 by 24 view of the application's icon, looked up through `cache`: the generic application
// icon (20 pixels) while loading, when there is none, when loading failed and when the bytes
// cannot be decoded.
class ApplicationIcon : public Gtk::Image {
public:
  ApplicationIcon(ApplicationIconCache& cache, const std::string& path);

private:
  void showIcon(const IconBytes& bytes);
};

} // namespace tovira
