/*
 * Reads, writes, orders and applies the routing rules of an account and of single applications.
 * The `fromJson` readers trim texts, accept camel-case and snake-case keys for several fields, and
 * throw a format error where a rule or preview is unusable. A snapshot holds the domain rules in
 * received order; `sortedRules` returns an ordered copy, while `match` passes the host through
 * `normalizeRoutingHost` before comparing it with the stored domains. Application rules go through
 * the path and process-name helpers at the end, so a process name can come from the path when none
 * is given.
 */
#include "models/routing.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <new>

#include <idn2.h>

#include "base/errors.h"
#include "models/json_readers.h"
#include "models/linux_application_info.h"
#include "models/utf16.h"

namespace tovira {

namespace {

constexpr std::string_view kInvalidRule = "invalid routing rule";
constexpr std::string_view kInvalidApplicationRule = "invalid application routing rule";
constexpr std::string_view kInvalidPreview = "invalid routing preview";

// Longest name and label DNS carries (without the root's trailing dot).
constexpr std::size_t kMaxDnsNameLength = 253;
constexpr std::size_t kMaxDnsLabelLength = 63;
constexpr std::size_t kMaxProcessNameLength = 255;

// Kept in lower case because `isValidLinuxProcessName` compares them with a lower-cased name.
constexpr std::array<std::string_view, 3> kOwnProcessNames = {"tovira", "toviracore",
                                                              "toviraservice"};

// The text form of a field, or `fallback` when it is absent or null.
std::string textOr(const Json& value, std::string_view fallback) {
  return value.is_null() ? std::string(fallback) : detail::jsonText(value);
}

std::optional<base::DateTime> parseInstant(const Json& value) {
  return base::DateTime::tryParse(textOr(value, ""));
}

// UTS #46 with STD3 rules allows only letters, digits and hyphens in each label, no hyphen at a
// label's ends, labels of 1 to 63 characters and names of at most 253.
bool isStd3DnsName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDnsNameLength)
    return false;
  std::size_t start = 0;
  // Takes one label per pass. Two dots in a row, a leading dot or a trailing dot produce an empty
  // label, so "a..b" and "a.b." are both refused.
  while (true) {
    std::size_t end = name.find('.', start);
    std::string_view label =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (label.empty() || label.size() > kMaxDnsLabelLength)
      return false;
    if (label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      // Upper-case letters fail here, so the name must be lower-cased before the call, as
      // `normalizeRoutingHost` does.
      bool ldh = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!ldh)
        return false;
    }
    if (end == std::string_view::npos)
      return true;
    start = end + 1;
  }
}

int countDots(std::string_view text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '.'));
}

} // namespace

// RoutingAction

RoutingAction RoutingAction::parse(const Json& value) {
  // Only a text can read as DIRECT; numbers, flags and null all give the default.
  if (!value.is_string())
    return proxy;
  return detail::upperText(detail::trimText(value.get_ref<const std::string&>())) == "DIRECT"
             ? direct
             : proxy;
}

std::string RoutingAction::apiValue() const {
  return value_ == direct ? "DIRECT" : "PROXY";
}

// AccountDomainRule

AccountDomainRule AccountDomainRule::fromJson(const Json& value) {
  if (!value.is_object())
    throw base::FormatError(std::string(kInvalidRule));
  std::string domain =
      detail::lowerText(detail::trimText(textOr(detail::valueAt(value, "domain"), "")));
  if (domain.empty())
    throw base::FormatError(std::string(kInvalidRule));
  AccountDomainRule rule;
  rule.id = detail::_toInt(detail::valueAt(value, "id"));
  // Must stay ahead of the move of `domain` below, which is the fallback here. A display text that
  // is present but blank is kept as empty and does not fall back.
  rule.displayDomain = detail::trimText(
      textOr(detail::valueAtFirst(value, {"displayDomain", "display_domain"}), domain));
  rule.domain = std::move(domain);
  rule.action = RoutingAction::parse(detail::valueAt(value, "action"));
  rule.createdAt = parseInstant(detail::valueAtFirst(value, {"createdAt", "created_at"}));
  rule.updatedAt = parseInstant(detail::valueAtFirst(value, {"updatedAt", "updated_at"}));
  return rule;
}

Json AccountDomainRule::toJson() const {
  Json json = Json::object();
  json["id"] = id;
  json["domain"] = domain;
  json["displayDomain"] = displayDomain;
  json["action"] = action.apiValue();
  // An unset time is left out of the object instead of being written as null.
  if (createdAt)
    json["createdAt"] = createdAt->toUtc().toIso8601String();
  if (updatedAt)
    json["updatedAt"] = updatedAt->toUtc().toIso8601String();
  return json;
}

// AccountRoutingSnapshot

