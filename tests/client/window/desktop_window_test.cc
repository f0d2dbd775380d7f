// The window composition with the real controller over the service stand-in, under a real
// display: the frame and the overview drawn from the controller's state, page selection and
// its announcement reload, the homepage announcement's close surviving a restart, a repeated
// load failure logged once, and the overview's power button reaching the connection flow.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "client/shell/shell_test_world.h"
#include "client/shell/tray_world.h"
#include "models/ticker_messages.h"
#include "stores/homepage_announcement_dismissal_store.h"
#include "stores/persisted_auth_storage.h"
#include "stores/ticker_dismissal_store.h"
#include "support/sandbox.h"
#include "support/test_display.h"
#include "ui/kit/flag_images.h"
#include "ui/kit/mono_toast.h"
#include "ui/kit/theme_provider.h"
#include "ui/kit/widget_keys.h"
#include "ui/pages/account/account_page.h"
#include "ui/widgets/notifications_panel.h"
#include "window/window_composition.h"

using namespace tovira;
using tovira::testing::TrayWorld;

namespace {

// Fixture that hosts the real window frame in an offscreen GTK window and drives it through the
// controller in world. The preferences, ticker dismissals and world live for the whole test, while
// openWindow replaces the window and the controller, so calling it twice acts as a restart.
class DesktopWindowTest : public tovira::testing::Sandbox {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tovira::testing::openTestDisplay()) << "no display";
    // Registers gtkmm's wrapper types, which constructing a Gtk::Main or Gtk::Application would
    // otherwise do. Casts of found widgets to classes such as Gtk::Button rely on them.
    Gtk::Main::init_gtkmm_internals();
  }
  void SetUp() override {
    Sandbox::SetUp();
    // Keeps GSettings in a plain file under the configuration folder instead of the user's own
    // settings database.
    setEnv("GSETTINGS_BACKEND", "keyfile");
    prefs = std::make_unique<base::Prefs>(configHome() / "tovira" / "preferences.json");
    tickerDismissals = std::make_unique<TickerDismissalStore>(*prefs);
    world = std::make_unique<TrayWorld>(*prefs);
    provider.apply(detail::_buildTOVIRATheme(Brightness::light, 0xFF2563EB));
  }
  // The order matters: closing the window still uses world, and both world and the ticker
  // dismissals were built on the preferences, which therefore go last.
  void TearDown() override {
    closeWindow();
    world.reset();
    tickerDismissals.reset();
    prefs.reset();
    Sandbox::TearDown();
  }
  // A controller attached to a new window, as the entry makes them.
  void openWindow(bool signedIn = true, PersistedAuthStorage* authStorage = nullptr) {
    // Closing first makes a repeated call start over with a new window and controller on the same
    // preferences.
    closeWindow();
    window = std::make_unique<DesktopWindow>(flags, *tickerDismissals, world->clock);
    window->setAppearance(WindowAppearance{.language = "en"});
    offscreen.add(window->frame());
    window->frame().set_size_request(1280, 900);
    DesktopShellInputs inputs = world->inputs();
    inputs.rootView = window->rootView();
    // The callback looks up the window member each time it runs, so the controller must be retired
    // before that member is reset, as closeWindow does.
    inputs.render = [this] { window->render(); };
    if (authStorage)
      inputs.authStorage = authStorage;
    // The controller needs the window's root view and render callback, and the window needs the
    // controller, so the window is built first and attached afterwards.
    world->state = std::make_unique<DesktopShellState>(inputs);
    window->attach(*world->state);
    if (signedIn)
      world->signIn();
    world->state->startUp();
    // Start-up runs on the event loop. Tests may count requests or press buttons only after the
    // nodes are loaded and the runtime settings restored.
    base::runLoopUntil(
        [&] { return !world->state->_loadingNodes && world->state->_runtimeSettingsRestored; },
        5000);
    // Signing in again after the restore leaves the session in place however start-up treated the
    // first one.
    if (signedIn)
      world->signIn();
    base::drainLoop();
    window->render();
    offscreen.show_all();
    base::drainLoop();
  }
  // Does nothing without a window, so openWindow, TearDown and a test may all call it. The
  // controller is retired first, then the frame leaves its offscreen host, and only then is the
  // window that owns the frame destroyed.
  void closeWindow() {
    if (!window)
      return;
    world->retire();
    offscreen.remove();
    window.reset();
  }
  // Gives null when no widget carries the key, which the tests also use to check that something is
  // not shown.
  Gtk::Widget* keyed(const std::string& key) { return findByKey(window->frame(), key); }

  std::unique_ptr<base::Prefs> prefs;
  std::unique_ptr<TickerDismissalStore> tickerDismissals;
  std::unique_ptr<TrayWorld> world;
  ThemeProvider provider;
  FlagImages flags;
  Gtk::OffscreenWindow offscreen;
  std::unique_ptr<DesktopWindow> window;
};

