/*
 * Words the state of a subscription for banners and pages, and works out the figures behind those
 * words. The access functions map the state's kind to a title and a detail, and a named queued
 * plan changes what they say by bringing in `queuedSubscriptionNotice`. The expiry functions read
 * the end texts of the subscription and the user and compare them with the present time, so their
 * answers change as time passes. The traffic functions settle on a total and a remainder in bytes
 * first, then express them as a ratio, a percentage or a size. Nothing is stored between calls.
 */
#include "l10n/subscription_texts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/crypto.h"
#include "base/date_time.h"
#include "base/json.h"
#include "base/text.h"
#include "l10n/translations.h"
#include "models/json_readers.h"

namespace tovira {

namespace {

constexpr std::int64_t kMiB = 1024LL * 1024;
constexpr std::int64_t kGiB = kMiB * 1024;

// The queued-plan texts carry their five languages here, not in the catalogue.
struct InlineText {
  const char* en;
  const char* zh;
  const char* es;
  const char* pt;
  const char* id;
};

// The code is normalised first, so callers may pass the language as they hold it; a code without a
// branch here gets English.
std::string pick(std::string_view language, const InlineText& text) {
  const std::string_view code = normalizeAppLanguage(language);
  if (code == "zh")
    return text.zh;
  if (code == "es")
    return text.es;
  if (code == "pt")
    return text.pt;
  if (code == "id")
    return text.id;
  return text.en;
}

// The initialisers are positional and follow the fields of `InlineText`: en, zh, es, pt, id. The
// slots {plan} and {time} must be spelled the same in each language, since they are replaced by
// plain text search.
constexpr InlineText kNoticeWithTime = {
    "Queued plan \"{plan}\" will activate automatically at {time}.",
    "待生效套餐「{plan}」将于 {time} 自动生效。",
    "El plan en espera «{plan}» se activará automáticamente el {time}.",
    "O plano na fila «{plan}» será ativado automaticamente em {time}.",
    "Paket antrean \"{plan}\" akan aktif otomatis pada {time}."};
constexpr InlineText kNoticeWithoutTime = {
    "Queued plan \"{plan}\" will activate automatically at its scheduled start time.",
    "待生效套餐「{plan}」将按预定时间自动生效。",
    "El plan en espera «{plan}» se activará automáticamente a la hora programada.",
    "O plano na fila «{plan}» será ativado automaticamente no horário programado.",
    "Paket antrean \"{plan}\" akan aktif otomatis sesuai jadwal."};
constexpr InlineText kTrafficWarning = {
    "If the current traffic runs out first, the queued plan will activate automatically right "
    "away.",
    "若当前流量提前用尽，待生效套餐将立即自动启用。",
    "Si el tráfico actual se agota antes, el plan en espera se activará automáticamente de "
    "inmediato.",
    "Se o tráfego atual se esgotar antes, o plano na fila será ativado automaticamente de "
    "imediato.",
    "Jika kuota saat ini habis lebih dulu, paket antrean akan langsung aktif otomatis."};
constexpr InlineText kNoRenewal = {"No additional renewal is needed for this expiry.",
                                   "本次到期无需重复续费。",
                                   "No es necesario renovar de nuevo por este vencimiento.",
                                   "Não é necessário renovar novamente por este vencimento.",
                                   "Tidak perlu memperpanjang lagi untuk masa berlaku ini."};
constexpr InlineText kViewQueued = {"View queued plans", "查看待生效套餐", "Ver planes en espera",
                                    "Ver planos na fila", "Lihat paket antrean"};
constexpr InlineText kCloseNotice = {"Close notice", "关闭提示", "Cerrar aviso", "Fechar aviso",
                                     "Tutup pemberitahuan"};

// The search resumes behind the inserted value, so a value that itself contains the slot's name is
// not expanded again and the loop ends.
std::string replaceAll(std::string text, std::string_view name, const std::string& value) {
  for (std::size_t at = text.find(name); at != std::string::npos;
       at = text.find(name, at + value.size()))
    text.replace(at, name.size(), value);
  return text;
}

// The name alone decides whether a plan is queued; a start time without a name does not count.
bool hasQueuedPlan(const SubscriptionAccessState& state) {
  return !base::trimText(state.queuedPlanName).empty();
}

bool blocking(SubscriptionAccessKind kind) {
  return refusesUse(kind);
}

// Skipping empty parts keeps stray spaces out of the result: an empty title and a detail give just
// the detail.
std::string joinNonEmpty(std::initializer_list<std::string> parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty())
      continue;
    if (!joined.empty())
      joined += ' ';
    joined += part;
  }
  return joined;
}

