// The overview in each state (disconnected, connecting, connected, error, guest, blocked
// subscription), inside the window's frame.

#include "gallery_fixtures.h"
#include "l10n/translations.h"
#include "overview_fixture_records.h"
#include "ui/kit/flag_images.h"
#include "ui/kit/mono_toast.h"

namespace {

using namespace tovira;
using gallery::Context;
using gallery::OverviewState;
using gallery::Registrar;

// Applies one state's records to a fresh frame and then to its page. The flag images are static,
// so they are shared by the overview windows built here and outlive the function; the page factory
// can use them without a capture.
Gtk::Widget* overviewWindow(Context& c, OverviewState state) {
  static FlagImages flags;
  c.height = 1040;
  const gallery::OverviewFixture fixture = gallery::overviewFixture(state, c.language);
  auto* frame = Gtk::manage(new AppFrame(*c.clock));
  frame->setTheme(c.theme);
  frame->apply(fixture.frame, {});
  // The cast relies on the factory beside it: the frame is new, so page 0 is the OverviewPage made
  // here.
  auto& page = static_cast<OverviewPage&>(
      frame->showPage(0, [] { return std::make_unique<OverviewPage>(flags); }));
  page.apply(fixture.overview, {});
  frame->show_all();
  // The error record looks like the disconnected one, so the toast is what tells the two pictures
  // apart. It waits until the frame is laid out.
  if (state == OverviewState::error)
    c.afterShown = [frame, lang = c.language] {
      const std::string text =
          t(lang, "Connection failed") + ": " + t(lang, "Node failed, unable to connect");
      // The second argument joins the untranslated texts, so it is the same in every language
      // while the visible text changes.
      frame->toasts().show(text, "Connection failed:Node failed, unable to connect", "error");
    };
  return frame;
}

const Registrar disconnected("overview-disconnected", [](Context& c) {
  return overviewWindow(c, OverviewState::disconnected);
});
const Registrar connecting("overview-connecting",
                           [](Context& c) { return overviewWindow(c, OverviewState::connecting); });
const Registrar connected("overview-connected",
                          [](Context& c) { return overviewWindow(c, OverviewState::connected); });
const Registrar error("overview-error",
                      [](Context& c) { return overviewWindow(c, OverviewState::error); });
const Registrar guest("overview-guest",
                      [](Context& c) { return overviewWindow(c, OverviewState::guest); });
const Registrar blocked("overview-blocked",
                        [](Context& c) { return overviewWindow(c, OverviewState::blocked); });

} // namespace
