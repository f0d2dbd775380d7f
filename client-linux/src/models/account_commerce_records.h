#pragma once

// The account and shop records the API client reads from the service and the account and
// commerce pages show: plans and checkout, payment methods, orders, devices, invites, messages,
// share links and release information, with the few rules that belong to the records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "models/json_readers.h"
#include "models/subscription_access_state.h"

namespace tovira {

// How a plan card is labelled: "Most popular", "Best seller" or "Best value".
class PlanRecommendationStyle {
public:
  enum Value : std::uint8_t { mostPopular, bestSeller, bestValue };

  constexpr PlanRecommendationStyle(Value value = mostPopular) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // "best_seller", "HOT", "hottest" give bestSeller; "best value", "value", "recommended"
  // bestValue; anything else mostPopular.
  static PlanRecommendationStyle fromApi(const Json& value);

private:
  Value value_;
};

struct PlanInfo;

// A purchase duration offered for every plan. Options the service disables are not kept.
struct PlanPurchaseOption {
  std::int64_t months = 1;
  std::int64_t discountBasisPoints = 0; // 10000 is 100 %
  bool enabled = true;
  bool isDefault = false;

  // The price of `plan` for this duration in cents, rounded to the nearest cent, in integers
  // only. Saturates at the 64-bit range instead of overflowing.
  std::int64_t amountCentsFor(const PlanInfo& plan) const;

  bool operator==(const PlanPurchaseOption&) const = default;
};

struct PlanInfo {
  std::string id;
  std::string code;
  std::string name;
  std::int64_t level = 0;
  // The price in whole cents as the service sent it: money stays an integer from the reply to
  // the text on screen (`formatCents`), so no amount is ever off by a rounding step.
  std::int64_t priceCents = 0;
  std::string currency;
  std::string trafficLabel;
  std::int64_t durationDays = 0;
  std::int64_t deviceLimit = 0;
  std::int64_t subscriptionLinkLimit = 0;
  std::vector<std::string> benefits;
  bool isRecommended = false;
  PlanRecommendationStyle recommendationStyle;
  std::vector<PlanPurchaseOption> purchaseOptions;

  bool operator==(const PlanInfo&) const = default;
};

// A price quote for one plan and duration; amounts in cents.
struct PlanCheckoutQuote {
  std::string quoteId;
  std::string planId;
  std::string planName;
  std::string currency;
  std::int64_t months = 0;
  std::int64_t durationDays = 0;
  std::int64_t discountBasisPoints = 0;
  std::int64_t listAmountCents = 0;
  std::int64_t discountAmountCents = 0;
  std::int64_t amountCents = 0;
  std::int64_t walletAppliedCents = 0;
  std::int64_t externalAmountCents = 0;
  std::string activationStartAt;
  std::string activationEndAt;
  std::string paymentMethodCode;

  // A copy with the method code trimmed and lower-cased.
  PlanCheckoutQuote withPaymentMethodCode(std::string_view code) const;

  bool operator==(const PlanCheckoutQuote&) const = default;
};

struct PaymentMethodInfo {
  std::string code; // lower case
  std::string nameZh;
  std::string nameEn;
  std::string descriptionZh;
  std::string descriptionEn;
  bool isDefault = false;

  // The Chinese text for a "zh" language, else the English one; the other when blank.
  std::string localizedName(std::string_view languageCode) const;
  std::string localizedDescription(std::string_view languageCode) const;

  bool operator==(const PaymentMethodInfo&) const = default;
};

struct OrderInfo {
  std::int64_t orderId = 0;
  std::string orderNo;
  bool operator==(const OrderInfo&) const = default;
};

struct OrderPaymentInfo {
  std::string status;
  std::string paymentType;
  std::string paymentUrl;
  bool operator==(const OrderPaymentInfo&) const = default;
};

// The wallet reply holds nothing the client uses; the API client only checks it.
struct WalletInfo {
  bool operator==(const WalletInfo&) const = default;
};

struct DeviceSessionInfo {
  std::int64_t id = 0;
  std::string deviceId;
  std::string deviceName;
  std::string lastSeenAt;
  std::string ipAddress;
  bool isCurrent = false;
  std::string platform;
  std::string osVersion;

  // The name under which pages show the device (see `privacySafeDeviceDisplayName`).
  std::string privacySafeDisplayName() const;

  bool operator==(const DeviceSessionInfo&) const = default;
};

struct DeviceSessionsInfo {
  std::int64_t deviceCount = 0;
  std::int64_t deviceLimit = 0;
  std::vector<DeviceSessionInfo> items;
  bool operator==(const DeviceSessionsInfo&) const = default;
};

// One referral.
struct InviteRecordInfo {
  std::string invitee;
  std::string createdAt;
  std::string orderReference; // empty or "0" without a first order
  std::optional<std::int64_t> rewardCents;
  std::string currency;
  std::string rewardStatus;