AccountRoutingSnapshot AccountRoutingSnapshot::fromJson(const Json& value) {
  if (!value.is_object())
    return empty();
  const Json& preferencesMember = detail::valueAt(value, "preferences");
  // The preferences may sit in their own object or directly at the top level; without a
  // `preferences` object the value itself is searched.
  const Json& prefs = preferencesMember.is_object() ? preferencesMember : value;
  AccountRoutingSnapshot snapshot;
  snapshot.defaultAction =
      RoutingAction::parse(detail::valueAtFirst(prefs, {"defaultAction", "default_action"}));
  const Json& topRevision = detail::valueAt(value, "revision");
  // A top-level revision wins over the one inside the preferences, which is read when the first is
  // absent or null.
  snapshot.revision =
      detail::_toInt(topRevision.is_null() ? detail::valueAt(prefs, "revision") : topRevision);
  const Json& rules = detail::valueAt(value, "rules");
  if (rules.is_array()) {
    snapshot.rules.reserve(rules.size());
    for (const Json& rule : rules)
      snapshot.rules.push_back(AccountDomainRule::fromJson(rule));
  }
  return snapshot;
}

Json AccountRoutingSnapshot::toJson() const {
  // Written flat, without a `preferences` object; `fromJson` then takes the top level as the
  // preferences, so this form can be read back.
  Json json = Json::object();
  json["defaultAction"] = defaultAction.apiValue();
  json["revision"] = revision;
  Json list = Json::array();
  for (const auto& rule : rules)
    list.push_back(rule.toJson());
  json["rules"] = std::move(list);
  return json;
}

std::vector<AccountDomainRule> AccountRoutingSnapshot::sortedRules() const {
  // The sort keys are computed once per rule rather than in each comparison. The pointers lead
  // into `rules`, which must not change until the sorted copy is made.
  struct Keyed {
    int dots;
    std::u16string units;
    const AccountDomainRule* rule;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rules.size());
  for (const auto& rule : rules) {
    keyed.push_back({countDots(rule.domain), detail::toUtf16(rule.domain), &rule});
  }
  // For example "a.b.example.com" with three dots comes before "example.com" with one, and
  // "example.com" before the shorter "test.com". Rules with equal domains keep their received
  // order, which `match` relies on for its tie rule.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.dots != b.dots)
      return a.dots > b.dots;
    if (a.units.size() != b.units.size())
      return a.units.size() > b.units.size();
    return a.units < b.units;
  });
  std::vector<AccountDomainRule> sorted;
  sorted.reserve(keyed.size());
  for (const auto& entry : keyed)
    sorted.push_back(*entry.rule);
  return sorted;
}

std::optional<AccountDomainRule> AccountRoutingSnapshot::match(std::string_view host) const {
  // Only the host is normalised here; rule domains are compared as stored, so they match when they
  // are already in the same lower-case ASCII form.
  const std::string normalized = normalizeRoutingHost(host);
  if (normalized.empty())
    return std::nullopt;
  // The first match in `sortedRules` order, found without sorting: every matching domain is a
  // suffix of the host, so a longer one also has at least as many dots, and two of the same
  // length are the same domain (the earlier rule wins, as the stable sort keeps it first).
  const AccountDomainRule* best = nullptr;
  for (const auto& rule : rules) {
    const std::string& domain = rule.domain;
    const bool matches = normalized == domain ||
                         (normalized.size() > domain.size() && normalized.ends_with(domain) &&
                          normalized[normalized.size() - domain.size() - 1] == '.');
    if (matches && (best == nullptr || domain.size() > best->domain.size()))
      best = &rule;
  }
  if (best == nullptr)
    return std::nullopt;
  return *best;
}

AccountRoutingSnapshot
AccountRoutingSnapshot::withApplicationRules(std::vector<ApplicationRoutingRule> list) const {
  AccountRoutingSnapshot copy = *this;
  copy.applicationRules = std::move(list);
  return copy;
}

// ApplicationRoutingRule

ApplicationRoutingRule ApplicationRoutingRule::fromJson(const Json& value) {
  if (!value.is_object())
    throw base::FormatError(std::string(kInvalidApplicationRule));
  // The path is normalised before the process name is taken from it: "/usr//bin/foo" becomes
  // "/usr/bin/foo" and yields "foo" when no name is given.
  std::string path = normalizeLinuxApplicationPath(
      textOr(detail::valueAtFirst(value, {"executablePath", "executable_path"}), ""));
  std::string processName =
      detail::trimText(textOr(detail::valueAtFirst(value, {"processName", "process_name"}), ""));
  if (processName.empty())
    processName = linuxProcessNameFromPath(path);
  // Runs after the fallback, so a given name and a derived one meet the same rules. A path such as
  // "/usr/bin/" with no name derives an empty one and is refused; so is a relative path.
  if (!path.starts_with('/') || !isValidLinuxProcessName(processName)) {
    throw base::FormatError(std::string(kInvalidApplicationRule));
  }
  std::string displayName =
      detail::trimText(textOr(detail::valueAtFirst(value, {"displayName", "display_name"}), ""));
  if (displayName.empty())
    displayName = processName;
  return {std::move(displayName), std::move(path), std::move(processName),
          RoutingAction::parse(detail::valueAt(value, "action"))};
}

