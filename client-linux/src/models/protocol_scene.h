#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace tovira {

// Which protocol variants of a node the core may use: both physical protocols with fallback,
// VLESS/REALITY only, or Hysteria2 only. Stored by `name`.
enum class ProtocolScene { automatic, dedicated, game };

// The two physical protocols scenes choose between; `vlessReality` is the primary one.
enum class PhysicalProxyProtocol { vlessReality, hysteria2 };

// Kind of a scene's proxy group; the configuration writer prints it by `name`.
enum class ProtocolSceneGroupType { fallback, select };

std::string_view name(ProtocolScene scene);
std::string_view name(PhysicalProxyProtocol protocol);
std::string_view name(ProtocolSceneGroupType type);

struct ProtocolSceneCodec {
  // "dedicated" and "game" (any case, blanks around); anything else is `automatic`.
  static ProtocolScene parse(std::optional<std::string_view> text);
};

// One node's proxy names in the core configuration, per physical protocol; empty when the node
// has no proxy of that protocol.
struct ProtocolScenePhysicalProxies {
  std::string vlessReality;
  std::string hysteria2;

  bool operator==(const ProtocolScenePhysicalProxies&) const = default;
};

// The core proxy group of one scene: its name, kind and member proxies in order.
class ProtocolScenePlan {
public:
  ProtocolScenePlan(std::string groupName, ProtocolSceneGroupType groupType,
                    std::vector<std::string> members)
      : groupName_(std::move(groupName)), groupType_(groupType), members_(std::move(members)) {}

  const std::string& groupName() const { return groupName_; }
  ProtocolSceneGroupType groupType() const { return groupType_; }
  const std::vector<std::string>& members() const { return members_; }

  // Equal names, kinds and members in the same order.
  bool operator==(const ProtocolScenePlan& other) const;
  // Consistent with ==: combines the name, the kind and every member in order.
  std::size_t hash() const;

private:
  std::string groupName_;
  ProtocolSceneGroupType groupType_;
  std::vector<std::string> members_;
};

// A switch of the automatic scene from one physical protocol to the other.
struct ProtocolSceneTransition {
  PhysicalProxyProtocol from;
  PhysicalProxyProtocol to;

  bool operator==(const ProtocolSceneTransition&) const = default;
};

// The one rule set, shared by the configuration writer, the runtime controller and the
// application controller, for naming and building a scene's proxy group and for telling which
// physical protocol a proxy serves.
struct ProtocolScenePolicy {
  // "TOVIRA · <node> · <label>" with the scene's label in Chinese whatever the interface
  // language; members VLESS then Hysteria2 (automatic), VLESS (dedicated) or Hysteria2 (game).
  // Names are used as given, empty ones included.
  static ProtocolScenePlan plan(std::string_view nodeName,
                                const ProtocolScenePhysicalProxies& proxies, ProtocolScene scene);
  // "hysteria2" anywhere in the name (any case) wins over "vless".
  static std::optional<PhysicalProxyProtocol> physicalProtocolForProxyName(std::string_view name);
  // The switch between two selections of the automatic group, when there is one.
  static std::optional<ProtocolSceneTransition> transition(std::string_view previous,
                                                           std::string_view current);
  // The selection assumed when watching of a node starts, so the first observed Hysteria2
  // selection counts as a switch away from VLESS.
  static std::string automaticMonitoringBaseline(std::string_view nodeName);
};

// A scene change failed, and putting the previous scene back failed as well.
class ProtocolSceneRollbackException : public base::Error {
public:
  ProtocolSceneRollbackException(std::exception_ptr changeError, std::exception_ptr rollbackError);

  const std::exception_ptr& changeError() const { return changeError_; }
  const std::exception_ptr& rollbackError() const { return rollbackError_; }

private:
  std::exception_ptr changeError_;
  std::exception_ptr rollbackError_;
};

} // namespace tovira

template <> struct std::hash<tovira::ProtocolScenePlan> {
  std::size_t operator()(const tovira::ProtocolScenePlan& plan) const { return plan.hash(); }
};
