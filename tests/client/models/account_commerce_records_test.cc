/*
 * Checks how raw commerce and account fields become amounts, labels and yes-or-no answers. Most
 * tests run a table of inputs through one function or record and compare the result exactly, edge
 * cases included. The helpers plan() and link() return a fresh baseline on each call, so a case
 * changes just the fields it is about. Subscription validity is judged against a fixed moment
 * handed in by the test, apart from one check that uses the real clock.
 */
#include "models/account_commerce_records.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

using namespace tovira;

namespace {

PlanInfo plan(std::int64_t priceCents) {
  PlanInfo info;
  info.name = "Pro";
  info.priceCents = priceCents;
  return info;
}

TEST(PlanRecommendationStyle, ReadsTheServiceWordsLeniently) {
  struct Case {
    Json value;
    PlanRecommendationStyle::Value expected;
  } cases[] = {
      {"Best_Seller", PlanRecommendationStyle::bestSeller},
      {"HOT", PlanRecommendationStyle::bestSeller},
      {"hot-test", PlanRecommendationStyle::bestSeller},
      {" best - seller ", PlanRecommendationStyle::bestSeller},
      {"\u00a0hot\u3000", PlanRecommendationStyle::bestSeller},
      {"best\u00a0value", PlanRecommendationStyle::bestValue},
      {"best value", PlanRecommendationStyle::bestValue},
      {"RECOMMENDED", PlanRecommendationStyle::bestValue},
      {nullptr, PlanRecommendationStyle::mostPopular},
      {"popular", PlanRecommendationStyle::mostPopular},
      {3, PlanRecommendationStyle::mostPopular},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlanRecommendationStyle::fromApi(c.value), c.expected) << c.value.dump();
  }
}

// The discount is in basis points, so 1500 means 15%. The amount is (price * months * (10000 -
// discount) + 5000) / 10000, cut toward zero: 999 * 8500 + 5000 = 8496500, which gives 849. The
// extreme rows exceed even 128-bit products, and 10000 - kMin alone no longer fits in 64 bits, so
// the result has to clamp to the limit on the side of its sign.
TEST(PlanPurchaseOption, AmountRoundsToTheNearestCentAndNeverOverflows) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t priceCents;
    std::int64_t months;
    std::int64_t discount;
    std::int64_t expected;
  } cases[] = {
      {999, 1, 1500, 849}, // 849.15
      {500, 12, 0, 6000},
      {500, 12, 10000, 0},
      {1999, 3, 2500, 4498}, // 4497.75 rounds up
      {1, 1, 5000, 1},       // half a cent rounds up
      {-13, 1, 0, -12},      // (-13 * 10000 + 5000) / 10000 cut toward zero
      {kMax, 12, 0, kMax},
      {kMin, 12, 0, kMin},
      {1'000'000'000'000'000'000, kMax, kMin, kMax},
      {1'000'000'000'000'000'000, kMin, 0, kMin},
  };
  for (const auto& c : cases) {
    PlanPurchaseOption option;
    option.months = c.months;
    option.discountBasisPoints = c.discount;
    EXPECT_EQ(option.amountCentsFor(plan(c.priceCents)), c.expected)
        << c.priceCents << " x " << c.months << " - " << c.discount;
  }
}