// Explains the present state without regard to a queued plan. Empty text means there is nothing to
// add, as when the total is unknown, the end date is unreadable or the kind has no explanation
// here.
std::string currentDetail(std::string_view language, const SubscriptionAccessState& state) {
  switch (state.kind) {
  case SubscriptionAccessKind::quotaExceeded:
    if (state.totalBytes > 0)
      return t(language, "Used traffic detail",
               {{"used", detail::_subscriptionTrafficAmount(state.usedBytes, state.totalBytes)},
                {"total", detail::_subscriptionTrafficSize(state.totalBytes)}});
    return {};
  case SubscriptionAccessKind::expired: {
    const std::string date = detail::_subscriptionDate(state.endAt);
    return date.empty() ? std::string() : t(language, "Plan expired detail", {{"date", date}});
  }
  case SubscriptionAccessKind::inactive:
    return t(language, "Purchase a plan to use proxy service");
  default:
    return {};
  }
}

// Turns a calendar date into a day number, so that subtracting two of them counts days correctly
// across month and year ends.
std::chrono::sys_days civilDay(const base::CivilTime& civil) {
  return std::chrono::sys_days(std::chrono::year(civil.year) /
                               std::chrono::month(static_cast<unsigned>(civil.month)) /
                               std::chrono::day(static_cast<unsigned>(civil.day)));
}

// An exact time is more than a bare date.
bool isExactTime(std::string_view text) {
  // A date such as "2025-01-31" has exactly 10 characters, so whatever is longer must carry
  // something after the day.
  return text.size() > 10;
}

} // namespace

namespace detail {

// Prints at most two decimals and drops those that say nothing: 1.5 goes through "1.50" to "1.5",
// and 2 through "2.00" and "2." to "2". The small nudge is for products that land just under a
// half, as 1.005 * 100 does in binary; it becomes "1.01".
std::string _trimSubscriptionNumber(double value) {
  // Halves go up: nudge before printing with two decimals.
  const double rounded = std::floor(value * 100.0 + 0.5 + 1e-9) / 100.0;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", rounded);
  std::string text = buffer;
  // Two decimals are always printed, so the zeros of a whole number are protected by the point:
  // "100.00" stops at "100." and keeps its own zeros.
  while (!text.empty() && text.back() == '0')
    text.pop_back();
  if (!text.empty() && text.back() == '.')
    text.pop_back();
  return text;
}

// Picks the unit by size: below 1 MiB the exact byte count is shown, from 1 GiB on GiB, and MiB
// between them. 1610612736 bytes give "1.5 GiB"; zero and negative counts give "0 B".
std::string _subscriptionTrafficSize(std::int64_t bytes) {
  if (bytes < 1)
    return "0 B";
  if (bytes >= kGiB)
    return _trimSubscriptionNumber(static_cast<double>(bytes) / kGiB) + " GiB";
  if (bytes < kMiB)
    return std::to_string(bytes) + " B";
  return _trimSubscriptionNumber(static_cast<double>(bytes) / kMiB) + " MiB";
}

// The total picks the unit and the result does not name it, so the two figures can share one: 512
// MiB used of 2 GiB gives "0.5" next to "2 GiB". The thresholds must stay the same as in
// `_subscriptionTrafficSize`, or the figures would be in different units.
std::string _subscriptionTrafficAmount(std::int64_t used, std::int64_t total) {
  if (total >= kGiB)
    return _trimSubscriptionNumber(static_cast<double>(used) / kGiB);
  if (total < kMiB)
    return std::to_string(used);
  return _trimSubscriptionNumber(static_cast<double>(used) / kMiB);
}

std::string _subscriptionDate(std::string_view text) {
  const std::string trimmed = base::trimText(text);
  if (trimmed.empty())
    return {};
  if (const auto parsed = base::DateTime::tryParse(trimmed)) {
    // The date as written: no conversion to local time.
    const base::CivilTime civil = parsed->civil();
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", civil.year, civil.month, civil.day);
    return buffer;
  }
  // Text that does not parse still yields its first ten characters, the length of "yyyy-MM-dd";
  // shorter text yields nothing, and the expired detail is then left out.
  return trimmed.size() >= 10 ? trimmed.substr(0, 10) : std::string();
}

} // namespace detail

