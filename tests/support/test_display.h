#pragma once

// The toolkit on the tests' display. In a full parallel run the display server can turn a new
// client away for a moment (its queue of waiting connections is full), so opening the display is
// tried again a few times before a test counts it as missing.

#include <chrono>
#include <thread>

#include <gtk/gtk.h>

namespace tovira::testing {

inline bool openTestDisplay() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (gtk_init_check(nullptr, nullptr))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

} // namespace tovira::testing
