#include "stores/device_identity_store.h"

#include "base/codec.h"
#include "base/errors.h"
#include "base/prefs.h"
#include "models/json_readers.h"

namespace tovira {

base::Task<ClientDeviceIdentity> DeviceIdentityStore::load() {
  const std::string stored =
      detail::lowerText(detail::trimText(prefs_.getString(kDeviceIdKey).value_or("")));
  std::string deviceId = detail::_isDeviceUuid(stored) ? stored : base::uuidV4();
  if (!detail::_isDeviceUuid(deviceId))
    throw base::StateError("invalid device identity");
  // A stored id that differed only in case or blanks is used as normalised, not rewritten.
  if (deviceId != stored) {
    base::Task<bool> write = prefs_.setString(kDeviceIdKey, deviceId);
    if (!co_await write)
      throw base::StateError("device identity could not be saved");
  }
  co_return ClientDeviceIdentity::current(std::move(deviceId));
}

} // namespace tovira
