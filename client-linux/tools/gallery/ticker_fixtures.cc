// The ticker in the overview's page bar (a maintenance notice, too long for the bar), and the
// same message opened in full.

#include <filesystem>

#include "base/prefs.h"
#include "gallery_fixtures.h"
#include "overview_fixture_records.h"
#include "stores/ticker_dismissal_store.h"
#include "ui/kit/flag_images.h"
#include "ui/widgets/ticker_bar.h"

namespace {

using namespace tovira;
using gallery::Context;
using gallery::OverviewState;
using gallery::Registrar;

// Assembles the JSON answer by joining strings, with no escaping: a quote or a backslash in either
// text would break the document. Chinese has its own texts and other languages get the English
// ones.
std::string fixtureAnswer(const std::string& language) {
  const bool zh = language == "zh";
  const std::string maintenance =
      zh ? "12 月 20 日 02:00–04:00（UTC）例行维护：东京和大阪节点可能短暂重连，其他节点不受影响。"
         : "Scheduled maintenance on 20 December, 02:00–04:00 UTC: the Tokyo and Osaka nodes may "
           "reconnect briefly; all other nodes stay up.";
  const std::string tip = zh ? "在节点页可以按延迟排序。" : "Sort the node list by latency.";
  return R"({"data":{"settings":{"interval_seconds":8,"effect":"fade"},"items":[)"
         R"({"id":12,"revision":2,"category":"maintenance","text":")" +
         maintenance + R"("},{"id":13,"category":"tip","text":")" + tip + R"("}]}})";
}

// The body is taken by value so that the coroutine owns its copy. It awaits nothing and answers
// with status 200.
base::Task<base::HttpResponse> answered(std::string body) {
  base::HttpResponse response;
  response.status = 200;
  response.body = std::move(body);
  co_return response;
}

TickerDismissalStore& fixtureDismissals() {
  // The gallery's own preferences, so a picture never depends on what a user dismissed.
  static base::Prefs prefs(std::filesystem::temp_directory_path() / "tovira-gallery" /
                           "preferences.json");
  // The store is built on the preferences, so it is declared after them; statics are destroyed in
  // reverse order, which keeps the preferences alive longer than the store.
  static TickerDismissalStore store(prefs);
  return store;
}

// Builds the connected overview with a ticker in its frame. Both entries use the same content and
// differ in height and in whether the message is opened.
Gtk::Widget* tickerWindow(Context& c, bool full) {
  static FlagImages flags;
  c.height = full ? 720 : 420;
  const gallery::OverviewFixture fixture =
      gallery::overviewFixture(OverviewState::connected, c.language);
  auto* frame = Gtk::manage(new AppFrame(*c.clock));
  frame->setTheme(c.theme);
  frame->apply(fixture.frame, {});
  auto& page = static_cast<OverviewPage&>(
      frame->showPage(0, [] { return std::make_unique<OverviewPage>(flags); }));
  page.apply(fixture.overview, {});
  const std::string body = fixtureAnswer(c.language);
  // The fetch function ignores the address and headers it receives and returns the prepared body.
  // The body is captured as a copy because the ticker may ask for it after this function has
  // returned.
  auto* ticker = Gtk::manage(new TickerBar(
      fixtureDismissals(), [body](std::string, base::HttpHeaders) { return answered(body); },
      *c.clock));
  frame->setTicker(ticker);
  ticker->apply(TickerBarVm{
      .apiBaseUrl = "https://api.example/api/v1", .language = c.language, .scope = "gallery"});
  frame->show_all();
  // Opening the message waits until the window is laid out, and calls the ticker directly in place
  // of a click.
  if (full)
    c.afterShown = [ticker] { ticker->_showFull(); };
  return frame;
}

const Registrar bar("ticker-bar", [](Context& c) { return tickerWindow(c, false); });
const Registrar fullText("ticker-full-text", [](Context& c) { return tickerWindow(c, true); });

} // namespace
