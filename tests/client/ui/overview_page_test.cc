// The overview page under a real display: its figures and texts, what an apply touches, the
// power button, the two menus (keyboard included), the chart's repaint rule, the banners and
// the announcement; and the kit's mends that the overview leans on (toast contrast, navigation
// icons, the dense segmented control's press).

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "base/date_time.h"
#include "base/loop.h"
#include "base/task.h"
#include "l10n/translations.h"
#include "support/manual_clock.h"
#include "support/test_display.h"
#include "ui/kit/flag_images.h"
#include "ui/kit/mono_toast.h"
#include "ui/kit/theme_provider.h"
#include "ui/kit/widget_keys.h"
#include "ui/pages/app_frame.h"
#include "ui/pages/overview/overview_figures.h"
#include "ui/pages/overview/overview_page.h"
#include "ui/widgets/navigation.h"
#include "ui/widgets/subscription_banners.h"
#include "ui/widgets/subscription_texts.h"

using namespace tovira;

namespace {

// --- pure figures ---

TEST(OverviewFigures, BytesPerSecondFollowTheTableOfCases) {
  // Three significant digits are kept: 5 gives 5.00, 10 gives 10.0, and a four-digit 1023 has no
  // fraction. The unit steps up at 1024, but GB is the last one, so 2^40 bytes reads 1024 GB/s. An
  // absent, zero or negative rate gives dashes instead of a number.
  const std::pair<std::optional<std::int64_t>, std::string> cases[] = {
      {std::nullopt, "--"},     {0, "--"},           {-5, "--"},
      {5, "5.00 B/s"},          {10, "10.0 B/s"},    {99, "99.0 B/s"},
      {1023, "1023 B/s"},       {1024, "1.00 KB/s"}, {10 * 1024, "10.0 KB/s"},
      {1LL << 40, "1024 GB/s"},
  };
  // The missing value prints as -999 in a failure message, a number no row uses, so the failing
  // case can be told apart.
  for (const auto& [value, text] : cases)
    EXPECT_EQ(formatBytesPerSecond(value), text) << value.value_or(-999);
}

// Builds a node whose name equals its id. The id is copied into the first field before it is moved
// into the second; swapping those lines would leave the id empty or unspecified.
NodeInfo node(std::string id, std::int64_t latency, bool available = true, std::string type = {}) {
  NodeInfo n;
  n.id = id;
  n.name = std::move(id);
  n.latencyMs = latency;
  n.available = available;
  n.nodeType = std::move(type);
  return n;
}

std::vector<std::string> ids(const std::vector<NodeInfo>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes)
    out.push_back(n.id);
  return out;
}

// A and C tie at 40 and keep their input order, while b, whose latency of 0 means unmeasured,
// comes after them. D failed with -1, E is unavailable, and F is left out as a private node
// although its 10 is the lowest latency.
TEST(OverviewFigures, RecommendedNodesPutMeasuredFirstAndLeaveOutFailedUnavailableAndPrivate) {
  const std::vector<NodeInfo> nodes = {node("A", 40),        node("b", 0),
                                       node("C", 40),        node("D", -1),
                                       node("E", 30, false), node("F", 10, true, "private_node")};
  EXPECT_EQ(ids(recommendedNodesForOverview(nodes)), (std::vector<std::string>{"A", "C", "b"}));
  // Latencies fall from 100 for n0 to 93 for n7, so sorting reverses the input. The cut at five
  // then drops n2, n1, n0 and the untested node.
  std::vector<NodeInfo> eight;
  for (int i = 0; i < 8; ++i)
    eight.push_back(node("n" + std::to_string(i), 100 - i));
  eight.push_back(node("untested", 0));
  EXPECT_EQ(ids(recommendedNodesForOverview(eight)),
            (std::vector<std::string>{"n7", "n6", "n5", "n4", "n3"}));
}

// The seven favorites hold six distinct ids, because x appears twice. The limit counts distinct
// ids: if the second x took a place, d would be missing from the result. As it stands, only e
// falls off the end.
TEST(OverviewFigures, NodeCardListTakesEachIdOnceAndAtMostFive) {
  const std::vector<NodeInfo> favorites = {node("x", 1), node("x", 1), node("a", 1), node("b", 1),
                                           node("c", 1), node("d", 1), node("e", 1)};
  EXPECT_EQ(ids(homeNodeCardNodes(favorites, {}, HomeNodeCardMode::favorite, {})),
            (std::vector<std::string>{"x", "a", "b", "c", "d"}));
}