TEST_F(DesktopWindowTest, TheOverviewShowsTheControllersNodeAndOtherPagesWaitInTheirSlots) {
  openWindow();
  ASSERT_NE(window->overview(), nullptr);
  EXPECT_NE(window->overview()->hero().nodeLine().get_text().find("Tokyo"), std::string::npos);
  auto* nodes = dynamic_cast<Gtk::Button*>(keyed("mono-nav-Nodes"));
  ASSERT_NE(nodes, nullptr);
  nodes->clicked();
  base::drainLoop();
  EXPECT_EQ(world->state->_pageIndex, 1);
  // The overview exists only while its page is selected, so a pointer to it must be fetched again
  // after each page change.
  EXPECT_EQ(window->overview(), nullptr);
  EXPECT_NE(keyed("page-pending-1"), nullptr);
}

TEST_F(DesktopWindowTest, ChoosingTheOverviewReloadsTheAnnouncement) {
  world->standIn.setPortalContent({{"announcement", "Welcome aboard"}});
  openWindow();
  // Start-up has already loaded the announcement, so the test counts from here. The loop is
  // drained before the exact comparison below, so a second, unwanted reload would show up as loads
  // + 2.
  const std::size_t loads = world->standIn.requestsTo("/api/v1/portal-content").size();
  dynamic_cast<Gtk::Button&>(*keyed("mono-nav-Nodes")).clicked();
  base::drainLoop();
  dynamic_cast<Gtk::Button&>(*keyed("mono-nav-Overview")).clicked();
  base::runLoopUntil(
      [&] { return world->standIn.requestsTo("/api/v1/portal-content").size() > loads; }, 5000);
  base::drainLoop();
  EXPECT_EQ(world->standIn.requestsTo("/api/v1/portal-content").size(), loads + 1);
  ASSERT_NE(window->overview(), nullptr);
  EXPECT_EQ(window->overview()->announcement().text().get_text(), "Welcome aboard");
}

TEST_F(DesktopWindowTest, AClosedAnnouncementStaysClosedAfterARestartUntilItsTextChanges) {
  // The spaces are deliberate: the stored digest must equal that of the trimmed text, so a change
  // in padding alone does not bring a closed announcement back.
  world->standIn.setPortalContent({{"announcement", "  Maintenance tonight "}});
  openWindow();
  base::runLoopUntil([&] { return !world->state->_homepageAnnouncement.empty(); }, 5000);
  base::drainLoop();
  ASSERT_TRUE(window->overview()->announcement().get_visible());
  window->overview()->announcement().dismissButton().clicked();
  base::runLoopUntil([&] { return world->state->_homepageAnnouncement.empty(); }, 5000);
  base::drainLoop();
  EXPECT_FALSE(window->overview()->announcement().get_visible());
  EXPECT_EQ(prefs->getString(HomepageAnnouncementDismissalStore::kDigestKey),
            HomepageAnnouncementDismissalStore::digest("Maintenance tonight"));

  openWindow(); // a restart
  // The text is empty before the reply arrives as well, so the test waits for the load to finish
  // before it takes emptiness as proof of the dismissal.
  base::runLoopUntil([&] { return !world->state->_homepageAnnouncementLoading; }, 5000);
  base::drainLoop();
  EXPECT_EQ(world->state->_homepageAnnouncement, "");

  // One added character gives another digest, so the stored dismissal no longer applies and the
  // new text is shown.
  world->standIn.setPortalContent({{"announcement", "Maintenance tonight!"}});
  base::runUntilComplete(world->state->_loadHomepageAnnouncement());
  base::drainLoop();
  EXPECT_EQ(window->overview()->announcement().text().get_text(), "Maintenance tonight!");
}

