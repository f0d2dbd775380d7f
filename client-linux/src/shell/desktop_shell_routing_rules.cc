// The user's changes of domain routing rules: a signed-in account's go to the service with the
// revision last accepted (a revision conflict fetches the rules afresh and tries once more), a
// guest's are computed and kept on this device. Either way the new rules reach the running core.
//
// Changes run one at a time in request order. Each belongs to the sign-in and the routing
// owner of its request; when either moved on before its turn or during a wait, it ends quietly.

#include <exception>
#include <string>
#include <utility>

#include "api/tovira_api.h"
#include "base/errors.h"
#include "base/text.h"
#include "models/runtime_error.h"
#include "models/tovira_api_error.h"
#include "runtime/proxy_runtime.h"
#include "shell/desktop_shell_state.h"
#include "stores/guest_routing_rules_store.h"

namespace tovira {

namespace {

// Turns one rule edit into an accepted snapshot. The four edit methods copy their arguments, queue
// on `_routingMutations` and hand `_runRoutingMutation` two callbacks, one computing a guest's
// next snapshot and one calling the service; which of them runs is decided when the edit's turn
// comes. The account path sends the edit with `_accountRoutingSnapshot.revision` and passes the
// answer to `_replaceRoutingSnapshot`. The guest path saves first, then reconfigures the core, and
// saves the previous snapshot back if that fails. The add dialogs run before the chain is joined,
// so an open dialog does not hold up other edits.
constexpr const char* kRevisionConflict = "ROUTING_REVISION_CONFLICT";
constexpr const char* kAddFailed = "Routing rule add failed";
constexpr const char* kDeleteFailed = "Routing rule delete failed";
constexpr const char* kUpdateFailed = "Routing rule update failed";
// A sample domain name for the input field: the reserved example domain, never translated.
constexpr const char* kDomainHint = "example.com";

// In any other mode, or while disconnected, a new snapshot is saved and shown without
// reconfiguring the core.
bool reachesRunningCore(ProxyMode mode) {
  return mode == ProxyMode::rule || mode == ProxyMode::tunnel;
}

// An exception pointer can only be examined by rethrowing it, and rethrowing a null one is
// undefined, so callers must pass a caught failure. The code is trimmed and upper-cased first: "
// routing_revision_conflict " still counts as a conflict, while a failure of another type never
// does.
bool isRevisionConflict(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const TOVIRAApiError& error) {
    return base::asciiUpper(base::trimText(error.code())) == kRevisionConflict;
  } catch (...) {
  }
  return false;
}

} // namespace

// --- who may change the rules ---

std::optional<DesktopShellState::GuestRoutingOwnership>
DesktopShellState::_guestRoutingMutationOwnership() const {
  // The status must be exactly "local"; otherwise there is no ownership and the edit ends without
  // a log line.
  if (_auth.signedIn || !_guestGrantHeld() || _routingStatus != "local")
    return std::nullopt;
  return GuestRoutingOwnership{_authGeneration, _routingGeneration};
}

std::optional<DesktopShellState::AccountRoutingOwnership>
DesktopShellState::_routingMutationOwnership() const {
  const std::string email = _routingEmail();
  // Edits are accepted only on top of rules known to match the service. In "syncing",
  // "stale-cache" or "saved-local-apply-failed" the result is empty and the edit is dropped
  // without a message.
  if (email.empty() || !_auth.signedIn || _routingStatus != "synced")
    return std::nullopt;
  return AccountRoutingOwnership{email, _routingGeneration};
}

// --- the chain ---

base::Task<void>
DesktopShellState::_serializeRoutingMutation(std::function<base::Task<void>()> change) {
  // The owner is recorded before the wait for a turn. Read after it, these values would describe
  // whoever is signed in by then, and an edit queued by one account could run for the next.
  const std::int64_t authGeneration = _authGeneration;
  const std::int64_t routingGeneration = _routingGeneration;
  const bool signedIn = _auth.signedIn;
  const std::string email = _routingEmail();
  base::Task<base::SerialChain::Guard> joining = _routingMutations.join();
  // `link` lives until this coroutine ends, so the place in the chain is held through the whole
  // change, including the early return below.
  base::SerialChain::Guard link = co_await joining;
  if (!attached() || authGeneration != _authGeneration || routingGeneration != _routingGeneration ||
      signedIn != _auth.signedIn || (signedIn && !_isCurrentRoutingAccount(email)))
    co_return;
  // `change` is a by-value parameter, so the closure and its captures stay alive in this frame
  // while the edit is awaited.
  base::Task<void> running = change();
  co_await running;
}

