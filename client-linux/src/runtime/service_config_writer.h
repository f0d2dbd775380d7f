#pragma once

// The last stage of the core configuration: the document. Its stages, one file each:
// checked nodes (checked_nodes) -> proxies (proxy_rendering) -> groups (proxy_group_rendering)
// -> rules (rule_rendering) -> the document (here), all writing through yaml_emission.

#include <string>
#include <string_view>
#include <vector>

#include "models/client_manifest.h"
#include "models/protocol_scene.h"
#include "models/proxy_mode.h"
#include "models/routing.h"
#include "runtime/checked_nodes.h"
#include "runtime/rule_rendering.h"
#include "runtime/yaml_emission.h"

namespace tovira {

// A rendered configuration and what it left out: nodes and groups the core would have refused,
// and members that would have closed a loop of groups, each as a sentence the user can read.
struct TOVIRAServiceConfigRendering {
  std::string text;
  std::vector<std::string> leftOut;
};

// The proxy core's configuration file as this client writes it. A pure function of its inputs:
// it returns the whole document or throws a state error, so a bad input never reaches disk. The
// controller secret comes from `runtimeControllerSecret()` unless a caller passes one. What it
// leaves out is logged.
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

// The same, handing what was left out to the caller as well (and not logging it).
TOVIRAServiceConfigRendering renderTOVIRAServiceConfigReport(
    std::string_view controllerAddress, bool allowLan, std::string_view lanPassword,
    const ClientManifest& manifest, int mixedPort, ProxyMode mode,
    const AccountRoutingSnapshot& routing, ProtocolScene scene, std::string_view selectedNodeName,
    bool tunEnabled, std::string_view controllerSecret);

// The secret every configuration of this run carries: 32 random bytes as 64 lower-case hex
// digits, made at first use and kept for the life of the process.
const std::string& runtimeControllerSecret();

} // namespace tovira
