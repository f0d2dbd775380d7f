// The user's routing rule changes: domain rules of the signed-in account go to the service with
// the revision last accepted, one after another, with one retry after a fresh fetch when the
// service reports a revision conflict; the accepted rules reach the running core. Application
// rules are the device's own: saved in the preferences, sent to the core in any mode, rolled
// back when the save or the core refuses them, and a core that had to be given up on the way
// is handled like every other routing change's.
// The service is the stand-in, reached by a real API client; the core is a scripted runtime
// (the real core's side is in desktop_shell_routing_core_test.cc).

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "client/shell/scripted_runtime.h"
#include "client/shell/shell_test_world.h"
#include "desktop/linux_application_service.h"
#include "stores/application_routing_rule_store.h"
#include "stores/routing_rules_cache.h"

namespace tovira {
namespace {

using tovira::testing::ServiceStandIn;
using tovira::testing::StandInJson;

constexpr const char* kRulesRoute = "/api/v1/me/routing-rules/rules";
constexpr const char* kRoutingRoute = "/api/v1/me/routing-rules";
// Used both in the manifest and in the settings that signIn() sets, so the two agree on the local
// port.
constexpr int kMixedPort = 24137;

// The preferences' store, whose writes fail while `failWrites` is set.
class FlakyApplicationRuleStore : public ApplicationRoutingRuleStore {
public:
  // The real store works on the fixture's own preferences, so what is saved here is what the
  // controller finds when it starts.
  explicit FlakyApplicationRuleStore(base::Prefs& prefs) : real(prefs) {}
  base::Task<std::vector<ApplicationRoutingRule>> load() override { return real.load(); }
  base::Task<void> save(std::vector<ApplicationRoutingRule> rules) override {
    // Counted before the refusal, so refused attempts are included and zero means that nobody
    // tried to save.
    ++saves;
    // A countdown, not a switch: with failWrites at 1 the next save is refused and the one after
    // it reaches the real store again.
    if (failWrites > 0) {
      --failWrites;
      // The refusal comes back as a failed task, so the caller meets it where it awaits the save.
      return base::failedTask<void>(
          base::StateError("application routing preference write was rejected"));
    }
    return real.save(std::move(rules));
  }
  // Tests use this member directly to seed or read the stored list without touching the save count
  // or the planned refusals.
  SharedPreferencesApplicationRoutingRuleStore real;
  int failWrites = 0;
  int saves = 0;
};

// The picker answers with the application the test puts in `pick`; dialogs answer in order.
struct DialogView : tovira::testing::RecordingView {
  // An empty entry in `answers` stands for a cancelled dialog, and so does running out of entries.
  base::Task<std::optional<std::string>> showTextInput(TextInputDialog dialog) override {
    // Kept so that a test can check the title, hint, prefilled text and button of each dialog, in
    // the order shown.
    dialogs.push_back(dialog);
    std::optional<std::string> answer;
    if (!answers.empty()) {
      answer = answers.front();
      // The used answer is removed, so the next dialog gets the following one.
      answers.erase(answers.begin());
    }
    co_return answer;
  }
  // Neither callback for listing or browsing applications is called; the result depends on `pick`
  // alone.
  base::Task<std::optional<ApplicationPick>>
  showApplicationPicker(std::string, RoutingAction action,
                        std::function<base::Task<std::vector<LinuxApplicationInfo>>()>,
                        std::function<base::Task<std::optional<LinuxApplicationInfo>>()>) override {
    // Counted before the cancel check, so a cancelled picker still counts as shown and zero proves
    // that it was not opened.
    ++pickerShown;
    if (!pick)
      co_return std::nullopt;
    // The action the controller asked for is handed back unchanged, as if the user had kept it.
    co_return ApplicationPick{action, *pick};
  }
  std::vector<TextInputDialog> dialogs;
  std::vector<std::optional<std::string>> answers;
  std::optional<LinuxApplicationInfo> pick;
  int pickerShown = 0;
};

// Fills the controller's application service input. The scripted picker never asks it for
// anything, so empty answers are enough.
class NoApplications : public LinuxApplicationService {
public:
  base::Task<std::vector<LinuxApplicationInfo>> listApplications() const override {
    co_return std::vector<LinuxApplicationInfo>{};
  }
  base::Task<std::optional<LinuxApplicationInfo>> pickExecutable() const override {
    co_return std::nullopt;
  }
};

// Turns each rule into text such as "example.com DIRECT" and keeps the order, so one comparison
// covers domain, action and position.
std::vector<std::string> domainsOf(const AccountRoutingSnapshot& snapshot) {
  std::vector<std::string> domains;
  for (const auto& rule : snapshot.rules)
    domains.push_back(rule.domain + " " + rule.action.apiValue());
  return domains;
}

// The same form for application rules, for example "firefox PROXY". The executable path is left
// out, so a test that cares about it checks it separately.
std::vector<std::string> processesOf(const std::vector<ApplicationRoutingRule>& rules) {
  std::vector<std::string> names;
  for (const auto& rule : rules)
    names.push_back(rule.processName + " " + rule.action.apiValue());
  return names;
}

// Without a path the rule gets one under /usr/bin: "steam" becomes "/usr/bin/steam". The name also
// fills the process name, which lets a test build an invalid one such as "bad/name".
ApplicationRoutingRule appRule(const std::string& name, RoutingAction action,
                               const std::string& path = {}) {
  return ApplicationRoutingRule{name, path.empty() ? "/usr/bin/" + name : path, name, action};
}

LinuxApplicationInfo application(const std::string& name, const std::string& path) {
  LinuxApplicationInfo info;
  info.displayName = name;
  info.executablePath = path;
  info.processName = name;
  return info;
}

class RoutingRules : public tovira::testing::Sandbox {
protected:
  // The preferences come first because both stores and the cache are built on them, and the base
  // set-up runs before that because the file's path comes from configHome().
  void SetUp() override {
    Sandbox::SetUp();
    prefs = std::make_unique<base::Prefs>(configHome() / "tovira" / "preferences.json");
    authStorage = std::make_unique<PersistedAuthStorage>(*prefs, secrets);
    applicationRules = std::make_unique<FlakyApplicationRuleStore>(*prefs);
    routingCache = std::make_unique<RoutingRulesCache>(*prefs);
    api = std::make_unique<TOVIRAApi>(tovira::testing::standInApiOptions(world.service, &clock));
    // Thirty days from the real time, not from the manual clock, so the manifest does not expire
    // during a run.
    const std::string expiresAt =
        (base::DateTime::nowUtc() + std::chrono::hours(24 * 30)).toIso8601String();
    manifest = tovira::testing::tokyoManifest(kMixedPort, expiresAt);
    world.service.setManifest(manifest);
    world.service.setNodes({tovira::testing::tokyoListing()}, 100,
                           tovira::testing::PaginationStyle::none);
    // This seeded rule brings the account to revision 2, the number on which the revisions
    // expected further down are built.
    world.service.addRoutingRule("example.com", "DIRECT");
  }