TEST(OverviewFigures, TwoPointsGiveOneStraightSegmentWithSixthControls) {
  // Each control point lies a sixth of the way in from its end: 60/6 = 10 and 30/6 = 5 give (10,
  // 5), and subtracting the same from (60, 30) gives (50, 25). Both stay on the line, so the curve
  // is straight.
  const auto segments = smoothTrafficBezierSegments({{0, 0}, {60, 30}});
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].control1, (TrafficPointF{10, 5}));
  EXPECT_EQ(segments[0].control2, (TrafficPointF{50, 25}));
  EXPECT_EQ(segments[0].end, (TrafficPointF{60, 30}));
  EXPECT_TRUE(smoothTrafficBezierSegments({{1, 1}}).empty());
}

TEST(OverviewFigures, GuestExpiryCardCountsDaysAndHoursAndWarnsUnderThreeDays) {
  // One reading of the time serves both the end date and the call under test, so the minutes left
  // are exact however slowly the test runs.
  const std::int64_t now = base::DateTime::nowUtc().microsecondsSinceEpoch();
  auto card = [&](std::int64_t minutes) {
    OverviewFigureInputs in;
    in.guest = true;
    in.guestEndAt =
        base::DateTime::fromMicroseconds(now + minutes * 60'000'000LL, true).toIso8601String();
    return overviewFigureCards(in, now)[1];
  };
  // 71 hours 59 minutes is one minute short of three days: the value drops the partial day and
  // reads 2 days, and the warning is on. With less than a day left the card changes to hours: 130
  // minutes read 2, and 30 minutes read 1 instead of 0. At 80 hours the warning is off.
  EXPECT_EQ(card(71 * 60 + 59).value, "2 days");
  EXPECT_TRUE(card(71 * 60 + 59).warning);
  EXPECT_EQ(card(30).value, "1 hour");
  EXPECT_EQ(card(130).value, "2 hours");
  EXPECT_FALSE(card(80 * 60).warning);
}

TEST(OverviewFigures, DeviceCardNeedsALimitAboveZero) {
  OverviewFigureInputs in;
  // A limit of 0 hides the count of 3 as well, and the caption says so instead of naming the
  // device. Once the limit is positive, both figures show and the device name appears without its
  // outer spaces.
  in.deviceSessions = DeviceSessionsInfo{.deviceCount = 3, .deviceLimit = 0, .items = {}};
  EXPECT_EQ(overviewFigureCards(in, 0)[2].value, "--");
  EXPECT_EQ(overviewFigureCards(in, 0)[2].caption, "Device data unavailable");
  in.deviceSessions->deviceLimit = 5;
  in.deviceName = "  desk ";
  EXPECT_EQ(overviewFigureCards(in, 0)[2].value, "3 / 5");
  EXPECT_EQ(overviewFigureCards(in, 0)[2].caption, "desk");
}

TEST(SubscriptionTexts, DetailsNameTheUsedTrafficInTheTotalsUnit) {
  SubscriptionAccessState state;
  state.kind = SubscriptionAccessKind::quotaExceeded;
  state.totalBytes = 10LL << 30;
  // Multiplying before halving keeps the half in integer arithmetic: 21 GiB / 2 is exactly 10.5
  // GiB.
  state.usedBytes = (21LL << 30) / 2;
  EXPECT_EQ(subscriptionAccessDetail("en", state), "Used 10.5 / 10 GiB");
  state.totalBytes = 500LL << 20;
  // 123456789 / 1048576 is about 117.738, shown as 117.74. The unit comes from the total, so a
  // total in MiB puts the used figure in MiB too.
  state.usedBytes = 123'456'789;
  EXPECT_EQ(subscriptionAccessDetail("en", state), "Used 117.74 / 500 MiB");
  // Without a total there is nothing to compare the usage with, so the detail is empty. A queued
  // plan's name fills the text even then.
  state.totalBytes = 0;
  EXPECT_EQ(subscriptionAccessDetail("en", state), "");
  state.queuedPlanName = "Pro";
  EXPECT_EQ(subscriptionAccessDetail("en", state),
            "Queued plan \"Pro\" will activate automatically at its scheduled start time. If the "
            "current traffic runs out first, the queued plan will activate automatically right "
            "away.");
}