// The sign has to be handled apart from the digits: -5 / 100 is 0, which would lose the minus. The
// lowest 64-bit value has no positive counterpart, so simply negating it before splitting off the
// cents would overflow.
TEST(CommerceRecords, CentsPrintWithTwoDecimalsWithoutRounding) {
  struct Case {
    std::int64_t cents;
    const char* text;
  } cases[] = {
      {1999, "19.99"},
      {5, "0.05"},
      {-5, "-0.05"},
      {0, "0.00"},
      {100, "1.00"},
      // Beyond 2^53 a real would already have lost the last cent.
      {9'007'199'254'740'993, "90071992547409.93"},
      {std::numeric_limits<std::int64_t>::min(), "-92233720368547758.08"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatCents(c.cents), c.text) << c.cents;
}

TEST(CommerceRecords, QuoteCodeAndLocalisedPaymentTexts) {
  PlanCheckoutQuote quote;
  quote.quoteId = "q1";
  quote.amountCents = 849;
  // Returns a changed copy with the code trimmed and in lower case. Clearing that one field again
  // must give back the original quote, which shows that the other compared fields were carried
  // over and that the source was left alone.
  const PlanCheckoutQuote chosen = quote.withPaymentMethodCode("  AliPay ");
  EXPECT_EQ(chosen.paymentMethodCode, "alipay");
  PlanCheckoutQuote back = chosen;
  back.paymentMethodCode = "";
  EXPECT_EQ(back, quote);

  // The Chinese name is empty and the English description is blank, so each lookup below in the
  // language with the missing text has to borrow the other one. Whitespace alone counts as
  // missing.
  PaymentMethodInfo method{"alipay", "", "Alipay", "支付宝付款", "   ", false};
  EXPECT_EQ(method.localizedName("zh-CN"), "Alipay");
  EXPECT_EQ(method.localizedName("en"), "Alipay");
  EXPECT_EQ(method.localizedDescription("ZH"), "支付宝付款");
  EXPECT_EQ(method.localizedDescription("en"), "支付宝付款");
  method.nameEn = "   ";
  method.nameZh = "支付宝";
  EXPECT_EQ(method.localizedName("en"), "支付宝");
  method.nameEn = " Alipay ";
  EXPECT_EQ(method.localizedName("pt"), " Alipay "); // returned untrimmed
}

TEST(DeviceNames, ShowOnlyThePrivacySafeForm) {
  struct Case {
    const char* osVersion;
    const char* platform;
    const char* deviceName;
    const char* expected;
  } cases[] = {
      {"6.8", "Linux", "Anna's laptop", "Linux (6.8)"},
      {" 6.8.0.1 ", "linux", "", "Linux (6.8.0.1)"},
      {"6.8-generic", "linux", "Linux (6.8.0)", "Linux (6.8.0)"},
      {"", "Linux", "Anna's laptop", "Linux"},
      {"", "linux", "Linux (6)", "Linux"}, // Linux needs two to four groups
      {"1.2.3.4.5", "linux", " Linux (1.2.3.4) ", "Linux (1.2.3.4)"},
      {"", "windows", "Windows 11 (10.0.22631)", "Windows 11 (10.0.22631)"},
      {"", "windows", "Windows (6.1.7601)", "Windows (6.1.7601)"},
      {"", "windows", "Windows 12 (10.0.1)", "Windows"},
      {"10.0.19045", "Windows", "x", "Windows 10 (10.0.19045)"},
      {"", "darwin", "macOS (14)", "macOS (14)"},
      {"", "mac", "macos (14)", "macOS"}, // case-sensitive
      {"17.4", "ios", "", "iOS (17.4)"},
      {"", "android", "Android (14)", "Android (14)"},
      {"", "chrome_extension", "Chrome-Ext", "Chrome-Ext"},
      {"", "firefox", "Firefox", "Firefox-Ext"},
      {"", "toaster", "Device", "Device"},
      {"", "toaster", "Kitchen", "Device"},
      {"2", "toaster", "Kitchen", "Device (2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(privacySafeDeviceDisplayName(c.osVersion, c.platform, c.deviceName), c.expected)
        << c.osVersion << " / " << c.platform << " / " << c.deviceName;
  }
  // The record's own method has to apply the same rule to its fields, so the host name must not
  // appear.
  DeviceSessionInfo device;
  device.platform = "linux";
  device.deviceName = "anna-thinkpad";
  device.osVersion = "6.8";
  EXPECT_EQ(device.privacySafeDisplayName(), "Linux (6.8)");
}

// An order of "0" or blank means there is none. With an empty status the order decides: none is
// pending, "123" is settled. The label is not simply read off the flags: "pending" with order 7
// sets no flag yet reads "Awaiting settlement", and "paid" with a blank currency needs review
// under that same label. A blank currency alone does not ask for review, as the settled row with
// order "123" shows.
TEST(InviteRecordInfo, StatusFollowsTheStatusWordAndTheOrder) {
  struct Case {
    const char* status;
    const char* order;
    const char* currency;
    bool pending;
    bool settled;
    bool review;
    const char* label;
  } cases[] = {
      {"pending", "0", "USD", true, false, false, "Pending first order"},
      {"", " ", "", true, false, false, "Pending first order"},
      {"", "123", "", false, true, false, "Settled"},
      {"settled", "7", "USD", false, true, false, "Settled"},
      {"refund_pending", "7", "USD", false, false, false, "Refund pending"},
      {"paid", "7", "  ", false, false, true, "Awaiting settlement"},
      {"pending", "7", "USD", false, false, false, "Awaiting settlement"},
      {"review_required", "7", "", false, false, true, "Currency under review"},
      {"Settled", "0", "USD", false, false, false, "Pending first order"}, // exact words only
  };
  for (const auto& c : cases) {
    InviteRecordInfo record;
    record.rewardStatus = c.status;
    record.orderReference = c.order;
    record.currency = c.currency;
    SCOPED_TRACE(std::string(c.status) + " / " + c.order);
    EXPECT_EQ(record.pendingFirstOrder(), c.pending);
    EXPECT_EQ(record.settled(), c.settled);
    EXPECT_EQ(record.currencyReviewRequired(), c.review);
    EXPECT_EQ(record.statusLabel(), c.label);
  }
}

// A link that is valid and unused: active, no end date, nothing consumed of 1 GiB (1 << 30 =
// 1073741824 bytes). The tests below switch the quota through trafficQuota and leave
// trafficLimitBytes as it is.
SubscriptionLinkInfo link() {
  SubscriptionLinkInfo info;
  info.id = 1;
  info.active = true;
  info.status = "active";
  info.trafficLimitBytes = 1LL << 30;
  info.trafficQuota = TrafficQuota::limited(1LL << 30);
  return info;
}

TEST(SubscriptionLinkInfo, ValidityAndUse) {
  const base::DateTime now = base::DateTime::utc(2026, 6, 1, 12);
  SubscriptionLinkInfo info = link();
  EXPECT_TRUE(info.valid(now));
  // Usage equal to the limit already counts as used up. With the same usage an unlimited quota
  // makes the link valid again, while an unknown quota does not.
  info.usedBytes = 1LL << 30;
  EXPECT_FALSE(info.valid(now));
  info.trafficQuota = TrafficQuota::unlimited();
  EXPECT_TRUE(info.valid(now));
  info.trafficQuota = TrafficQuota::unknown();
  EXPECT_FALSE(info.valid(now));

  // Starts over from the baseline, since the unknown quota set above would keep the link invalid
  // whatever the end date.
  info = link();
  info.endAt = "next week"; // an end that does not parse is ignored
  EXPECT_TRUE(info.valid(now));
  info.endAt = "2026-06-01T11:59:59Z";
  EXPECT_FALSE(info.valid(now));
  info.endAt = "2026-06-01T12:00:01Z";
  EXPECT_TRUE(info.valid(now));
  // The end date still lies in the future here, so only the status word can make the link invalid.
  // It is compared without regard to case or outer spaces.
  for (const char* status : {" Revoked ", "EXPIRED", "exhausted", "disabled"}) {
    info.status = status;
    EXPECT_FALSE(info.valid(now)) << status;
  }
  info = link();
  info.active = false;
  EXPECT_FALSE(info.valid(now));
  // The baseline has no end date, so this result does not change as time passes.
  EXPECT_TRUE(link().valid()); // against the real clock

  // A bound device name or a usage count is enough on its own to mark the link as used, but a
  // blank boundAt is not.
  EXPECT_FALSE(link().used());
  info = link();
  info.boundAt = "  ";
  EXPECT_FALSE(info.used());
  info.boundDeviceName = "Linux (6.8)";
  EXPECT_TRUE(info.used());
  info = link();
  info.usageCount = 1;
  EXPECT_TRUE(info.used());
}

TEST(OtherRecords, PortalMessagesAndReleases) {
  EXPECT_EQ(PortalContent::fromJson(Json::parse(R"({"announcement": "  Hello  "})")).announcement,
            "Hello");
  // Null and a non-object body give an empty announcement, while a number is turned into text, so
  // an odd reply does not raise an error.
  EXPECT_EQ(PortalContent::fromJson(Json::parse(R"({"announcement": null})")).announcement, "");
  EXPECT_EQ(PortalContent::fromJson(Json::parse(R"({"announcement": 12})")).announcement, "12");
  EXPECT_EQ(PortalContent::fromJson(Json::parse(R"(["x"])")).announcement, "");

  MessageInfo message;
  message.id = 3;
  message.title = "t";
  // Fields left out of the braces keep their value. Resetting the one changed flag must therefore
  // restore equality with the source.
  MessageInfo read = message.copyWith({.read = true});
  EXPECT_TRUE(read.read);
  EXPECT_EQ(read.copyWith({}), read);
  read.read = false;
  EXPECT_EQ(read, message);

  // An update is forced only when there is one and its level is "required", trimmed and compared
  // without case; the level alone is not enough.
  ReleaseUpdateInfo release;
  release.updateLevel = " Required ";
  EXPECT_FALSE(release.isRequired());
  release.hasUpdate = true;
  EXPECT_TRUE(release.isRequired());
  release.updateLevel = "recommended";
  EXPECT_FALSE(release.isRequired());

  EXPECT_EQ((RegistrationEmailStatus{true, false}), (RegistrationEmailStatus{true, false}));
  EXPECT_NE((RegistrationEmailStatus{true, false}), (RegistrationEmailStatus{true, true}));
}

} // namespace
