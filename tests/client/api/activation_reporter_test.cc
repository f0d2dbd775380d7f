// Install attribution and activation milestones against the stand-in's activation route.

#include "api/activation_reporter.h"
#include "client/api/guest_test_support.h"
#include "support/manual_clock.h"

namespace tovira {
namespace {

using base::DateTime;
using base::runUntilComplete;
using namespace tovira::testing;

using Milestone = ClientActivationMilestone;
// The third group begins with 4, the UUID version. The attribution table has a variant with 1 in
// that place, which must be passed over.
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kChannel = "qzv1_12_linux_0123456789abcdef0123456789abcdef";

class ClientActivationReporterTest : public GuestSandbox {
protected:
  std::unique_ptr<ClientActivationReporter> makeReporter() {
    ClientActivationReporterOptions options;
    options.settings = testApiSettings();
    // The time is read anew at each call, so a test moves the reporter's clock by assigning to
    // now. The reporter must not outlive the fixture.
    options.now = [this] { return now; };
    // The base URL ends in a slash here and has none in the two-second test; both forms must reach
    // the same route.
    return std::make_unique<ClientActivationReporter>("x64", standIn.baseUrl() + "/", *prefs,
                                                      std::move(options));
  }
  // A nullopt means that nothing is stored, which the tests tell apart from a stored false.
  std::optional<bool> flag(Milestone m, const char* suffix) const {
    return prefs->getBool(ClientActivationReporter::_key(m, suffix));
  }
  std::optional<std::string> text(Milestone m, const char* suffix) const {
    return prefs->getString(ClientActivationReporter::_key(m, suffix));
  }
  // Lists milestones in the order the server received them, including those it answered with an
  // error.
  std::vector<std::string> sentMilestones() const {
    std::vector<std::string> out;
    for (const auto& body : guestRoutes->activationBodies())
      out.push_back(body["milestone"]);
    return out;
  }

  DateTime now = DateTime::utc(2026, 12, 17, 4, 0, 0);
};

TEST(ClientActivationReporterArguments, FirstValidAttributionWins) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> session;
  };
  const std::string upper = "--download-session-id=0F8FAD5B-D9CB-469F-A165-70867728950E";
  // Scheme and host match in any case, but the URI must consist of nothing except the one expected
  // parameter: a second parameter, a port, a path or a fragment each refuses it. An identifier is
  // returned in lower case however it was written.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"upper case stored lower", {upper}, kUuid},
      {"version 1 skipped",
       {"--download-session-id=0f8fad5b-d9cb-169f-a165-70867728950e", upper},
       kUuid},
      {"uri", {std::string("TOVIRA://Download-Attribution?session_id=") + kUuid}, kUuid},
      {"uri with two parameters",
       {std::string("tovira://download-attribution?session_id=") + kUuid + "&x=1"},
       std::nullopt},
      {"uri with a port",
       {std::string("tovira://download-attribution:80?session_id=") + kUuid},
       std::nullopt},
      {"uri with a path",
       {std::string("tovira://download-attribution/p?session_id=") + kUuid},
       std::nullopt},
      {"uri with a fragment",
       {std::string("tovira://download-attribution?session_id=") + kUuid + "#f"},
       std::nullopt},
      {"another host",
       {std::string("tovira://channel-attribution?session_id=") + kUuid},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClientActivationReporter::downloadSessionFromArguments(c.arguments), c.session);
  }
  // The first argument has 01 where kChannel has 12 and is passed over, so the answer comes from
  // the URI behind it. An unusable argument does not end the search.
  EXPECT_EQ(ClientActivationReporter::channelIdentifierFromArguments(
                {"--channel-identifier=qzv1_01_linux_0123456789abcdef0123456789abcdef",
                 std::string("tovira://channel-attribution?channel_id=") + kChannel}),
            kChannel);
}

TEST_F(ClientActivationReporterTest, ChannelFileIsReadOnlyWhenSmallAndValid) {
  const auto file = root() / "tovira.channel";
  // A file that does not exist reads as no identifier and raises no error.
  EXPECT_EQ(ClientActivationReporter::channelIdentifierFromFile(file), std::nullopt);
  // The blank and the line break around the identifier are dropped and its letters lowered before
  // it is returned.
  writeFile(file, std::string(" ") + "QZV1_12_LINUX_0123456789ABCDEF0123456789ABCDEF\n");
  EXPECT_EQ(ClientActivationReporter::channelIdentifierFromFile(file), kChannel);
  // Trimmed, this would be the valid identifier again. It is the size, 46 characters and 600
  // blanks, that gets it refused.
  writeFile(file, std::string(kChannel) + std::string(600, ' '));
  EXPECT_EQ(ClientActivationReporter::channelIdentifierFromFile(file), std::nullopt);
}