TEST(SubscriptionTexts, ExpiredDetailKeepsTheDateAsWrittenAndServerMessageIsTheTitle) {
  SubscriptionAccessState state;
  state.kind = SubscriptionAccessKind::expired;
  // Half an hour before midnight UTC is chosen on purpose: converting to a local zone east of UTC
  // would show March 2, so the date must come from the text as written. A text that is not a date
  // gives an empty detail.
  state.endAt = "2026-03-01T23:30:00Z";
  EXPECT_EQ(subscriptionAccessDetail("en", state), "Plan expired on 2026-03-01");
  state.endAt = "soon";
  EXPECT_EQ(subscriptionAccessDetail("en", state), "");
  state.kind = SubscriptionAccessKind::serverBlocked;
  state.accessMessage = "Account under review";
  EXPECT_EQ(subscriptionAccessTitle("en", state), "Account under review");
  state.kind = SubscriptionAccessKind::available;
  EXPECT_EQ(subscriptionAccessTitle("en", state), "");
}

TEST(SubscriptionTexts, TrimmedNumbersDropZeroFractions) {
  EXPECT_EQ(detail::_trimSubscriptionNumber(2.0), "2");
  EXPECT_EQ(detail::_trimSubscriptionNumber(1.5), "1.5");
  EXPECT_EQ(detail::_trimSubscriptionNumber(1.05), "1.05");
  // The double nearest to 1.005 lies slightly below it, so plain two-digit formatting would give
  // 1.00. The expected 1.01 pins rounding by the decimal value as a reader sees it.
  EXPECT_EQ(detail::_trimSubscriptionNumber(1.005), "1.01");
}

// The user record carries no total, so it must come from the plan whose code matches the user's
// plan id regardless of case. Its label counts in binary units: 99 of 100 GiB used leaves 0.01.
// Read as decimal gigabytes, 100 GB would be less than the usage and nothing would be left.
TEST(PackageFigures, LowTrafficUsesTheMatchingPlanWhenTheTotalIsMissing) {
  UserInfo user;
  user.planName = "Pro";
  user.planId = "pro-code";
  user.usedTrafficBytes = 99LL << 30;
  user.subscription.kind = SubscriptionAccessKind::available;
  PlanInfo plan;
  plan.code = "PRO-CODE";
  plan.trafficLabel = "100 GB";
  const auto ratio = trafficAvailabilityRatio(user, {plan});
  ASSERT_TRUE(ratio);
  EXPECT_NEAR(*ratio, 0.01, 1e-9);
  EXPECT_TRUE(packageTrafficIsLow(&user, {plan}));
  // With no plan to supply a total the ratio is unknown, and unknown does not count as low.
  EXPECT_FALSE(packageTrafficIsLow(&user, {}));
}

// --- the page under a display ---

constexpr theme::Argb kAccent = 0xFF2563EB;