base::Task<void> DesktopShellState::_runRoutingMutation(
    std::function<AccountRoutingSnapshot(const AccountRoutingSnapshot&)> guest,
    AccountRoutingCall account, std::string failureText) {
  // Ownership is taken now, not at the request, so the outcome of the preceding edit counts. If
  // that one ended in "saved-local-apply-failed", an account edit queued behind it finds no
  // ownership and stops here.
  if (const auto ownership = _guestRoutingMutationOwnership()) {
    // Computed from the snapshot as it stands at this turn, so two queued guest edits build on
    // each other. An exception from the callback is not caught here and reaches whoever awaits the
    // edit.
    AccountRoutingSnapshot next = guest(_routingSnapshot);
    base::Task<bool> replacing = _replaceGuestRoutingSnapshot(std::move(next), *ownership);
    (void)co_await replacing;
    co_return;
  }
  const auto ownership = _routingMutationOwnership();
  if (!ownership)
    co_return;
  base::Task<void> performing =
      _performAccountRoutingMutation(*ownership, std::move(account), std::move(failureText));
  co_await performing;
}

// Everything is captured by value because the lambdas may run long after this call has returned,
// once earlier edits are done.
base::Task<void> DesktopShellState::_upsertRoutingRule(std::string domain, RoutingAction action) {
  TOVIRAApi* api = inputs_.api;
  return _serializeRoutingMutation([this, api, domain, action]() {
    return _runRoutingMutation(
        [this, domain, action](const AccountRoutingSnapshot& snapshot) {
          return GuestRoutingRulesStore(*inputs_.prefs).upsertRule(snapshot, domain, action);
        },
        [api, domain, action](std::string token, std::int64_t revision) {
          return api->upsertRoutingRule(std::move(token), domain, action, revision);
        },
        kAddFailed);
  });
}

// The guest store receives the whole rule, while the service is given just its id and the
// revision.
base::Task<void> DesktopShellState::_deleteRoutingRule(AccountDomainRule rule) {
  TOVIRAApi* api = inputs_.api;
  return _serializeRoutingMutation([this, api, rule]() {
    return _runRoutingMutation(
        [this, rule](const AccountRoutingSnapshot& snapshot) {
          return GuestRoutingRulesStore(*inputs_.prefs).deleteRule(snapshot, rule);
        },
        [api, id = rule.id](std::string token, std::int64_t revision) {
          return api->deleteRoutingRule(std::move(token), id, revision);
        },
        kDeleteFailed);
  });
}

base::Task<void> DesktopShellState::_moveRoutingRule(AccountDomainRule rule) {
  TOVIRAApi* api = inputs_.api;
  // The target is fixed from the caller's copy at the request. Two quick moves of the same copy
  // both ask for the same action instead of moving the rule there and back.
  const RoutingAction action = rule.action.toggled();
  return _serializeRoutingMutation([this, api, rule, action]() {
    return _runRoutingMutation(
        [this, rule, action](const AccountRoutingSnapshot& snapshot) {
          return GuestRoutingRulesStore(*inputs_.prefs).moveRule(snapshot, rule, action);
        },
        [api, id = rule.id, action](std::string token, std::int64_t revision) {
          return api->moveRoutingRule(std::move(token), id, action, revision);
        },
        kUpdateFailed);
  });
}

base::Task<void> DesktopShellState::_setRoutingDefault(RoutingAction action) {
  TOVIRAApi* api = inputs_.api;
  return _serializeRoutingMutation([this, api, action]() {
    return _runRoutingMutation(
        [this, action](const AccountRoutingSnapshot& snapshot) {
          return GuestRoutingRulesStore(*inputs_.prefs).setDefaultAction(snapshot, action);
        },
        [api, action](std::string token, std::int64_t revision) {
          return api->setRoutingDefaultAction(std::move(token), action, revision);
        },
        kUpdateFailed);
  });
}

// --- the account's path ---

