#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"

namespace tovira {

struct LinuxApplicationInfo;

// Where a routing rule sends its traffic. Stored and sent as the upper-case name.
class RoutingAction {
public:
  enum Value : std::uint8_t { proxy, direct };

  constexpr RoutingAction(Value value = proxy) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // "DIRECT" in any case and with surrounding blanks gives direct; anything else proxy.
  // Texts convert implicitly, so `parse("direct")` works as well.
  static RoutingAction parse(const nlohmann::ordered_json& value);

  // "PROXY" or "DIRECT".
  std::string apiValue() const;
  // What a rule's switch turns it into.
  constexpr RoutingAction toggled() const { return value_ == proxy ? direct : proxy; }

private:
  Value value_;
};

// One domain rule of the account, as the service keeps it.
struct AccountDomainRule {
  std::int64_t id = 0;
  std::string domain;
  std::string displayDomain;
  RoutingAction action;
  std::optional<base::DateTime> createdAt;
  std::optional<base::DateTime> updatedAt;

  // Throws base::FormatError "invalid routing rule" for a non-object or a blank domain.
  static AccountDomainRule fromJson(const nlohmann::ordered_json& value);
  nlohmann::ordered_json toJson() const;

  bool operator==(const AccountDomainRule&) const = default;
};

// One per-application rule of this device; kept only in the device's preferences.
struct ApplicationRoutingRule {
  std::string displayName;
  std::string executablePath;
  std::string processName;
  RoutingAction action;

  // Throws base::FormatError "invalid application routing rule".
  static ApplicationRoutingRule fromJson(const nlohmann::ordered_json& value);
  // Takes the application's fields as they are; the application lists only make valid ones.
  static ApplicationRoutingRule fromApplication(const LinuxApplicationInfo& application,
                                                RoutingAction action);
  nlohmann::ordered_json toJson() const;

  // Two rules with the same identity (the trimmed process name) are the same rule.
  std::string identity() const;

  bool operator==(const ApplicationRoutingRule&) const = default;
};

// The routing state of an account: default action, revision, the domain rules in the order
// received, and the device's application rules, which travel beside them but never in the JSON.
struct AccountRoutingSnapshot {
  RoutingAction defaultAction;
  std::int64_t revision = 0;
  std::vector<AccountDomainRule> rules;
  std::vector<ApplicationRoutingRule> applicationRules;

  static AccountRoutingSnapshot empty() { return {}; }

  // A non-object gives the empty snapshot; one bad rule fails the whole read with its error.
  static AccountRoutingSnapshot fromJson(const nlohmann::ordered_json& value);
  nlohmann::ordered_json toJson() const;

  // The rules most specific first: more dots, then longer, then by UTF-16 code units.
  std::vector<AccountDomainRule> sortedRules() const;
  // The rule that applies to `host`, or none (the default action is then the caller's).
  std::optional<AccountDomainRule> match(std::string_view host) const;

  AccountRoutingSnapshot withApplicationRules(std::vector<ApplicationRoutingRule> rules) const;

  bool operator==(const AccountRoutingSnapshot&) const = default;
};

// The service's answer to a change of the rules.
struct RoutingRevisionInfo {
  std::int64_t revision = 0;
  bool changed = false;

  static RoutingRevisionInfo fromJson(const nlohmann::ordered_json& value);
  bool operator==(const RoutingRevisionInfo&) const = default;
};

// The service's preview of a domain before it becomes a rule.
struct RoutingDomainPreview {
  std::string domain;
  std::string displayDomain;

  // Throws base::FormatError "invalid routing preview" for a non-object.
  static RoutingDomainPreview fromJson(const nlohmann::ordered_json& value);
  bool operator==(const RoutingDomainPreview&) const = default;
};

// A host name in the form rules are compared in: trimmed, one trailing dot dropped, converted
// to ASCII under UTS #46 (non-transitional, STD3 rules, hyphen checks, DNS length limits) and
// lower-cased. A name that cannot be converted gives the empty text.
std::string normalizeRoutingHost(std::string_view text);

// A process name rules may name: 1 to 255 characters once trimmed, no "/", ",", CR or LF, and
// none of this system's own processes.
bool isValidLinuxProcessName(std::string_view text);

// The path trimmed with every run of "/" collapsed; a blank path gives the empty text.
std::string normalizeLinuxApplicationPath(std::string_view path);
// The last part of the normalised path, trimmed.
std::string linuxProcessNameFromPath(std::string_view path);

} // namespace tovira
