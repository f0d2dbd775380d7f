/*
 * Turns a node's raw values into what the views show: texts, colours, a count of lit bars, a
 * flag's country code and the days of a private node. Latency figures are first classed by
 * latencyStatusFor or latencyQualityFor, and a switch then picks the text or colour, so the limits
 * in milliseconds do not appear here. Region lookup walks two constant tables whose order decides
 * between overlapping names. Nothing is kept between calls, and the present time comes in as an
 * argument.
 */
#include "ui/widgets/node_visuals.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include "base/text.h"
#include "l10n/translations.h"

namespace tovira {

namespace {

// Compares ASCII ranges instead of calling isalpha, so the locale has no say. The size counts
// bytes: "é" is two bytes in UTF-8 and passes the size test, but neither byte is a letter.
bool isTwoLatinLetters(std::string_view text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return text.size() == 2 && letter(text[0]) && letter(text[1]);
}

// Changes ASCII letters alone; the bytes of multi-byte characters pass through as they are.
std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return result;
}

// Cloud provider region names, matched in this order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 43> kCloudRegions = {{
    {"africa-south1", "ZA"},
    {"asia-east1", "TW"},
    {"asia-east2", "HK"},
    {"asia-northeast1", "JP"},
    {"asia-northeast2", "JP"},
    {"asia-northeast3", "KR"},
    {"asia-south1", "IN"},
    {"asia-south2", "IN"},
    {"asia-southeast1", "SG"},
    {"asia-southeast2", "ID"},
    {"asia-southeast3", "TH"},
    {"australia-southeast1", "AU"},
    {"australia-southeast2", "AU"},
    {"europe-central2", "PL"},
    {"europe-north1", "FI"},
    {"europe-north2", "SE"},
    {"europe-southwest1", "ES"},
    {"europe-west1", "BE"},
    {"europe-west2", "GB"},
    {"europe-west3", "DE"},
    {"europe-west4", "NL"},
    {"europe-west6", "CH"},
    {"europe-west8", "IT"},
    {"europe-west9", "FR"},
    {"europe-west10", "DE"},
    {"europe-west12", "IT"},
    {"me-central1", "QA"},
    {"me-central2", "SA"},
    {"me-west1", "IL"},
    {"northamerica-northeast1", "CA"},
    {"northamerica-northeast2", "CA"},
    {"northamerica-south1", "MX"},
    {"southamerica-east1", "BR"},
    {"southamerica-west1", "CL"},
    {"us-central1", "US"},
    {"us-east1", "US"},
    {"us-east4", "US"},
    {"us-east5", "US"},
    {"us-south1", "US"},
    {"us-west1", "US"},
    {"us-west2", "US"},
    {"us-west3", "US"},
    {"us-west4", "US"},
}};

// A row with fewer than six names is filled up with empty views. The lookup has to skip them,
// because searching for an empty text succeeds in any label.
struct CountryNames {
  std::string_view code;
  std::array<std::string_view, 6> names; // empty entries end the list
};

// Country names found inside region labels, matched in this order (Hong Kong before China).
constexpr std::array<CountryNames, 30> kCountryNames = {{
    {"AU", {"australia", "澳大利亚", "澳洲"}},
    {"BE", {"belgium", "比利时"}},
    {"BR", {"brazil", "巴西"}},
    {"CA", {"canada", "加拿大"}},
    {"CH", {"switzerland", "瑞士"}},
    {"CL", {"chile", "智利"}},
    {"DE", {"germany", "德国"}},
    {"ES", {"spain", "西班牙"}},
    {"FI", {"finland", "芬兰"}},
    {"FR", {"france", "法国"}},
    {"GB", {"united kingdom", "great britain", "britain", "英国", "联合王国"}},
    {"HK", {"hong kong", "香港"}},
    {"ID", {"indonesia", "印度尼西亚", "印尼"}},
    {"IL", {"israel", "以色列"}},
    {"IN", {"india", "印度"}},
    {"IT", {"italy", "意大利"}},
    {"JP", {"tokyo", "japan", "日本", "东京"}},
    {"KR", {"south korea", "korea", "seoul", "韩国", "首尔"}},
    {"MX", {"mexico", "墨西哥"}},
    {"NL", {"netherlands", "holland", "荷兰"}},
    {"PL", {"poland", "波兰"}},
    {"QA", {"qatar", "卡塔尔"}},
    {"SA", {"saudi arabia", "saudi", "沙特阿拉伯", "沙特"}},
    {"SE", {"sweden", "瑞典"}},
    {"SG", {"singapore", "新加坡"}},
    {"TH", {"thailand", "泰国"}},
    {"TW", {"taiwan", "台湾"}},
    {"US", {"united states", "los angeles", "silicon valley", "美国", "洛杉矶", "硅谷"}},
    {"ZA", {"south africa", "南非"}},
    {"CN", {"china", "中国"}},
}};

