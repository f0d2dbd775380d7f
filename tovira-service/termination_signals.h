#pragma once

// Delivery of SIGINT and SIGTERM to the service's loop.

#include <functional>

#include <glib.h>

namespace tovira::service {

class TerminationSignals {
public:
  // `onSignal` runs from the loop for each SIGINT or SIGTERM until `stop()`.
  explicit TerminationSignals(std::function<void()> onSignal);
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;
  ~TerminationSignals() { stop(); }
  void stop();

private:
  std::function<void()> onSignal_;
  guint sources_[2] = {0, 0};
};

} // namespace tovira::service