base::Task<void> DesktopShellState::_performAccountRoutingMutation(
    AccountRoutingOwnership ownership, AccountRoutingCall call, std::string failureText) {
  auto owner = [this, ownership] { return _ownsRouting(ownership.email, ownership.generation); };
  // At most two passes: only the first can reach `continue`, so a second conflict is logged like
  // any other failure.
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    try {
      // Read inside the loop so that the retry sends the refreshed revision. For example, an edit
      // sent with 7 meets a conflict, the refresh accepts 9, and the second pass sends 9.
      const std::int64_t revision = _accountRoutingSnapshot.revision;
      auto calling = _withFreshAuthValue<AccountRoutingSnapshot>(
          [call, revision](std::string token) { return call(std::move(token), revision); });
      AccountRoutingSnapshot snapshot = co_await calling;
      if (!owner())
        co_return;
      // The result can be ignored because `_replaceRoutingSnapshot` sets the status and logs a
      // failed apply itself.
      base::Task<bool> replacing =
          _replaceRoutingSnapshot(std::move(snapshot), ownership.email, ownership.generation);
      (void)co_await replacing;
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!owner())
      co_return;
    if (attempt == 1 && isRevisionConflict(failure)) {
      base::Task<bool> refreshing = _refreshRoutingAfterRevisionConflict(ownership);
      if (co_await refreshing)
        continue;
      // The refresh waits too, so ownership may have ended during it. If it has not, the original
      // conflict is logged below, in addition to any warning from the refresh.
      if (!owner())
        co_return;
    }
    _addLog("Error", failureText + ": " + _failureText(failure));
    co_return;
  }
}

