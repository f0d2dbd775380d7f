/*
 * Builds the proxy group for a node and scene, and reads a proxy's physical protocol back out of
 * its name. The two directions meet in the switch check: it classifies the previous and current
 * selection by name and reports a change only when both are recognized and differ. The monitoring
 * baseline is a made-up proxy name meant to serve as the first previous selection. Apart from
 * plans and exceptions, which hold their own data, nothing here keeps state between calls.
 */
#include "models/protocol_scene.h"

#include <functional>

#include "models/enum_names.h"
#include "models/json_readers.h"

namespace tovira {

namespace {

// These words are both stored and parsed back, so renaming one makes values saved under the old
// word read as automatic.
constexpr EnumNames<ProtocolScene, 3> kProtocolSceneNames = {{
    {ProtocolScene::automatic, "automatic"},
    {ProtocolScene::dedicated, "dedicated"},
    {ProtocolScene::game, "game"},
}};

// The scene's word in the names of the core's proxy groups.
constexpr EnumNames<ProtocolScene, 3> kProtocolSceneGroupLabels = {{
    {ProtocolScene::automatic, "自动"},
    {ProtocolScene::dedicated, "专线"},
    {ProtocolScene::game, "游戏"},
}};

constexpr EnumNames<PhysicalProxyProtocol, 2> kPhysicalProxyProtocolNames = {{
    {PhysicalProxyProtocol::vlessReality, "vlessReality"},
    {PhysicalProxyProtocol::hysteria2, "hysteria2"},
}};

constexpr EnumNames<ProtocolSceneGroupType, 2> kProtocolSceneGroupTypeNames = {{
    {ProtocolSceneGroupType::fallback, "fallback"},
    {ProtocolSceneGroupType::select, "select"},
}};

std::string_view sceneLabel(ProtocolScene scene) {
  return enumName(kProtocolSceneGroupLabels, scene);
}

// The shifted seed is mixed into each step, so the result depends on order: members {a, b} and {b,
// a} normally hash differently, in line with `==`.
void combineHash(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::string rollbackText(const std::exception_ptr& changeError,
                         const std::exception_ptr& rollbackError) {
  return "Protocol scene change failed: " + base::describeException(changeError) +
         "; rollback failed: " + base::describeException(rollbackError);
}

} // namespace

std::string_view name(ProtocolScene scene) {
  return enumName(kProtocolSceneNames, scene);
}

std::string_view name(PhysicalProxyProtocol protocol) {
  return enumName(kPhysicalProxyProtocolNames, protocol);
}

std::string_view name(ProtocolSceneGroupType type) {
  return enumName(kProtocolSceneGroupTypeNames, type);
}

ProtocolScene ProtocolSceneCodec::parse(std::optional<std::string_view> text) {
  return enumFromLenientText(kProtocolSceneNames, text, ProtocolScene::automatic);
}

bool ProtocolScenePlan::operator==(const ProtocolScenePlan& other) const {
  return groupName_ == other.groupName_ && groupType_ == other.groupType_ &&
         detail::_sameStringList(members_, other.members_);
}

// Covers the same three fields as `==`. A field added here but not there could give equal plans
// different hashes and break hashed containers.
std::size_t ProtocolScenePlan::hash() const {
  std::size_t seed = std::hash<std::string>{}(groupName_);
  combineHash(seed, static_cast<std::size_t>(groupType_));
  for (const std::string& member : members_)
    combineHash(seed, std::hash<std::string>{}(member));
  return seed;
}

ProtocolScenePlan ProtocolScenePolicy::plan(std::string_view nodeName,
                                            const ProtocolScenePhysicalProxies& proxies,
                                            ProtocolScene scene) {
  std::string groupName = "TOVIRA · ";
  groupName += nodeName;
  groupName += " · ";
  groupName += sceneLabel(scene);
  switch (scene) {
  case ProtocolScene::dedicated:
    return {std::move(groupName), ProtocolSceneGroupType::select, {proxies.vlessReality}};
  case ProtocolScene::game:
    return {std::move(groupName), ProtocolSceneGroupType::select, {proxies.hysteria2}};
  case ProtocolScene::automatic:
    // Automatic shares the return below with any value outside the enumeration, so the function
    // always has a plan to give.
    break;
  }
  return {std::move(groupName),
          ProtocolSceneGroupType::fallback,
          {proxies.vlessReality, proxies.hysteria2}};
}

std::optional<PhysicalProxyProtocol>
ProtocolScenePolicy::physicalProtocolForProxyName(std::string_view name) {
  // Lowering the name first lets one search find "VLESS", as the baseline spells it, as well as
  // "vless".
  const std::string lowered = detail::lowerText(name);
  if (lowered.find("hysteria2") != std::string::npos)
    return PhysicalProxyProtocol::hysteria2;
  if (lowered.find("vless") != std::string::npos)
    return PhysicalProxyProtocol::vlessReality;
  return std::nullopt;
}

std::optional<ProtocolSceneTransition> ProtocolScenePolicy::transition(std::string_view previous,
                                                                       std::string_view current) {
  // An empty previous name means there is nothing to compare with, so a first selection is no
  // switch.
  if (previous.empty() || previous == current)
    return std::nullopt;
  const auto from = physicalProtocolForProxyName(previous);
  const auto to = physicalProtocolForProxyName(current);
  // From "A · VLESS" to "A · Hysteria2" gives a switch, while "A · VLESS" to "B · VLESS" or to a
  // name with neither word gives none.
  if (!from || !to || *from == *to)
    return std::nullopt;
  return ProtocolSceneTransition{*from, *to};
}

std::string ProtocolScenePolicy::automaticMonitoringBaseline(std::string_view nodeName) {
  const std::string_view trimmed = detail::trimView(nodeName);
  // A blank node name gives an empty baseline, which `transition` takes as no previous selection.
  if (trimmed.empty())
    return {};
  // The suffix must keep a word that `physicalProtocolForProxyName` recognizes, or the first move
  // to Hysteria2 would go unreported.
  return std::string(trimmed) + " · VLESS";
}

// The base is built before the members, so both texts are made while the parameters still hold the
// exceptions; the moves come afterwards.
ProtocolSceneRollbackException::ProtocolSceneRollbackException(std::exception_ptr changeError,
                                                               std::exception_ptr rollbackError)
    : base::Error(rollbackText(changeError, rollbackError),
                  rollbackText(changeError, rollbackError)),
      changeError_(std::move(changeError)), rollbackError_(std::move(rollbackError)) {}

} // namespace tovira