  // The controller is retired while the stores, the API client and the runtime it points to still
  // exist. The check covers a test that ended before creating one.
  void TearDown() override {
    if (state)
      tovira::testing::retireController(state, *prefs, retired);
    Sandbox::TearDown();
  }

  // Signed in with the account's one node; the account's rules activated and in effect.
  void startShell() {
    // The inputs hold plain pointers to members of the fixture, which therefore have to outlive
    // the controller.
    DesktopShellInputs inputs = tovira::testing::shellInputs(root, &clock, prefs.get(), &runtime,
                                                             api.get(), &systemSettings);
    inputs.authStorage = authStorage.get();
    inputs.routingRules = routingCache.get();
    inputs.applicationRoutingRules = applicationRules.get();
    inputs.applications = &applications;
    state = std::make_unique<DesktopShellState>(std::move(inputs));
    // Called before start-up and again once start-up has settled, so the test's account, node and
    // settings hold whatever start-up loaded.
    signIn();
    state->startUp();
    base::runLoopUntil([&] { return !state->_loadingNodes; }, 1500);
    // The restore task exists only if start-up began one; it has to end before the settings are
    // set again.
    if (state->_runtimeSettingsRestore)
      base::runUntilComplete(*state->_runtimeSettingsRestore);
    signIn();
    // This only starts the activation. The task it leaves in _routingActivation has to be run to
    // its end before the status can be read.
    state->_activateRouting(tovira::testing::kAccountEmail);
    base::runUntilComplete(*state->_routingActivation);
    // Rule changes are ignored in any other status, so each test depends on this. A fatal failure
    // here leaves only this helper, not the test that called it.
    ASSERT_EQ(state->_routingStatus, "synced") << lastLog();
  }

