// The ticker bar under a real display, fed by a loopback server through a real HTTP client, on
// the manual clock: what it shows and in which language, rotation, dismissal by revision, the
// answers it ignores, an older answer arriving late, the full text, a change of scope, and the
// application leaving and coming back to the foreground.

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "base/http.h"
#include "base/json.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "base/task.h"
#include "stores/ticker_dismissal_store.h"
#include "support/loopback_server.h"
#include "support/manual_clock.h"
#include "support/sandbox.h"
#include "support/test_display.h"
#include "ui/kit/theme_provider.h"
#include "ui/kit/widget_keys.h"
#include "ui/pages/app_frame.h"
#include "ui/widgets/ticker_bar.h"

using namespace tovira;

namespace {

// The loopback handler is registered for this path, while record() gives the bar a base URL ending
// in /api/v1/. The bar has to join the rest to it exactly, or no request reaches the handler and
// waitFor() sees no new query.
constexpr const char* kRoute = "/api/v1/ticker-messages/active";

// Joins the JSON by hand and escapes nothing, so text and category must hold no quotes or
// backslashes. Revision 0 leaves the field out, and the bar then counts the message as revision 1:
// item(4, ...) appears under the key 4:1, while item(1, "One, again", "info", 2) appears as 1:2.
std::string item(int id, const std::string& text, const std::string& category = "info",
                 int revision = 0) {
  return R"({"id":)" + std::to_string(id) + R"(,"category":")" + category + R"(","text":")" + text +
         "\"" + (revision ? R"(,"revision":)" + std::to_string(revision) : "") + "}";
}

// Entries and settings go in as raw JSON, which lets a test slip a malformed item between good
// ones. No entries give "items":[], a valid answer with nothing to show.
std::string answer(const std::vector<std::string>& items, const std::string& settings = "{}") {
  std::string list;
  for (const std::string& entry : items)
    list += (list.empty() ? "" : ",") + entry;
  return R"({"data":{"settings":)" + settings + R"(,"items":[)" + list + "]}}";
}

// For requests parked in held, which never reach the server and so need their response made by
// hand.
base::HttpResponse ok(std::string body) {
  base::HttpResponse response;
  response.status = 200;
  response.body = std::move(body);
  return response;
}

