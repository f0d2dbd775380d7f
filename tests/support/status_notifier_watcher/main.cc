// The tray host of the tests' private desktops: it owns the StatusNotifierWatcher name on the
// session bus as a desktop panel's tray does, so an application there takes the indicator road a
// user's desktop gives it instead of falling back to an X status icon. It lists the items that
// register with it, checks that each answers as an item first, drops an item once its owner
// leaves the bus, and owns a host name of its own so the desktop looks like one whose tray is
// showing. It writes "ready" on standard output once both names are its own and serves until
// SIGTERM or SIGINT; a reason to give up goes to standard error with status 1.
//   status_notifier_watcher

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Where an item lives when it registers with its bus name alone.
constexpr const char* kDefaultItemPath = "/StatusNotifierItem";

constexpr const char kInterfaceXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct NodeInfoFree {
  void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
struct ObjectFree {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct LoopFree {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

class Watcher {
public:
  Watcher(GDBusConnection* bus, GMainLoop* loop) : bus_(bus), loop_(loop) {}
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() {
    for (guint id : nameOwnings_)
      g_bus_unown_name(id);
    for (const auto& [name, id] : ownerWatches_)
      g_bus_unwatch_name(id);
    if (registration_ != 0)
      g_dbus_connection_unregister_object(bus_, registration_);
  }

  // Serves the watcher's object, then asks for the names: an application that sees the name
  // appear calls the object at once.
  bool start(std::string* error) {
    GError* failure = nullptr;
    info_.reset(g_dbus_node_info_new_for_xml(kInterfaceXml, &failure));
    if (info_) {
      static const GDBusInterfaceVTable vtable = {
          &Watcher::methodCall, &Watcher::getProperty, nullptr, {}};
      registration_ = g_dbus_connection_register_object(bus_, kWatcherPath, info_->interfaces[0],
                                                        &vtable, this, nullptr, &failure);
    }
    if (failure != nullptr) {
      *error = failure->message;
      g_error_free(failure);
      return false;
    }
    hostName_ = "org.kde.StatusNotifierHost-" + std::to_string(::getpid());
    own(kWatcherName);
    own(hostName_.c_str());
    return true;
  }

  int status() const { return status_; }

private:
  struct Registration {
    Watcher* watcher;
    GDBusMethodInvocation* invocation;
    std::string owner;
    std::string item;
  };

  void own(const char* name) {
    nameOwnings_.push_back(
        g_bus_own_name_on_connection(bus_, name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                     &Watcher::nameAcquired, &Watcher::nameLost, this, nullptr));
  }

  static void nameAcquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (++self->namesOwned_ == self->nameOwnings_.size()) {
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
    }
  }

  static void nameLost(GDBusConnection*, const gchar* name, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    std::fprintf(stderr, "status_notifier_watcher: %s is not ours (taken, or no bus)\n", name);
    self->status_ = 1;
    g_main_loop_quit(self->loop_);
  }

  static void methodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                         const gchar* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      self->registerItem(sender, service, invocation);
    } else {
      // Our own host is always there, so another one changes nothing the properties say.
      self->emit("StatusNotifierHostRegistered", nullptr);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError** error, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0)
      return self->itemList();
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
      return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0)
      return g_variant_new_int32(0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // An item names its object path (the indicator library does, and the item is then on the
  // caller's connection) or its bus name (the object then sits at the default path). It is
  // listed as "<bus name><path>" once its object has answered as an item, as a panel's tray
  // would show it only then.
  void registerItem(const char* sender, const char* service, GDBusMethodInvocation* invocation) {
    const bool byPath = service[0] == '/';
    const std::string owner = byPath ? sender : service;
    const char* path = byPath ? service : kDefaultItemPath;
    if ((byPath && !g_variant_is_object_path(path)) || !g_dbus_is_name(owner.c_str())) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "not an item's bus name or object path: %s", service);
      return;
    }
    auto* registration = new Registration{this, invocation, owner, owner + path};
    g_dbus_connection_call(bus_, owner.c_str(), path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kItemInterface, "Id"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &Watcher::itemAnswered,
                           registration);
  }

  static void itemAnswered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Registration> registration(static_cast<Registration*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      g_dbus_method_invocation_return_error(registration->invocation, G_DBUS_ERROR,
                                            G_DBUS_ERROR_INVALID_ARGS,
                                            "%s does not answer as a status notifier item: %s",
                                            registration->item.c_str(), error->message);
      g_error_free(error);
      return;
    }
    g_variant_unref(reply);
    registration->watcher->addItem(registration->owner, registration->item);
    g_dbus_method_invocation_return_value(registration->invocation, nullptr);
  }

  void addItem(const std::string& owner, const std::string& item) {
    for (const auto& listed : items_) {
      if (listed.item == item)
        return;
    }
    items_.push_back({owner, item});
    // Watched from now on: an owner that left while its item answered is dropped at once.
    if (ownerWatches_.count(owner) == 0) {
      ownerWatches_[owner] =
          g_bus_watch_name_on_connection(bus_, owner.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                         nullptr, &Watcher::ownerVanished, this, nullptr);
    }
    emit("StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()));
    itemsChanged();
  }

  static void ownerVanished(GDBusConnection*, const gchar* name, gpointer data) {
    static_cast<Watcher*>(data)->dropOwner(name);
  }

  void dropOwner(const std::string& owner) {
    auto watch = ownerWatches_.find(owner);
    if (watch != ownerWatches_.end()) {
      g_bus_unwatch_name(watch->second);
      ownerWatches_.erase(watch);
    }
    std::vector<Item> kept;
    std::vector<std::string> dropped;
    for (auto& listed : items_) {
      if (listed.owner == owner)
        dropped.push_back(listed.item);
      else
        kept.push_back(std::move(listed));
    }
    items_ = std::move(kept);
    for (const auto& item : dropped)
      emit("StatusNotifierItemUnregistered", g_variant_new("(s)", item.c_str()));
    if (!dropped.empty())
      itemsChanged();
  }

  GVariant* itemList() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& listed : items_)
      g_variant_builder_add(&builder, "s", listed.item.c_str());
    return g_variant_builder_end(&builder);
  }

  // Hosts that keep the watcher's properties learn of a change without asking again.
  void itemsChanged() {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&changed, "{sv}", "RegisteredStatusNotifierItems", itemList());
    g_dbus_connection_emit_signal(
        bus_, nullptr, kWatcherPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", kWatcherInterface, &changed, nullptr), nullptr);
  }

  void emit(const char* signal, GVariant* arguments) {
    g_dbus_connection_emit_signal(bus_, nullptr, kWatcherPath, kWatcherInterface, signal, arguments,
                                  nullptr);
  }

  struct Item {
    std::string owner;
    std::string item;
  };

  GDBusConnection* bus_;
  GMainLoop* loop_;
  std::unique_ptr<GDBusNodeInfo, NodeInfoFree> info_;
  guint registration_ = 0;
  std::vector<guint> nameOwnings_;
  std::size_t namesOwned_ = 0;
  std::string hostName_;
  std::vector<Item> items_;
  std::map<std::string, guint> ownerWatches_;
  int status_ = 0;
};

// Both signal sources stay until main removes them, whichever came.
gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

} // namespace

int main() {
  GError* error = nullptr;
  std::unique_ptr<GDBusConnection, ObjectFree> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    std::fprintf(stderr, "status_notifier_watcher: no session bus: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  std::unique_ptr<GMainLoop, LoopFree> loop(g_main_loop_new(nullptr, FALSE));
  const guint term = g_unix_signal_add(SIGTERM, quit, loop.get());
  const guint interrupt = g_unix_signal_add(SIGINT, quit, loop.get());
  int status = 1;
  {
    Watcher watcher(bus.get(), loop.get());
    std::string failure;
    if (watcher.start(&failure)) {
      g_main_loop_run(loop.get());
      status = watcher.status();
    } else {
      std::fprintf(stderr, "status_notifier_watcher: %s\n", failure.c_str());
    }
  }
  g_source_remove(term);
  g_source_remove(interrupt);
  return status;
}
