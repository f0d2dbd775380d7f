/*
 * Checks the texts a network log row is shown with, first as one formatted line and then label by
 * label. The row test starts from a sample entry and changes its fields step by step, so each
 * expectation depends on the changes made before it.
 */
#include "l10n/network_log_labels.h"

#include <gtest/gtest.h>

#include "client/fixtures/network_log_entry.h"
#include "support/time_zone.h"

using namespace tovira;

namespace {

NetworkLogEntry row() {
  return tovira::testing::sampleNetworkLogEntry();
}

class NetworkLogTime : public ::testing::Test {
  // The expected clock times are local ones, so the zone must be fixed: eight hours ahead of UTC
  // turns the timestamp -1 below into 07:59:59.
  tovira::testing::ScopedTimeZone zone_{"Asia/Shanghai"};
};

TEST_F(NetworkLogTime, FormatsARowInTheInterfaceLanguage) {
  NetworkLogEntry entry = row();
  EXPECT_EQ(entry.timeText(), "08:00:00");
  EXPECT_EQ(formatNetworkLogEntry(entry, "en"),
            "[08:00:00] | Target / Event: Media.test | Outbound: Proxy | "
            "Node: HK 01 | Matched rule: Domain rule · media.test | Status: "
            "Success | Port: 443");
  // The node name is still set, yet a direct outbound leaves the node out, and a "match" rule
  // leaves out its payload.
  entry.repeatCount = 3;
  entry.outbound = "direct";
  entry.ruleType = "match";
  entry.status = "failed";
  EXPECT_EQ(formatNetworkLogEntry(entry, "zh-CN"),
            "[08:00:00] | 目标 / 事件: Media.test | 出站: 直连 | "
            "匹配规则: 默认规则 | 状态: 失败 | 端口: 443 | x3");
  // Port 0, a repeat count of 1 and a blank node name each remove their part, while a missing rule
  // type still shows, as "Not reported".
  entry.port = 0;
  entry.repeatCount = 1;
  entry.ruleType.reset();
  entry.outbound = "proxy";
  entry.nodeName = "  ";
  EXPECT_EQ(formatNetworkLogEntry(entry, "en"),
            "[08:00:00] | Target / Event: Media.test | Outbound: Proxy | "
            "Matched rule: Not reported · media.test | Status: Failed");
  entry.timestamp = -1; // a moment before the epoch still prints a time of day
  EXPECT_EQ(entry.timeText(), "07:59:59");
}

TEST(NetworkLogLabels, NameRulesOutboundsAndStatuses) {
  // Letter case and the separator (hyphen, underscore or space) make no difference to a known
  // type. An unknown type is shown trimmed.
  struct Case {
    const char* type;
    const char* en;
  } rules[] = {
      {"DOMAIN-SUFFIX", "Domain rule"},
      {"Process_Name", "Application rule"},
      {"process name regex", "Application rule"},
      {"GeoIP", "IP rule"},
      {"IP-CIDR6", "IP rule"},
      {"SRC-IP-CIDR", "IP rule"},
      {"RULE-SET", "Rule group"},
      {"Final", "Default rule"},
      {"global", "Global mode"},
      {" SCRIPT ", "SCRIPT"},
      {"  ", "Not reported"},
  };
  for (const auto& c : rules)
    EXPECT_EQ(networkRuleLabel("en", c.type), c.en) << c.type;
  EXPECT_EQ(networkRuleLabel("zh", "GEOSITE"), "域名规则");
  EXPECT_EQ(networkRuleLabel("zh", "SCRIPT"), "SCRIPT");

  // The default rule drops its payload, whatever was passed.
  EXPECT_EQ(networkRulePayloadText(" MATCH ", "x"), "");
  EXPECT_EQ(networkRulePayloadText("final", "x"), "");
  EXPECT_EQ(networkRulePayloadText("Domain", " x "), "x");
  EXPECT_EQ(networkRuleText("en", "IP-CIDR", " 10.0.0.0/8 "), "IP rule · 10.0.0.0/8");
  EXPECT_EQ(networkRuleText("en", "Match", "ignored"), "Default rule");

  EXPECT_EQ(networkOutboundLabel("zh", "block"), "已拦截");
  EXPECT_EQ(networkOutboundLabel("en", "direct"), "Direct");
  EXPECT_EQ(networkOutboundLabel("en", "Proxy"), "Unknown"); // compared exactly

  // Statuses are trimmed and matched in any case, unlike the outbounds above.
  EXPECT_EQ(networkStatusLabel(" TIMEOUT "), "Timeout");
  EXPECT_EQ(networkStatusLabel("recorded"), "Recorded");
  EXPECT_EQ(networkStatusLabel("blocked"), "Blocked");
  EXPECT_EQ(networkStatusLabel("pending"), "Unknown");
}

} // namespace
