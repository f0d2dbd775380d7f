/*
 * Gives the header's release string through an ordinary function call.
 */
#include "app/version.h"

namespace tovira {

const char* appVersion() {
  return kAppVersion;
}

} // namespace tovira