// Puts one overview page inside a real application frame in an offscreen window, with a clock that
// moves only when told. Each test passes records and callbacks to the page, then reads widget
// state back. The clock, flag images and window are declared before the frame, so they outlive it
// even if a test ends early.
class OverviewPageTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The display must be open before gtkmm's wrapper tables are set up and before the first
    // widget is made; no Gtk::Main object does this here.
    ASSERT_TRUE(tovira::testing::openTestDisplay()) << "no display";
    Gtk::Main::init_gtkmm_internals();
  }
  void SetUp() override {
    // The theme is in place before the frame and page are created. The page is made by the factory
    // given to the frame, and joins the widget tree before the window is shown.
    theme_ = detail::_buildTOVIRATheme(Brightness::light, kAccent);
    provider_.apply(theme_);
    frame_ = std::make_unique<AppFrame>(clock_);
    frame_->setTheme(theme_);
    window_.add(*frame_);
    frame_->set_size_request(1280, 1000);
    page_ = &static_cast<OverviewPage&>(
        frame_->showPage(0, [this] { return std::make_unique<OverviewPage>(flags_, clock_); }));
    window_.show_all();
    settle();
  }
  void TearDown() override {
    // The frame is taken out of the window before it is destroyed, so the window never holds a
    // child that is going away. The page pointer must not be used after this.
    window_.remove();
    frame_.reset();
  }
  // Runs ready main-loop work without blocking. Later rounds pick up work that became ready after
  // the queue first ran empty; timers that are not yet due are not waited for.
  static void settle() {
    auto context = Glib::MainContext::get_default();
    for (int round = 0; round < 4; ++round)
      while (context->pending())
        context->iteration(false);
  }
  // Two calls with the same argument give equal records, which the unchanged-record test depends
  // on. Only the first five nodes enter the record, with latencies 30 to 34. It describes a
  // disconnected, idle page.
  OverviewVm record(int nodes = 12) {
    OverviewVm vm;
    for (int i = 0; i < nodes; ++i) {
      NodeInfo n = node("node-" + std::to_string(i), 30 + i);
      n.region = "Japan";
      n.countryCode = "JP";
      if (i < 5)
        vm.recommendedNodes.push_back(n);
    }
    vm.nodesLoading = false;
    vm.connectionDurationLabel = "Not connected";
    return vm;
  }
  // Searches the tree below the frame, so a menu's panel must be open before its options are asked
  // for. The key must exist, since the result is dereferenced after the check.
  Gtk::Widget& keyed(const std::string& key) {
    Gtk::Widget* found = findByKey(*frame_, key);
    EXPECT_NE(found, nullptr) << key;
    return *found;
  }

  tovira::testing::ManualClock clock_;
  TOVIRATheme theme_;
  ThemeProvider provider_;
  FlagImages flags_;
  Gtk::OffscreenWindow window_;
  std::unique_ptr<AppFrame> frame_;
  // Not owned here; valid from SetUp until the frame is reset.
  OverviewPage* page_ = nullptr;
};

TEST_F(OverviewPageTest, AnUnchangedRecordTouchesNothingAndNewCallbacksReachThePage) {
  int toggles = 0;
  page_->apply(record(), {.onToggleConnection = [&] { ++toggles; }});
  // The baselines are read after the first apply, which does build and update parts. The second
  // record is equal but brings another callback, so a page that skips equal records must still
  // replace its callbacks before it returns.
  const int parts = page_->partsApplied();
  const int built = page_->nodeCard().tilesBuilt();
  const int tileUpdates = page_->nodeCard().tiles().at(0)->updates();
  int second = 0;
  page_->apply(record(), {.onToggleConnection = [&] { ++second; }});
  EXPECT_EQ(page_->partsApplied(), parts);
  EXPECT_EQ(page_->nodeCard().tilesBuilt(), built);
  EXPECT_EQ(page_->nodeCard().tiles().at(0)->updates(), tileUpdates);
  page_->hero().power().clicked();
  EXPECT_EQ(toggles, 0);
  EXPECT_EQ(second, 1);
}

TEST_F(OverviewPageTest, HeroReadsTheStateAndTheBusyButtonRefusesPresses) {
  struct Case {
    bool connected, busy;
    const char* status;
    const char* title;
  };
  // Busy takes precedence over connected: the first and third rows differ, but both busy rows read
  // Connecting.
  const Case cases[] = {{false, false, "Ready", "Click to connect"},
                        {false, true, "Connecting", "Connecting"},
                        {true, false, "Protected", "Secure connection"},
                        {true, true, "Connecting", "Connecting"}};
  for (const Case& c : cases) {
    int toggles = 0;
    OverviewVm vm = record();
    vm.connected = c.connected;
    vm.busy = c.busy;
    page_->apply(vm, {.onToggleConnection = [&] { ++toggles; }});
    EXPECT_EQ(page_->hero().statusLine().get_text(), c.status);
    EXPECT_EQ(page_->hero().title().get_text(), c.title);
    page_->hero().power().clicked();
    // A busy button still receives the click but must not pass it on, and both menu triggers are
    // disabled for the same time.
    EXPECT_EQ(toggles, c.busy ? 0 : 1) << c.status;
    EXPECT_EQ(page_->hero().modeMenu().trigger().get_sensitive(), !c.busy);
    EXPECT_EQ(page_->hero().sceneMenu().trigger().get_sensitive(), !c.busy);
  }
}

