#pragma once

#include <string>

#include <glib.h>

namespace tovira::testing {

// A private desktop for tests that run real windows: its own X server (Xvfb), its own session
// bus, and optionally a light window manager (openbox) so windows can be minimised. Tests that
// run in parallel never see each other's windows or bus names. Exported into this process's
// environment (DISPLAY, DBUS_SESSION_BUS_ADDRESS) by `start`.
class DesktopSession {
public:
  DesktopSession() = default;
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;
  ~DesktopSession() { stop(); }

  // Starts the X server, the bus and the window manager; false with `error` on failure.
  bool start(bool windowManager, std::string* error);
  void stop();

  const std::string& display() const { return display_; }
  const std::string& busAddress() const { return busAddress_; }

private:
  GPid xserver_ = 0;
  GPid bus_ = 0;
  GPid windowManager_ = 0;
  std::string display_;
  std::string busAddress_;
  std::string folder_;
};

} // namespace tovira::testing
