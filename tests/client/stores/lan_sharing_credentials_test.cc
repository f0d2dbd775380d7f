/*
 * Tests the LAN sharing password against the keyring, then the configuration lines built from it.
 * The keyring scopes run in sequence on one entry, so each begins by deleting it and making a new
 * credentials object, which leaves no stored or cached password from the scope before. Direct
 * SecretStore calls bypass that object and show whether a value came from its cache or from the
 * store.
 */
#include "stores/lan_sharing_credentials.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/secrets.h"

namespace tovira {
namespace {

using base::runUntilComplete;
using base::SecretStore;

// An entry of this test's own: the other test programs of a run load the application's entry in
// the same keyring at the same time.
const std::string kKey =
    std::string(LanSharingCredentials::kSecretKey) + ".test-" + std::to_string(::getpid());

void removeStoredPassword() {
  runUntilComplete(SecretStore::remove(kKey));
}

TEST(LanSharingCredentials, LoadsRotatesAndRestoresThroughTheKeyring) {
  {
    SCOPED_TRACE("concurrent loads on an empty store share one new stored password");
    removeStoredPassword();
    LanSharingCredentials credentials(kKey);
    auto first = credentials.ensureLoaded();
    // Both loads are requested before either is waited for. If each made its own password, one
    // caller would hold a value that the store no longer has.
    auto second = credentials.ensureLoaded();
    const std::string a = runUntilComplete(first);
    const std::string b = runUntilComplete(second);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(LanSharingCredentials::isValid(a));
    EXPECT_EQ(runUntilComplete(SecretStore::read(kKey)), a);
  }
  // The first value is one character short of 32. The other two have the full length, so only
  // their last character can rule them out.
  for (const std::string& bad :
       {std::string(31, 'a'), std::string(31, 'a') + "+", std::string(31, 'a') + "/"}) {
    SCOPED_TRACE("malformed stored password is replaced and stored: " + bad);
    removeStoredPassword();
    LanSharingCredentials credentials(kKey);
    runUntilComplete(SecretStore::write(kKey, bad));
    const std::string loaded = runUntilComplete(credentials.ensureLoaded());
    EXPECT_NE(loaded, bad);
    EXPECT_TRUE(LanSharingCredentials::isValid(loaded));
    EXPECT_EQ(runUntilComplete(SecretStore::read(kKey)), loaded);
  }
  {
    SCOPED_TRACE("rotate stores and caches; restore refuses invalid passwords");
    removeStoredPassword();
    LanSharingCredentials credentials(kKey);
    const std::string rotated = runUntilComplete(credentials.rotate());
    // A changed store must not matter: the rotated password is cached.
    runUntilComplete(SecretStore::write(kKey, std::string(32, 'z')));
    EXPECT_EQ(runUntilComplete(credentials.ensureLoaded()), rotated);
    try {
      runUntilComplete(credentials.restore(""));
      ADD_FAILURE() << "restore accepted an empty password";
    } catch (const base::StateError& e) {
      EXPECT_EQ(e.message(), "LAN sharing credentials are unavailable");
    }
    EXPECT_EQ(runUntilComplete(credentials.ensureLoaded()), rotated);
    // The refused restore changed neither side: the cache still has the rotated password and the
    // store still has the z's.
    EXPECT_EQ(runUntilComplete(SecretStore::read(kKey)), std::string(32, 'z'));
  }
  removeStoredPassword();
}

TEST(LanSharingCredentials, ConfigLinesAskLanClientsForTheLoginButNotLoopback) {
  const std::string password(32, 'Q');
  // With sharing off no password is needed, so an empty one is accepted here but throws below.
  EXPECT_TRUE(LanSharingCredentials::configLines(false, "").empty());
  EXPECT_EQ(LanSharingCredentials::configLines(true, password),
            (std::vector<std::string>{"authentication:", "  - \"tovira:" + password + "\"",
                                      "skip-auth-prefixes:", "  - 127.0.0.1/32", "  - ::1/128"}));
  EXPECT_THROW(LanSharingCredentials::configLines(true, ""), base::StateError);
  // This has the full 32 characters, so length alone would let it pass. The quote would end the
  // quoted YAML string early.
  EXPECT_THROW(LanSharingCredentials::configLines(true, std::string(31, 'Q') + "\""),
               base::StateError);
}

} // namespace
} // namespace tovira
