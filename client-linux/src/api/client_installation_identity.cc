/*
 * Creates the installation id on first need and returns the stored one afterwards, reads the
 * telemetry switch from the same preferences, and reduces platform ABI names to short architecture
 * words.
 */
#include "api/client_installation_identity.h"

#include "base/crypto.h"
#include "base/text.h"

namespace tovira {

base::Task<std::string>
ClientInstallationIdentity::persistentId(base::Prefs& preferences,
                                         std::function<std::string()> uuidFactory) {
  const std::string stored = base::trimText(preferences.getString(kInstallationIdKey).value_or(""));
  if (!stored.empty())
    co_return stored;
  const std::string made = base::asciiLower(uuidFactory ? uuidFactory() : base::uuidV4());
  // The id is returned only after the write has finished, so a caller cannot send an id whose
  // storing is still under way.
  base::Task<bool> storing = preferences.setString(kInstallationIdKey, made);
  co_await std::move(storing);
  co_return made;
}

bool ClientInstallationIdentity::telemetryEnabled(const base::Prefs& preferences) {
  return preferences.getBool(kTelemetryEnabledKey).value_or(true);
}

std::string ClientInstallationIdentity::archWordFromAbi(std::string_view abi) {
  const std::string lower = base::asciiLower(abi);
  // Tested before "arm": "linux_arm64" contains both words and would otherwise come out as "arm".
  if (lower.find("arm64") != std::string::npos)
    return "arm64";
  if (lower.find("x64") != std::string::npos)
    return "x64";
  if (lower.find("arm") != std::string::npos)
    return "arm";
  if (lower.find("ia32") != std::string::npos)
    return "x86";
  return "unknown";
}

std::string ClientInstallationIdentity::runtimeArch() {
#if defined(__aarch64__)
  return archWordFromAbi("linux_arm64");
#elif defined(__x86_64__)
  return archWordFromAbi("linux_x64");
#elif defined(__arm__)
  return archWordFromAbi("linux_arm");
#elif defined(__i386__)
  return archWordFromAbi("linux_ia32");
#else
  return archWordFromAbi("linux_unknown");
#endif
}

} // namespace tovira