std::string subscriptionNoNodesMessage(std::string_view language,
                                       const SubscriptionAccessState& state) {
  if (!hasQueuedPlan(state))
    return t(language, "Purchase a plan to restore nodes");
  // The notice closes with the traffic warning only for an exhausted quota; for other kinds it
  // says that no renewal is needed.
  return queuedSubscriptionNotice(language, state,
                                  state.kind == SubscriptionAccessKind::quotaExceeded);
}

std::string subscriptionAccessTitle(std::string_view language,
                                    const SubscriptionAccessState& state) {
  switch (state.kind) {
  case SubscriptionAccessKind::quotaExceeded:
    return t(language, "Traffic quota exhausted title");
  case SubscriptionAccessKind::expired:
    return t(language, "Plan expired title");
  case SubscriptionAccessKind::inactive:
    return t(language, "No active plan title");
  case SubscriptionAccessKind::serverBlocked:
    // The service's own reason takes precedence over the general title and is shown untranslated.
    return state.accessMessage.empty() ? t(language, "Subscription access blocked title")
                                       : state.accessMessage;
  default:
    return {};
  }
}

std::string subscriptionAccessDetail(std::string_view language,
                                     const SubscriptionAccessState& state) {
  const bool queuedKind = state.kind == SubscriptionAccessKind::quotaExceeded ||
                          state.kind == SubscriptionAccessKind::expired ||
                          state.kind == SubscriptionAccessKind::inactive;
  if (hasQueuedPlan(state) && queuedKind) {
    // An inactive account is normally told to buy a plan; with one already queued that advice
    // would be misleading, so only the notice remains.
    const std::string current = state.kind == SubscriptionAccessKind::inactive
                                    ? std::string()
                                    : currentDetail(language, state);
    return joinNonEmpty(
        {current, queuedSubscriptionNotice(language, state,
                                           state.kind == SubscriptionAccessKind::quotaExceeded)});
  }
  return currentDetail(language, state);
}

std::string subscriptionAccessMessage(std::string_view language,
                                      const SubscriptionAccessState& state) {
  // The detail joins the title only when a plan is queued; otherwise the title stands alone.
  return joinNonEmpty(
      {subscriptionAccessTitle(language, state),
       hasQueuedPlan(state) ? subscriptionAccessDetail(language, state) : std::string()});
}

std::string subscriptionActionLabel(std::string_view language,
                                    const SubscriptionAccessState& state) {
  return hasQueuedPlan(state) ? pick(language, kViewQueued) : t(language, "Purchase a plan now");
}

std::string queuedSubscriptionNotice(std::string_view language,
                                     const SubscriptionAccessState& state, bool trafficWarning) {
  if (!hasQueuedPlan(state))
    return {};
  const std::string start = base::trimText(state.queuedPlanStartAt);
  // `formatDateTime` hands unreadable text back unchanged, so `time` is empty only when no start
  // was given, and that case selects the sentence without a time.
  const std::string time = start.empty() ? std::string() : formatDateTime(start);
  std::string first = pick(language, time.empty() ? kNoticeWithoutTime : kNoticeWithTime);
  first = replaceAll(std::move(first), "{plan}", state.queuedPlanName);
  first = replaceAll(std::move(first), "{time}", time);
  return first + " " + pick(language, trafficWarning ? kTrafficWarning : kNoRenewal);
}

std::string formatDateTime(std::string_view text) {
  // The first blank becomes a "T" so that "2025-01-31 08:00" is read as a date-time. The work is
  // done on a copy, because the caller gets the original text back if parsing fails.
  std::string iso(text);
  if (const auto blank = iso.find(' '); blank != std::string::npos)
    iso[blank] = 'T';
  const auto parsed = base::DateTime::tryParse(iso);
  if (!parsed)
    return std::string(text);
  const base::CivilTime local = parsed->toLocal().civil();
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d", local.year, local.month,
                local.day, local.hour, local.minute);
  return buffer;
}

std::string closeQueuedSubscriptionNoticeLabel(std::string_view language) {
  return pick(language, kCloseNotice);
}

// --- plan expiry and traffic ---