base::Task<bool>
DesktopShellState::_refreshRoutingAfterRevisionConflict(AccountRoutingOwnership ownership) {
  auto owner = [this, ownership] { return _ownsRouting(ownership.email, ownership.generation); };
  if (!owner())
    co_return false;
  // While this status stands, `_routingMutationOwnership` returns nothing, so `_addRoutingRule`
  // opens no dialog for the account.
  _rebuild([&] { _routingStatus = "syncing"; });
  std::exception_ptr failure;
  try {
    TOVIRAApi* api = inputs_.api;
    auto fetching = _withFreshAuthValue<AccountRoutingSnapshot>(
        [api](std::string token) { return api->fetchRoutingRules(std::move(token)); });
    AccountRoutingSnapshot snapshot = co_await fetching;
    if (!owner())
      co_return false;
    base::Task<bool> replacing =
        _replaceRoutingSnapshot(std::move(snapshot), ownership.email, ownership.generation);
    // True means the fetched rules were accepted and, where the running core uses them, applied.
    // The caller retries only then, since otherwise its base revision would not be the refreshed
    // one.
    co_return co_await replacing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (attached() && owner()) {
    _rebuild(
        [&] { _routingStatus = _routingCacheHoldsActive() ? "stale-cache" : "offline-cache"; });
    _addLog("Warning", "Routing rules conflict refresh failed: " + formatRuntimeError(failure));
  }
  co_return false;
}

// --- the guest's path ---

base::Task<bool> DesktopShellState::_replaceGuestRoutingSnapshot(AccountRoutingSnapshot snapshot,
                                                                 GuestRoutingOwnership ownership) {
  auto owner = [this, ownership] {
    return _ownsGuestRouting(ownership.authGeneration, ownership.routingGeneration);
  };
  if (!owner() || !inputs_.prefs)
    co_return false;
  const GuestRoutingRulesStore store(*inputs_.prefs);
  // Taken before the first wait: this is what the store and the shown rules go back to if the core
  // refuses the new snapshot.
  const AccountRoutingSnapshot previous = _appliedRoutingSnapshot;
  try {
    // Saving comes before the core is touched, so a failed save ends the edit with the core and
    // the shown rules as they were.
    base::Task<void> saving = store.save(snapshot, owner);
    co_await saving;
  } catch (...) {
    if (owner())
      _addLog("Error",
              "Guest routing rule save failed: " + formatRuntimeError(std::current_exception()));
    co_return false;
  }
  if (!owner())
    co_return false;
  if (_connected && reachesRunningCore(_proxyMode)) {
    std::exception_ptr failure;
    try {
      base::Task<void> applying = _applyRoutingToRuntime(snapshot, {.isCurrent = owner});
      co_await applying;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (!owner())
        co_return false;
      // An unhealthy core is dealt with before the rollback. That is another wait, which is why
      // ownership is tested again afterwards.
      if (isRoutingRuntimeUnhealthy(failure)) {
        base::Task<void> handling = _handleRoutingRuntimeUnhealthy(failure);
        co_await handling;
      }
      try {
        // The store already holds the new rules while the core refused them; without this save the
        // next load would bring back the refused edit.
        base::Task<void> restoring = store.save(previous, owner);
        co_await restoring;
      } catch (...) {
        if (owner())
          _addLog("Error", "Guest routing rule rollback save failed: " +
                               formatRuntimeError(std::current_exception()));
        co_return false;
      }
      if (owner()) {
        _rebuild([&] {
          _routingSnapshot = previous;
          _routingStatus = "local";
        });
        _addLog("Error", "Guest routing rule apply failed: " + _failureText(failure));
      }
      co_return false;
    }
  }
  if (!owner())
    co_return false;
  // The shown, applied and guest copies change together, and only after both the save and any
  // needed apply have succeeded.
  _rebuild([&] {
    _routingSnapshot = snapshot;
    _appliedRoutingSnapshot = snapshot;
    _guestRoutingSnapshot = snapshot;
    _routingStatus = "local";
  });
  co_return true;
}

// --- adding through the two dialogs ---

base::Task<void> DesktopShellState::_addRoutingRule(ViewHandle view, RoutingAction action) {
  const auto guest = _guestRoutingMutationOwnership();
  const auto account = guest ? std::nullopt : _routingMutationOwnership();
  if (!guest && !account)
    co_return;
  // Exactly one of `guest` and `account` is set, since the two ownership checks require opposite
  // sign-in states. The status is not part of this test; `_runRoutingMutation` checks it again at
  // the edit's turn.
  auto owner = [this, guest, account] {
    return guest ? _ownsGuestRouting(guest->authGeneration, guest->routingGeneration)
                 : _ownsRouting(account->email, account->generation);
  };
  const std::string language = inputs_.languageCode;
  std::optional<std::string> typed;
  if (auto shown = view.lock()) {
    base::Task<std::optional<std::string>> asking = shown->showTextInput(TextInputDialog{
        .title = t(language, action == RoutingAction::proxy ? "Always Proxy Websites"
                                                            : "Always Direct Websites"),
        .hint = kDomainHint,
        .fieldKey = "routing-domain-input",
        .cancelLabel = t(language, "Cancel"),
        .confirmLabel = t(language, "Continue"),
    });
    // Dropping the strong reference before the wait keeps an open dialog from prolonging the
    // view's life. If the view was already gone, `typed` stays empty and the flow ends.
    shown.reset();
    typed = co_await asking;
  }
  if (!typed || base::trimText(*typed).empty())
    co_return;
  try {
    RoutingDomainPreview preview;
    if (guest) {
      preview = GuestRoutingRulesStore(*inputs_.prefs).preview(*typed);
    } else {
      TOVIRAApi* api = inputs_.api;
      if (!api)
        throw base::StateError("no service API");
      auto previewing =
          _withFreshAuthValue<RoutingDomainPreview>([api, input = *typed](std::string token) {
            return api->previewRoutingDomain(std::move(token), input);
          });
      preview = co_await previewing;
    }
    if (view.expired() || !owner())
      co_return;
    std::optional<std::string> confirmed;
    if (auto shown = view.lock()) {
      base::Task<std::optional<std::string>> confirming = shown->showTextInput(TextInputDialog{
          .title = t(language, "Confirm domain"),
          .fieldKey = "routing-confirmed-domain",
          .text = preview.domain,
          .cancelLabel = t(language, "Cancel"),
          .confirmLabel = t(language, "Save"),
      });
      shown.reset();
      confirmed = co_await confirming;
    }
    if (!confirmed)
      co_return;
    // The text confirmed in the second dialog is what gets saved, so the user may still alter the
    // previewed domain there.
    const std::string domain = base::trimText(*confirmed);
    if (domain.empty() || !owner())
      co_return;
    base::Task<void> upserting = _upsertRoutingRule(domain, action);
    co_await upserting;
  } catch (...) {
    // Account request failures are logged inside the mutation and do not arrive here; a failed
    // preview or a guest edit that could not be computed does.
    if (attached() && owner())
      _addLog("Error", std::string(kAddFailed) + ": " + _failureText(std::current_exception()));
  }
}

} // namespace tovira
