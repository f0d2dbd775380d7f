/*
 * Derives what the interface shows or decides from account records: prices, device names, invite
 * and share-link states, and the wording for a language. Service text is taken as unreliable: most
 * codes and words are trimmed and lower-cased before comparison, blank translations give way to
 * the other language, and price sums saturate instead of overflowing. The record methods leave
 * their object unchanged; those that alter a field return a copy. Nothing is shared between calls,
 * so the methods can be called in any order.
 */
#include "models/account_commerce_records.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "models/device_identity.h"

namespace tovira {

namespace {

using Wide = __int128;
// All 128 bits set, shifted right by one, gives 2^127 - 1; the two's complement minimum lies one
// below its negative.
constexpr Wide kWideMax = static_cast<Wide>(~static_cast<unsigned __int128>(0) >> 1);
constexpr Wide kWideMin = -kWideMax - 1;

Wide saturatingMultiply(Wide a, Wide b) {
  Wide product = 0;
  // An overflowing product has no zero operand, so the operands' signs alone tell which end of the
  // range was passed.
  if (__builtin_mul_overflow(a, b, &product))
    return (a < 0) != (b < 0) ? kWideMin : kWideMax;
  return product;
}

Wide saturatingAdd(Wide a, Wide b) {
  Wide sum = 0;
  // A sum can overflow only when both operands have the same sign, so looking at `b` is enough.
  if (__builtin_add_overflow(a, b, &sum))
    return b < 0 ? kWideMin : kWideMax;
  return sum;
}

std::int64_t clampToInt64(Wide value) {
  if (value > std::numeric_limits<std::int64_t>::max()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (value < std::numeric_limits<std::int64_t>::min()) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(value);
}

bool isBlank(std::string_view text) {
  return detail::trimText(text).empty();
}

// Groups of ASCII digits joined by single dots, `minGroups` to `maxGroups` of them.
bool isDottedVersion(std::string_view text, int minGroups, int maxGroups) {
  int groups = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view group =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Rejects empty text as well as "1.", ".1" and "1..2", since each of them yields an empty
    // group.
    if (group.empty())
      return false;
    for (char c : group) {
      if (c < '0' || c > '9')
        return false;
    }
    ++groups;
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  return groups >= minGroups && groups <= maxGroups;
}

// `text` is `prefix`, " (", a dotted version of the given size and ")".
bool isNamedVersion(std::string_view text, std::string_view prefix, int minGroups, int maxGroups) {
  if (!text.starts_with(prefix))
    return false;
  std::string_view rest = text.substr(prefix.size());
  if (!rest.starts_with(" (") || !rest.ends_with(')'))
    return false;
  // For "Windows 10 (10.0.19045)", `rest` is " (10.0.19045)"; dropping two characters in front and
  // one behind leaves "10.0.19045". The two checks above guarantee at least three characters, so
  // the subtraction cannot wrap.
  return isDottedVersion(rest.substr(2, rest.size() - 3), minGroups, maxGroups);
}

// Whether a device's own name already has the privacy-safe form of its platform.
bool hasSafeDeviceName(std::string_view platformKey, std::string_view name) {
  // `platformKey` must arrive trimmed and lower-cased, as the comparisons are exact.
  if (name.empty())
    return false;
  if (platformKey == "windows") {
    // The releases need prefixes of their own: plain "Windows" must be followed directly by " (",
    // so it does not match "Windows 11 (10.0.22631)".
    if (isNamedVersion(name, "Windows 10", 2, 4) || isNamedVersion(name, "Windows 11", 2, 4)) {
      return true;
    }
    return isNamedVersion(name, "Windows", 2, 4);
  }
  if (platformKey == "macos" || platformKey == "mac" || platformKey == "darwin") {
    return isNamedVersion(name, "macOS", 1, 4);
  }
  if (platformKey == "android")
    return isNamedVersion(name, "Android", 1, 4);
  if (platformKey == "ios")
    return isNamedVersion(name, "iOS", 1, 4);
  if (platformKey == "linux")
    return isNamedVersion(name, "Linux", 2, 4);
  if (platformKey == "chrome" || platformKey == "chrome_extension")
    return name == "Chrome-Ext";
  if (platformKey == "firefox" || platformKey == "firefox_extension") {
    return name == "Firefox-Ext";
  }
  return name == "Device";
}

// The Chinese or English text for a language, the other one when the chosen one is blank.
const std::string& localized(std::string_view languageCode, const std::string& zh,
                             const std::string& en) {
  // Any code beginning with "zh" in any case selects Chinese. The result refers to one of the two
  // arguments, which must outlive it, and is still blank when both are.
  if (detail::lowerText(languageCode).starts_with("zh"))
    return isBlank(zh) ? en : zh;
  return isBlank(en) ? zh : en;
}

// The service's "0" counts as no order, just like an empty reference. The caller trims first, or "
// 0 " would pass for an order.
bool isNoOrder(std::string_view trimmedReference) {
  return trimmedReference.empty() || trimmedReference == "0";
}

} // namespace

// Plans and checkout

PlanRecommendationStyle PlanRecommendationStyle::fromApi(const Json& value) {
  // Trimmed, lower-cased, and every blank (Unicode's too), "_" and "-" dropped.
  const std::string lowered = detail::lowerText(
      detail::trimView(value.is_null() ? std::string() : detail::jsonText(value)));
  std::string word;
  for (std::size_t i = 0; i < lowered.size();) {
    const auto lead = static_cast<unsigned char>(lowered[i]);
    // The lead byte gives the length of the UTF-8 character; the cap at the remaining bytes keeps
    // a cut-off last character from reading past the end.
    const std::size_t length = std::min<std::size_t>(lead < 0x80   ? 1
                                                     : lead < 0xE0 ? 2
                                                     : lead < 0xF0 ? 3
                                                                   : 4,
                                                     lowered.size() - i);
    const std::string_view character(lowered.data() + i, length);
    // Trimming a single character leaves nothing exactly when it is a blank. "Best-Seller" and
    // "best seller" both end up as "bestseller".
    if (character != "_" && character != "-" && !detail::trimView(character).empty())
      word.append(character);
    i += length;
  }
  if (word == "bestseller" || word == "hot" || word == "hottest")
    return bestSeller;
  if (word == "bestvalue" || word == "value" || word == "recommended")
    return bestValue;
  // Null, empty and unknown words all land here.
  return mostPopular;
}

std::int64_t PlanPurchaseOption::amountCentsFor(const PlanInfo& plan) const {
  // Prices come from the service; a nonsense value must give a clamped sum, never an overflow.
  const Wide kept = Wide(10000) - Wide(discountBasisPoints);
  // Adding half of 10000 before the division rounds a non-negative amount to the nearest cent.
  // Twelve months at 999 cents with 1500 basis points off: 11988 * 8500 = 101898000, plus 5000,
  // divided by 10000 gives 10190.
  const Wide total = saturatingAdd(
      saturatingMultiply(saturatingMultiply(Wide(months), Wide(plan.priceCents)), kept), 5000);
  return clampToInt64(total / 10000);
}

std::string formatCents(std::int64_t cents) {
  // The magnitude as unsigned, so the most negative amount has one too.
  const bool negative = cents < 0;
  const std::uint64_t magnitude =
      negative ? std::uint64_t(0) - static_cast<std::uint64_t>(cents) : std::uint64_t(cents);
  const std::uint64_t fraction = magnitude % 100;
  // A fraction below ten needs its leading zero: 1205 gives "12.05" and -7 gives "-0.07". The sign
  // is written separately, as the whole part of -7 is 0 and would lose it.
  return (negative ? "-" : "") + std::to_string(magnitude / 100) + (fraction < 10 ? ".0" : ".") +
         std::to_string(fraction);
}

PlanCheckoutQuote PlanCheckoutQuote::withPaymentMethodCode(std::string_view code) const {
  PlanCheckoutQuote copy = *this;
  copy.paymentMethodCode = detail::lowerText(detail::trimText(code));
  return copy;
}

std::string PaymentMethodInfo::localizedName(std::string_view languageCode) const {
  return localized(languageCode, nameZh, nameEn);
}

std::string PaymentMethodInfo::localizedDescription(std::string_view languageCode) const {
  return localized(languageCode, descriptionZh, descriptionEn);
}

// Devices

std::string privacySafeDeviceDisplayName(std::string_view osVersion, std::string_view platform,
                                         std::string_view deviceName) {
  const std::string platformKey = detail::lowerText(detail::trimText(platform));
  std::string version = detail::trimText(osVersion);
  // Only one to four dotted numbers count as a version; other text is treated as if no version had
  // been sent.
  if (!isDottedVersion(version, 1, 4))
    version.clear();
  if (!version.empty())
    return detail::_operatingSystemDisplayName(platformKey, version);
  // The device's own name is used only without a usable version, and only in the form expected for
  // its platform. A free-form name such as "office-laptop" is dropped in favour of the platform's
  // name without a version.
  std::string name = detail::trimText(deviceName);
  if (hasSafeDeviceName(platformKey, name))
    return name;
  return detail::_operatingSystemDisplayName(platformKey, "");
}

std::string DeviceSessionInfo::privacySafeDisplayName() const {
  return privacySafeDeviceDisplayName(osVersion, platform, deviceName);
}

// Invites

bool InviteRecordInfo::pendingFirstOrder() const {
  return (rewardStatus.empty() || rewardStatus == "pending") &&
         isNoOrder(detail::trimText(orderReference));
}

bool InviteRecordInfo::settled() const {
  // A reward status, when present, decides alone; the order reference counts only for records
  // without one. An empty status with reference "A17" is settled, while "pending" with the same
  // reference is not.
  if (!rewardStatus.empty())
    return rewardStatus == "settled";
  return !isNoOrder(detail::trimText(orderReference));
}

bool InviteRecordInfo::currencyReviewRequired() const {
  // Records with no reward status are excluded, so a blank currency alone does not call for a
  // review.
  return !pendingFirstOrder() && !rewardStatus.empty() && isBlank(currency);
}

std::string InviteRecordInfo::statusLabel() const {
  // The order of the checks matters: "pending" without an order is caught here, so the later
  // "pending" branch sees only records that have one.
  if (pendingFirstOrder())
    return "Pending first order";
  if (rewardStatus == "review_required")
    return "Currency under review";
  if (settled())
    return "Settled";
  if (rewardStatus == "refund_pending")
    return "Refund pending";
  if (rewardStatus == "pending")
    return "Awaiting settlement";
  // Reached only with a status none of the checks above recognise, since an empty one is already
  // either pending its first order or settled. The order reference then picks the label.
  if (!isNoOrder(detail::trimText(orderReference)))
    return "Awaiting settlement";
  return "Pending first order";
}

// Messages

MessageInfo MessageInfo::copyWith(const Changes& changes) const {
  MessageInfo copy = *this;
  // An unset `read` keeps the record's own flag.
  if (changes.read)
    copy.read = *changes.read;
  return copy;
}

// Share links

bool SubscriptionLinkInfo::valid() const {
  return valid(base::DateTime::now());
}

bool SubscriptionLinkInfo::valid(const base::DateTime& now) const {
  if (!active)
    return false;
  static constexpr std::array<std::string_view, 6> kClosed = {"disabled", "revoked", "inactive",
                                                              "invalid",  "expired", "exhausted"};
  // Only the listed words close a link; an empty or unknown status leaves the decision to the
  // checks below.
  const std::string word = detail::lowerText(detail::trimText(status));
  for (std::string_view closed : kClosed) {
    if (word == closed)
      return false;
  }
  // An end that does not parse sets no limit, and a link whose end equals `now` has not expired
  // yet.
  if (auto end = base::DateTime::tryParse(endAt); end && end->isBefore(now))
    return false;
  switch (trafficQuota.mode) {
  case TrafficMode::unknown:
    return false;
  case TrafficMode::unlimited:
    return true;
  case TrafficMode::limited:
    // Reaching the limit exactly already ends the link: 500 used of 500 is not valid.
    return usedBytes < trafficLimitBytes;
  }
  return false;
}

bool SubscriptionLinkInfo::used() const {
  // Any single trace of use is enough, so a link bound to a device counts as used even with no
  // traffic.
  return usedBytes > 0 || usageCount > 0 || !isBlank(usedAt) || !isBlank(boundDeviceId) ||
         !isBlank(boundDeviceName) || !isBlank(boundAt);
}

// Other

PortalContent PortalContent::fromJson(const Json& value) {
  if (!value.is_object())
    return {};
  return {detail::textAt(value, "announcement")};
}

bool ReleaseUpdateInfo::isRequired() const {
  // The level matters only while there is an update; " Required " in any case is accepted.
  return hasUpdate && detail::lowerText(detail::trimText(updateLevel)) == "required";
}

} // namespace tovira
