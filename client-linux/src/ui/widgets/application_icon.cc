/*
 * Loads application icons and shows them in an image widget. The widget starts with a generic
 * icon, asks the cache for the path and swaps in the picture once the task completes with bytes.
 * On a miss the cache calls its loader and stores the task itself, not the bytes, so a lookup made
 * during a load joins it.
 */
#include "ui/widgets/application_icon.h"

#include "engine/channels.h"
#include "engine/messenger.h"
#include "ui/widgets/icon_image.h"

namespace tovira {

namespace {

constexpr const char* kGenericIcon = "application-x-executable";
constexpr int kIconSize = 24;
constexpr int kGenericIconSize = 20;

} // namespace

ApplicationIconCache::ApplicationIconCache(Loader loader) : loader_(std::move(loader)) {}

base::Task<IconBytes> ApplicationIconCache::lookup(const std::string& path) {
  auto found = entries_.find(path);
  if (found != entries_.end())
    return found->second;
  // Eviction goes by insertion, and a hit does not renew an entry: with 256 paths held, a new one
  // drops the path added first, however recently it was read. order_ and entries_ must change
  // together, or the front of order_ would name no entry.
  if (entries_.size() >= kCapacity) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  base::Task<IconBytes> task = loader_(path);
  entries_.emplace(path, task);
  order_.push_back(path);
  return task;
}

base::Task<IconBytes> loadApplicationIcon(std::shared_ptr<engine::Messenger> messenger,
                                          std::string path) {
  namespace applications = engine::channels::applications;
  if (!messenger || messenger->isShutDown())
    co_return std::nullopt;
  engine::MethodChannel channel(messenger, applications::kName);
  try {
    engine::Value answer = co_await channel.invokeMethod(applications::kGetApplicationIcon,
                                                         applications::encodeIconRequest(path));
    co_return applications::decodeIcon(answer);
  } catch (const engine::PlatformError&) {
    co_return std::nullopt;
  } catch (const engine::MissingHandlerError&) {
    co_return std::nullopt;
  }
}

ApplicationIcon::ApplicationIcon(ApplicationIconCache& cache, const std::string& path) {
  set_from_icon_name(kGenericIcon, Gtk::ICON_SIZE_BUTTON);
  set_pixel_size(kGenericIconSize);
  set_size_request(kIconSize, kIconSize);
  base::Task<IconBytes> icon = cache.lookup(path);
  // The image may be gone by the time the runner answers: the slot is bound to it and is
  // emptied when it goes.
  sigc::slot<void, const IconBytes&> show = sigc::mem_fun(*this, &ApplicationIcon::showIcon);
  icon.onComplete([icon, show] {
    if (!show.empty() && !icon.failed())
      show(icon.result());
  });
}

// Returning early leaves the constructor's generic icon in place.
void ApplicationIcon::showIcon(const IconBytes& bytes) {
  if (!bytes)
    return;
  if (auto pixbuf = decodeSquareIcon(*bytes, kIconSize))
    set(pixbuf);
}

} // namespace tovira