  bool pendingFirstOrder() const;
  bool settled() const;
  bool currencyReviewRequired() const;
  // An English key the page translates.
  std::string statusLabel() const;

  bool operator==(const InviteRecordInfo&) const = default;
};

struct InviteRewardTotal {
  std::string currency;
  std::int64_t settledCents = 0;
  std::int64_t pendingCents = 0;
  bool operator==(const InviteRewardTotal&) const = default;
};

// Reward amounts are whole cents, like every amount of money the client holds.
struct InviteInfo {
  std::int64_t totalReferrals = 0;
  std::int64_t totalRewardsCents = 0;
  std::string inviteUrl;
  std::string currency;
  std::string inviteCode;
  std::optional<std::int64_t> settledReferrals;
  std::optional<std::int64_t> unsettledReferrals;
  std::optional<double> rewardRatePercent;
  std::optional<std::vector<InviteRecordInfo>> records;
  std::vector<InviteRewardTotal> rewardTotals;
  bool operator==(const InviteInfo&) const = default;
};

struct MessageInfo {
  std::int64_t id = 0;
  std::string title;
  std::string content;
  std::string titleEn;
  std::string contentEn;
  std::string level;
  std::string kind;
  std::string createdAt;
  std::string updatedAt;
  bool read = false;

  // Each given value replaces its field; a message marked read is
  // `message.copyWith({.read = true})`. The texts to show in an interface language come from
  // `localizedMessageTitle` and `localizedMessageContent` (l10n).
  struct Changes {
    std::optional<bool> read{};
  };
  MessageInfo copyWith(const Changes& changes) const;

  bool operator==(const MessageInfo&) const = default;
};

struct MessagesInfo {
  std::int64_t unread = 0;
  std::vector<MessageInfo> items;
  bool operator==(const MessagesInfo&) const = default;
};

// One share link of the subscription.
struct SubscriptionLinkInfo {
  std::int64_t id = 0;
  std::string name;
  std::string alias;
  std::string url;
  std::string createdDate;
  bool active = false;
  std::string remark;
  std::string displayName;
  std::string deviceFriendlyName;
  std::string startAt;
  std::string endAt;
  std::int64_t trafficLimitBytes = 0;
  TrafficQuota trafficQuota;
  std::int64_t usedBytes = 0;
  std::string boundDeviceId;
  std::string boundDeviceName;
  std::string boundAt;
  std::string status; // lower case
  std::string usedAt;
  std::int64_t usageCount = 0;

  // Active, not disabled by its status, not past its end time (an end time that does not
  // parse is ignored) and with traffic left.
  bool valid() const;
  bool valid(const base::DateTime& now) const;
  // Some device has used or claimed the link.
  bool used() const;

  bool operator==(const SubscriptionLinkInfo&) const = default;
};

// What the share-link limits dialog returns.
struct SubscriptionLinkUpdateInput {
  std::string alias{};
  std::string endAt{}; // date and time separated by a blank
  double trafficValue = 0;
  std::string trafficUnit{}; // "MB" or "GB"
  bool updateTime = false;
  bool updateTraffic = false;
  std::int64_t maxTrafficBytes = 0;
  std::optional<base::DateTime> subscriptionEnd{};
  bool operator==(const SubscriptionLinkUpdateInput&) const = default;
};

struct RegistrationEmailStatus {
  bool valid = false;
  bool available = false;
  bool operator==(const RegistrationEmailStatus&) const = default;
};

struct PortalContent {
  std::string announcement;

  // A non-object gives an empty announcement.
  static PortalContent fromJson(const Json& value);
  bool operator==(const PortalContent&) const = default;
};

struct ReleaseUpdateInfo {
  bool hasUpdate = false;
  std::string version;
  std::int64_t build = 0;
  std::string downloadUrl;
  std::string sha256;
  std::string signatureType;
  std::int64_t fileSize = 0;
  std::string releaseNotes;
  std::string updateLevel; // "none", "recommended" or "required"
  std::string minSupportedVersion;

  bool isRequired() const;
  bool operator==(const ReleaseUpdateInfo&) const = default;
};

// An amount of whole cents as currency units with two decimals ("19.99", "-0.05", "0.00"),
// made with integer arithmetic only.
std::string formatCents(std::int64_t cents);

// The privacy-safe name of a device: the system's name with a plain version when one is known
// ("Linux (6.8)"), else the device's own name when it already has that safe form, else the
// system's bare name ("Linux", "Device").
std::string privacySafeDeviceDisplayName(std::string_view osVersion, std::string_view platform,
                                         std::string_view deviceName);

} // namespace tovira
