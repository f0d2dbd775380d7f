// The device's per-application routing rules: the settings page adds (through the application
// picker), switches and deletes them; every change is saved and, while connected in any mode,
// reaches the running core beside the domain rules in effect. A change that cannot be saved or
// applied is rolled back in the store and on screen.
//
// One change at a time: while one is being saved, further application-rule actions are
// ignored, not queued.

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "desktop/linux_application_service.h"
#include "runtime/proxy_runtime.h"
#include "shell/desktop_shell_state.h"
#include "stores/application_routing_rule_store.h"

namespace tovira {

base::Task<void> DesktopShellState::_addApplicationRoutingRule(ViewHandle view,
                                                               RoutingAction action) {
  if (_applicationRoutingRulesSaving || !inputs_.applications)
    co_return;
  const LinuxApplicationService* applications = inputs_.applications;
  std::optional<ApplicationPick> picked;
  if (auto shown = view.lock()) {
    base::Task<std::optional<ApplicationPick>> picking = shown->showApplicationPicker(
        inputs_.languageCode, action, [applications] { return applications->listApplications(); },
        [applications] { return applications->pickExecutable(); });
    shown.reset();
    picked = co_await picking;
  }
  if (!picked || view.expired() || !attached())
    co_return;
  const ApplicationRoutingRule added =
      ApplicationRoutingRule::fromApplication(picked->application, picked->action);
  std::vector<ApplicationRoutingRule> rules;
  for (const ApplicationRoutingRule& rule : _applicationRoutingRules)
    if (rule.identity() != added.identity())
      rules.push_back(rule);
  rules.push_back(added);
  base::Task<void> replacing = _replaceApplicationRoutingRules(std::move(rules));
  co_await replacing;
}

base::Task<void> DesktopShellState::_moveApplicationRoutingRule(ApplicationRoutingRule rule) {
  if (_applicationRoutingRulesSaving)
    return base::completedTask();
  std::vector<ApplicationRoutingRule> rules = _applicationRoutingRules;
  for (ApplicationRoutingRule& present : rules)
    if (present.identity() == rule.identity())
      present = ApplicationRoutingRule{present.displayName, present.executablePath,
                                       present.processName, rule.action.toggled()};
  return _replaceApplicationRoutingRules(std::move(rules));
}

base::Task<void> DesktopShellState::_deleteApplicationRoutingRule(ApplicationRoutingRule rule) {
  if (_applicationRoutingRulesSaving)
    return base::completedTask();
  std::vector<ApplicationRoutingRule> rules;
  for (const ApplicationRoutingRule& present : _applicationRoutingRules)
    if (present.identity() != rule.identity())
      rules.push_back(present);
  return _replaceApplicationRoutingRules(std::move(rules));
}

base::Task<void>
DesktopShellState::_replaceApplicationRoutingRules(std::vector<ApplicationRoutingRule> rules) {
  if (_applicationRoutingRulesSaving || !attached())
    co_return;
  const std::vector<ApplicationRoutingRule> previous = _applicationRoutingRules;
  std::vector<ApplicationRoutingRule> normalized =
      SharedPreferencesApplicationRoutingRuleStore::normalize(rules);
  ApplicationRoutingRuleStore* store = inputs_.applicationRoutingRules;
  const std::weak_ptr<int> alive = _connectionLiveness;
  _rebuild([&] { _applicationRoutingRulesSaving = true; });
  // Whatever way the change ends, the actions open again.
  struct EndsSaving {
    DesktopShellState* self;
    std::weak_ptr<int> alive;
    ~EndsSaving() {
      if (!alive.expired() && self->attached())
        self->_rebuild([this] { self->_applicationRoutingRulesSaving = false; });
    }
  } endsSaving{this, alive};

  std::exception_ptr failure;
  try {
    if (!store)
      throw base::StateError("application routing preference write was rejected");
    base::Task<void> saving = store->save(normalized);
    co_await saving;
    if (alive.expired() || !attached())
      co_return;
    _rebuild([&] { _applicationRoutingRules = normalized; });
    if (_connected) {
      base::Task<void> applying = _applyRoutingToRuntime(_routingSnapshot);
      co_await applying;
    }
    if (alive.expired() || !attached())
      co_return;
    _addLog("Info", "Application routing rules updated");
    _showToast(inputs_.rootView, "Application rule saved", "success");
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired() || !attached())
    co_return;
  // A core that had to be given up goes down the way every routing change's does.
  if (isRoutingRuntimeUnhealthy(failure)) {
    base::Task<void> handling = _handleRoutingRuntimeUnhealthy(failure);
    co_await handling;
    if (alive.expired())
      co_return;
  }
  if (store) {
    try {
      base::Task<void> restoring = store->save(previous);
      co_await restoring;
    } catch (...) {
      if (!alive.expired())
        _addLog("Error", "Application routing rollback save failed: " +
                             _failureText(std::current_exception()));
    }
  }
  if (alive.expired() || !attached())
    co_return;
  _rebuild([&] { _applicationRoutingRules = previous; });
  _addLog("Error", "Application routing update failed: " + _failureText(failure));
  _showToast(inputs_.rootView, "Application rule update failed", "error");
}

} // namespace tovira
