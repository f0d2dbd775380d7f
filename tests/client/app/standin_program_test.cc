// The runnable stand-in as the demo starts it, asked by the composition root's own services with
// the values the stand-in prints (as a development build takes them from the environment):
// every route family answers, the guest grant verifies with the stand-in's key, and neither the
// account's nor the guest's subscription reads as blocked.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "app/app_services.h"
#include "base/http.h"
#include "base/loop.h"
#include "client/api/api_test_support.h"
#include "client/api/guest_test_support.h"
#include "engine/messenger.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

// The program, started for one test and ended with it.
class StandInProgram {
public:
  explicit StandInProgram(std::vector<std::string> arguments) {
    std::vector<const char*> argv{TOVIRA_STANDIN_SERVICE};
    for (const auto& argument : arguments)
      argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    int out = -1;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv.data()), nullptr,
                                  G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, nullptr, &out,
                                  nullptr, nullptr))
      return;
    lines_ = fdopen(out, "r");
    char line[512] = {};
    // The base URL, then the development variables.
    for (int i = 0; i < 3 && std::fgets(line, sizeof line, lines_); ++i) {
      const std::string text = g_strstrip(line);
      const auto equals = text.find('=');
      if (i == 0)
        baseUrl = text;
      else if (equals != std::string::npos)
        variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  ~StandInProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      g_spawn_close_pid(pid_);
    }
    if (lines_)
      std::fclose(lines_);
  }
  std::string baseUrl;
  std::map<std::string, std::string> variables;

private:
  GPid pid_ = 0;
  FILE* lines_ = nullptr;
};

class StandInProgramTest : public testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a session bus with a keyring; run through scripts/test";
    setEnv("XDG_CONFIG_HOME", configHome().string());
  }
  std::shared_ptr<engine::Messenger> messenger = engine::Messenger::create();
};

TEST_F(StandInProgramTest, EveryRouteFamilyAnswersAndTheGuestGrantVerifies) {
  StandInProgram program({"--account", "demo@tovira.test", "demo-password", "--ss-node",
                          "Demo Tokyo", "40001", "secret-one", "--ss-node", "Demo Osaka", "40002",
                          "secret-two"});
  ASSERT_EQ(program.baseUrl.rfind("http://127.0.0.1:", 0), 0u) << program.baseUrl;
  ASSERT_EQ(program.variables.count("TOVIRA_DEV_GUEST_KEY"), 1u);
  ASSERT_EQ(program.variables.count("TOVIRA_DEV_CHECK_URLS"), 1u);

  // What applicationServicesOptions makes of these variables in a development build.
  const std::string guestKey = program.variables["TOVIRA_DEV_GUEST_KEY"];
  const auto first = guestKey.find(',');
  const auto second = guestKey.find(',', first + 1);
  AppServicesOptions options;
  options.prefsPath = root() / "preferences.json";
  options.apiSettings = testing::testApiSettings();
  options.apiBaseUrl = program.baseUrl;
  options.secretKeyPrefix = testing::uniqueKeyringPrefix();
  options.guestAccess.capabilityKeyId = guestKey.substr(0, first);
  options.guestAccess.capabilityIssuer = guestKey.substr(first + 1, second - first - 1);
  options.guestAccess.capabilityPublicKey = guestKey.substr(second + 1);
  options.connectionCheckUrls = {program.variables["TOVIRA_DEV_CHECK_URLS"]};
  AppServices services(messenger, options);

  // Guest access: a grant of four nodes and a locked one, with a readable quota.
  GuestAuthorization grant = base::runUntilComplete(services.api.authorizeGuest(0));
  ASSERT_GE(grant.manifest.nodes.size(), 4u);
  EXPECT_EQ(grant.manifest.nodes[0].server, "127.0.0.1");
  EXPECT_EQ(grant.manifest.subscription.kind, SubscriptionAccessKind::available)
      << name(grant.manifest.subscription.kind);

  // The account: sign-in, a dozen nodes in several countries, a manifest that allows use,
  // messages.
  AuthSession session =
      base::runUntilComplete(services.api.login("demo@tovira.test", "demo-password", ""));
  const std::string token = session.accessToken;
  ClientManifest manifest = base::runUntilComplete(services.api.fetchManifest(token));
  EXPECT_EQ(manifest.nodes.size(), 12u);
  EXPECT_EQ(manifest.subscription.kind, SubscriptionAccessKind::available)
      << name(manifest.subscription.kind);
  std::vector<NodeInfo> nodes = base::runUntilComplete(services.api.fetchNodes(token));
  ASSERT_EQ(nodes.size(), 12u);
  std::vector<std::string> countries;
  for (const auto& node : nodes)
    if (std::find(countries.begin(), countries.end(), node.countryCode) == countries.end())
      countries.push_back(node.countryCode);
  EXPECT_GE(countries.size(), 8u);
  MessagesInfo messages = base::runUntilComplete(services.api.fetchMessages(token));
  EXPECT_EQ(messages.items.size(), 3u);
  EXPECT_EQ(messages.unread, 2);

  // Shop, announcement and the connection check's address.
  EXPECT_EQ(base::runUntilComplete(services.api.fetchPlans()).size(), 3u);
  EXPECT_FALSE(base::runUntilComplete(services.api.fetchPortalContent()).announcement.empty());
  base::HttpClient client;
  base::HttpRequest request;
  request.url = program.variables["TOVIRA_DEV_CHECK_URLS"];
  base::HttpResponse check = base::runUntilComplete(client.send(request));
  EXPECT_EQ(check.status, 204);
  services.api.close();
  base::drainLoop();
}

} // namespace
} // namespace tovira
