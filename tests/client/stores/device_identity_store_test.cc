/*
 * Checks that loading a device identity uses a stored id if it normalises to an accepted UUID,
 * otherwise creates and stores a new one, and fails if that cannot be stored. Each load uses a new
 * DeviceIdentityStore, so an id that stays the same must have come from the preferences.
 */
#include "stores/device_identity_store.h"

#include <string>

#include <gtest/gtest.h>

#include "base/async.h"
#include "base/errors.h"
#include "base/prefs.h"
#include "support/sandbox.h"

using namespace tovira;

namespace {

constexpr const char* kKey = DeviceIdentityStore::kDeviceIdKey;

class DeviceIdentityStoreTest : public tovira::testing::Sandbox {};

TEST_F(DeviceIdentityStoreTest, StoredIdIsNormalisedAndKept) {
  base::Prefs prefs(configHome() / "prefs.json");
  ASSERT_TRUE(
      base::runUntilComplete(prefs.setString(kKey, "  0F8FAD5B-D9CB-469F-A165-70867728950E ")));
  auto identity = base::runUntilComplete(DeviceIdentityStore(prefs).load());
  EXPECT_EQ(identity.deviceId, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(identity.platform, "linux");
  // Used as normalised, not rewritten.
  EXPECT_EQ(*prefs.getString(kKey), "  0F8FAD5B-D9CB-469F-A165-70867728950E ");
}

TEST_F(DeviceIdentityStoreTest, MissingOrInvalidIdIsReplacedAndStored) {
  base::Prefs prefs(configHome() / "prefs.json");
  auto first = base::runUntilComplete(DeviceIdentityStore(prefs).load());
  EXPECT_TRUE(detail::_isDeviceUuid(first.deviceId)) << first.deviceId;
  // Comparing the optional itself turns a missing key into a failed check, where dereferencing it
  // would be undefined.
  EXPECT_EQ(prefs.getString(kKey), first.deviceId);
  // Stable across loads and across a reopened store.
  base::Prefs reopened(configHome() / "prefs.json");
  EXPECT_EQ(base::runUntilComplete(DeviceIdentityStore(reopened).load()).deviceId, first.deviceId);

  // A version-1 UUID and a wrong variant are not accepted.
  for (const char* stored :
       {"0f8fad5b-d9cb-169f-a165-70867728950e", "0f8fad5b-d9cb-469f-c165-70867728950e", "device"}) {
    // This overwrites the good id that the previous load stored, so each round starts from a bad
    // value.
    ASSERT_TRUE(base::runUntilComplete(prefs.setString(kKey, stored)));
    auto replaced = base::runUntilComplete(DeviceIdentityStore(prefs).load());
    EXPECT_NE(replaced.deviceId, stored);
    EXPECT_TRUE(detail::_isDeviceUuid(replaced.deviceId));
    EXPECT_EQ(prefs.getString(kKey), replaced.deviceId);
  }
}

TEST_F(DeviceIdentityStoreTest, RejectedWriteFailsTheLoad) {
  tovira::testing::writeFile(configHome() / "blocker", "x");
  // The parent of this path is a regular file, so the new id cannot be written. Returning it
  // anyway would give the device another id on the next load.
  base::Prefs prefs(configHome() / "blocker" / "prefs.json");
  try {
    base::runUntilComplete(DeviceIdentityStore(prefs).load());
    ADD_FAILURE() << "a device id that was never stored was used";
  } catch (const base::StateError& error) {
    EXPECT_STREQ(error.what(), "Bad state: device identity could not be saved");
  }
}

} // namespace