TEST_F(OverviewPageTest, ThePowerButtonTellsAScreenReaderItsStateFromTheFirstRecord) {
  // A page made while disconnected: its first record equals the button's initial state.
  const auto described = [&] {
    AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(page_->hero().power().gobj()));
    const char* text = atk_object_get_description(accessible);
    // ATK gives null when no description was set, and a std::string must not be built from null.
    // The empty text then fails the comparison instead of crashing.
    return std::string(text ? text : "");
  };
  page_->apply(record(), {});
  EXPECT_EQ(described(), "disconnected");
  OverviewVm connected = record();
  connected.connected = true;
  page_->apply(connected, {});
  EXPECT_EQ(described(), "connected");
  page_->apply(record(), {});
  EXPECT_EQ(described(), "disconnected");
}

TEST_F(OverviewPageTest, RatesReadStarsWithLiveTrafficOffAndDashesWithoutASample) {
  OverviewVm vm = record();
  vm.connected = true;
  vm.liveTrafficEnabled = false;
  // A sample is present while live traffic is off, so the stars can come only from the switch and
  // not from a missing sample.
  vm.trafficSnapshot = TrafficSnapshot{.down = 2048, .up = 10};
  page_->apply(vm, {});
  EXPECT_EQ(page_->hero().downText().get_text(), "**");
  vm.liveTrafficEnabled = true;
  page_->apply(vm, {});
  EXPECT_EQ(page_->hero().downText().get_text(), "2.00 KB/s");
  EXPECT_EQ(page_->hero().upText().get_text(), "10.0 B/s");
  vm.trafficSnapshot.reset();
  page_->apply(vm, {});
  EXPECT_EQ(page_->hero().downText().get_text(), "--");
}

TEST_F(OverviewPageTest, ChartRepaintsOnANewListObjectOnly) {
  auto points = std::make_shared<std::vector<TrafficPoint>>(
      std::vector<TrafficPoint>{{{}, 10, 5}, {{}, 20, 8}});
  OverviewTrafficChart& chart = page_->hero().chart();
  OverviewTrafficChart::Colors colors{0x33000000, 0x22000000, 0x11000000};
  EXPECT_TRUE(chart.apply(points, colors));
  EXPECT_FALSE(chart.apply(points, colors));
  // The copy holds the same points at another address, and still repaints. The chart compares the
  // list by identity, so new samples must arrive in a new list; changing the old one in place
  // would leave the drawing stale.
  auto copy = std::make_shared<std::vector<TrafficPoint>>(*points);
  EXPECT_TRUE(chart.apply(copy, colors));
  // Colors count too: a changed fill repaints even though the list object is the same.
  colors.fill = 0x12000000;
  EXPECT_TRUE(chart.apply(copy, colors));
}

TEST_F(OverviewPageTest, ModeMenuFocusesTheFirstOtherModeAndEscapeReturnsToTheTrigger) {
  OverviewVm vm = record();
  std::vector<ProxyMode> asked;
  // The test holds the answer open, which keeps the menu pending until it completes the task
  // itself.
  auto answer = std::make_shared<base::Completion<bool>>();
  page_->apply(vm, {.onProxyModeSelected = [&](ProxyMode mode) {
                 asked.push_back(mode);
                 return answer->task();
               }});
  ProxyModeMenu& menu = page_->hero().modeMenu();
  menu.trigger().clicked();
  settle();
  ASSERT_TRUE(menu.open());
  EXPECT_TRUE(keyed("overview-mode-option-global").is_focus());
  // The current mode cannot be chosen.
  menu.choose(ProxyMode::rule);
  EXPECT_TRUE(asked.empty());
  menu.choose(ProxyMode::tunnel);
  EXPECT_TRUE(menu.pending());
  menu.choose(ProxyMode::global); // refused while pending
  EXPECT_EQ(asked, std::vector<ProxyMode>{ProxyMode::tunnel});
  answer->complete(false);
  // Gives the loop a turn so the waiting menu can take the answer; the GTK work that follows from
  // it is then drained.
  base::runUntilComplete(base::completedTask());
  settle();
  EXPECT_FALSE(menu.pending());
  EXPECT_TRUE(menu.open()) << "a refused mode keeps the panel open";
  GdkEventKey escape{};
  escape.type = GDK_KEY_PRESS;
  escape.keyval = GDK_KEY_Escape;
  // The event lives on the stack and only borrows the window pointer, so it must not be freed as a
  // GDK event. It goes straight to the panel rather than through the window's focus handling.
  escape.window = window_.get_window()->gobj();
  menu.panel().event(reinterpret_cast<GdkEvent*>(&escape));
  EXPECT_FALSE(menu.open());
  EXPECT_TRUE(menu.trigger().is_focus());
}

