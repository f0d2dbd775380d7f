#pragma once

// Runs own-node imports one at a time and keeps every access to the own-node store in one
// chain, so a superseded import never leaves its nodes behind and a load never sees half of a
// supersession. One per controller, created with it; it holds no user-interface state. Also the
// rules that turn imported nodes into node-list entries and manifest nodes.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "models/client_manifest.h"
#include "models/node_info.h"
#include "models/user_info.h"
#include "nodes/import/own_node_import_cancellation.h"
#include "nodes/import/own_node_importer.h"
#include "nodes/import/own_node_store.h"

namespace tovira {

class OwnNodeImportCoordinator {
public:
  using CurrentTest = std::function<bool()>;
  using OnSaved = std::function<void(const OwnNodeImportState&)>;
  using OnCleared = std::function<void()>;

  // Supersedes any running import, imports, and stores the result in place of the user's
  // previous nodes. Fails with `OwnNodeImportCancelled` once superseded, cancelled or no longer
  // current (the store then holds what it held before), with the importer's failure, or with
  // the store's. `onSaved` runs inside the store step, before any later step can see the store.
  // The importer and the store must outlive the run.
  base::Task<OwnNodeImportState> run(std::shared_ptr<OwnNodeImporter> importer,
                                     CurrentTest isCurrent, OnSaved onSaved,
                                     OwnNodeImportRequest request,
                                     std::shared_ptr<OwnNodeStore> store, std::string userId);
  // The user's stored state, read in turn with the other store steps.
  base::Task<std::optional<OwnNodeImportState>> load(std::shared_ptr<OwnNodeStore> store,
                                                     std::string userId);
  // Supersedes any running import and deletes the user's nodes; `OwnNodeImportCancelled` when
  // no longer current before or after the deletion (then `onCleared` is not called).
  base::Task<void> clear(CurrentTest isCurrent, OnCleared onCleared,
                         std::shared_ptr<OwnNodeStore> store, std::string userId);
  // Cancels the running import, if any: it notices at its next check, and its download stops.
  void cancel();

private:
  using Token = std::shared_ptr<OwnNodeImportCancellation>;
  bool isCurrentToken(const Token& token) const;
  void forget(const Token& token);

  Token current_;
  base::SerialChain storeChain_;
};

// Refuses, with an `OwnNodeImportException` saying why, nodes whose core configuration alone
// would be larger than the privileged service takes. Weighed at import, before the nodes are
// stored: past that size every connection would fail, with no node to blame.
void checkOwnNodesFitConfiguration(const std::vector<ManifestNode>& nodes);

// Whether this user may have own nodes now: the plan allows it and the subscription does not
// block use. Asked afresh at every use, never cached.
bool canUseOwnNodes(const std::optional<UserInfo>& user);

// One node-list entry per imported node, in order.
std::vector<NodeInfo> ownNodeInfos(const OwnNodeImportState& state);

// The manifest with the imported nodes appended whose id and (case-blind) name no manifest
// node uses; the manifest itself when the user may not use own nodes or none is left. Groups
// and the received JSON stay as they are.
ClientManifest mergeOwnNodesIntoManifest(ClientManifest manifest, const OwnNodeImportState& state,
                                         const std::optional<UserInfo>& user);

} // namespace tovira
