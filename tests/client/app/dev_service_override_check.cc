// The development service override, compiled twice from the same source (tests/CMakeLists.txt):
// with the option, the variables replace the service address and trust anchor; without it, as
// in every release and package build, they are ignored.

#include "app/dev_service_override.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace tovira {
namespace {

class DevServiceOverrideTest : public testing::Sandbox {
protected:
  EnvironmentLookup lookup() {
    return [this](const char* name) -> const char* {
      const auto found = env_.find(name);
      return found == env_.end() ? nullptr : found->second.c_str();
    };
  }
  std::string caFile() { return std::string(TOVIRA_SOURCE_DIR) + "/tests/support/tls/test-ca.pem"; }
  std::map<std::string, std::string> env_;
};

#if TOVIRA_EXPECT_OVERRIDE

TEST_F(DevServiceOverrideTest, VariablesReplaceTheServiceAndItsTrustAnchor) {
  EXPECT_TRUE(devServiceOverrideBuilt());
  EXPECT_FALSE(devServiceOverride(lookup()).has_value());

  env_["TOVIRA_DEV_API_BASE"] = " http://127.0.0.1:43121/api/v1 ";
  auto plain = devServiceOverride(lookup());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->apiBase, "http://127.0.0.1:43121/api/v1");
  EXPECT_TRUE(plain->rootCertificates.empty());

  env_["TOVIRA_DEV_API_BASE"] = "https://127.0.0.1:43121/api/v1";
  env_["TOVIRA_DEV_API_CA"] = caFile();
  auto trusted = devServiceOverride(lookup());
  ASSERT_TRUE(trusted.has_value());
  ASSERT_EQ(trusted->rootCertificates.size(), 1u);
  EXPECT_EQ(trusted->rootCertificates[0], testing::readFile(caFile()));
}

TEST_F(DevServiceOverrideTest, AnUnusableVariableKeepsTheBuiltInService) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:43121/api/v1", ""},
      {"ftp://127.0.0.1/api/v1", ""},
      {"https:///api/v1", ""},
      {"https://127.0.0.1:43121/api/v1", "/nonexistent/ca.pem"},
      {"https://127.0.0.1:43121/api/v1", std::string(TOVIRA_SOURCE_DIR) + "/README.md"},
  };
  for (const auto& [base, ca] : cases) {
    SCOPED_TRACE(base + " " + ca);
    env_ = {{"TOVIRA_DEV_API_BASE", base}};
    if (!ca.empty())
      env_["TOVIRA_DEV_API_CA"] = ca;
    EXPECT_FALSE(devServiceOverride(lookup()).has_value());
  }
}

// A stand-in on this machine needs neither the internet nor the release keys: the variables
// name the connection check's addresses and the keys of its endpoint lists and guest grants.
TEST_F(DevServiceOverrideTest, VariablesNameTheChecksAndTheSigningKeys) {
  env_["TOVIRA_DEV_API_BASE"] = "http://127.0.0.1:43121/api/v1";
  auto plain = devServiceOverride(lookup());
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->connectionCheckUrls.empty());
  EXPECT_TRUE(plain->endpointListKeys.empty());
  EXPECT_FALSE(plain->guestKey.has_value());

  env_["TOVIRA_DEV_CHECK_URLS"] = " http://127.0.0.1:5001/generate_204 , http://[::1]:5002/x ";
  env_["TOVIRA_DEV_ENDPOINT_KEYS"] = "k1=AAAA,k2=BBBB";
  env_["TOVIRA_DEV_GUEST_KEY"] = "guest-1,standin-issuer,abc_-";
  auto named = devServiceOverride(lookup());
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(
      named->connectionCheckUrls,
      (std::vector<std::string>{"http://127.0.0.1:5001/generate_204", "http://[::1]:5002/x"}));
  EXPECT_EQ(named->endpointListKeys,
            (std::vector<std::pair<std::string, std::string>>{{"k1", "AAAA"}, {"k2", "BBBB"}}));
  ASSERT_TRUE(named->guestKey.has_value());
  EXPECT_EQ(*named->guestKey, (DevServiceOverride::GuestKey{"guest-1", "standin-issuer", "abc_-"}));

  const std::pair<std::string, std::string> unusable[] = {
      {"TOVIRA_DEV_CHECK_URLS", "https://127.0.0.1:5001/generate_204"},
      {"TOVIRA_DEV_CHECK_URLS", "127.0.0.1:5001"},
      {"TOVIRA_DEV_ENDPOINT_KEYS", "=AAAA"},
      {"TOVIRA_DEV_ENDPOINT_KEYS", "k1"},
      {"TOVIRA_DEV_GUEST_KEY", "guest-1,abc"},
  };
  for (const auto& [name, value] : unusable) {
    SCOPED_TRACE(name + "=" + value);
    auto env = env_;
    env_[name] = value;
    EXPECT_FALSE(devServiceOverride(lookup()).has_value());
    env_ = env;
  }
}

#else

TEST_F(DevServiceOverrideTest, AReleaseBuildIgnoresTheVariables) {
  EXPECT_FALSE(devServiceOverrideBuilt());
  env_ = {{"TOVIRA_DEV_API_BASE", "https://127.0.0.1:43121/api/v1"},
          {"TOVIRA_DEV_API_CA", caFile()}};
  EXPECT_FALSE(devServiceOverride(lookup()).has_value());
  // Not even through the process environment.
  setEnv("TOVIRA_DEV_API_BASE", "https://127.0.0.1:43121/api/v1");
  EXPECT_FALSE(devServiceOverride().has_value());
}

// The application library of a build without the option has no code that reads the
// variables: not even their names are in it.
TEST_F(DevServiceOverrideTest, TheApplicationLibraryOfAReleaseBuildCarriesNoOverride) {
  if (TOVIRA_APP_HAS_OVERRIDE)
    GTEST_SKIP() << "this tree is a development build (TOVIRA_DEV_SERVICE_OVERRIDE=ON)";
  const std::string library = testing::readFile(std::string(TOVIRA_BUNDLE_DIR) + "/lib/libapp.so");
  ASSERT_FALSE(library.empty());
  EXPECT_EQ(library.find("TOVIRA_DEV_API_BASE"), std::string::npos);
  for (const char* name : {"TOVIRA_DEV_API_CA", "TOVIRA_DEV_CHECK_URLS", "TOVIRA_DEV_ENDPOINT_KEYS",
                           "TOVIRA_DEV_GUEST_KEY"})
    EXPECT_EQ(library.find(name), std::string::npos) << name;
}

#endif

} // namespace
} // namespace tovira