  // Writes the signed-in state straight into the controller instead of going through a login.
  void signIn() {
    state->_auth = tovira::testing::signedInAuth(*world.account);
    // With autoConnect off, the core starts only when a test calls connect().
    state->_settings = state->_settings.copyWith({.mixedPort = kMixedPort, .autoConnect = false});
    state->_manifest = ClientManifest::fromJson(manifest);
    state->_nodes = {tovira::testing::tokyoNode()};
    state->_selectedNodeId = "tokyo";
  }

  // The controller's call is a toggle, so this helper is only for a disconnected shell.
  void connect() {
    base::runUntilComplete(state->_toggleConnection(root));
    ASSERT_TRUE(state->_connected) << lastLog();
  }

  // Returns a copy, which stays valid when an accepted change replaces the snapshot. A missing
  // domain is recorded as a non-fatal failure, since a function that returns a value cannot use
  // the fatal assertions.
  AccountDomainRule ruleFor(const std::string& domain) const {
    for (const auto& rule : state->_routingSnapshot.rules)
      if (rule.domain == domain)
        return rule;
    ADD_FAILURE() << "no rule for " << domain;
    return {};
  }
  // The revisions the controller claimed to build on, in the order the requests arrived. A request
  // without the field shows up as -1, which no real revision can be mistaken for.
  std::vector<std::int64_t> sentRevisions() const {
    std::vector<std::int64_t> revisions;
    for (const auto& request : world.service.requestsTo(kRulesRoute))
      revisions.push_back(
          StandInJson::parse(request.body).value("expectedRevision", std::int64_t{-1}));
    return revisions;
  }
  // Looks for the exact text anywhere in the log, for messages that others may have followed.
  bool logged(const std::string& message) const {
    return std::any_of(state->_logs.begin(), state->_logs.end(),
                       [&](const RuntimeLogEntry& e) { return e.message == message; });
  }
  // The log keeps its newest entry at the front; an empty log gives an empty string.
  std::string lastLog() const { return state->_logs.empty() ? "" : state->_logs.front().message; }