class TickerBarTest : public tovira::testing::Sandbox {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tovira::testing::openTestDisplay()) << "no display";
    // Sets up gtkmm's wrapper tables, which its widgets need when no Gtk::Main or Gtk::Application
    // object is created. A failed assertion above returns first, so this does not run without a
    // display.
    Gtk::Main::init_gtkmm_internals();
  }
  void SetUp() override {
    Sandbox::SetUp();
    prefs = std::make_unique<base::Prefs>(configHome() / "tovira" / "preferences.json");
    dismissals = std::make_unique<TickerDismissalStore>(*prefs);
    // Reads status and body when a request arrives, so a test changes the next answer just by
    // assigning to them. Each request is recorded whatever its status, which makes queries.size()
    // the request count that waitFor() and the tests rely on.
    server.handle(kRoute, [this](SoupServerMessage* message, const std::string&) {
      const char* query = g_uri_get_query(soup_server_message_get_uri(message));
      queries.push_back(query ? query : "");
      const char* token = soup_message_headers_get_one(
          soup_server_message_get_request_headers(message), "Authorization");
      withToken += token ? 1 : 0;
      soup_server_message_set_status(message, status, nullptr);
      // The bytes are copied, so a test may assign a new body while an earlier response is still
      // being sent.
      soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, body.data(),
                                       body.size());
    });
    provider.apply(detail::_buildTOVIRATheme(Brightness::light, 0xFF2563EB));
    frame = std::make_unique<AppFrame>(clock);
    window.add(*frame);
    frame->set_size_request(1280, 400);
    window.show_all();
  }
  // Takes things down in the reverse order of their use. The frame is given a plain pointer to the
  // bar, so it lets go before the bar is destroyed; the bar was built on the dismissal store, and
  // the store on the preferences, so those two go after it.
  void TearDown() override {
    if (ticker)
      frame->setTicker(nullptr);
    ticker.reset();
    window.remove();
    frame.reset();
    dismissals.reset();
    prefs.reset();
    Sandbox::TearDown();
  }

  // The defaults describe a guest reading English in the foreground. Tests pass one differing
  // argument to change the language, scope or foreground state alone.
  TickerBarVm record(std::string language = "en", std::string scope = "guest",
                     bool foreground = true) {
    return TickerBarVm{.apiBaseUrl = server.url("/api/v1/"),
                       .language = std::move(language),
                       .scope = std::move(scope),
                       .foreground = foreground};
  }
  // A bar in the page bar, as the window places it, with its first record applied.
  void open(std::string language = "en") {
    ticker = std::make_unique<TickerBar>(
        *dismissals,
        [this](std::string url, base::HttpHeaders headers) -> base::Task<base::HttpResponse> {
          // With hold set, a request becomes an unfinished Completion and the server sees nothing,
          // so queries does not grow. The test finishes held[0], held[1] and so on in whatever
          // order it wants to examine.
          if (hold) {
            held.emplace_back();
            return held.back().task();
          }
          base::HttpRequest request;
          request.url = std::move(url);
          request.headers = std::move(headers);
          return http.send(std::move(request));
        },
        clock);
    frame->setTicker(ticker.get());
    apply(record(std::move(language)));
  }
  // Applies a record that loads, and waits for the answer (unless answers are held).
  void apply(const TickerBarVm& vm) {
    // The count is taken before the record is applied, so the request it causes is sure to be
    // counted as new. A record that should load nothing must go straight to ticker->apply(), or
    // this would wait for a request that never comes.
    const std::size_t before = queries.size();
    ticker->apply(vm);
    if (!hold)
      waitFor(before);
  }
  // Waits until the server has answered the request after `before` and the answer is applied.
  void waitFor(std::size_t before) {
    // The handler counts a query before its response has been sent, so the count alone does not
    // mean the bar has changed. Draining the loop afterwards lets the response travel back and be
    // applied.
    base::runLoopUntil([&] { return queries.size() > before; }, 5000);
    base::drainLoop();
    base::drainLoop();
  }
  // Awaits the load itself instead of counting requests, so it returns after refused answers as
  // well as accepted ones.
  void reload() {
    base::runUntilComplete(ticker->_load());
    base::drainLoop();
  }
  // Drawable means both visible and mapped, so this is also false when the bar is visible itself
  // but sits in a hidden parent.
  bool barShown() { return ticker->bar().get_is_drawable(); }
  std::string shownText() { return ticker->messageText().get_text(); }
  // The key has the form id:revision, such as 1:2, and is empty when no message is current.
  std::string shownKey() {
    auto current = ticker->_currentItem();
    return current ? current->dismissKey() : "";
  }

  tovira::testing::ManualClock clock;
  std::unique_ptr<base::Prefs> prefs;
  std::unique_ptr<TickerDismissalStore> dismissals;
  tovira::testing::LoopbackServer server;
  base::HttpClient http;
  std::vector<std::string> queries;
  int withToken = 0;
  int status = 200;
  std::string body = answer({});
  bool hold = false;
  // A deque keeps references to its elements valid when more are added at the back, so parking
  // another request does not move a Completion that is still awaited.
  std::deque<base::Completion<base::HttpResponse>> held;
  ThemeProvider provider;
  Gtk::OffscreenWindow window;
  std::unique_ptr<AppFrame> frame;
  std::unique_ptr<TickerBar> ticker;
};

