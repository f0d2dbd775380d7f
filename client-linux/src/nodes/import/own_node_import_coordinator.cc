/*
 * Takes an own-node import from download to stored state, with at most one current at a time, and
 * prepares stored nodes for display and for the manifest. A new run or a clear first fires the
 * token of the running import, which tests that token again after its waits and throws
 * OwnNodeImportCancelled once replaced. Loads, saves and removals queue in storeChain_, so a save
 * and its possible undo form one step for the others. Nodes are checked for size before they are
 * written.
 */
#include "nodes/import/own_node_import_coordinator.h"

#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "base/worker.h"
#include "runtime/service_config_writer.h"

namespace tovira {

// Renders a configuration and drops the output: what counts is whether rendering raises
// CoreConfigTooLarge, which becomes a message for the user. Other exceptions pass through
// unchanged.
void checkOwnNodesFitConfiguration(const std::vector<ManifestNode>& nodes) {
  // The nodes on their own, under the built-in groups that list every one: the least any
  // configuration holding them takes.
  ClientManifest manifest;
  manifest.nodes = nodes;
  try {
    (void)renderTOVIRAServiceConfigReport("127.0.0.1:19090", false, "", manifest, 20260,
                                          ProxyMode::rule, {}, ProtocolScene::automatic, "", false,
                                          std::string(64, '0'));
  } catch (const detail::CoreConfigTooLarge&) {
    throw OwnNodeImportException("These " + std::to_string(nodes.size()) +
                                 " nodes would make a core configuration larger than " +
                                 std::to_string(detail::kMaxCoreConfigBytes / (1024 * 1024)) +
                                 " MiB; import fewer nodes");
  }
}

bool OwnNodeImportCoordinator::isCurrentToken(const Token& token) const {
  return !token->isCancelled() && current_ == token;
}

// The test keeps a replaced run that ends late from dropping the token of the run that replaced
// it; cancel() could then no longer reach the newer one.
void OwnNodeImportCoordinator::forget(const Token& token) {
  if (current_ == token)
    current_.reset();
}

void OwnNodeImportCoordinator::cancel() {
  if (current_) {
    current_->cancel();
    current_.reset();
  }
}

base::Task<OwnNodeImportState>
OwnNodeImportCoordinator::run(std::shared_ptr<OwnNodeImporter> importer, CurrentTest isCurrent,
                              OnSaved onSaved, OwnNodeImportRequest request,
                              std::shared_ptr<OwnNodeStore> store, std::string userId) {
  cancel();
  const Token token = std::make_shared<OwnNodeImportCancellation>();
  current_ = token;
  // The lambdas hold references to locals and parameters of this coroutine, which stay in its
  // frame across each co_await. The coordinator itself must outlive the run.
  const auto stillCurrent = [this, &token, &isCurrent] {
    return isCurrentToken(token) && (!isCurrent || isCurrent());
  };
  const auto requireCurrent = [&stillCurrent] {
    if (!stillCurrent())
      throw OwnNodeImportCancelled();
  };
  try {
    requireCurrent();
    OwnNodeImportState state = co_await importer->importRequest(std::move(request), token);
    requireCurrent();
    // Weighing renders every node, a large subscription's in hundreds of milliseconds: a worker
    // does it while this step reads the stored state back and a second worker makes the store's
    // copy. Both only read the nodes, and nothing is written before the weighing passed.
    auto held = std::make_shared<OwnNodeImportState>(std::move(state));
    std::function<bool()> weighing = [held] {
      checkOwnNodesFitConfiguration(held->nodes);
      return true;
    };
    base::Task<bool> weighed = base::runOnWorker<bool>(std::move(weighing));
    {
      auto link = co_await storeChain_.join();
      std::optional<OwnNodeImportState> previous;
      std::optional<OwnNodeImportState> stored;
      std::exception_ptr failure;
      // An error is held back here and not thrown at once, because the worker may still be reading
      // `held` and the weighing has to end first.
      try {
        requireCurrent();
        previous = co_await store->load(userId);
        requireCurrent();
        std::function<OwnNodeImportState()> copying = [held] { return *held; };
        stored = co_await base::runOnWorker<OwnNodeImportState>(std::move(copying));
      } catch (...) {
        failure = std::current_exception();
      }
      // The nodes are this step's again only once the weighing let go of them.
      std::exception_ptr tooLarge;
      try {
        co_await weighed;
      } catch (...) {
        tooLarge = std::current_exception();
      }
      state = std::move(*held);
      if (tooLarge)
        std::rethrow_exception(tooLarge);
      if (failure)
        std::rethrow_exception(failure);
      requireCurrent();
      co_await store->save(userId, std::move(*stored));
      if (!stillCurrent()) {
        // Superseded while saving: the store goes back to what it held, inside this same step,
        // before the import that superseded this one can read or write it.
        if (previous)
          co_await store->save(userId, *previous);
        else
          co_await store->clear(userId);
        throw OwnNodeImportCancelled();
      }
      // Called while the chain link is still held, so no queued load or clear can get between the
      // save and this notice.
      if (onSaved)
        onSaved(state);
      base::releaseOnWorker(std::move(previous));
    }
    forget(token);
    co_return state;
  } catch (...) {
    forget(token);
    throw;
  }
}

base::Task<std::optional<OwnNodeImportState>>
OwnNodeImportCoordinator::load(std::shared_ptr<OwnNodeStore> store, std::string userId) {
  // Waits its turn in the chain, so it does not see an import that has been saved and is about to
  // be undone. A running import is left alone.
  auto link = co_await storeChain_.join();
  co_return co_await store->load(std::move(userId));
}

base::Task<void> OwnNodeImportCoordinator::clear(CurrentTest isCurrent, OnCleared onCleared,
                                                 std::shared_ptr<OwnNodeStore> store,
                                                 std::string userId) {
  // If an import is saving at this moment, it finds its token fired, restores what was there and
  // releases the chain; the removal follows after that.
  cancel();
  const auto requireCurrent = [&isCurrent] {
    if (isCurrent && !isCurrent())
      throw OwnNodeImportCancelled();
  };
  auto link = co_await storeChain_.join();
  requireCurrent();
  co_await store->clear(std::move(userId));
  // The removal is done by now; a caller that is no longer current gets the exception instead of
  // onCleared.
  requireCurrent();
  if (onCleared)
    onCleared();
}

bool canUseOwnNodes(const std::optional<UserInfo>& user) {
  if (!user || !user->allowImportOwnNodes)
    return false;
  return !refusesUse(user->subscription.kind);
}

std::vector<NodeInfo> ownNodeInfos(const OwnNodeImportState& state) {
  std::vector<NodeInfo> infos;
  infos.reserve(state.nodes.size());
  for (const auto& node : state.nodes) {
    NodeInfo info;
    info.id = node.id;
    info.name = node.name;
    info.server = node.server;
    info.port = node.port;
    info.region = "My nodes";
    info.tier = "Ultra";
    info.latencyMs = 0;
    info.available = true;
    info.loadPercent = -1;
    info.routeCategory = "own";
    // The first protocol variant names the protocol, or the node's own type when there is none;
    // "vless" gives the tag "VLESS".
    info.ownProtocol = node.protocols.empty() ? node.type : node.protocols.front().type;
    info.tags = {base::upperText(info.ownProtocol)};
    info.isOwnNode = true;
    infos.push_back(std::move(info));
  }
  return infos;
}

ClientManifest mergeOwnNodesIntoManifest(ClientManifest manifest, const OwnNodeImportState& state,
                                         const std::optional<UserInfo>& user) {
  if (!canUseOwnNodes(user) || state.nodes.empty())
    return manifest;
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> names;
  ids.reserve(manifest.nodes.size());
  names.reserve(manifest.nodes.size());
  for (const auto& node : manifest.nodes) {
    ids.insert(node.id);
    // Names are compared in lower case, so a service node "Tokyo" keeps out an imported "tokyo"
    // even when the ids differ.
    names.insert(base::lowerText(node.name));
  }
  std::vector<const ManifestNode*> taken;
  for (const auto& node : state.nodes) {
    // Imported nodes are compared with the service's nodes only, not with each other.
    if (!ids.contains(node.id) && !names.contains(base::lowerText(node.name)))
      taken.push_back(&node);
  }
  if (taken.empty())
    return manifest;
  manifest.nodes.reserve(manifest.nodes.size() + taken.size());
  for (const auto* node : taken)
    manifest.nodes.push_back(*node);
  return manifest;
}

} // namespace tovira
