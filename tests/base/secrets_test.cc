/*
 * Writes, reads and removes entries in the session's keyring, each operation run to its end before
 * the next, and skips where no session bus address is set. The tests that store values remove them
 * again. Failures need a process of their own: one test starts this program again with a dead bus
 * address and a marker variable, and the suite that looks for the marker does its checks there.
 */
#include "base/secrets.h"

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "support/child_test.h"
#include "support/sandbox.h"

using namespace tovira::base;

namespace {

constexpr const char* kUnreachableMarker = "TOVIRA_SECRETS_UNREACHABLE_CHILD";

// Tests of different programs share the one keyring of the test session and may run at the
// same time: every key carries this process's id.
std::string uniqueKey(const std::string& key) {
  return "test." + std::to_string(::getpid()) + "." + key;
}

class SecretStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test of this fixture reaches
    // the store without a bus address.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "needs a session bus with a keyring; run through scripts/test";
    }
  }
};

TEST_F(SecretStoreTest, ValuesRoundTripOverwriteAndDeleteUnderOddKeys) {
  const std::vector<std::string> keys = {
      "tovira.auth.access_token",
      "tovira.offline.manifest.v1.alice+x@example.com",
      "tovira.guest.key.v1.aHR0cHM6Ly9h-_==",
      "key=with=equals [and brackets]",
      "  leading and trailing blanks  ",
      "ünïcødé 键",
  };
  // The length is given because construction from the bare literal would stop at the NUL and keep
  // 3 of the 17 bytes.
  const std::string binaryish("nul\0inside and \xc3\xa9", 17);
  for (const auto& base : keys) {
    const std::string key = uniqueKey(base);
    SCOPED_TRACE(key);
    runUntilComplete(SecretStore::write(key, "first " + base));
    EXPECT_EQ(runUntilComplete(SecretStore::read(key)), "first " + base);
    // The second write under the same key must replace the first value, not add an entry beside
    // it.
    runUntilComplete(SecretStore::write(key, binaryish));
    EXPECT_EQ(runUntilComplete(SecretStore::read(key)), binaryish);
    runUntilComplete(SecretStore::remove(key));
    EXPECT_EQ(runUntilComplete(SecretStore::read(key)), std::nullopt);
  }
}

TEST_F(SecretStoreTest, KeysThatDifferOnlySlightlyAreSeparateEntries) {
  const std::vector<std::string> keys = {uniqueKey("a"), uniqueKey("a "), uniqueKey("A"),
                                         uniqueKey("a.b"), uniqueKey("a") + "\xe2\x80\x8b"};
  // All entries are written before the first is read. If "a" and "A" shared one, index 0 would
  // read back "value 2".
  for (size_t i = 0; i < keys.size(); ++i) {
    runUntilComplete(SecretStore::write(keys[i], "value " + std::to_string(i)));
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(runUntilComplete(SecretStore::read(keys[i])), "value " + std::to_string(i));
    // Removing inside the loop also shows that a removal leaves the later, similar keys in place.
    runUntilComplete(SecretStore::remove(keys[i]));
  }
}

TEST_F(SecretStoreTest, EmptyValueIsStoredNotMissing) {
  const std::string key = uniqueKey("empty");
  runUntilComplete(SecretStore::write(key, ""));
  // An empty string and nullopt are different answers: stored but empty, and not stored.
  EXPECT_EQ(runUntilComplete(SecretStore::read(key)), std::string());
  runUntilComplete(SecretStore::remove(key));
}

TEST_F(SecretStoreTest, MissingEntryReadsAsNoneAndDeletesQuietly) {
  const std::string key = uniqueKey("never.written");
  EXPECT_EQ(runUntilComplete(SecretStore::read(key)), std::nullopt);
  EXPECT_NO_THROW(runUntilComplete(SecretStore::remove(key)));
}

TEST_F(SecretStoreTest, KeyThatIsNotTextIsRefused) {
  // The byte 0xff occurs in no valid UTF-8 text. The next key is valid UTF-8 but holds a NUL, its
  // fourth byte.
  EXPECT_THROW(runUntilComplete(SecretStore::read("bad \xff")), ArgumentError);
  EXPECT_THROW(runUntilComplete(SecretStore::write(std::string("nul\0", 4), "v")), ArgumentError);
}

// libsecret keeps its connection to the keyring for the life of the process, so the failing
// case runs in a child program of its own whose session bus address leads nowhere.
TEST(SecretStore, UnreachableKeyringSurfacesAnError) {
  // The name must match the test below, since it selects what the child runs.
  const auto run = tovira::testing::runOwnTestInChild(
      "SecretStoreUnreachable.EveryOperationFails",
      {{"DBUS_SESSION_BUS_ADDRESS", tovira::testing::unreachableSessionBus()},
       {kUnreachableMarker, "1"}});
  EXPECT_TRUE(run.passed) << run.output;
}

TEST(SecretStoreUnreachable, EveryOperationFails) {
  if (!std::getenv(kUnreachableMarker))
    GTEST_SKIP() << "runs only as the child of the test above";
  const std::string key = uniqueKey("unreachable");
  // The generic parameter lets one lambda take tasks with different result types. An exception of
  // another type is not caught and fails the test by itself.
  auto expectFailure = [](auto task, const char* prefix) {
    try {
      runUntilComplete(task);
      ADD_FAILURE() << "no failure for " << prefix;
    } catch (const SecretStoreError& e) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(e.message().rfind(prefix, 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("Exception: ", 0), 0u) << e.what();
    }
  };
  expectFailure(SecretStore::read(key), "Secret store read failed");
  expectFailure(SecretStore::write(key, "sensitive"), "Secret store write failed");
  expectFailure(SecretStore::remove(key), "Secret store delete failed");
}

} // namespace