TEST_F(TickerBarTest, ShowsTheMessageWithItsCategoryInTheLanguageAndNoToken) {
  struct Case {
    std::string language, query, chip, close;
  };
  const Case cases[] = {{"pt-BR", "lang=pt", "Dica", "Fechar"},
                        {"zh", "lang=zh", "技巧", "关闭"},
                        {"fr", "lang=en", "Tip", "Close"}};
  body = answer({item(4, "Pick a node near you", "tip")});
  for (const Case& c : cases) {
    // Starts the count again for each language, so exactly one request must come from this bar.
    // pt-BR is asked for as pt, and fr, which has no texts here, falls back to en.
    queries.clear();
    open(c.language);
    ASSERT_EQ(queries.size(), 1u) << c.language;
    EXPECT_EQ(queries[0], c.query);
    EXPECT_TRUE(barShown()) << c.language;
    EXPECT_EQ(ticker->chip().get_text(), c.chip);
    EXPECT_EQ(shownText(), "Pick a node near you");
    EXPECT_EQ(keyOf(ticker->messageButton()), "ticker-item-4:1");
    EXPECT_EQ(ticker->messageButton().get_tooltip_text(), "Pick a node near you");
    EXPECT_EQ(accessibleName(ticker->messageButton()), "Pick a node near you");
    EXPECT_EQ(ticker->dismissButton().get_tooltip_text(), c.close);
    EXPECT_EQ(accessibleName(ticker->dismissButton()), c.close);
    EXPECT_EQ(accessibleName(ticker->bar()), c.chip);
    EXPECT_EQ(findByKey(frame->bar(), "ticker-bar"), &ticker->bar()) << "in the page bar";
    // The frame outlives each bar in the loop, so it has to drop this one before the bar is
    // destroyed and the next open() installs another.
    frame->setTicker(nullptr);
    ticker.reset();
  }
  EXPECT_EQ(withToken, 0);
}

TEST_F(TickerBarTest, NothingToShowTakesNoRoom) {
  open();
  EXPECT_TRUE(ticker->prepared());
  EXPECT_FALSE(ticker->bar().get_visible());
  int minimum = 0, natural = 0;
  ticker->get_preferred_width(minimum, natural);
  EXPECT_EQ(natural, 0);
}

TEST_F(TickerBarTest, RotatesOnTheClockOnlyWhileMoreThanOneMessageIsVisible) {
  body = answer({item(1, "First"), item(2, "Second", "announcement")},
                R"({"interval_seconds":7.9,"effect":"slide_left"})");
  open();
  // The fraction is cut off, not rounded: 7.9 becomes 7, so the message holds at 6999 ms and
  // changes at 7000 ms. Another 7000 ms wraps from the last message to the first.
  EXPECT_EQ(ticker->intervalSeconds(), 7);
  EXPECT_EQ(ticker->effect(), "slide_left");
  EXPECT_EQ(shownText(), "First");
  clock.advance(6999);
  EXPECT_EQ(shownText(), "First");
  clock.advance(1);
  EXPECT_EQ(shownText(), "Second");
  EXPECT_EQ(ticker->chip().get_text(), "News");
  EXPECT_EQ(keyOf(ticker->messageButton()), "ticker-item-2:1");
  clock.advance(7000);
  EXPECT_EQ(shownText(), "First");

  body = answer({item(1, "Alone")});
  reload();
  EXPECT_EQ(shownText(), "Alone");
  clock.advance(60000);
  EXPECT_EQ(shownText(), "Alone");
}