TEST_F(OverviewPageTest, TheCustomRulesLinkClosesThePanelBeforeThePageChanges) {
  // Starts as true so that the later false can come only from the callback having run and seen the
  // panel already closed.
  bool openWhenCalled = true;
  int opened = 0;
  page_->apply(record(), {.onOpenCustomRules = [&] {
                 openWhenCalled = page_->hero().modeMenu().open();
                 ++opened;
               }});
  ProxyModeMenu& menu = page_->hero().modeMenu();
  menu.trigger().clicked();
  settle();
  ASSERT_TRUE(menu.open());
  auto* description = dynamic_cast<Gtk::Label*>(&keyed("smart-rules-description"));
  ASSERT_NE(description, nullptr);
  gboolean handled = FALSE;
  // The signal returns a boolean, written to the last argument. A true result matters because
  // GTK's default handler would otherwise try to open the word rules as an address.
  g_signal_emit_by_name(description->gobj(), "activate-link", "rules", &handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(openWhenCalled);
  EXPECT_FALSE(menu.open());
}

TEST_F(OverviewPageTest, AcceptedSceneClosesTheDropdown) {
  OverviewVm vm = record();
  std::vector<ProtocolScene> asked;
  // This callback is a coroutine, and its captures live in the stored closure, not in the
  // coroutine frame. The closure must therefore stay alive until the task ends.
  page_->apply(vm, {.onProtocolSceneSelected = [&](ProtocolScene scene) -> base::Task<bool> {
                 asked.push_back(scene);
                 co_return true;
               }});
  ProtocolSceneMenu& menu = page_->hero().sceneMenu();
  menu.trigger().clicked();
  settle();
  ASSERT_TRUE(menu.open());
  static_cast<Gtk::Button&>(keyed("overview-scene-option-game")).clicked();
  base::runUntilComplete(base::completedTask());
  settle();
  EXPECT_EQ(asked, std::vector<ProtocolScene>{ProtocolScene::game});
  EXPECT_FALSE(menu.open());
}

TEST_F(OverviewPageTest, AccessBannerOnlyForUsedUpOrExpiredAndNoNodeMessageFollowsIt) {
  const std::pair<SubscriptionAccessKind, bool> cases[] = {
      {SubscriptionAccessKind::quotaExceeded, true},
      {SubscriptionAccessKind::expired, true},
      {SubscriptionAccessKind::inactive, false},
      {SubscriptionAccessKind::serverBlocked, false},
      {SubscriptionAccessKind::available, false}};
  for (const auto& [kind, banner] : cases) {
    OverviewVm vm = record();
    // With no node selected the hero's node line shows a message instead of a node. That message
    // depends on the banner: it offers a purchase just where the banner appears, so inactive and
    // server-blocked accounts get the plain text.
    vm.selectedNode.reset();
    vm.subscriptionAccess.kind = kind;
    page_->apply(vm, {});
    EXPECT_EQ(page_->accessBanner() != nullptr, banner) << name(kind);
    EXPECT_EQ(page_->hero().nodeLine().get_text(),
              t("en", banner ? "Purchase a plan to restore nodes" : "No available nodes"));
  }
}

TEST_F(OverviewPageTest, AnnouncementShowsTrimmedTextAndItsCloseButtonCallsBack) {
  OverviewVm vm = record();
  // An announcement of spaces alone counts as none and keeps the strip hidden.
  vm.announcement = "   ";
  page_->apply(vm, {});
  EXPECT_FALSE(page_->announcement().get_visible());
  int dismissed = 0;
  vm.announcement = "  Maintenance tonight  ";
  page_->apply(vm, {.onDismissAnnouncement = [&] { ++dismissed; }});
  EXPECT_TRUE(page_->announcement().get_visible());
  EXPECT_EQ(page_->announcement().text().get_text(), "Maintenance tonight");
  page_->announcement().dismissButton().clicked();
  EXPECT_EQ(dismissed, 1);
}

TEST_F(OverviewPageTest, GuestConnectsWithTheKeyboardAlone) {
  int toggles = 0;
  OverviewVm vm = record();
  vm.guestAccess = true;
  page_->apply(vm, {.onToggleConnection = [&] { ++toggles; }});
  // Tab reaches the power button and Enter presses it.
  Gtk::Widget& power = page_->hero().power();
  EXPECT_TRUE(power.get_can_focus());
  power.grab_focus();
  ASSERT_TRUE(power.is_focus());
  // Enter activates the focused button as GTK does: the press is shown, then it clicks.
  GdkEventKey enter{};
  enter.type = GDK_KEY_PRESS;
  enter.keyval = GDK_KEY_Return;
  enter.window = window_.get_window()->gobj();
  // Key bindings match the hardware key, as a real key press carries it.
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // The keymap allocates the array and the caller frees it. The check stops the test before the
  // first entry is read if no key produces Return.
  ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(
      gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_Return, &keys, &count));
  enter.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  // Sent to the window, not the button, so the event takes the usual path through key bindings and
  // focus.
  window_.event(reinterpret_cast<GdkEvent*>(&enter));
  enter.type = GDK_KEY_RELEASE;
  window_.event(reinterpret_cast<GdkEvent*>(&enter));
  // GTK delays the click of a keyboard-activated button by a short timeout, so the loop must run
  // until it arrives. The limit keeps a broken button from hanging the test. Exactly one toggle is
  // expected, so the key release must not add another.
  base::runLoopUntil([&] { return toggles > 0; }, 5000);
  EXPECT_EQ(toggles, 1);
  EXPECT_EQ(accessibleName(power), "Click to connect");
}

