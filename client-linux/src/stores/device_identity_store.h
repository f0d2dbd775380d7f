#pragma once

#include "base/async.h"
#include "models/device_identity.h"

namespace tovira::base {
class Prefs;
}

namespace tovira {

// Keeps this installation's random device id in the preferences. Made once by the composition
// root; the API client loads the identity through it once per run.
class DeviceIdentityStore {
public:
  static constexpr const char* kDeviceIdKey = "tovira.device.id";

  explicit DeviceIdentityStore(base::Prefs& prefs) : prefs_(prefs) {}

  // The identity with the stored device id, making and storing a new random one when none is
  // stored or the stored text is not a version-4 UUID. Fails with the state errors "invalid
  // device identity" and "device identity could not be saved".
  base::Task<ClientDeviceIdentity> load();

private:
  base::Prefs& prefs_;
};

} // namespace tovira
