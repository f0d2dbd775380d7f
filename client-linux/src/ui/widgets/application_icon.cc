#include "ui/widgets/application_icon.h"

#include "engine/engine.h"
#include "engine/messenger.h"

namespace tovira {

namespace {

constexpr const char* kApplicationsChannel = "tovira/applications";
constexpr const char* kGenericIcon = "application-x-executable";
constexpr int kIconSize = 24;
constexpr int kGenericIconSize = 20;

} // namespace

ApplicationIconCache::ApplicationIconCache(Loader loader) : loader_(std::move(loader)) {}

base::Task<IconBytes> ApplicationIconCache::lookup(const std::string& path) {
  auto found = entries_.find(path);
  if (found != entries_.end())
    return found->second;
  if (entries_.size() >= kCapacity) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  base::Task<IconBytes> task = loader_(path);
  entries_.emplace(path, task);
  order_.push_back(path);
  return task;
}

ApplicationIconCache& ApplicationIconCache::shared() {
  static ApplicationIconCache cache(loadApplicationIcon);
  return cache;
}

base::Task<IconBytes> loadApplicationIcon(const std::string& path) {
  std::shared_ptr<engine::Engine> running = engine::Engine::current();
  if (!running)
    co_return std::nullopt;
  engine::MethodChannel channel(running->messenger(), kApplicationsChannel);
  try {
    engine::Value answer =
        co_await channel.invokeMethod("getApplicationIcon", engine::Value::string(path));
    if (!answer.isBytes())
      co_return std::nullopt;
    co_return answer.asBytes();
  } catch (const engine::PlatformError&) {
    co_return std::nullopt;
  } catch (const engine::MissingHandlerError&) {
    co_return std::nullopt;
  }
}

namespace {

GdkPixbuf* decodeIcon(const std::vector<std::uint8_t>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader)) {
      pixbuf = gdk_pixbuf_scale_simple(decoded, kIconSize, kIconSize, GDK_INTERP_BILINEAR);
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

} // namespace

GtkWidget* applicationIconNew(const std::string& path) {
  GtkWidget* image = gtk_image_new_from_icon_name(kGenericIcon, GTK_ICON_SIZE_BUTTON);
  gtk_image_set_pixel_size(GTK_IMAGE(image), kGenericIconSize);
  gtk_widget_set_size_request(image, kIconSize, kIconSize);
  // The image may be gone by the time the runner answers.
  GWeakRef* weak = g_new0(GWeakRef, 1);
  g_weak_ref_init(weak, image);
  base::Task<IconBytes> icon = ApplicationIconCache::shared().lookup(path);
  icon.onComplete([icon, weak] {
    auto* target = static_cast<GtkWidget*>(g_weak_ref_get(weak));
    g_weak_ref_clear(weak);
    g_free(weak);
    if (!target)
      return;
    if (!icon.failed()) {
      const IconBytes& bytes = icon.result();
      if (bytes) {
        if (GdkPixbuf* pixbuf = decodeIcon(*bytes)) {
          gtk_image_set_from_pixbuf(GTK_IMAGE(target), pixbuf);
          g_object_unref(pixbuf);
        }
      }
    }
    g_object_unref(target);
  });
  return image;
}

} // namespace tovira