TEST_F(ClientActivationReporterTest, FirstIdentifierStaysAndItsRepeatRearmsTheFirstLaunch) {
  auto reporter = makeReporter();
  // An identifier for another platform is refused and leaves nothing stored, so a valid one can
  // still take the place.
  EXPECT_FALSE(runUntilComplete(
      reporter->rememberChannelIdentifier("qzv1_12_windows_0123456789abcdef0123456789abcdef")));
  EXPECT_EQ(prefs->getString(ClientActivationReporter::kChannelKey), std::nullopt);
  EXPECT_TRUE(runUntilComplete(reporter->rememberChannelIdentifier(kChannel)));
  // Valid in form, but the place is taken: the stored identifier does not change.
  EXPECT_FALSE(runUntilComplete(
      reporter->rememberChannelIdentifier("qzv1_13_linux_0123456789abcdef0123456789abcdef")));
  EXPECT_EQ(prefs->getString(ClientActivationReporter::kChannelKey), kChannel);

  runUntilComplete(reporter->record(Milestone::firstLaunch));
  EXPECT_EQ(flag(Milestone::firstLaunch, ".sent"), true);
  const std::string key = *text(Milestone::firstLaunch, ".idempotency_key");
  // Repeating the stored identifier is accepted and sets the already sent first launch back to
  // unsent, with a flag that marks the extra sending. The next record then sends it again.
  EXPECT_TRUE(runUntilComplete(reporter->rememberChannelIdentifier(kChannel)));
  EXPECT_EQ(flag(Milestone::firstLaunch, ".sent"), false);
  EXPECT_EQ(flag(Milestone::firstLaunch, ".attribution_compensation"), true);
  runUntilComplete(reporter->record(Milestone::firstLaunch));
  ASSERT_EQ(guestRoutes->activationBodies().size(), 2u);
  // The second sending reuses the first one's key, so both requests name the same event.
  EXPECT_EQ(guestRoutes->activationBodies()[1]["idempotency_key"], key);
  EXPECT_EQ(guestRoutes->activationBodies()[1]["channel_identifier"], kChannel);
  // Once the extra sending is accepted the flag is removed, not set to false.
  EXPECT_EQ(flag(Milestone::firstLaunch, ".attribution_compensation"), std::nullopt);
}

TEST_F(ClientActivationReporterTest, RefusedMilestoneKeepsItsKeyAndIsSentOnceAccepted) {
  auto reporter = makeReporter();
  // Only one error is queued, so the first request is refused and the later ones in this test
  // succeed.
  guestRoutes->activationStatuses = {500};
  runUntilComplete(reporter->record(Milestone::firstLaunch));
  EXPECT_EQ(flag(Milestone::firstLaunch, ".pending"), true);
  const std::string key = *text(Milestone::firstLaunch, ".idempotency_key");
  const std::string time = *text(Milestone::firstLaunch, ".event_time");
  EXPECT_EQ(time, "2026-12-17T04:00:00.000Z");

  // A login without a token is neither pending nor sent.
  runUntilComplete(reporter->record(Milestone::loginSuccess, "  "));
  EXPECT_EQ(flag(Milestone::loginSuccess, ".pending"), std::nullopt);

  // With the clock a minute on, an event time made anew for the retry would differ from the stored
  // one.
  now = now + std::chrono::minutes(1);
  runUntilComplete(reporter->record(Milestone::loginSuccess, "access-token"));
  runUntilComplete(reporter->record(Milestone::firstLaunch));
  // The waiting first launch goes out ahead of the login, although the login is recorded first
  // here. Three requests in all show that an accepted milestone is not sent again by a later
  // record.
  EXPECT_EQ(sentMilestones(),
            (std::vector<std::string>{"client_first_launch", "client_first_launch",
                                      "client_login_success"}));
  const auto& bodies = guestRoutes->activationBodies();
  EXPECT_EQ(bodies[1]["idempotency_key"], key);
  EXPECT_EQ(bodies[1]["event_time"], time);
  // With no attribution known, both fields are left out of the body altogether.
  EXPECT_FALSE(bodies[1].contains("download_session_id"));
  EXPECT_FALSE(bodies[1].contains("channel_identifier"));
  EXPECT_EQ(bodies[1]["arch"], "x64");
  EXPECT_EQ(bodies[1]["version"], "1.3.35");
  // The first launch was recorded without a token, and its retry carries none, even with a login's
  // token at hand.
  EXPECT_FALSE(guestRoutes->activationRequests()[1].hasHeader("authorization"));
  EXPECT_EQ(guestRoutes->activationRequests()[2].headers.at("authorization"),
            "Bearer access-token");
  EXPECT_EQ(flag(Milestone::firstLaunch, ".sent"), true);
  EXPECT_EQ(flag(Milestone::firstLaunch, ".pending"), std::nullopt);
}

