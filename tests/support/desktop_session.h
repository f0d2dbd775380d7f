#pragma once

#include <string>

#include <gio/gio.h>
#include <glib.h>

namespace tovira::testing {

// Whether `name` has an owner on `bus`; false when the bus does not answer.
bool busNameOwned(GDBusConnection* bus, const char* name);

// A private desktop for tests that run real windows: its own X server (Xvfb), its own session
// bus with a tray host on it (tests/support/status_notifier_watcher) as a desktop with a panel
// has, and optionally a light window manager (openbox) so windows can be minimised. Tests that
// run in parallel never see each other's windows or bus names. Exported into this process's
// environment (DISPLAY, DBUS_SESSION_BUS_ADDRESS) by `start`.
class DesktopSession {
public:
  // Whether the desktop's tray takes indicators over the bus, or the desktop has none and
  // applications fall back to their own status icons.
  enum class TrayHost { watcher, none };

  DesktopSession() = default;
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;
  ~DesktopSession() { stop(); }

  // Starts the X server, the bus, the tray host (its name owned once this returns) and the
  // window manager; false with `error` on failure.
  bool start(bool windowManager, std::string* error, TrayHost trayHost = TrayHost::watcher);
  void stop();

  // A gnome-keyring on this desktop's bus, unlocked with an empty password, its files in a
  // folder of its own; it ends with the bus. False with `error` when it did not take its name.
  bool startKeyring(std::string* error);
  // The accessibility bus (at-spi-bus-launcher) that toolkits and assistive technologies find
  // through this desktop's bus, as a desktop session starts it; ends with `stop`.
  bool startAccessibilityBus(std::string* error);

  const std::string& display() const { return display_; }
  const std::string& busAddress() const { return busAddress_; }

private:
  GPid xserver_ = 0;
  GPid bus_ = 0;
  GPid trayHost_ = 0;
  GPid windowManager_ = 0;
  GPid accessibilityBus_ = 0;
  std::string display_;
  std::string busAddress_;
  std::string folder_;
};

} // namespace tovira::testing
