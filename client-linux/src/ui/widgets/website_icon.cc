/*
 * Shows a website's favicon in place of a globe, with the pictures fetched through a bounded cache
 * of shared tasks. `WebsiteIcon::apply` puts up the globe, asks the cache for the domain's address
 * and receives a task that may be finished or still running; `showBytes` then swaps the picture in
 * if the widget still wants that address. A failed fetch is cached as an empty value, so the globe
 * stays and a later lookup gets that same result while the entry is held.
 */
#include "ui/widgets/website_icon.h"

#include <atk/atk.h>

#include "models/website_icon.h"
#include "ui/widgets/icon_image.h"

namespace tovira {

namespace {

constexpr const char* kGlobeIcon = "web-browser-symbolic";
constexpr int kIconSize = 24;
constexpr int kGlobeSize = 20;
// A favicon is small; anything bigger is not one.
constexpr std::size_t kMaxFaviconBytes = 512 * 1024;
constexpr unsigned kFaviconTimeoutMs = 15'000;

// The address is taken by value because the coroutine can outlive the caller's string.
base::Task<FaviconBytes> fetchFavicon(base::HttpClient* client, std::string address) {
  try {
    base::HttpRequest request;
    request.url = address;
    request.timeoutMs = kFaviconTimeoutMs;
    base::HttpResponse response = co_await client->send(std::move(request));
    if (!base::isSuccessStatus(response.status) || response.body.empty() ||
        response.body.size() > kMaxFaviconBytes)
      co_return std::nullopt;
    co_return std::vector<std::uint8_t>(response.body.begin(), response.body.end());
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

} // namespace

WebsiteIconCache::WebsiteIconCache(base::HttpClient& client, std::string host)
    : client_(client), host_(host.empty() ? websiteFaviconHost() : std::move(host)) {}

std::optional<std::string> WebsiteIconCache::addressOf(const std::string& domain) const {
  return websiteFaviconUri(domain, host_);
}

base::Task<FaviconBytes> WebsiteIconCache::lookup(const std::string& address) {
  if (auto found = entries_.find(address); found != entries_.end())
    return found->second;
  // The oldest request goes first; a hit does not renew an entry. `order_` holds the same
  // addresses as `entries_`, and its front is read as the key before it is popped.
  if (entries_.size() >= kCapacity) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  ++requests_;
  base::Task<FaviconBytes> task = fetchFavicon(&client_, address);
  // The task is stored, not its bytes, so a second icon asking during the request joins it and
  // sends no other.
  entries_.emplace(address, task);
  order_.push_back(address);
  return task;
}

WebsiteIcon::WebsiteIcon(WebsiteIconCache& cache) : cache_(cache) {
  set_size_request(kIconSize, kIconSize);
  // Decoration beside the rule's text: screen readers skip it.
  atk_object_set_role(get_accessible()->gobj(), ATK_ROLE_REDUNDANT_OBJECT);
  showGlobe();
}

void WebsiteIcon::showGlobe() {
  showsFavicon_ = false;
  set_from_icon_name(kGlobeIcon, Gtk::ICON_SIZE_BUTTON);
  set_pixel_size(kGlobeSize);
}

void WebsiteIcon::apply(const std::string& domain) {
  if (domain_ && *domain_ == domain)
    return;
  domain_ = domain;
  const std::optional<std::string> address = cache_.addressOf(domain);
  // Empty when the domain has no address, so a late answer for the previous domain no longer
  // matches.
  address_ = address.value_or("");
  showGlobe();
  if (!address)
    return;
  base::Task<FaviconBytes> icon = cache_.lookup(*address);
  // A finished task is drawn within this call, so a cached icon does not wait for a callback.
  if (icon.done()) {
    if (!icon.failed())
      showBytes(*address, icon.result());
    return;
  }
  // The icon may be gone, or showing another domain, when the answer comes: the slot is bound
  // to the widget's life and the address is checked.
  sigc::slot<void, const std::string&, const FaviconBytes&> show =
      sigc::mem_fun(*this, &WebsiteIcon::showBytes);
  const std::string requested = *address;
  icon.onComplete([icon, show, requested] {
    if (!show.empty() && !icon.failed())
      show(requested, icon.result());
  });
}

void WebsiteIcon::showBytes(const std::string& address, const FaviconBytes& bytes) {
  if (address != address_ || !bytes)
    return;
  // Bytes that do not decode leave the globe in place.
  if (auto pixbuf = decodeSquareIcon(*bytes, kIconSize)) {
    set(pixbuf);
    showsFavicon_ = true;
  }
}

} // namespace tovira
