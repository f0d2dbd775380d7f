#pragma once

// The favicon of a routing rule's domain, 24 × 24: the globe while there is no address, while
// the image loads and when it cannot be had. Images come from the public favicon service over
// the shared HTTP client; a small cache made by the composition root keeps each address's
// outcome (failures too: nothing is retried) so a list of rules asks once per domain. Loading
// never blocks the loop, and an answer that arrives after the icon is gone is dropped.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtkmm/image.h>

#include "base/http.h"
#include "base/task.h"

namespace tovira {

using FaviconBytes = std::optional<std::vector<std::uint8_t>>;

class WebsiteIconCache {
public:
  static constexpr std::size_t kCapacity = 64;

  // `host`: the favicon service's host (by default the build's setting).
  explicit WebsiteIconCache(base::HttpClient& client, std::string host = {});

  // The favicon address of `domain`, or none (then the globe is shown).
  std::optional<std::string> addressOf(const std::string& domain) const;
  // The image bytes behind `address`, or none; concurrent lookups share one request.
  base::Task<FaviconBytes> lookup(const std::string& address);
  std::size_t size() const { return entries_.size(); }
  int requests() const { return requests_; }

private:
  base::HttpClient& client_;
  std::string host_;
  std::list<std::string> order_; // oldest first
  std::map<std::string, base::Task<FaviconBytes>> entries_;
  int requests_ = 0;
};

class WebsiteIcon : public Gtk::Image {
public:
  explicit WebsiteIcon(WebsiteIconCache& cache);
  void apply(const std::string& domain);
  // Whether a favicon (not the globe) is shown.
  bool showsFavicon() const { return showsFavicon_; }

private:
  void showGlobe();
  void showBytes(const std::string& address, const FaviconBytes& bytes);

  WebsiteIconCache& cache_;
  std::optional<std::string> domain_;
  std::string address_;
  bool showsFavicon_ = false;
};

} // namespace tovira
