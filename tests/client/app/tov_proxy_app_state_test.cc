// The composition root: the appearance comes back from the preferences as the user left it,
// the controller and the run's services are made once and survive rebuilds, and teardown
// closes the API client.

#include "app/tov_proxy_app_state.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/secrets.h"
#include "client/api/api_test_support.h"
#include "client/api/guest_test_support.h"
#include "engine/messenger.h"
#include "support/sandbox.h"
#include "support/service_standin.h"
#include "support/standin_account.h"

namespace tovira {
namespace {

class CompositionRoot : public testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    setEnv("XDG_CONFIG_HOME", configHome().string());
  }
  AppServicesOptions options() const {
    AppServicesOptions options;
    options.prefsPath = root() / "preferences.json";
    options.apiSettings = testing::testApiSettings();
    options.apiBaseUrl = "http://127.0.0.1:9/api/v1";
    options.secretKeyPrefix = "composition-root-test.";
    return options;
  }
  std::shared_ptr<engine::Messenger> messenger = engine::Messenger::create();
};

TEST_F(CompositionRoot, AppearanceComesBackAsStored) {
  struct Case {
    std::optional<std::string> language;
    std::optional<std::string> theme;
    std::optional<std::int64_t> accent;
    std::string expectedLanguage;
    AppThemeMode expectedTheme;
    theme::Argb expectedAccent;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "en", AppThemeMode::system, 0xFF2563EB},
      {"pt_BR", "Dark", 0xFF10B981, "pt", AppThemeMode::dark, 0xFF10B981},
      {"zh-Hant", "auto", 0x12345678, "zh", AppThemeMode::system, 0xFF2563EB},
      {"fr", "LIGHT", 0xFF2563EB, "en", AppThemeMode::light, 0xFF2563EB},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedLanguage + " " + std::to_string(index));
    auto o = options();
    o.prefsPath = root() / ("preferences-" + std::to_string(index++) + ".json");
    {
      base::Prefs prefs(o.prefsPath);
      if (c.language)
        base::runUntilComplete(prefs.setString(TovProxyAppState::kLanguageKey, *c.language));
      if (c.theme)
        base::runUntilComplete(prefs.setString(TovProxyAppState::kThemeModeKey, *c.theme));
      if (c.accent)
        base::runUntilComplete(prefs.setInt(TovProxyAppState::kAccentKey, *c.accent));
      ASSERT_TRUE(prefs.flush());
    }
    AppServices services(messenger, o);
    TovProxyAppState state(services, {});
    state.startHook();
    EXPECT_EQ(state.languageCode(), c.expectedLanguage);
    EXPECT_EQ(state.themeMode(), c.expectedTheme);
    EXPECT_EQ(state.accent(), c.expectedAccent);
    EXPECT_EQ(state.build().languageCode(), c.expectedLanguage);
  }
}

TEST_F(CompositionRoot, TheControllerAndTheServicesAreMadeOnceAndSurviveRebuilds) {
  AppServices services(messenger, options());
  int rebuilds = 0;
  TovProxyAppState state(services, {.rebuild = [&] { ++rebuilds; }});
  state.startHook();
  const int restored = rebuilds;

  DesktopShellState& shell = state.build();
  const DesktopShellInputs& inputs = shell.inputs();
  EXPECT_EQ(inputs.platformLabel, "Linux");
  EXPECT_EQ(inputs.api, &services.api);
  EXPECT_EQ(inputs.runtime, &services.runtime);
  EXPECT_EQ(inputs.authStorage, &services.authStorage);
  EXPECT_EQ(inputs.prefs, &services.prefs);
  EXPECT_EQ(inputs.systemSettings, &services.systemSettings);
  EXPECT_EQ(inputs.latencyProbe, &services.latencyProbe);
  EXPECT_EQ(inputs.clock, &services.clock);
  // What the flows keep offline and how the health checks probe: made here, never by a flow.
  EXPECT_EQ(inputs.offlineManifests, &services.offlineManifests);
  EXPECT_EQ(inputs.offlineUsageOutbox, &services.offlineUsageOutbox);
  EXPECT_EQ(inputs.apiEndpoints, &services.endpoints);
  EXPECT_EQ(inputs.lanSharingCredentials, &services.lanSharingCredentials);
  EXPECT_EQ(inputs.applicationRoutingRules, &services.applicationRoutingRules);
  EXPECT_EQ(inputs.applications, &services.applications);
  EXPECT_EQ(inputs.releaseUpdater, &services.releaseUpdater);
  EXPECT_EQ(inputs.diagnostics, &services.diagnostics);
  EXPECT_EQ(services.diagnostics.curlProgram(), "curl");
  EXPECT_EQ(services.diagnostics.timeout(), std::chrono::seconds(7));
  EXPECT_EQ(services.ipTest.curlProgram(), "curl");
  EXPECT_EQ(services.ipTest.timeout(), std::chrono::seconds(10));
  EXPECT_TRUE(static_cast<bool>(inputs.hostName));
  // A configured base is used as it is, without the production endpoint resolver.
  EXPECT_EQ(services.api.baseUrl(), "http://127.0.0.1:9/api/v1");

  state._setThemeMode(AppThemeMode::dark);
  state._setLanguage("es-MX");
  EXPECT_EQ(rebuilds, restored + 2);
  EXPECT_EQ(&state.build(), &shell);
  EXPECT_EQ(shell.languageCode(), "es");
  EXPECT_EQ(shell.inputs().api, &services.api);

  // The same language again: no rebuild, but the preference is written all the same.
  base::runUntilComplete(services.prefs.remove(TovProxyAppState::kLanguageKey));
  state._setLanguage("es");
  EXPECT_EQ(rebuilds, restored + 2);
  base::drainLoop();
  EXPECT_EQ(services.prefs.getString(TovProxyAppState::kLanguageKey),
            std::optional<std::string>("es"));
  EXPECT_EQ(services.prefs.getString(TovProxyAppState::kThemeModeKey),
            std::optional<std::string>("dark"));
}