ApplicationRoutingRule
ApplicationRoutingRule::fromApplication(const LinuxApplicationInfo& application,
                                        RoutingAction action) {
  return {detail::trimText(application.displayName),
          normalizeLinuxApplicationPath(application.executablePath),
          detail::trimText(application.processName), action};
}

Json ApplicationRoutingRule::toJson() const {
  Json json = Json::object();
  json["displayName"] = displayName;
  json["executablePath"] = executablePath;
  json["processName"] = processName;
  json["action"] = action.apiValue();
  return json;
}

// Case is kept, so "App" and "app" are different rules.
std::string ApplicationRoutingRule::identity() const {
  return detail::trimText(processName);
}

// RoutingRevisionInfo and RoutingDomainPreview

RoutingRevisionInfo RoutingRevisionInfo::fromJson(const Json& value) {
  if (!value.is_object())
    return {};
  return {detail::_toInt(detail::valueAt(value, "revision")),
          detail::_toBool(detail::valueAt(value, "changed"))};
}

RoutingDomainPreview RoutingDomainPreview::fromJson(const Json& value) {
  if (!value.is_object())
    throw base::FormatError(std::string(kInvalidPreview));
  // Missing members give empty texts here, not an error, so callers have to expect an empty
  // domain.
  return {
      detail::trimText(textOr(detail::valueAtFirst(value, {"domain", "registrableDomain"}), "")),
      detail::trimText(textOr(detail::valueAt(value, "displayDomain"), ""))};
}

// Host and process-name rules

std::string normalizeRoutingHost(std::string_view text) {
  std::string host = detail::trimText(text);
  // One dot is dropped at most. In "example.com.." the second dot remains and leaves an empty last
  // label, which the check at the end refuses.
  if (host.ends_with('.'))
    host.pop_back();
  if (host.empty())
    return {};
  // The converter reads a C string: an embedded NUL would silently cut the name short.
  if (host.find('\0') != std::string::npos)
    return {};
  // STD3 rules are checked on the result below: the library's own STD3 flag drops the
  // offending characters instead of refusing the name ("my_host" would become "myhost").
  char* converted = nullptr;
  int status = idn2_to_ascii_8z(host.c_str(), &converted, IDN2_NONTRANSITIONAL);
  // Takes ownership before the status is looked at, so the library's buffer is released with its
  // own function on every return and on the throw below.
  std::unique_ptr<char, decltype(&idn2_free)> owned(converted, &idn2_free);
  // Running out of memory says nothing about the name, so it is thrown instead of being reported
  // as an unusable host.
  if (status == IDN2_MALLOC)
    throw std::bad_alloc();
  if (status != IDN2_OK || converted == nullptr)
    return {};
  // Lower-casing has to come before the check, which accepts no capitals.
  std::string ascii = detail::lowerText(converted);
  return isStd3DnsName(ascii) ? ascii : std::string();
}

bool isValidLinuxProcessName(std::string_view text) {
  std::string name = detail::trimText(text);
  // The length is counted in UTF-16 units, not bytes, so a name with non-ASCII letters may take
  // more than 255 bytes and still pass.
  std::size_t length = detail::utf16Length(name);
  if (length < 1 || length > kMaxProcessNameLength)
    return false;
  if (name.find_first_of("/,\n\r") != std::string::npos)
    return false;
  // The comparison ignores case, so "Tovira" is refused just like "tovira".
  std::string lower = detail::lowerText(name);
  return std::find(kOwnProcessNames.begin(), kOwnProcessNames.end(), lower) ==
         kOwnProcessNames.end();
}

std::string normalizeLinuxApplicationPath(std::string_view path) {
  std::string trimmed = detail::trimText(path);
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed) {
    // Looks at the last character written, not the last one read, so a run of any length shrinks
    // to one slash: "//usr///bin/" becomes "/usr/bin/". A single trailing slash stays.
    if (c == '/' && !out.empty() && out.back() == '/')
      continue;
    out.push_back(c);
  }
  return out;
}

std::string linuxProcessNameFromPath(std::string_view path) {
  std::string normalized = normalizeLinuxApplicationPath(path);
  std::size_t slash = normalized.rfind('/');
  // Without a slash the whole text is the name; with a trailing slash nothing follows it and the
  // result is empty.
  return detail::trimText(slash == std::string::npos
                              ? std::string_view(normalized)
                              : std::string_view(normalized).substr(slash + 1));
}

} // namespace tovira