constexpr std::int64_t kSecondsPerDay = 86'400;
// Three days, 259,200 seconds; the limit itself still counts as soon.
constexpr std::int64_t kExpiresSoonSeconds = 3 * kSecondsPerDay;

} // namespace

// The default branch takes the measured statuses, where the number itself is the text and needs no
// translation.
std::string latencyLabel(std::string_view language, std::int64_t latencyMs, bool available) {
  switch (latencyStatusFor(available, latencyMs)) {
  case LatencyStatus::untested:
    return "-- ms";
  case LatencyStatus::unavailable:
    return t(language, "Maintenance");
  case LatencyStatus::cancelled:
    return t(language, "Cancelled");
  case LatencyStatus::failed:
    return t(language, "Failed");
  default:
    return std::to_string(latencyMs) + " ms";
  }
}

std::string latencyQualityLabel(std::string_view language, std::int64_t latencyMs, bool available) {
  switch (latencyQualityFor(available, latencyMs)) {
  case LatencyQuality::unavailable:
    return t(language, "Latency unavailable");
  case LatencyQuality::untested:
    return t(language, "Latency untested");
  case LatencyQuality::cancelled:
    return t(language, "Latency cancelled");
  case LatencyQuality::failed:
    return t(language, "Latency failed");
  case LatencyQuality::excellent:
    return t(language, "Latency excellent");
  case LatencyQuality::good:
    return t(language, "Latency good");
  case LatencyQuality::fair:
    return t(language, "Latency fair");
  case LatencyQuality::slow:
    return t(language, "Latency slow");
  }
  // The switch has no default, so a compiler that checks enum switches can report a quality added
  // later. This line answers for a value outside the enum.
  return {};
}

// A colour of 0 is taken as not set, and the on-surface colour stands in for it.
theme::Argb nodeMutedColor(const ColorScheme& scheme) {
  return scheme.onSurfaceVariant != 0 ? scheme.onSurfaceVariant : scheme.onSurface;
}

theme::Argb latencyStatusColor(const ColorScheme& scheme, LatencyStatus status) {
  switch (status) {
  case LatencyStatus::excellent:
    return kLatencyGreen;
  case LatencyStatus::usable:
    return scheme.primary;
  case LatencyStatus::slow:
    return kLatencyOrange;
  case LatencyStatus::verySlow:
  case LatencyStatus::failed:
    return kLatencyRed;
  // Untested, unavailable and cancelled end here: none of them says anything about speed, so they
  // stay muted.
  default:
    return nodeMutedColor(scheme);
  }
}

// The quality colours are the status colours: the two tables differ only in names.
theme::Argb latencyQualityColor(const ColorScheme& scheme, std::int64_t latencyMs, bool available) {
  return latencyStatusColor(scheme, latencyStatusFor(available, latencyMs));
}

// A failed test is not a measurement, although it shares its red with verySlow.
bool latencyIsMeasured(LatencyStatus status) {
  return status == LatencyStatus::excellent || status == LatencyStatus::usable ||
         status == LatencyStatus::slow || status == LatencyStatus::verySlow;
}

int latencyLitBars(LatencyStatus status) {
  switch (status) {
  case LatencyStatus::excellent:
    return 4;
  case LatencyStatus::usable:
    return 3;
  case LatencyStatus::slow:
    return 2;
  case LatencyStatus::verySlow:
    return 1;
  // Without a measurement no bar is lit, so a failed test shows 0 bars and a very slow node 1.
  default:
    return 0;
  }
}

