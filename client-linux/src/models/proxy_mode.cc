#include "models/proxy_mode.h"

#include "models/json_readers.h"

namespace tovira {

std::string_view name(ProxyMode mode) {
  switch (mode) {
  case ProxyMode::global:
    return "global";
  case ProxyMode::tunnel:
    return "tunnel";
  case ProxyMode::rule:
    break;
  }
  return "rule";
}

ProxyMode ProxyModeCodec::parse(std::optional<std::string_view> text) {
  const std::string word = detail::lowerText(detail::trimView(text.value_or("")));
  if (word == "global")
    return ProxyMode::global;
  if (word == "tunnel" || word == "tun")
    return ProxyMode::tunnel;
  return ProxyMode::rule;
}

std::string_view ProxyModeLabel::coreMode(ProxyMode mode) {
  return mode == ProxyMode::global ? "global" : "rule";
}

} // namespace tovira