TEST_F(TickerBarTest, ADismissedRevisionStaysHiddenUntilTheServiceRaisesIt) {
  body = answer({item(1, "One"), item(2, "Two"), item(3, "Three")});
  open();
  ticker->dismissButton().clicked();
  EXPECT_EQ(shownText(), "Two");
  base::drainLoop();
  // Compares parsed values, so spacing and the order of members in the stored text do not matter.
  EXPECT_EQ(base::parseJson(prefs->getString(TickerDismissalStore::kPreferenceKey).value()),
            base::parseJson(R"({"scope":"guest","keys":["1:1"]})"));
  // The next message gets a full interval after a dismissal.
  clock.advance(5999);
  // Clicks 1 ms before the 6 s interval would end. Had the old timer kept running, it would fire
  // during the next 5999 ms and move off "Three".
  ticker->dismissButton().clicked();
  EXPECT_EQ(shownText(), "Three");
  clock.advance(5999);
  EXPECT_EQ(shownText(), "Three");
  clock.advance(60000);
  EXPECT_EQ(shownText(), "Three") << "one message left does not rotate";
  ticker->dismissButton().clicked();
  EXPECT_FALSE(barShown());

  // By now 1:1, 2:1 and 3:1 are all dismissed. Raising message 1 to revision 2 gives it the new
  // key 1:2, so it alone returns although the answer lists all three.
  body = answer({item(1, "One, again", "info", 2), item(2, "Two"), item(3, "Three")});
  reload();
  EXPECT_TRUE(barShown());
  EXPECT_EQ(shownKey(), "1:2");
  EXPECT_EQ(shownText(), "One, again");
}

TEST_F(TickerBarTest, ANewAnswerKeepsTheMessageOnScreenWhereverItMoved) {
  body = answer({item(1, "One"), item(2, "Two")});
  open();
  clock.advance(6000);
  ASSERT_EQ(shownText(), "Two");
  // "Two" moves from index 1 to index 2, where index 1 is now "Six"; keeping the position instead
  // of the message would show the wrong text. Rotation then goes on from the new place, to "One"
  // at index 3.
  body = answer({item(5, "Five"), item(6, "Six"), item(2, "Two"), item(1, "One")});
  reload();
  EXPECT_EQ(shownText(), "Two");
  clock.advance(6000);
  EXPECT_EQ(shownText(), "One");
  body = answer({item(5, "Five"), item(6, "Six")});
  reload();
  EXPECT_EQ(shownText(), "Five") << "a message no longer published gives way to the first";
}

TEST_F(TickerBarTest, FailedAndMalformedAnswersLeaveTheBarAsItWas) {
  struct Case {
    int status;
    std::string body;
  };
  // The first body is well formed, so only its status can rule it out. The last has one good item
  // beside one whose id is a string, and the whole answer is refused, not just the bad item.
  const Case cases[] = {
      {500, answer({item(9, "From an error page")})},
      {204, ""},
      {200, "not json"},
      {200, R"({"data":[]})"},
      {200, answer({item(9, "Fine"), R"({"id":"10","text":"id as text"})"})},
  };
  status = 503;
  open();
  EXPECT_FALSE(barShown()) << "nothing loaded yet";
  status = 200;
  // An interval of 9 differs from the 6 s that applies without settings, so a refused answer that
  // reset the settings would show.
  body = answer({item(1, "Kept")}, R"({"interval_seconds":9})");
  reload();
  for (const Case& c : cases) {
    status = c.status;
    body = c.body;
    reload();
    EXPECT_TRUE(barShown()) << c.body;
    EXPECT_EQ(shownText(), "Kept") << c.body;
    EXPECT_EQ(ticker->items().size(), 1u) << c.body;
    EXPECT_EQ(ticker->intervalSeconds(), 9) << c.body;
  }
}

TEST_F(TickerBarTest, AnAnswerToAnOlderRequestIsDropped) {
  hold = true;
  open();
  ASSERT_EQ(held.size(), 1u);
  // The load runs as far as its request before returning, so held[1] exists at once while held[0]
  // from open() is still waiting.
  base::Task<void> later = ticker->_load();
  ASSERT_EQ(held.size(), 2u);
  held[1].complete(ok(answer({item(2, "Newer")})));
  base::runUntilComplete(later);
  held[0].complete(ok(answer({item(1, "Older")})));
  base::drainLoop();
  EXPECT_EQ(shownText(), "Newer");
  EXPECT_EQ(ticker->items().size(), 1u);

  // A request that never answers gives up after 8 s and changes nothing.
  base::Task<void> stuck = ticker->_load();
  // Nothing completes this third request, so the timeout on the manual clock is what ends the
  // task.
  clock.advance(TickerBar::kRequestTimeoutMs);
  base::runUntilComplete(stuck);
  EXPECT_EQ(shownText(), "Newer");
}

