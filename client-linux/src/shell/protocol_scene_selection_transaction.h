#pragma once

// A change of the usage scene as one transaction: the running core is switched first (while
// connected), then the choice is stored, and only then does the controller take it. A refused
// store or a failed switch puts the core back on the previous scene, so the core, the stored
// preference and the controller never disagree.

#include <functional>

#include "base/task.h"
#include "models/protocol_scene.h"

namespace tovira {

class ProtocolSceneSelectionTransaction {
public:
  // `persist` answers whether the store kept the scene; `effectiveSceneFor` is what the node
  // serves for a chosen scene and may fail (nothing has changed then); `switchRuntime` moves
  // the running core. A failed change whose rollback fails too raises
  // `ProtocolSceneRollbackException`; otherwise the change's own failure passes through.
  static base::Task<void> apply(std::function<void(ProtocolScene)> onCommitted, bool connected,
                                ProtocolScene newScene,
                                std::function<base::Task<bool>(ProtocolScene)> persist,
                                ProtocolScene previousScene,
                                std::function<ProtocolScene(ProtocolScene)> effectiveSceneFor,
                                std::function<base::Task<void>(ProtocolScene)> switchRuntime);
};

} // namespace tovira