  // No test of this fixture advances it, so the periodic re-sync does not mix with the requests
  // being counted.
  tovira::testing::ManualClock clock;
  tovira::testing::StandInWorld world;
  tovira::testing::MemoryAuthSecrets secrets;
  tovira::testing::RecordingSystemSettings systemSettings;
  StandInJson manifest;
  std::unique_ptr<base::Prefs> prefs;
  std::unique_ptr<PersistedAuthStorage> authStorage;
  std::unique_ptr<FlakyApplicationRuleStore> applicationRules;
  std::unique_ptr<TOVIRAApi> api;
  std::unique_ptr<RoutingRulesCache> routingCache;
  NoApplications applications;
  // Records starts and reloads, and refuses or gives up a reload when a test sets refuseRouting or
  // loseRouting.
  tovira::testing::ScriptedRuntime runtime;
  std::shared_ptr<DialogView> root = std::make_shared<DialogView>();
  tovira::testing::RetiredControllers retired;
  // Declared last and so destroyed first, before the objects it points to.
  std::unique_ptr<DesktopShellState> state;
};

// Four different changes are made on a connected shell, and each has to reach the core once, which
// gives the four reloads expected below.
TEST_F(RoutingRules, AddedMovedAndDeletedRulesReachTheServiceAndTheRunningCore) {
  startShell();
  connect();
  base::runUntilComplete(state->_upsertRoutingRule("video.example.net", RoutingAction::proxy));
  EXPECT_EQ(domainsOf(state->_routingSnapshot),
            (std::vector<std::string>{"example.com DIRECT", "video.example.net PROXY"}));
  // A move flips the action, here from DIRECT to PROXY. The rule is looked up again for each call
  // because every accepted change replaces the snapshot.
  base::runUntilComplete(state->_moveRoutingRule(ruleFor("example.com")));
  base::runUntilComplete(state->_setRoutingDefault(RoutingAction::direct));
  base::runUntilComplete(state->_deleteRoutingRule(ruleFor("video.example.net")));

  EXPECT_EQ(domainsOf(state->_routingSnapshot), std::vector<std::string>{"example.com PROXY"});
  EXPECT_EQ(state->_routingSnapshot.defaultAction, RoutingAction::direct);
  EXPECT_EQ(state->_routingSnapshot.revision, world.service.routingRevision());
  EXPECT_EQ(state->_routingStatus, "synced");
  // Every accepted change reconfigured the core, the last one with what is in effect.
  ASSERT_EQ(runtime.reloads.size(), 4u);
  // Checks that the core was given the final revision and not an intermediate one.
  EXPECT_EQ(runtime.reloads.back().rules.revision, state->_routingSnapshot.revision);
  EXPECT_EQ(domainsOf(runtime.reloads.back().rules), std::vector<std::string>{"example.com PROXY"});
}

TEST_F(RoutingRules, QuickChangesRunInTurnEachWithTheRevisionTheOneBeforeAccepted) {
  startShell();
  // Added at the service behind the controller's back, so the forced sync below is needed before
  // the rules can be looked up. Two additions take the revision from 2 to 4.
  world.service.addRoutingRule("a.example.net", "PROXY");
  world.service.addRoutingRule("b.example.net", "PROXY");
  base::runUntilComplete(state->_syncRouting(true));
  const std::int64_t revision = state->_routingSnapshot.revision;
  ASSERT_EQ(revision, 4);

  // The loop is not run between the two calls, so the second delete is asked for while the first
  // is still unanswered.
  base::Task<void> first = state->_deleteRoutingRule(ruleFor("a.example.net"));
  base::Task<void> second = state->_deleteRoutingRule(ruleFor("b.example.net"));
  base::runUntilComplete(second);
  // Only the second task was waited for; the first being done as well shows that they ran in turn.
  EXPECT_TRUE(first.done());
  // The trailing slash selects requests that address a single rule.
  const auto deletes = world.service.requestsTo(std::string(kRulesRoute) + "/");
  ASSERT_EQ(deletes.size(), 2u);
  // The first delete is sent with 4. Its acceptance makes the revision 5, which the second has to
  // send; a second 4 would have been refused as a conflict.
  EXPECT_EQ(StandInJson::parse(deletes[0].body).value("expectedRevision", 0), revision);
  EXPECT_EQ(StandInJson::parse(deletes[1].body).value("expectedRevision", 0), revision + 1);
  EXPECT_EQ(domainsOf(state->_routingSnapshot), std::vector<std::string>{"example.com DIRECT"});
  EXPECT_FALSE(logged("Routing rule delete failed: Routing rules changed elsewhere"));
}

TEST_F(RoutingRules, ARevisionConflictFetchesTheRulesAndSendsTheChangeOnceMore) {
  startShell();
  connect();
  // Another device changed the rules after this one last looked.
  world.service.addRoutingRule("news.example.net", "DIRECT");
  const std::size_t fetchesBefore = world.service.requestsTo(kRoutingRoute).size();
  base::runUntilComplete(state->_upsertRoutingRule("video.example.net", RoutingAction::proxy));

  // The controller still held revision 2 while the service was at 3. The first send is refused,
  // the fetch brings 3, and the same change goes out again with it.
  EXPECT_EQ(sentRevisions(), (std::vector<std::int64_t>{2, 3}));
  // The other device's rule survives beside the new one, so the retry added to the fetched list
  // and did not overwrite it.
  EXPECT_EQ(domainsOf(state->_routingSnapshot),
            (std::vector<std::string>{"example.com DIRECT", "news.example.net DIRECT",
                                      "video.example.net PROXY"}));
  EXPECT_EQ(state->_routingStatus, "synced");
  EXPECT_GT(world.service.requestsTo(kRoutingRoute).size(), fetchesBefore);
  EXPECT_EQ(domainsOf(runtime.reloads.back().rules), domainsOf(state->_routingSnapshot));
}

TEST_F(RoutingRules, OnlyOneRetryFollowsAConflictWhateverTheCodesCaseAndBlanks) {
  struct Case {
    std::string code;
    std::size_t sends;
  };
  // All three replies carry status 409, so it is the error code that decides on the retry. The
  // second case differs from the first only in case and surrounding blanks.
  for (const Case& c : {Case{"ROUTING_REVISION_CONFLICT", 2},
                        Case{" routing_revision_conflict ", 2}, Case{"ROUTING_RULE_INVALID", 1}}) {
    SCOPED_TRACE(c.code);
    // Each case gets a fresh controller; on the first pass there is none to retire.
    if (state)
      tovira::testing::retireController(state, *prefs, retired);
    // Starts the count at zero, so the sends of the previous case are not added to this one.
    world.service.clearRequests();
    // The reply stays in place, so the retry is refused too. A controller that retried without a
    // limit would go past the two sends expected.
    world.service.setRawReply("POST", kRulesRoute, 409,
                              ServiceStandIn::errorBody(c.code, "Rules refused"));
    startShell();
    const AccountRoutingSnapshot before = state->_routingSnapshot;
    base::runUntilComplete(state->_upsertRoutingRule("video.example.net", RoutingAction::proxy));
    EXPECT_EQ(world.service.requestsTo(kRulesRoute).size(), c.sends);
    EXPECT_EQ(lastLog(), "Routing rule add failed: Rules refused");
    // After the final refusal the rules and the status are as before, so the user can try again.
    EXPECT_EQ(state->_routingSnapshot, before);
    EXPECT_EQ(state->_routingStatus, "synced");
  }
}

TEST_F(RoutingRules, NoChangeIsMadeWhileTheAccountsRulesAreNotSynced) {
  startShell();
  // Set by hand to stand for a sync under way. The rule exists and the service would answer, so
  // the status alone holds the changes back.
  state->_routingStatus = "syncing";
  base::runUntilComplete(state->_deleteRoutingRule(ruleFor("example.com")));
  base::runUntilComplete(state->_upsertRoutingRule("video.example.net", RoutingAction::proxy));
  EXPECT_TRUE(world.service.requestsTo(kRulesRoute).empty());
  EXPECT_EQ(domainsOf(state->_routingSnapshot), std::vector<std::string>{"example.com DIRECT"});
}

TEST_F(RoutingRules, TheAddDialogsPreviewTheDomainAndSaveWhatIsConfirmed) {
  startShell();
  // Typed with a scheme and capitals; the service's preview offers the host, the user keeps it.
  root->answers = {std::string("https://Video.Example.NET/watch"),
                   std::string(" video.example.net ")};
  base::runUntilComplete(state->_addRoutingRule(root, RoutingAction::direct));
  ASSERT_EQ(root->dialogs.size(), 2u);
  EXPECT_EQ(root->dialogs[0].title, "Always Direct Websites");
  EXPECT_EQ(root->dialogs[0].fieldKey, "routing-domain-input");
  EXPECT_EQ(root->dialogs[0].hint, "example.com");
  EXPECT_EQ(root->dialogs[1].fieldKey, "routing-confirmed-domain");
  // The second dialog is prefilled with the bare host: scheme, path and capitals of the typed
  // address are gone.
  EXPECT_EQ(root->dialogs[1].text, "video.example.net");
  EXPECT_EQ(root->dialogs[1].confirmLabel, "Save");
  // The confirmed text had blanks around it; the stored domain has none.
  EXPECT_EQ(domainsOf(state->_routingSnapshot),
            (std::vector<std::string>{"example.com DIRECT", "video.example.net DIRECT"}));

  // Cancelled, blank, or the confirmed domain edited to blanks: nothing is sent.
  for (const auto& answers : std::vector<std::vector<std::optional<std::string>>>{
           {std::nullopt},
           {std::string("   ")},
           {std::string("x.example.net"), std::string("  ")}}) {
    // Without this the rule added above would still be counted as a request.
    world.service.clearRequests();
    root->answers = answers;
    base::runUntilComplete(state->_addRoutingRule(root, RoutingAction::proxy));
    EXPECT_TRUE(world.service.requestsTo(kRulesRoute).empty());
  }
}

// --- application rules ---

TEST_F(RoutingRules, ApplicationRulesAreRestoredNormalisedSavedAndSentToTheCore) {
  // Saved before the controller exists, so that start-up has a list to restore.
  ASSERT_NO_THROW(base::runUntilComplete(applicationRules->real.save(
      {appRule("firefox", RoutingAction::proxy), appRule("steam", RoutingAction::direct)})));
  startShell();
  EXPECT_EQ(processesOf(state->_applicationRoutingRules),
            (std::vector<std::string>{"firefox PROXY", "steam DIRECT"}));

  // Disconnected: saved, logged and toasted; the core is not touched.
  base::runUntilComplete(
      state->_moveApplicationRoutingRule(appRule("firefox", RoutingAction::proxy)));
  // The moved rule changes its action in place; the order of the list stays the same.
  EXPECT_EQ(processesOf(state->_applicationRoutingRules),
            (std::vector<std::string>{"firefox DIRECT", "steam DIRECT"}));
  // Read back from the store itself, which shows that the change was written and not only held in
  // memory.
  EXPECT_EQ(processesOf(base::runUntilComplete(applicationRules->real.load())),
            processesOf(state->_applicationRoutingRules));
  EXPECT_EQ(lastLog(), "Application routing rules updated");
  EXPECT_TRUE(root->shown("Application rule saved"));
  EXPECT_TRUE(runtime.reloads.empty());

  // Connected in global mode the core takes the new list beside the account's rules.
  state->_proxyMode = ProxyMode::global;
  connect();
  ASSERT_EQ(runtime.starts.size(), 1u);
  EXPECT_EQ(processesOf(runtime.starts[0].rules.applicationRules),
            (std::vector<std::string>{"firefox DIRECT", "steam DIRECT"}));
  // Same process name as an existing rule but another path, with repeated slashes to be collapsed.
  root->pick = application("firefox", "/opt//firefox///firefox");
  base::runUntilComplete(state->_addApplicationRoutingRule(root, RoutingAction::proxy));
  ASSERT_EQ(runtime.reloads.size(), 1u);
  // The pick replaces the firefox rule where it stood, turning DIRECT into PROXY, and adds no
  // second entry.
  EXPECT_EQ(processesOf(runtime.reloads[0].rules.applicationRules),
            (std::vector<std::string>{"firefox PROXY", "steam DIRECT"}));
  EXPECT_EQ(state->_applicationRoutingRules[0].executablePath, "/opt/firefox/firefox");
  // An application rule change resends the whole configuration, so the account's domain rules have
  // to be in it too.
  EXPECT_EQ(domainsOf(runtime.reloads[0].rules), std::vector<std::string>{"example.com DIRECT"});

  base::runUntilComplete(
      state->_deleteApplicationRoutingRule(appRule("steam", RoutingAction::direct)));
  EXPECT_EQ(processesOf(runtime.reloads.back().rules.applicationRules),
            std::vector<std::string>{"firefox PROXY"});

  // A cancelled picker changes nothing and says nothing.
  root->pick.reset();
  // The earlier changes left toasts behind; they are cleared so that an empty list means
  // something.
  root->toasts.clear();
  base::runUntilComplete(state->_addApplicationRoutingRule(root, RoutingAction::direct));
  // The two reloads are those of the add and the delete above.
  EXPECT_EQ(runtime.reloads.size(), 2u);
  EXPECT_TRUE(root->toasts.empty());
}

TEST_F(RoutingRules, ASavedListKeepsAtMostAHundredValidRules) {
  startShell();
  std::vector<ApplicationRoutingRule> rules;
  // Invalid because its path is not absolute; the next one is invalid because its process name
  // contains a slash.
  rules.push_back(appRule("relative", RoutingAction::proxy, "bin/relative"));
  rules.push_back(appRule("bad/name", RoutingAction::proxy));
  // Gives app1000 to app1100, one more than the limit. Starting at 1000 keeps the names equally
  // long, so they sort as text in the same order as by number.
  for (int i = 0; i < 101; ++i)
    rules.push_back(appRule("app" + std::to_string(1000 + i), RoutingAction::proxy));
  base::runUntilComplete(state->_replaceApplicationRoutingRules(rules));
  ASSERT_EQ(state->_applicationRoutingRules.size(), 100u);
  EXPECT_EQ(state->_applicationRoutingRules.front().processName, "app1000");
  // Invalid rules are dropped before the limit is applied. Had the two at the front taken up
  // places, only 98 would be left and the list would end at app1097.
  EXPECT_EQ(state->_applicationRoutingRules.back().processName, "app1099");
}

TEST_F(RoutingRules, ARefusedSaveOrCoreRollsTheApplicationRulesBack) {
  ASSERT_NO_THROW(base::runUntilComplete(
      applicationRules->real.save({appRule("firefox", RoutingAction::proxy)})));
  startShell();
  // The preferences refuse the write.
  applicationRules->failWrites = 1;
  base::runUntilComplete(
      state->_deleteApplicationRoutingRule(appRule("firefox", RoutingAction::proxy)));
  EXPECT_EQ(processesOf(state->_applicationRoutingRules),
            std::vector<std::string>{"firefox PROXY"});
  // The "Bad state: " prefix comes from the StateError that the store failed with.
  EXPECT_EQ(lastLog(),
            "Application routing update failed: Bad state: application routing preference write "
            "was rejected");
  EXPECT_TRUE(root->shown("Application rule update failed"));
  // If the flag stayed set after a failure, every later change would be ignored.
  EXPECT_FALSE(state->_applicationRoutingRulesSaving);

  // The running core refuses the new list: the stored one is put back too.
  connect();
  // Now the save succeeds and the core refuses afterwards, so the rollback has to cover the stored
  // list as well as the one in memory.
  runtime.refuseRouting = "core rejected the configuration";
  base::runUntilComplete(
      state->_moveApplicationRoutingRule(appRule("firefox", RoutingAction::proxy)));
  EXPECT_EQ(processesOf(state->_applicationRoutingRules),
            std::vector<std::string>{"firefox PROXY"});
  EXPECT_EQ(processesOf(base::runUntilComplete(applicationRules->real.load())),
            std::vector<std::string>{"firefox PROXY"});
  EXPECT_EQ(lastLog(),
            "Application routing update failed: Bad state: core rejected the configuration");
  // A refusal leaves the core running with its earlier rules, unlike the loss of the core tested
  // next.
  EXPECT_TRUE(state->_connected);
}

TEST_F(RoutingRules, AnApplicationRuleChangeThatLosesTheCoreIsHandledLikeEveryRoutingChange) {
  startShell();
  connect();
  // Stands for a core that could not be kept running during the reload, so the connection has to
  // end as well.
  runtime.loseRouting = "core did not come back";
  root->pick = application("firefox", "/usr/bin/firefox");
  base::runUntilComplete(state->_addApplicationRoutingRule(root, RoutingAction::proxy));

  // The connection is given up as for a domain rule, the desktop's proxy put back, and the
  // rules on screen and in the store are those before.
  EXPECT_FALSE(state->_connected);
  // Searched for in the whole log, because the failure of the update itself is logged after it.
  EXPECT_TRUE(logged("Routing runtime stopped: core did not come back"));
  // Has to be fatal: reading the last entry of an empty list below would be undefined.
  ASSERT_FALSE(systemSettings.proxyRequests.empty());
  EXPECT_FALSE(systemSettings.proxyRequests.back().enabled);
  EXPECT_TRUE(state->_applicationRoutingRules.empty());
  EXPECT_TRUE(base::runUntilComplete(applicationRules->real.load()).empty());
  // No "Bad state: " prefix here, since this failure is not a StateError as in a plain refusal.
  EXPECT_EQ(lastLog(), "Application routing update failed: core did not come back");
}

TEST_F(RoutingRules, ApplicationRuleActionsWhileOneIsSavingAreIgnored) {
  startShell();
  // Set by hand to stand for a save in progress; nothing clears it during this test.
  state->_applicationRoutingRulesSaving = true;
  root->pick = application("firefox", "/usr/bin/firefox");
  base::runUntilComplete(state->_addApplicationRoutingRule(root, RoutingAction::proxy));
  base::runUntilComplete(
      state->_replaceApplicationRoutingRules({appRule("steam", RoutingAction::direct)}));
  // The add is dropped before the picker opens, so the user is not asked for a choice that would
  // then be discarded.
  EXPECT_EQ(root->pickerShown, 0);
  // Not even an attempt was made, since the counter includes refused saves.
  EXPECT_EQ(applicationRules->saves, 0);
  EXPECT_TRUE(state->_applicationRoutingRules.empty());
}

} // namespace
} // namespace tovira