// The upper limits are inclusive: 25 is green, 26 and 50 primary, 75 amber, 76 and more red.
// NodeLoadIndicator::recolor repeats these limits with the theme's named colours, so change both
// together.
theme::Argb nodeLoadColor(const ColorScheme& scheme, std::int64_t loadPercent) {
  if (loadPercent < 0)
    return nodeMutedColor(scheme);
  if (loadPercent <= 25)
    return kLatencyGreen;
  if (loadPercent <= 50)
    return scheme.primary;
  if (loadPercent <= 75)
    return kLoadAmber;
  return kLatencyRed;
}

// Any negative load means none was reported; 0 is a real value and reads "0%".
std::string nodeLoadText(std::int64_t loadPercent) {
  return loadPercent < 0 ? "--" : std::to_string(loadPercent) + "%";
}

std::string regionLabel(std::string_view language, std::string_view region) {
  const std::string_view label = base::trimView(region);
  // A label of spaces alone is empty after trimming and gives the default text too.
  return t(language, label.empty() ? std::string_view("Default route") : label);
}

std::string regionFlagCode(std::string_view regionLabel, std::string_view countryCode) {
  const std::string_view code = base::trimView(countryCode);
  // A usable country code wins over whatever the label says. Anything else, such as a three-letter
  // code, is ignored and the label decides.
  if (isTwoLatinLetters(code))
    return upper(code);
  const std::string_view label = base::trimView(regionLabel);
  const std::string lower = base::lowerText(label);
  for (const auto& [key, country] : kCloudRegions) {
    // A key matches the whole label or a prefix followed by '-', which lets zone names through:
    // "europe-west1-b" gives BE. The '-' test keeps "europe-west10" from matching "europe-west1",
    // so it goes on to its own row and gives DE.
    if (lower == key ||
        (lower.size() > key.size() && lower.starts_with(key) && lower[key.size()] == '-'))
      return std::string(country);
  }
  // The two letters are not checked against a country list, so the result may be a code for which
  // no flag exists.
  if (isTwoLatinLetters(label))
    return upper(label);
  // The first name found anywhere in the label wins, so a name containing another must come
  // earlier. "印度尼西亚" contains "印度", and ID is therefore listed before IN. Names are compared with
  // the lower-cased label and must be written in lower case.
  for (const auto& entry : kCountryNames) {
    for (std::string_view name : entry.names)
      if (!name.empty() && lower.find(name) != std::string::npos)
        return std::string(entry.code);
  }
  return {};
}

PrivateNodeLifetimeInfo privateNodeLifetimeAt(const NodeInfo& node, const base::DateTime& now) {
  PrivateNodeLifetimeInfo info;
  // Other node types keep the empty result, which shows no lifetime at all.
  if (node.nodeType != "private_node")
    return info;
  // A date that cannot be parsed leaves its own fields empty; the other date is still used.
  const auto created = base::DateTime::tryParse(base::trimView(node.createdAt));
  const auto expires = base::DateTime::tryParse(base::trimView(node.expiresAt));
  if (created) {
    const std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now - *created).count();
    // Whole days passed, rounded down: 36 hours give 1. A creation time ahead of the local clock
    // gives 0, not a negative count.
    info.createdDays = std::max<std::int64_t>(0, seconds / kSecondsPerDay);
  }
  if (expires) {
    const std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(*expires - now).count();
    // Rounded up, so a started day counts: 1 second left gives 1, 86,401 seconds give 2. Once
    // expired it stays at 0.
    const std::int64_t days = seconds <= 0 ? 0 : (seconds + kSecondsPerDay - 1) / kSecondsPerDay;
    info.remainingDays = days;
    // Compared in microseconds because the cast above drops fractions of a second: with half a
    // second left the days are 0, yet the node still expires soon. An expired node does not.
    const auto micros = (*expires - now).count();
    info.expiresSoon = micros > 0 && micros <= kExpiresSoonSeconds * 1'000'000;
  }
  return info;
}

// The tag must match exactly and does not lock a node that is available.
bool nodeIsGuestLocked(const NodeInfo& node) {
  return !node.available &&
         std::find(node.tags.begin(), node.tags.end(), "guest-locked") != node.tags.end();
}

} // namespace tovira
