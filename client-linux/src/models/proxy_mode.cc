/*
 * Turns proxy modes into text and back through one name table, so writing and reading share the
 * same words, and separately reduces the three modes to the two words the core configuration
 * takes.
 */
#include "models/proxy_mode.h"

#include "models/enum_names.h"

namespace tovira {

namespace {

constexpr EnumNames<ProxyMode, 3> kProxyModeNames = {{
    {ProxyMode::rule, "rule"},
    {ProxyMode::global, "global"},
    {ProxyMode::tunnel, "tunnel", {"tun"}},
}};

} // namespace

std::string_view name(ProxyMode mode) {
  return enumName(kProxyModeNames, mode);
}

ProxyMode ProxyModeCodec::parse(std::optional<std::string_view> text) {
  return enumFromLenientText(kProxyModeNames, text, ProxyMode::rule);
}

std::string_view ProxyModeLabel::coreMode(ProxyMode mode) {
  return mode == ProxyMode::global ? "global" : "rule";
}

} // namespace tovira
