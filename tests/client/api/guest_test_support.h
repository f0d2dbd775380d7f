#pragma once

// Shared by the guest, offline and activation tests: a sandbox with a preferences store, a
// keyring prefix of its own (tests of several programs share one keyring), a machine-id file
// and an API client pointed at a stand-in with the guest routes and the stand-in's guest key.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include "api/tovira_api.h"
#include "client/api/api_test_support.h"
#include "support/sandbox.h"
#include "support/service_standin.h"
#include "support/standin_guest.h"

namespace tovira::testing {

inline const std::string kTestProofTag = "standin/guest-proof/v1";

inline std::string uniqueKeyringPrefix() {
  static std::atomic<int> counter{0};
  return "test." + std::to_string(::getpid()) + "." + std::to_string(++counter) + ".";
}

inline GuestAccessSettings guestSettingsFor(const StandInGuestKey& key) {
  return {kTestProofTag, key.keyId, key.issuer, key.publicKeyUrl()};
}

class GuestSandbox : public Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a session bus with a keyring; run through scripts/test";
    machineIdFile = root() / "machine-id";
    writeFile(machineIdFile, "0123456789ABCDEF0123456789abcdef\n");
    prefs = std::make_unique<base::Prefs>(configHome() / "tovira" / "preferences.json");
    guestRoutes = std::make_shared<StandInGuestRoutes>(kTestProofTag);
    standIn.addRoutes(guestRoutes);
  }

  void TearDown() override {
    SecureValueStore store(keyringPrefix);
    for (const char* key :
         {GuestAccessIdentity::kPrivateKeyEntry, GuestAccessIdentity::kPublicKeyEntry,
          "tovira.guest.authorization.v1"}) {
      try {
        base::runUntilComplete(store.remove(key));
      } catch (...) {
      }
    }
    Sandbox::TearDown();
  }

  GuestIdentitySources sources() const {
    return {SecureValueStore(keyringPrefix), {machineIdFile}, kTestProofTag};
  }

  std::unique_ptr<TOVIRAApi> makeApi() {
    return std::make_unique<TOVIRAApi>(TOVIRAApiOptions{
        .settings = testApiSettings(),
        .baseUrl = standIn.baseUrl(),
        .loadDeviceIdentity = fixedIdentity(),
        .guestAccess = guestSettingsFor(guestRoutes->key()),
        .guestIdentitySources = sources(),
        .preferences = prefs.get(),
    });
  }

  std::string keyringPrefix = uniqueKeyringPrefix();
  std::filesystem::path machineIdFile;
  std::unique_ptr<base::Prefs> prefs;
  ServiceStandIn standIn;
  std::shared_ptr<StandInGuestRoutes> guestRoutes;
};

} // namespace tovira::testing
