#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/client_manifest.h"
#include "models/protocol_scene.h"
#include "models/proxy_mode.h"
#include "models/routing.h"

namespace tovira {

// The proxy core's configuration file as this client writes it. A pure function of its inputs:
// it returns the whole document or throws a state error, so a bad input never reaches disk. The
// controller secret comes from `runtimeControllerSecret()` unless a caller passes one.
std::string renderTOVIRAServiceConfig(std::string_view controllerAddress, bool allowLan,
                                      std::string_view lanPassword, const ClientManifest& manifest,
                                      int mixedPort, ProxyMode mode,
                                      const AccountRoutingSnapshot& routing, ProtocolScene scene,
                                      std::string_view selectedNodeName, bool tunEnabled);

std::string renderTOVIRAServiceConfig(std::string_view controllerAddress, bool allowLan,
                                      std::string_view lanPassword, const ClientManifest& manifest,
                                      int mixedPort, ProxyMode mode,
                                      const AccountRoutingSnapshot& routing, ProtocolScene scene,
                                      std::string_view selectedNodeName, bool tunEnabled,
                                      std::string_view controllerSecret);

// The secret every configuration of this run carries: 32 random bytes as 64 lower-case hex
// digits, made at first use and kept for the life of the process.
const std::string& runtimeControllerSecret();

namespace detail {

// A YAML double-quoted scalar holding exactly `text`. Everything YAML would read as structure
// or fold is escaped (backslash, quote, line breaks, tabs, every C0/C1 control, DEL, the Unicode
// line and paragraph separators, the byte-order mark, U+FFFE and U+FFFF), so text from a
// subscription can never add a key, a proxy or a rule, nor make the core refuse the file. Invalid
// UTF-8 is refused with a state error.
std::string _yamlQuote(std::string_view text);

// `text` bare when it is a plain token that YAML reads back unchanged as a string, else quoted.
std::string _yamlToken(std::string_view text);

// A group's probe URL: bare when it is a plain http(s) URL YAML reads back unchanged, else quoted.
std::string _yamlUrl(std::string_view url);

std::vector<ManifestNode> _validatedManifestNodes(const std::vector<ManifestNode>& nodes);
std::string _canonicalSelectedNodeName(std::string_view selectedName,
                                       const std::vector<std::string>& nodeNames);

// Whether `host` can stand in a rule line as is: letters, digits, "-", "_" and "." only.
bool isRuleSafeHost(std::string_view host);

} // namespace detail

} // namespace tovira
