/*
 * Builds an updated copy of the settings, overwriting a field only when the change set holds a
 * value for it; the object it is called on stays as it was.
 */
#include "models/client_settings.h"

namespace tovira {

ClientSettings ClientSettings::copyWith(const Changes& changes) const {
  ClientSettings next = *this;
  // The test is on presence, so a given false or 0 still replaces the field.
  if (changes.mixedPort)
    next.mixedPort = *changes.mixedPort;
  if (changes.tunEnabled)
    next.tunEnabled = *changes.tunEnabled;
  if (changes.startOnBoot)
    next.startOnBoot = *changes.startOnBoot;
  if (changes.autoConnect)
    next.autoConnect = *changes.autoConnect;
  if (changes.lanSharing)
    next.lanSharing = *changes.lanSharing;
  if (changes.telemetryEnabled)
    next.telemetryEnabled = *changes.telemetryEnabled;
  if (changes.autoCheckUpdates)
    next.autoCheckUpdates = *changes.autoCheckUpdates;
  if (changes.healthProbeUrl)
    next.healthProbeUrl = *changes.healthProbeUrl;
  return next;
}

} // namespace tovira