TEST_F(DesktopWindowTest, TheSameLoadFailureIsLoggedOnce) {
  world->standIn.setRawReply("GET", "/api/v1/portal-content", 500, "{}");
  openWindow();
  base::runLoopUntil([&] { return !world->state->_homepageAnnouncementLoading; }, 5000);
  // Start-up made the first failing load and these make the second and third. Three equal failures
  // must leave one log entry.
  base::runUntilComplete(world->state->_loadHomepageAnnouncement());
  base::runUntilComplete(world->state->_loadHomepageAnnouncement());
  int failures = 0;
  for (const auto& entry : world->state->_logs)
    failures += entry.message.starts_with("Homepage announcement load failed: ") ? 1 : 0;
  EXPECT_EQ(failures, 1);
}

TEST_F(DesktopWindowTest, ThePowerButtonConnectsThroughTheController) {
  openWindow();
  auto* power = dynamic_cast<Gtk::Button*>(keyed("mono-power-toggle"));
  ASSERT_NE(power, nullptr);
  power->clicked();
  // The click only starts the connection, which completes on the event loop. The overview's title
  // and the top bar's badge are then both checked, since each has to follow the controller's
  // state.
  base::runLoopUntil([&] { return world->state->_connected; }, 10000);
  base::drainLoop();
  EXPECT_TRUE(world->state->_connected);
  EXPECT_EQ(window->overview()->hero().title().get_text(), "Secure connection");
  EXPECT_TRUE(window->frame().bar().badge().get_style_context()->has_class("connected"));
}

TEST_F(DesktopWindowTest, TheBellLoadsTheMessagesAndMarkAllReadEmptiesTheUnreadCount) {
  // Message 2 is marked read with the text "1" and message 3 has no read field, so one message is
  // unread.
  world->account->messages = {
      {{"id", 2}, {"title", "Maintenance"}, {"content_en", "Tonight"}, {"read", "1"}},
      {{"id", 3}, {"title", "Welcome"}, {"content_en", "Hello"}}};
  openWindow();
  window->frame().bar().notificationButton().clicked();
  base::runLoopUntil([&] { return window->frame().modalShown(); }, 5000);
  ASSERT_TRUE(window->frame().modalShown());
  EXPECT_EQ(world->state->_messages.unread, 1);
  EXPECT_EQ(window->frame().bar().unreadBadge().get_text(), "1");
  auto* panel = dynamic_cast<NotificationsPanel*>(window->frame().modalCard());
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(panel->markAllReadButton().get_sensitive());
  panel->markAllReadButton().clicked();
  base::runLoopUntil([&] { return world->state->_messages.unread == 0; }, 5000);
  base::drainLoop();
  EXPECT_EQ(world->state->_messages.unread, 0);
  // Marking everything read takes a single request, whatever the number of messages.
  EXPECT_EQ(world->account->readBodies.size(), 1u);
  // The panel's own snapshot follows a successful marking: nothing is left to mark.
  EXPECT_FALSE(panel->markAllReadButton().get_sensitive());
  ASSERT_NE(window->frame().toasts().current(), nullptr);
  EXPECT_EQ(window->frame().toasts().current()->message(), "Notifications marked read");
  panel->closeButton().clicked();
  // Closing the panel is processed on the loop before the frame is asked about its modal.
  base::drainLoop();
  EXPECT_FALSE(window->frame().modalShown());
}