TEST_F(CompositionRoot, TeardownDetachesTheControllerAndClosesTheApiClient) {
  AppServices services(messenger, options());
  TovProxyAppState state(services, {});
  DesktopShellState& shell = state.build();
  state.tearDown();
  EXPECT_TRUE(shell._tornDown);
  base::Task<PortalContent> after = services.api.fetchPortalContent();
  EXPECT_NE(testing::failureOf(after), nullptr);
  base::drainLoop();
}

// What the program makes is what the controller's flows use: the offline manifest a connection
// saves is the one a sign-out deletes, under the run's own key space in the keyring, and no copy
// is kept anywhere else.
TEST_F(CompositionRoot, SignOutDeletesTheOfflineManifestTheProgramSaved) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs a session bus with a keyring; run through scripts/test";
  testing::ServiceStandIn standIn;
  auto account = std::make_shared<testing::StandInAccountRoutes>();
  account->addAccount("carol@example.com", "Secret-pass-1");
  account->subscription["end_at"] =
      (base::DateTime::nowUtc() + std::chrono::hours(24 * 30)).toIso8601String();
  standIn.addRoutes(account);
  testing::StandInJson manifest = testing::standInManifest(2);
  manifest["subscription"]["traffic_mode"] = "unlimited";
  manifest["subscription"]["traffic_limit_bytes"] = nullptr;
  standIn.setManifest(manifest);
  standIn.setNodes({testing::standInNode(0), testing::standInNode(1)}, 100,
                   testing::PaginationStyle::none);

  AppServicesOptions o = options();
  o.apiBaseUrl = standIn.baseUrl();
  o.secretKeyPrefix = testing::uniqueKeyringPrefix();
  // As in the program, the run's objects outlive the work they started (latency probes of the
  // start-up may still be on their way when the test ends).
  static auto* kept =
      new std::vector<std::pair<std::unique_ptr<AppServices>, std::unique_ptr<TovProxyAppState>>>();
  auto services = std::make_unique<AppServices>(messenger, o);
  auto state = std::make_unique<TovProxyAppState>(*services, TovProxyAppState::Options{});
  DesktopShellState& shell = state->build();
  shell.startUp();
  base::runUntilComplete(shell._login("carol@example.com", "Secret-pass-1", ""));
  ASSERT_TRUE(shell._auth.signedIn);
  ASSERT_TRUE(base::runLoopUntil([&] { return !shell._loadingNodes; }, 10000));

  // A connection fetches the manifest and keeps the verified copy for offline use.
  (void)base::runUntilComplete(shell._fetchManifestWithOfflineFallback());
  const OfflineAccessScope scope = shell._offlineScope();
  ASSERT_TRUE(scope.isValid());
  const std::string key = OfflineManifestCacheStore::keyFor(scope);
  auto stored = [](const std::string& name) {
    return base::runUntilComplete(base::SecretStore::read(name)).has_value();
  };
  EXPECT_TRUE(stored(o.secretKeyPrefix + key));

  base::runUntilComplete(shell._logout());
  EXPECT_FALSE(shell._auth.signedIn);
  EXPECT_FALSE(stored(o.secretKeyPrefix + key));
  EXPECT_FALSE(stored(key));
  state->tearDown();
  base::drainLoop();
  kept->emplace_back(std::move(services), std::move(state));
}

} // namespace
} // namespace tovira
