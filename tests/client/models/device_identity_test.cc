/*
 * Checks how a device identity is put together from an optional id, a host name and a kernel text,
 * and how a device id is read out of a token. Fixed texts go through the detail helpers, so those
 * results do not depend on the machine; `current()` then runs once on the real host. The token
 * cases share one builder, which wraps a JSON payload in three dot-separated parts.
 */
#include "models/device_identity.h"

#include <string>

#include <gtest/gtest.h>

#include "base/codec.h"

using namespace tovira;

namespace {

TEST(DeviceIdentity, CurrentNamesTheMachine) {
  // Without an id the trimmed host name takes its place, and the version stops at the dash:
  // "6.8.0-45-generic" gives "6.8.0".
  auto identity = detail::_deviceIdentityFrom(std::nullopt, "  anna-thinkpad ",
                                              "Linux 6.8.0-45-generic #45-Ubuntu SMP 2024");
  EXPECT_EQ(identity, (ClientDeviceIdentity{"anna-thinkpad", "linux", "6.8.0", "Linux (6.8.0)"}));
  // A blank host falls back to "linux-device", and with no version the display name drops its
  // parentheses.
  identity = detail::_deviceIdentityFrom(std::nullopt, "   ", "no version here");
  EXPECT_EQ(identity, (ClientDeviceIdentity{"linux-device", "linux", "", "Linux"}));
  // A given id wins over the host name and is trimmed as well.
  identity = detail::_deviceIdentityFrom(std::string(" id-1 "), "host", "Linux 6.1");
  EXPECT_EQ(identity.deviceId, "id-1");
  EXPECT_EQ(identity.deviceDisplayName, "Linux (6.1)");

  // This machine: a kernel version always exists.
  const auto here = ClientDeviceIdentity::current();
  EXPECT_EQ(here.platform, "linux");
  EXPECT_FALSE(here.deviceId.empty());
  EXPECT_EQ(here.deviceDisplayName, "Linux (" + here.osVersion + ")");
}

TEST(DeviceIdentity, VersionAndSystemNames) {
  struct Case {
    const char* text;
    const char* version;
  } versions[] = {
      {"Linux 6.8.0-45-generic #45", "6.8.0"},
      {"Linux 5.15.0.1.2 #1", "5.15.0.1"},
      {"kernel 6 then 10.2 and 7.1", "10.2"},
      {"a6.8 b", ""}, // not standing as a word
      {"", ""},
  };
  // A version needs a dot and takes at most four numbers: the bare 6 is passed over for 10.2, and
  // 5.15.0.1.2 is cut to 5.15.0.1.
  for (const auto& c : versions)
    EXPECT_EQ(detail::_linuxVersion(c.text), c.version) << c.text;

  struct Name {
    const char* platform;
    const char* version;
    const char* name;
  } names[] = {
      {"windows", "10.0.22631", "Windows 11 (10.0.22631)"},
      {"Windows", "10.0.19045", "Windows 10 (10.0.19045)"},
      {"windows", "6.1", "Windows (6.1)"},
      {"windows", "6.1.7601", "Windows (6.1.7601)"},
      {" MacOS ", "14.4", "macOS (14.4)"},
      {"darwin", "", "macOS"},
      {"firefox_extension", "", "Firefox-Ext"},
      {"beos", "", "Device"},
  };
  // Windows 10 and 11 both report 10.0, so the build number decides: 22631 gives 11, 19045 gives
  // 10.
  for (const auto& c : names) {
    EXPECT_EQ(detail::_operatingSystemDisplayName(c.platform, c.version), c.name) << c.platform;
  }
}

// The last part is a fixed word and no real signature, so reading an id from this token says
// nothing about who issued it.
std::string token(const std::string& payload) {
  return "eyJhbGciOiJFZERTQSJ9." + base::base64UrlEncode(payload, /*padding=*/false) + ".sig";
}

TEST(DeviceIdentity, TokenClaimIsReadWithoutTrustingMore) {
  EXPECT_EQ(ClientDeviceIdentity::tokenDeviceId(token(R"({"device_id": " dev-1 "})")), "dev-1");
  // Payloads whose length needs one or two "=" decode as well.
  EXPECT_EQ(ClientDeviceIdentity::tokenDeviceId(token(R"({"device_id":"ab"})")), "ab");
  // This payload is 19 bytes and encodes to 26 characters, two short of a multiple of four.
  EXPECT_EQ(ClientDeviceIdentity::tokenDeviceId(token(R"({"device_id":"abc"})")), "abc");
  // The "ab\r" entry needs the control-character check to come before trimming, which could
  // otherwise strip the "\r" and hide it.
  for (const std::string& bad : {
           std::string(),
           std::string("a.b"),
           token(R"({"device_id": "x"})") + ".d",
           token("not json"),
           token(R"({"device_id": 7})"),
           token(R"({"device_id": "   "})"),
           token(R"({"device_id": "a\nb"})"),
           token(R"({"device_id": "ab\r"})"),
           token(R"(["device_id"])"),
           token("\xFF\xFE"),
           std::string("x.!!!.y"),
       }) {
    EXPECT_FALSE(ClientDeviceIdentity::tokenDeviceId(bad).has_value()) << bad;
  }
  EXPECT_FALSE(ClientDeviceIdentity::tokenDeviceId(std::nullopt).has_value());
}

} // namespace