TEST_F(DesktopWindowTest, TheTickerFetchesItsMessagesWithoutATokenAndLivesOnTheOverviewOnly) {
  const std::string route = "/api/v1/ticker-messages/active";
  // The reply is set before the window opens, because start-up already fetches the ticker.
  world->standIn.setRawReply(
      "GET", route, 200,
      R"({"data":{"items":[{"id":4,"category":"tip","text":"Pick a node near you"}]}})");
  openWindow();
  base::runLoopUntil([&] { return window->ticker() && window->ticker()->_currentItem(); }, 5000);
  base::drainLoop();
  ASSERT_NE(window->ticker(), nullptr);
  auto* bar = keyed("ticker-bar");
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->get_is_drawable());
  EXPECT_NE(keyed("ticker-item-4:1"), nullptr);
  const auto requests = world->standIn.requestsTo(route);
  ASSERT_FALSE(requests.empty());
  // Holds for every fetch although the session is signed in: the language travels in the query and
  // no authorization header is sent.
  for (const auto& request : requests) {
    EXPECT_EQ(request.target, route + "?lang=en");
    EXPECT_FALSE(request.hasHeader("authorization"));
    EXPECT_EQ(request.headers.at("accept"), "application/json");
  }
  // The dismissals belong to the signed-in session.
  EXPECT_EQ(tickerDismissals->scope(), tickerSessionScope(world->state->_auth.accessToken));

  dynamic_cast<Gtk::Button&>(*keyed("mono-nav-Nodes")).clicked();
  base::drainLoop();
  // Leaving the overview removes the bar itself and does not just hide it.
  EXPECT_EQ(window->ticker(), nullptr);
  EXPECT_EQ(keyed("ticker-bar"), nullptr);
  dynamic_cast<Gtk::Button&>(*keyed("mono-nav-Overview")).clicked();
  base::runLoopUntil([&] { return world->standIn.requestsTo(route).size() > requests.size(); },
                     5000);
  base::drainLoop();
  // Coming back fetches exactly once more, and the message appears again because nobody dismissed
  // it.
  EXPECT_EQ(world->standIn.requestsTo(route).size(), requests.size() + 1);
  ASSERT_NE(window->ticker(), nullptr);
  EXPECT_NE(keyed("ticker-item-4:1"), nullptr);
}

// Without a session the bell opens no modal and moves the window to page 3 instead.
TEST_F(DesktopWindowTest, TheBellWithoutSignInShowsNoPanel) {
  openWindow(false);
  window->frame().bar().notificationButton().clicked();
  base::drainLoop();
  EXPECT_FALSE(window->frame().modalShown());
  EXPECT_EQ(world->state->_pageIndex, 3);
}

TEST_F(DesktopWindowTest, TheAccountPageSignsInThroughTheControllerAndForgetsThePassword) {
  world->account->addAccount("bob@example.com", "Harbour-Lights-9");
  // Both are locals that the controller reaches through a pointer, so the window has to be closed
  // before this test returns.
  tovira::testing::MemoryAuthSecrets secrets;
  PersistedAuthStorage storage(*prefs, secrets);
  openWindow(false, &storage);
  auto* accountTab = dynamic_cast<Gtk::Button*>(keyed("mono-nav-Account"));
  ASSERT_NE(accountTab, nullptr);
  accountTab->clicked();
  base::drainLoop();
  AccountPage* page = window->account();
  ASSERT_NE(page, nullptr);
  ASSERT_NE(page->signInCard(), nullptr);
  AccountSignInCard& card = *page->signInCard();
  // The spaces around the address are dropped before the sign-in; the remembered account at the
  // end has none.
  card.accountField().entry().set_text(" bob@example.com ");
  card.passwordField().entry().set_text("Harbour-Lights-9");
  GtkEntryBuffer* buffer = gtk_entry_get_buffer(card.passwordField().entry().gobj());
  // A successful sign-in destroys the account page together with its entry. The extra reference
  // keeps the buffer alive, so the test can still read it and see that the password was wiped and
  // not merely dropped with the widget. The unref below balances it.
  g_object_ref(buffer);
  card.submitButton().clicked();
  base::runLoopUntil([&] { return world->state->_auth.signedIn; }, 5000);
  base::drainLoop();
  EXPECT_TRUE(world->state->_auth.signedIn);
  EXPECT_EQ(world->state->_pageIndex, 0) << "an accepted sign-in shows the overview";
  EXPECT_EQ(window->account(), nullptr);
  EXPECT_STREQ(gtk_entry_buffer_get_text(buffer), "");
  g_object_unref(buffer);
  EXPECT_EQ(storage.loadLastLoginAccount(), "bob@example.com");
  // TearDown would be too late, because storage and secrets are destroyed when this body ends.
  closeWindow();
}

} // namespace
