/*
 * Turns SIGINT and SIGTERM into calls of one callback, made by GLib's main loop rather than inside
 * a signal handler, so the callback may do ordinary work.
 */
#include "tovira-service/termination_signals.h"

#include <csignal>

#include <glib-unix.h>

namespace tovira::service {

TerminationSignals::TerminationSignals(std::function<void()> onSignal)
    : onSignal_(std::move(onSignal)) {
  const int signals[2] = {SIGINT, SIGTERM};
  for (int i = 0; i < 2; ++i) {
    sources_[i] = g_unix_signal_add(
        signals[i],
        [](gpointer self) -> gboolean {
          auto* watch = static_cast<TerminationSignals*>(self);
          if (watch->onSignal_)
            watch->onSignal_();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
}

void TerminationSignals::stop() {
  for (auto& source : sources_) {
    if (source)
      g_source_remove(source);
    // Zero marks a removed source, so a later call, such as the destructor's, skips it.
    source = 0;
  }
}

} // namespace tovira::service
