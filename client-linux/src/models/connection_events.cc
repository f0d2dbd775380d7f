/*
 * Turns one TCP or UDP log line of the proxy core into a structured connection record, and gives
 * log entries their merge key, clock text and changed copies. The parser cuts a line at fixed
 * marks: first the arrow, then either the error mark or the last "using" mark, and last the rule
 * mark inside the target. The pieces go to small helpers for endpoint, rule and chain. A failed
 * dial names its proxy and rule before the arrow, so those come from the prefix instead. A line
 * that lacks a needed mark or a destination gives no record.
 */
#include "models/connection_events.h"

#include <array>
#include <ctime>

#include <gio/gio.h>

#include "models/json_readers.h"

namespace tovira {

namespace {

// The blanks are part of the marks, so the same word glued to other text does not split a line.
constexpr std::string_view kArrow = " --> ";
constexpr std::string_view kErrorMark = " error: ";
constexpr std::string_view kUsingMark = " using ";
constexpr std::string_view kMatchMark = " match ";
constexpr std::string_view kNoRuleMark = " doesn't match any rule";
constexpr std::string_view kDialMark = "] dial ";
constexpr std::string_view kDialMatchMark = " (match ";

bool isBlank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Index of the "open" that balances the "close" ending `text`, or npos when they do not
// balance. Names may hold brackets of their own ("[IPLC] HK 01"), so the last group is found
// from its end rather than from the first opening bracket.
std::size_t balancedOpening(std::string_view text, char open, char close) {
  // Scanning backwards, the depth reaches 0 at the partner of the last bracket: in "PROXY[[IPLC]
  // HK 01]" it goes 1, 2, 1, 0 and the result is 5. This relies on `text` ending with `close`;
  // both callers check that first.
  int depth = 0;
  for (std::size_t i = text.size(); i-- > 0;) {
    if (text[i] == close) {
      ++depth;
    } else if (text[i] == open && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The proxy of a failed dial written without its rule: "PROXY SOURCE", where the source is an
// address, optionally followed by "(process, uid=N)" (which may hold blanks), or "Mihomo".
std::string dropSourceDetail(std::string_view text) {
  if (text.ends_with(')')) {
    std::size_t open = balancedOpening(text, '(', ')');
    if (open != std::string_view::npos && open > 0 && !isBlank(text[open - 1])) {
      text = text.substr(0, open);
    }
  }
  std::size_t blank = text.find_last_of(" \t\n\v\f\r");
  if (blank == std::string_view::npos)
    return std::string(text);
  std::string_view source = text.substr(blank + 1);
  std::string proxy = detail::trimText(text.substr(0, blank));
  // An unknown source address prints as "invalid IP:port".
  if (source.starts_with("IP:") && proxy.ends_with(" invalid")) {
    // The last blank splits "PROXY invalid IP:port" into "PROXY invalid" and "IP:port"; the 8
    // characters removed are " invalid".
    proxy = detail::trimText(std::string_view(proxy).substr(0, proxy.size() - 8));
  }
  return proxy;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  return detail::parseIntText(text);
}

// Local time of a millisecond timestamp.
std::tm localTime(std::int64_t milliseconds) {
  // Division truncates toward zero, so a negative remainder takes one more second off: -1 ms
  // belongs to second -1, not 0.
  std::int64_t seconds = milliseconds / 1000 - (milliseconds % 1000 < 0 ? 1 : 0);
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  localtime_r(&time, &parts);
  return parts;
}

std::string twoDigits(int value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

} // namespace

namespace detail {

std::optional<MihomoEndpoint> _parseMihomoEndpoint(std::string_view text) {
  std::string endpoint = lowerText(trimText(text));
  if (endpoint.empty())
    return std::nullopt;
  MihomoEndpoint result;
  std::size_t close = endpoint.find(']');
  // With `close` at 2 or more the brackets hold at least one character. "[2001:db8::1]:443" gives
  // the host without brackets and port 443; a port that does not parse becomes 0.
  if (endpoint.front() == '[' && close != std::string::npos && close >= 2) {
    result.host = endpoint.substr(1, close - 1);
    if (close + 1 < endpoint.size() && endpoint[close + 1] == ':') {
      result.port = parseInteger(std::string_view(endpoint).substr(close + 2)).value_or(0);
    }
  } else {
    std::size_t colon = endpoint.rfind(':');
    std::optional<std::int64_t> port;
    // Exactly one colon may separate a port. A bare IPv6 address has several and stays whole as
    // the host, as does a name whose port does not parse.
    if (colon != std::string::npos && colon > 0 && endpoint.find(':') == colon) {
      port = parseInteger(std::string_view(endpoint).substr(colon + 1));
    }
    if (port) {
      result.host = endpoint.substr(0, colon);
      result.port = *port;
    } else {
      result.host = endpoint;
    }
  }
  if (result.host.empty())
    return std::nullopt;
  return result;
}

MihomoRule _parseMihomoRule(std::string_view text) {
  std::string rule = trimText(text);
  if (rule.empty())
    return {};
  std::size_t paren = rule.find('(');
  if (paren != std::string::npos && paren > 0 && rule.ends_with(')')) {
    return {trimText(std::string_view(rule).substr(0, paren)),
            trimText(std::string_view(rule).substr(paren + 1, rule.size() - paren - 2))};
  }
  std::size_t slash = rule.find('/');
  if (slash != std::string::npos && slash > 0) {
    return {trimText(std::string_view(rule).substr(0, slash)),
            trimText(std::string_view(rule).substr(slash + 1))};
  }
  return {std::move(rule), {}};
}

// Lists the bracketed name first and the group around it second: "PROXY[HK 01]" gives "HK 01",
// then "PROXY".
std::vector<std::string> _parseMihomoChains(std::string_view text) {
  std::string chain = trimText(text);
  if (chain.empty())
    return {};
  if (chain.ends_with(']')) {
    std::size_t open = balancedOpening(chain, '[', ']');
    // An opening bracket at index 0 means there is no group in front, so a name such as "[HK]"
    // stays one entry.
    if (open != std::string::npos && open > 0) {
      std::vector<std::string> names;
      for (std::string name :
           {trimText(std::string_view(chain).substr(open + 1, chain.size() - open - 2)),
            trimText(std::string_view(chain).substr(0, open))}) {
        if (!name.empty())
          names.push_back(std::move(name));
      }
      return names;
    }
  }
  return {std::move(chain)};
}

MihomoFailedPrefix _parseFailedMihomoPrefix(std::string_view prefix) {
  std::size_t dial = prefix.find(kDialMark);
  if (dial == std::string_view::npos)
    return {};
  std::string text = trimText(prefix.substr(dial + kDialMark.size()));
  MihomoFailedPrefix result;
  std::size_t match = text.find(kDialMatchMark);
  if (match != std::string::npos) {
    std::size_t ruleStart = match + kDialMatchMark.size();
    // When the closing parenthesis is missing, the rest of the text is taken as the rule.
    std::size_t ruleEnd = text.find(')', ruleStart);
    result.ruleText = trimText(std::string_view(text).substr(
        ruleStart, ruleEnd == std::string::npos ? std::string::npos : ruleEnd - ruleStart));
    // Group names hold blanks ("TOVIRA · HK 01 · 自动"): the proxy is all text before the rule.
    result.chainText = trimText(std::string_view(text).substr(0, match));
  } else {
    result.chainText = dropSourceDetail(text);
  }
  return result;
}

bool _runtimeConnectionIPAddress(std::string_view host) {
  // A name with a port that did not parse ("example.com:abc") holds a ":" as well; only a real
  // IPv6 literal counts as an address.
  if (host.find(':') != std::string_view::npos) {
    return g_hostname_is_ip_address(std::string(host).c_str());
  }
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view part =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::optional<std::int64_t> number = parseInteger(part);
    if (!number || *number < 0 || *number > 255)
      return false;
    ++parts;
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  return parts == 4;
}

} // namespace detail

std::optional<RuntimeConnectionInfo> RuntimeConnectionInfo::fromMihomoLog(std::string_view line,
                                                                          std::string id) {
  // The views below point into this string, so it must stay alive and unchanged until parsing
  // ends.
  std::string trimmed = detail::trimText(line);
  std::string_view text = trimmed;
  if (!text.starts_with("[TCP]") && !text.starts_with("[UDP]"))
    return std::nullopt;
  std::size_t arrow = text.find(kArrow);
  if (arrow == std::string_view::npos)
    return std::nullopt;
  std::string_view prefix = text.substr(0, arrow);
  std::string_view rest = text.substr(arrow + kArrow.size());

  std::string_view targetPart;
  std::string chainText;
  std::string fallbackRuleText;
  std::string error;
  // The first error mark wins, so a message that repeats the mark is kept whole. This is tested
  // before "using" because the message is free text and may hold that word.
  if (std::size_t errorAt = rest.find(kErrorMark); errorAt != std::string_view::npos) {
    targetPart = rest.substr(0, errorAt);
    error = detail::trimText(rest.substr(errorAt + kErrorMark.size()));
    detail::MihomoFailedPrefix failed = detail::_parseFailedMihomoPrefix(prefix);
    chainText = std::move(failed.chainText);
    fallbackRuleText = std::move(failed.ruleText);
  } else {
    std::size_t usingAt = rest.rfind(kUsingMark);
    if (usingAt == std::string_view::npos)
      return std::nullopt;
    targetPart = rest.substr(0, usingAt);
    chainText = detail::trimText(rest.substr(usingAt + kUsingMark.size()));
  }

  // "doesn't match any rule" holds " match " too, so it is looked for first.
  std::string_view endpointText = targetPart;
  std::string ruleText;
  if (std::size_t noRule = targetPart.find(kNoRuleMark); noRule != std::string_view::npos) {
    endpointText = targetPart.substr(0, noRule);
  } else if (std::size_t matchAt = targetPart.find(kMatchMark); matchAt != std::string_view::npos) {
    endpointText = targetPart.substr(0, matchAt);
    ruleText = detail::trimText(targetPart.substr(matchAt + kMatchMark.size()));
  }

  std::optional<detail::MihomoEndpoint> endpoint = detail::_parseMihomoEndpoint(endpointText);
  if (!endpoint)
    return std::nullopt;
  // A rule found beside the target takes precedence; the one from the dial prefix fills in only
  // when that is empty.
  detail::MihomoRule rule =
      detail::_parseMihomoRule(ruleText.empty() ? fallbackRuleText : ruleText);

  RuntimeConnectionInfo info;
  info.id = std::move(id);
  // The host fills one of the two fields, never both, and is moved out only after the test has
  // read it.
  if (detail::_runtimeConnectionIPAddress(endpoint->host)) {
    info.destinationIP = std::move(endpoint->host);
  } else {
    info.host = std::move(endpoint->host);
  }
  info.destinationPort = endpoint->port;
  info.chains = detail::_parseMihomoChains(chainText);
  info.rule = std::move(rule.type);
  info.rulePayload = std::move(rule.payload);
  info.metadata["runtimeLog"] = trimmed;
  info.error = std::move(error);
  return info;
}

// NetworkLogEntry

NetworkLogEntry NetworkLogEntry::copyWith(const Changes& changes) const {
  NetworkLogEntry copy = *this;
  // Assigned without a presence test, unlike the fields below, so the old detail is never carried
  // over from this entry.
  copy.detail = changes.detail;
  if (changes.timestamp)
    copy.timestamp = *changes.timestamp;
  if (changes.uploadBytes)
    copy.uploadBytes = changes.uploadBytes;
  if (changes.downloadBytes)
    copy.downloadBytes = changes.downloadBytes;
  if (changes.repeatCount)
    copy.repeatCount = *changes.repeatCount;
  return copy;
}

// Entries that differ only in time, byte counts, repeat count, detail or letter case get the same
// key. A missing optional counts as empty but keeps its separator, as in "example.com|proxy|hk
// 01|||rule|ok", so later parts do not shift.
std::string NetworkLogEntry::mergeKey() const {
  const std::array<std::string_view, 7> parts = {
      target,
      outbound,
      nodeName ? std::string_view(*nodeName) : std::string_view(),
      ruleType ? std::string_view(*ruleType) : std::string_view(),
      rulePayload ? std::string_view(*rulePayload) : std::string_view(),
      mode,
      status};
  std::string key;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0)
      key += '|';
    key += detail::lowerText(parts[i]);
  }
  return key;
}

// Uses the time zone of the machine and drops the milliseconds: 3661000 reads "01:01:01" where
// local time is UTC.
std::string NetworkLogEntry::timeText() const {
  std::tm parts = localTime(timestamp);
  return twoDigits(parts.tm_hour) + ":" + twoDigits(parts.tm_min) + ":" + twoDigits(parts.tm_sec);
}

} // namespace tovira