TEST_F(OverviewPageTest, EveryInteractiveControlHasAnAccessibleNameAndId) {
  AppFrameVm frame;
  // The guest strip is switched on so that its buttons are part of the walk.
  frame.guestStrip = true;
  frame_->apply(frame, {});
  page_->apply(record(), {});
  settle();
  std::vector<std::string> unnamed;
  // A std::function gives the lambda a name it can call itself by. Visibility is the widget's own
  // flag, so a button inside a hidden parent is still checked. Offenders are collected, so one
  // failure lists them all.
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& widget) {
    if (dynamic_cast<Gtk::Button*>(&widget) && widget.get_visible()) {
      AtkObject* accessible = gtk_widget_get_accessible(widget.gobj());
      const char* id = accessible ? atk_object_get_accessible_id(accessible) : nullptr;
      if (accessibleName(widget).empty() || !id || !*id)
        unnamed.push_back(keyOf(widget) + "|" + accessibleName(widget));
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
      for (Gtk::Widget* child : container->get_children())
        walk(*child);
  };
  walk(*frame_);
  EXPECT_TRUE(unnamed.empty()) << ::testing::PrintToString(unnamed);
}

TEST_F(OverviewPageTest, ABlockingUpdateHidesTheHeadAndTheGuestStrip) {
  AppFrameVm frame;
  frame.guestStrip = true;
  frame_->apply(frame, {});
  EXPECT_TRUE(frame_->nav().get_visible());
  EXPECT_TRUE(frame_->guestStrip().get_visible());
  // The strip is still asked for here; blocking must win over it.
  frame.blocked = true;
  frame_->apply(frame, {});
  EXPECT_FALSE(frame_->nav().get_visible());
  EXPECT_FALSE(frame_->bar().get_visible());
  EXPECT_FALSE(frame_->guestStrip().get_visible());
}

// --- the kit's mends ---