TEST_F(ClientActivationReporterTest, StaleOrFarFutureEventTimesAreReplacedBeforeSending) {
  struct Case {
    const char* name;
    std::chrono::seconds offset;
    bool replaced;
  };
  // With now at 04:00, a stored 04:05 is sent as it is, while 04:11 and a time eight days back are
  // both replaced by 04:00.
  const Case cases[] = {
      {"8 days old", -std::chrono::hours(24 * 8), true},
      {"5 minutes ahead", std::chrono::minutes(5), false},
      {"11 minutes ahead", std::chrono::minutes(11), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reporter = makeReporter();
    const std::string stored = (now + c.offset).toIso8601String();
    // The round before left the milestone marked as sent; with that mark in place record would
    // send nothing.
    runUntilComplete(
        prefs->remove(ClientActivationReporter::_key(Milestone::firstLaunch, ".sent")));
    runUntilComplete(prefs->setString(
        ClientActivationReporter::_key(Milestone::firstLaunch, ".event_time"), stored));
    runUntilComplete(reporter->record(Milestone::firstLaunch));
    // Requests pile up over the rounds, so the newest one is the one to look at.
    EXPECT_EQ(guestRoutes->activationBodies().back()["event_time"],
              c.replaced ? now.toIso8601String() : stored);
  }
}

TEST_F(ClientActivationReporterTest, TelemetryOffWipesUnsentMilestonesAndKeepsSentOnes) {
  auto reporter = makeReporter();
  runUntilComplete(reporter->record(Milestone::firstLaunch));
  // Set after the first launch was accepted, so the refusal falls on the login and leaves one sent
  // and one waiting milestone to compare.
  guestRoutes->activationStatuses = {503};
  runUntilComplete(reporter->record(Milestone::loginSuccess, "token"));
  EXPECT_EQ(flag(Milestone::loginSuccess, ".pending"), true);

  runUntilComplete(reporter->setEnabled(false));
  EXPECT_FALSE(reporter->enabled());
  for (const char* suffix : {".pending", ".event_time", ".idempotency_key"})
    EXPECT_FALSE(prefs->contains(ClientActivationReporter::_key(Milestone::loginSuccess, suffix)))
        << suffix;
  EXPECT_EQ(flag(Milestone::firstLaunch, ".sent"), true);
  EXPECT_TRUE(text(Milestone::firstLaunch, ".idempotency_key").has_value());

  const std::size_t before = guestRoutes->activationBodies().size();
  // While reporting is off, a record neither sends a request nor leaves a pending mark, so the
  // event is not kept for later.
  runUntilComplete(reporter->record(Milestone::firstConnectionSuccess, "token"));
  EXPECT_EQ(guestRoutes->activationBodies().size(), before);
  EXPECT_FALSE(prefs->contains(
      ClientActivationReporter::_key(Milestone::firstConnectionSuccess, ".pending")));
}

TEST_F(ClientActivationReporterTest, FirstLaunchWaitsAtMostTwoSecondsForAttribution) {
  ManualClock clock;
  // This is never completed, so only the time limit can let the first launch go.
  base::Completion<void> attribution;
  ClientActivationReporterOptions options;
  options.settings = testApiSettings();
  options.startupAttribution = attribution.task();
  options.clock = &clock;
  // The reporter is given a pointer to clock. Being declared after it, it is destroyed first.
  ClientActivationReporter reporter("x64", standIn.baseUrl(), *prefs, std::move(options));
  auto recording = reporter.record(Milestone::firstLaunch);
  // Lets the recording reach its wait before time moves; otherwise the limit could be counted from
  // the later time.
  base::drainLoop();
  clock.advance(1999);
  base::drainLoop();
  EXPECT_FALSE(recording.done());
  EXPECT_TRUE(guestRoutes->activationBodies().empty());
  // Together with the 1999 before, this makes exactly 2000 milliseconds, the limit itself.
  clock.advance(1);
  runUntilComplete(recording);
  EXPECT_EQ(sentMilestones(), std::vector<std::string>{"client_first_launch"});
}

TEST_F(ClientActivationReporterTest, RecordsRunInCallOrder) {
  auto reporter = makeReporter();
  // All three start before any is awaited, with the first launch last, so an order by kind of
  // milestone would show up as a mismatch.
  auto a = reporter->record(Milestone::firstConnectionSuccess, "t");
  auto b = reporter->record(Milestone::loginSuccess, "t");
  auto c = reporter->record(Milestone::firstLaunch);
  runUntilComplete(c);
  // Only the last task was awaited. The earlier two must be done by then, because each record
  // waits for those called before it.
  EXPECT_TRUE(a.done() && b.done());
  EXPECT_EQ(sentMilestones(),
            (std::vector<std::string>{"client_first_connection_success", "client_login_success",
                                      "client_first_launch"}));
}

} // namespace
} // namespace tovira