std::optional<std::int64_t> packageRemainingDays(const UserInfo* user) {
  if (!user || base::trimText(user->planName).empty())
    return std::nullopt;
  // A count supplied with the user wins over any date, and a negative one is shown as 0.
  if (user->remainingDays)
    return std::max<std::int64_t>(0, *user->remainingDays);
  std::string end = base::trimText(user->subscription.endAt);
  if (end.empty())
    end = base::trimText(user->expiredAt);
  const auto parsed = base::DateTime::tryParse(end);
  if (!parsed)
    return std::nullopt;
  // Both ends are reduced to local calendar days, so this counts midnights and not spans of 24
  // hours: at 23:00 an end at 01:00 the next day is 1 day away. An end in the past gives 0.
  const auto endDay = civilDay(parsed->toLocal().civil());
  const auto today = civilDay(base::DateTime::now().toLocal().civil());
  return std::max<std::int64_t>(0, (endDay - today).count());
}

std::optional<PackageExpiryRemaining> packageExpiryRemaining(const UserInfo* user) {
  if (!user || base::trimText(user->planName).empty())
    return std::nullopt;
  const std::string end = base::trimText(user->subscription.endAt);
  // Hours are offered only when the subscription's end carries a time and lies less than a day
  // ahead. Whole hours are cut off, not rounded, with a floor of 1: 5 h 59 min gives 5 and 20 min
  // gives 1. Everything else falls through to the day count.
  if (isExactTime(end)) {
    if (const auto parsed = base::DateTime::tryParse(end)) {
      const auto left = *parsed - base::DateTime::now();
      if (left > std::chrono::microseconds(0) && left < std::chrono::hours(24))
        return PackageExpiryRemaining{
            std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::hours>(left).count()),
            true};
    }
  }
  if (const auto days = packageRemainingDays(user))
    return PackageExpiryRemaining{*days, false};
  return std::nullopt;
}

std::string packageExpiryValue(std::string_view language, const UserInfo* user) {
  const auto remaining = packageExpiryRemaining(user);
  if (!remaining)
    return "--";
  if (remaining->inHours)
    return t(language, "{count} hours", {{"count", remaining->count}});
  return t(language, "{days} days", {{"days", remaining->count}});
}

namespace {

constexpr auto kExpirySoon = std::chrono::hours(72);
// A full date-time text, as the reminder needs one to count hours: longer than a date with a
// bare time.
constexpr std::size_t kFullDateTimeLength = 21;

// The plan's end candidates in the order they count: the subscription's end, the user's expiry.
std::vector<std::string> packageEndTexts(const UserInfo& user) {
  return {base::trimText(user.subscription.endAt), base::trimText(user.expiredAt)};
}

// Takes its text by value because the blank between date and time is rewritten in place before
// parsing.
std::optional<base::DateTime> parsedServiceTime(std::string text) {
  if (const auto blank = text.find(' '); blank != std::string::npos)
    text[blank] = 'T';
  return base::DateTime::tryParse(text);
}

} // namespace

bool packageExpiresSoon(const UserInfo* user) {
  if (!user || base::trimText(user->planName).empty() || blocking(user->subscription.kind) ||
      packageHasExpired(user))
    return false;
  // The first text that is long enough and parses gives the final answer, even when that answer is
  // no; the user's expiry is consulted only if the subscription's end did not qualify.
  for (const std::string& end : packageEndTexts(*user)) {
    if (end.size() <= kFullDateTimeLength)
      continue;
    if (const auto parsed = parsedServiceTime(end)) {
      const auto left = *parsed - base::DateTime::now();
      return left > std::chrono::microseconds(0) && left < kExpirySoon;
    }
  }
  // Without a usable date-time the coarser day count decides: 0, 1 and 2 days left count as soon,
  // 3 do not.
  const auto days = packageRemainingDays(user);
  return days && *days < 3;
}

bool packageHasExpired(const UserInfo* user) {
  if (!user || base::trimText(user->planName).empty())
    return false;
  if (user->subscription.kind == SubscriptionAccessKind::expired)
    return true;
  // The first candidate that parses decides, so a readable subscription end hides the user's own
  // expiry.
  for (const std::string& end : packageEndTexts(*user)) {
    const auto parsed = parsedServiceTime(end);
    if (!parsed)
      continue;
    if (isExactTime(end))
      return *parsed - base::DateTime::now() < std::chrono::microseconds(0);
    // A bare date is compared by day, not by instant, so a plan that ends today is still valid
    // until the local date moves on.
    return civilDay(parsed->civil()) < civilDay(base::DateTime::now().toLocal().civil());
  }
  return false;
}

