#pragma once

// The fourth stage of the core configuration: the rules. Our own processes and local networks
// go direct, then every node's server (so traffic to a node never loops back into the proxy),
// then the application rules, the account's domain rules in rule mode, and the final match.

#include <string_view>
#include <vector>

#include "models/proxy_mode.h"
#include "models/routing.h"
#include "runtime/proxy_rendering.h"
#include "runtime/yaml_emission.h"

namespace tovira::detail {

// Whether `host` can stand in a rule line as is: a real host name (see `_isHostName`).
bool isRuleSafeHost(std::string_view host);

// Appends "rules:" and every rule.
void _renderRules(YamlDocument& doc, const std::vector<NodeProtocolPhysicalProxies>& nodes,
                  const AccountRoutingSnapshot& routing, ProxyMode mode);

} // namespace tovira::detail
