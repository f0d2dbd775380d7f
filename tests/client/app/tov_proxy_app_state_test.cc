// The composition root: the appearance comes back from the preferences as the user left it,
// the controller and the run's services are made once and survive rebuilds, and teardown
// closes the API client.

#include "app/tov_proxy_app_state.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "client/api/api_test_support.h"
#include "engine/messenger.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

class CompositionRoot : public testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    setEnv("XDG_CONFIG_HOME", configHome().string());
  }
  AppServicesOptions options() const {
    return AppServicesOptions{.prefsPath = root() / "preferences.json",
                              .apiSettings = testing::testApiSettings(),
                              .apiBaseUrl = "http://127.0.0.1:9/api/v1",
                              .secretKeyPrefix = "composition-root-test.",
                              .clock = nullptr};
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

} // namespace
} // namespace tovira