double luminance(const Gdk::RGBA& c) {
  // Undoes the sRGB encoding of one channel in the range 0 to 1: a linear part near black and a
  // power curve above it. Luminance has to be summed from linear values.
  auto channel = [](double v) {
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  // The weights follow the eye's sensitivity to each primary and add up to 1, so white gives 1 and
  // black gives 0.
  return 0.2126 * channel(c.get_red()) + 0.7152 * channel(c.get_green()) +
         0.0722 * channel(c.get_blue());
}

// The order of the two colors does not matter. The result runs from 1 for equal colors to 1.05 /
// 0.05 = 21 for black on white.
double contrast(const Gdk::RGBA& a, const Gdk::RGBA& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST_F(OverviewPageTest, ToastTextIsReadableInEveryToneAndBothThemes) {
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    theme_ = detail::_buildTOVIRATheme(brightness, kAccent);
    provider_.apply(theme_);
    frame_->setTheme(theme_);
    for (const char* tone : {"success", "warning", "error", "info"}) {
      frame_->toasts().show(std::string("toast ") + tone, tone, tone);
      // Lets the new toast be styled before its colors are read.
      settle();
      ToastView* toast = frame_->toasts().current();
      ASSERT_NE(toast, nullptr);
      Gtk::Label* label = nullptr;
      for (Gtk::Widget* child : toast->get_children())
        if (!label)
          label = dynamic_cast<Gtk::Label*>(child);
      ASSERT_NE(label, nullptr);
      Gdk::RGBA background;
      GdkRGBA raw;
      // The background getter is deprecated in GTK 3, so its warning is silenced around this one
      // call.
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_style_context_get_background_color(toast->get_style_context()->gobj(),
                                             GTK_STATE_FLAG_NORMAL, &raw);
      G_GNUC_END_IGNORE_DEPRECATIONS
      background = Gdk::RGBA(&raw, true);
      const Gdk::RGBA text = label->get_style_context()->get_color(Gtk::STATE_FLAG_NORMAL);
      // 4.5 is the WCAG AA minimum for text of normal size.
      EXPECT_GE(contrast(text, background), 4.5)
          << tone << (brightness == Brightness::dark ? " dark" : " light");
    }
  }
}

TEST(NavigationIcons, IdleAndSelectedAreDifferentPicturesThatTheThemeHas) {
  ASSERT_TRUE(tovira::testing::openTestDisplay());
  Gtk::Main::init_gtkmm_internals();
  MonoTopBar bar; // adds the kit's icons to the theme
  auto theme = Gtk::IconTheme::get_default();
  for (const MonoNavItem& item : monoNavItems()) {
    // Compares the names' characters, not their pointers. The lookups then show that each name
    // resolves in the theme at 18 pixels, since two different names could still both be missing.
    EXPECT_STRNE(item.icon, item.selectedIcon) << item.keyWord;
    EXPECT_TRUE(theme->lookup_icon(item.icon, 18, Gtk::ICON_LOOKUP_FORCE_SIZE)) << item.icon;
    EXPECT_TRUE(theme->lookup_icon(item.selectedIcon, 18, Gtk::ICON_LOOKUP_FORCE_SIZE))
        << item.selectedIcon;
  }
}

TEST(DenseSegmented, APressedItemShrinksAndOnlyTheDenseOneDoes) {
  ASSERT_TRUE(tovira::testing::openTestDisplay());
  Gtk::Main::init_gtkmm_internals();
  tovira::testing::ManualClock clock;
  for (bool dense : {true, false}) {
    MonoSegmented control(clock);
    control.apply(
        MonoSegmentedVm{
            .selected = "a", .values = {"a", "b"}, .labels = {"A", "B"}, .dense = dense},
        [](const std::string&) {});
    Gtk::OffscreenWindow window;
    window.add(control);
    // Showing the window realizes the items. Without that the second item has no GDK window to put
    // into the event.
    window.show_all();
    GdkEventButton press{};
    press.type = GDK_BUTTON_PRESS;
    press.button = 1;
    press.window = control.item(1).get_window()->gobj();
    control.item(1).event(reinterpret_cast<GdkEvent*>(&press));
    // Time moves only by hand here, so the animation needs both the advance and an explicit step.
    // After 120 the press must have reached its end value exactly, 0.97 when dense, and after
    // another 120 it must be back at 1.
    clock.advance(120);
    control.item(1).stepAnimations();
    EXPECT_DOUBLE_EQ(control.item(1).pressScale(), dense ? 0.97 : 1.0);
    GdkEventButton release = press;
    release.type = GDK_BUTTON_RELEASE;
    control.item(1).event(reinterpret_cast<GdkEvent*>(&release));
    clock.advance(120);
    control.item(1).stepAnimations();
    EXPECT_DOUBLE_EQ(control.item(1).pressScale(), 1.0);
    // Detaches the control before both objects leave scope at the end of this round.
    window.remove();
  }
}

} // namespace
