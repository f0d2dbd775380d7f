/*
 * Turns a network-log row into display text: `formatNetworkLogEntry` collects labelled parts in a
 * fixed order, leaves out those the row lacks and joins the rest into one line. Status and rule
 * type are trimmed and lowered before they are compared, while the outbound has to match exactly.
 * The rule text is built in layers, from filling in absent fields, through label and payload, to
 * the joined result.
 */
#include "l10n/network_log_labels.h"

#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "l10n/translations.h"
#include "models/json_readers.h"

namespace tovira {

namespace {

bool isBlank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string trimmed(std::string_view text) {
  return detail::trimText(text);
}

} // namespace

std::string formatNetworkLogEntry(const NetworkLogEntry& row, std::string_view language) {
  std::vector<std::string> parts;
  parts.push_back("[" + row.timeText() + "]");
  parts.push_back(t(language, "Target / Event") + ": " + row.target);
  parts.push_back(t(language, "Outbound") + ": " + networkOutboundLabel(language, row.outbound));
  // A node belongs only to proxied rows, and a name made of blanks counts as absent, so the line
  // never carries an empty node part.
  if (row.outbound == "proxy" && row.nodeName) {
    std::string node = trimmed(*row.nodeName);
    if (!node.empty())
      parts.push_back(t(language, "Node") + ": " + node);
  }
  parts.push_back(t(language, "Matched rule") + ": " + networkRouteReasonText(language, row));
  // The status label is an English key and needs its own pass through `t`; the outbound and rule
  // labels arrive translated.
  parts.push_back(t(language, "Status") + ": " + t(language, networkStatusLabel(row.status)));
  if (row.port && *row.port > 0)
    parts.push_back(t(language, "Port") + ": " + std::to_string(*row.port));
  // A single occurrence carries no mark; a count of 3 adds "x3" at the end.
  if (row.repeatCount > 1)
    parts.push_back("x" + std::to_string(row.repeatCount));
  std::string line;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0)
      line += " | ";
    line += parts[i];
  }
  return line;
}

// Labels

std::string networkOutboundLabel(std::string_view language, std::string_view outbound) {
  if (outbound == "block")
    return t(language, "Blocked");
  if (outbound == "direct")
    return t(language, "Direct");
  if (outbound == "proxy")
    return t(language, "Proxy");
  return t(language, "Unknown");
}

std::string networkStatusLabel(std::string_view status) {
  std::string word = detail::lowerText(trimmed(status));
  if (word == "failed")
    return "Failed";
  if (word == "timeout")
    return "Timeout";
  if (word == "blocked")
    return "Blocked";
  if (word == "success")
    return "Success";
  if (word == "recorded")
    return "Recorded";
  return "Unknown";
}

std::string networkRuleLabel(std::string_view language, std::string_view ruleType) {
  std::string type = trimmed(ruleType);
  if (type.empty())
    return t(language, "Not reported");
  // Case and separators are dropped so that spellings of one type meet: "DOMAIN-SUFFIX" and
  // "domain_suffix" both become "domainsuffix". An entry in the table below must be written in
  // that reduced form, or it can never match.
  std::string normalized;
  for (char c : detail::lowerText(type)) {
    if (c != '-' && c != '_' && !isBlank(c))
      normalized.push_back(c);
  }
  struct Group {
    std::string_view key;
    std::initializer_list<std::string_view> types;
  };
  static const std::array<Group, 6> groups = {{
      {"Application rule",
       {"processname", "processpath", "processnameregex", "processpathregex", "packagename"}},
      {"Domain rule", {"domain", "domainsuffix", "domainkeyword", "domainregex", "geosite"}},
      {"Default rule", {"match", "final"}},
      {"IP rule", {"ipcidr", "ipcidr6", "geoip", "ipsuffix", "srcipcidr"}},
      {"Rule group", {"ruleset"}},
      {"Global mode reason", {"global"}},
  }};
  for (const Group& group : groups) {
    for (std::string_view known : group.types) {
      if (normalized == known)
        return t(language, group.key);
    }
  }
  // An unlisted type is shown as received, trimmed but with its case and separators intact.
  return type;
}

std::string networkRulePayloadText(std::string_view ruleType, std::string_view payload) {
  // The two types tested here drop whatever payload came with them.
  std::string type = detail::lowerText(trimmed(ruleType));
  if (type == "match" || type == "final")
    return {};
  return trimmed(payload);
}

std::string networkRuleText(std::string_view language, std::string_view ruleType,
                            std::string_view payload) {
  std::string label = networkRuleLabel(language, ruleType);
  std::string shown = networkRulePayloadText(ruleType, payload);
  return shown.empty() ? label : label + " · " + shown;
}

// An absent rule type becomes empty text and reads "Not reported"; an absent payload leaves the
// label standing alone.
std::string networkRouteReasonText(std::string_view language, const NetworkLogEntry& row) {
  return networkRuleText(language, row.ruleType.value_or(std::string()),
                         row.rulePayload.value_or(std::string()));
}

} // namespace tovira