TEST_F(TickerBarTest, ATapOpensTheFullTextAndItsButtonClosesIt) {
  const std::string text =
      "Scheduled maintenance on 20 December from 02:00 to 04:00 UTC: the Tokyo "
      "and Osaka nodes may reconnect briefly while their hosts are updated.";
  body = answer({item(3, text, "maintenance")});
  open("zh");
  ticker->messageButton().clicked();
  ASSERT_TRUE(frame->modalShown());
  TickerMessageDialog* dialog = ticker->fullText();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(frame->modalCard(), dialog);
  EXPECT_EQ(dialog->text().get_text(), text);
  EXPECT_TRUE(dialog->text().get_selectable());
  EXPECT_EQ(static_cast<Gtk::Label*>(findByKey(*dialog, "ticker-full-text"))->get_text(), text);
  EXPECT_EQ(accessibleName(dialog->closeButton()), "关闭");
  dialog->closeButton().clicked();
  // Closing finishes in the loop. After this the bar no longer has a dialog, so the pointer taken
  // above must not be used again.
  base::drainLoop();
  EXPECT_FALSE(frame->modalShown());
  EXPECT_EQ(ticker->fullText(), nullptr);
}

TEST_F(TickerBarTest, AnotherScopeHidesTheBarAndStartsFromItsOwnDismissals) {
  body = answer({item(1, "One"), item(2, "Two")});
  open();
  ticker->dismissButton().clicked();
  ASSERT_EQ(shownText(), "Two");
  apply(record("en", "user:sid:s-1"));
  EXPECT_EQ(dismissals->scope(), "user:sid:s-1");
  EXPECT_EQ(shownText(), "One") << "the guest's dismissal does not apply to the account";
  // The account now has "One" dismissed as well, so seeing it again as guest shows that neither
  // the account's dismissals nor the guest's earlier ones are carried over.
  ticker->dismissButton().clicked();
  apply(record("en", "guest"));
  EXPECT_EQ(shownText(), "One") << "signing out empties the dismissals again";
  // A language change reloads; the same record again does nothing.
  const std::size_t before = queries.size();
  apply(record("zh"));
  EXPECT_EQ(queries.size(), before + 1);
  EXPECT_EQ(queries.back(), "lang=zh");
  // Applied directly because no request should follow; the fixture's apply() would wait for one.
  ticker->apply(record("zh"));
  base::drainLoop();
  EXPECT_EQ(queries.size(), before + 1);
}

TEST_F(TickerBarTest, InTheBackgroundNothingRotatesOrLoadsUntilTheWindowIsBack) {
  body = answer({item(1, "One"), item(2, "Two")});
  open();
  clock.advance(TickerBar::kReloadMs);
  // open() made the first request, so this waits for the second, which the reload timer starts.
  waitFor(1);
  EXPECT_EQ(queries.size(), 2u) << "the 600 s reload";
  // Many rotations have passed by now, so the message on screen is read here rather than assumed.
  const std::string before = shownText();
  ticker->apply(record("en", "guest", false));
  clock.advance(TickerBar::kReloadMs);
  base::drainLoop();
  EXPECT_EQ(queries.size(), 2u);
  EXPECT_EQ(shownText(), before);
  apply(record());
  EXPECT_EQ(queries.size(), 3u) << "coming back loads at once";
  const std::string resumed = shownText();
  clock.advance(6000);
  EXPECT_NE(shownText(), resumed) << "and rotation resumes";
}

} // namespace
