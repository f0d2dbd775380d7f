#pragma once

#include <optional>
#include <string_view>

namespace tovira {

// How traffic reaches the core: routing rules decide, everything through the node, or a TUN
// device captures all traffic. Stored by `name`.
enum class ProxyMode { rule, global, tunnel };

std::string_view name(ProxyMode mode);

// Reads stored modes, tray requests and update-resume records; never fails.
struct ProxyModeCodec {
  // "global" and "tunnel"/"tun" (any case, blanks around); anything else is `rule`.
  static ProxyMode parse(std::optional<std::string_view> text);
};

// The mode word of the core configuration for a proxy mode.
struct ProxyModeLabel {
  // "global" for `global`; "rule" for `rule` and for `tunnel` (TUN routes by the rules too).
  static std::string_view coreMode(ProxyMode mode);
};

} // namespace tovira