// A refused subscription has nothing left to use, whatever its figures say. Without a total the
// remainder is parsed from the service's text; with one it is total minus used, held at 0 when
// usage runs over.
std::int64_t effectiveRemainingTrafficBytes(const UserInfo& user) {
  if (blocking(user.subscription.kind))
    return 0;
  if (user.totalTrafficBytes < 1)
    return detail::_parseTrafficBytes(user.remainingTraffic);
  return std::max<std::int64_t>(0, user.totalTrafficBytes - user.usedTrafficBytes);
}

namespace {

std::int64_t matchingPlanTrafficBytes(const UserInfo& user, const std::vector<PlanInfo>& plans) {
  if (plans.empty())
    return 0;
  const std::string id = base::lowerText(base::trimText(user.planId));
  const std::string name = base::lowerText(base::trimText(user.planName));
  // The first plan in list order that fits by id, code or name wins. Empty ids and names are
  // excluded beforehand, since two empty texts would otherwise compare equal and match an
  // unrelated plan.
  for (const PlanInfo& plan : plans) {
    const bool idMatches =
        !id.empty() && (id == base::lowerText(plan.id) || id == base::lowerText(plan.code));
    const bool nameMatches = !name.empty() && name == base::lowerText(plan.name);
    if (idMatches || nameMatches)
      return detail::_parseTrafficBytes(plan.trafficLabel);
  }
  return 0;
}

} // namespace

std::optional<double> trafficAvailabilityRatio(const UserInfo& user,
                                               const std::vector<PlanInfo>& plans) {
  // The refusal has to be tested before the unlimited plan: a blocked account reports 0 even if
  // its plan has no limit.
  if (blocking(user.subscription.kind))
    return 0.0;
  if (user.hasUnlimitedTraffic())
    return 1.0;
  std::int64_t total = user.totalTrafficBytes;
  std::int64_t remaining = effectiveRemainingTrafficBytes(user);
  // An account without a total borrows the allowance of its matching plan, and the remainder is
  // worked out anew so that both figures share one basis: 25 GiB used of a 100 GiB plan gives
  // 0.75. If no plan fits either, the ratio is unknown, which is different from 0.
  if (total < 1) {
    total = matchingPlanTrafficBytes(user, plans);
    if (total > 0)
      remaining = std::max<std::int64_t>(0, total - user.usedTrafficBytes);
  }
  if (total <= 0)
    return std::nullopt;
  return std::clamp(static_cast<double>(remaining) / static_cast<double>(total), 0.0, 1.0);
}

std::string trafficAvailabilityLabel(std::string_view language, const UserInfo& user,
                                     const std::vector<PlanInfo>& plans) {
  if (user.hasUnlimitedTraffic())
    return t(language, "Unlimited traffic");
  const auto ratio = trafficAvailabilityRatio(user, plans);
  if (!ratio)
    return t(language, "No usage data");
  // Rounded to the nearest whole percent, so 0.126 reads as 13 and a remainder under half a
  // percent as 0.
  const auto percent = std::clamp<std::int64_t>(std::llround(*ratio * 100.0), 0, 100);
  return t(language, "Traffic available percent", {{"percent", percent}});
}

std::string remainingTrafficSummary(std::string_view language, const UserInfo& user) {
  if (blocking(user.subscription.kind))
    return detail::_formatBytes(0);
  if (user.hasUnlimitedTraffic())
    return t(language, "Unlimited traffic");
  const std::int64_t remaining = effectiveRemainingTrafficBytes(user);
  const std::string text = base::trimText(user.remainingTraffic);
  if (remaining < 1 && user.totalTrafficBytes < 1 && text.empty())
    return "--";
  // The service's wording is kept while it agrees with the computed bytes; once they differ, the
  // computed figure is shown instead.
  if (!text.empty() && detail::_parseTrafficBytes(text) == remaining)
    return text;
  return detail::_formatBytes(remaining);
}

bool packageTrafficIsLow(const UserInfo* user, const std::vector<PlanInfo>& plans) {
  if (!user || base::trimText(user->planName).empty())
    return false;
  const auto ratio = trafficAvailabilityRatio(*user, plans);
  // An unknown ratio is not low. The limit itself is excluded: 2 GiB left of 100 is low, 3 GiB is
  // not.
  return ratio && *ratio < 0.03;
}

} // namespace tovira
