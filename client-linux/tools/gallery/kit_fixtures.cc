// The kit's own gallery fixtures: the head (navigation and page bar), a card set of the
// controls, a toast, and the notifications dialog.

#include <gtkmm.h>

#include "app/version.h"
#include "gallery_fixtures.h"
#include "l10n/translations.h"
#include "ui/kit/kit_style.h"
#include "ui/kit/mono_toast.h"
#include "ui/kit/root_overlay.h"
#include "ui/widgets/cards.h"
#include "ui/widgets/mono_controls.h"
#include "ui/widgets/navigation.h"
#include "ui/widgets/notifications_panel.h"
#include "ui/widgets/settings_rows.h"

namespace {

using namespace tovira;
using gallery::Context;
using gallery::Registrar;

// The user gets an empty UserInfo before its fields are written, because both assignments go
// through that value. The strings arrive by value and are moved into place.
AuthState signedIn(std::string nickname, std::string email) {
  AuthState auth;
  auth.signedIn = true;
  auth.user = UserInfo{};
  auth.user->nickname = std::move(nickname);
  auth.user->email = std::move(email);
  return auth;
}

// Stacks the navigation above the page bar and gives both the same page index, so they cannot
// disagree about the current page. Neither is packed to expand, so both keep their natural height.
// The column comes back already shown; the notifications fixture uses it as the background of its
// dialog.
Gtk::Widget* head(Context& c, int page, bool connected, long long unread) {
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  auto* nav = Gtk::manage(new MonoTopNav());
  // The nickname is empty and the email is set, so this picture covers an account that has no
  // nickname to display.
  nav->apply(MonoTopNavVm{page, c.language, AppThemeMode::system, signedIn("", "anna@example.com"),
                          true, "v" + std::string(kAppVersion)},
             {});
  auto* bar = Gtk::manage(new MonoTopBar());
  bar->apply(MonoTopBarVm{page, connected, c.language, unread}, {});
  column->pack_start(*nav, false, false);
  column->pack_start(*bar, false, false);
  column->show_all();
  return column;
}

const Registrar topBar("top-bar", [](Context& c) { return head(c, 0, false, 3); });
// Besides the page and the connection, this differs from the entry above in the unread count: 120
// takes three digits where 3 takes one.
const Registrar topBarConnected("top-bar-connected",
                                [](Context& c) { return head(c, 6, true, 120); });

// Builds one page from top to bottom: a row of figures, a settings card holding the controls, then
// a refreshable card. The callbacks are stubs that do nothing, so the fixture exercises appearance
// and not behaviour.
Gtk::Widget* cardSet(Context& c) {
  const std::string& lang = c.language;
  auto* page = Gtk::manage(new AppPage());
  auto* body = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16));

  auto* figures = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 16));
  // Together with the expand and fill flags used in the loop below, this gives the three cards
  // equal widths whatever the length of their texts.
  figures->set_homogeneous(true);
  // Labels go through t while the figures stay literal. The first two cards pass no colour of
  // their own; the third passes the danger colour and sets the last flag, so a failed result
  // appears beside ordinary ones.
  const MonoKpiCardVm kpis[] = {
      {t(lang, "Nodes"), "128", t(lang, "Current"), std::nullopt, false},
      {t(lang, "Packages"), "42.5 GB", t(lang, "Version") + " v1.3.35", std::nullopt, false},
      {t(lang, "Test"), "2 GB", t(lang, "Speed test failed"),
       std::optional<theme::Argb>(kDangerColor), true},
  };
  for (const auto& vm : kpis) {
    auto* card = Gtk::manage(new MonoKpiCard());
    card->apply(vm);
    figures->pack_start(*card, true, true);
  }
  body->pack_start(*figures, false, false);

  auto* controls = Gtk::manage(new CardPanel());
  controls->apply(CardPanelVm{t(lang, "Settings")});
  auto* trailing = Gtk::manage(new StatusBadge());
  trailing->apply(StatusBadgeVm{true, lang}, [] {});
  controls->setTrailing(trailing);
  auto* inner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12));
  auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  const std::pair<MonoActionTone, const char*> tones[] = {{MonoActionTone::neutral, "Refresh"},
                                                          {MonoActionTone::primary, "Save"},
                                                          {MonoActionTone::danger, "Close"},
                                                          {MonoActionTone::warning, "Test"}};
  // The outer loop is the enabled state, so the row holds eight buttons: Refresh, Save, Close and
  // Test enabled, then the same four disabled in the same order.
  for (bool enabled : {true, false}) {
    for (const auto& [tone, key] : tones) {
      auto* button = Gtk::manage(new MonoActionButton());
      // The neutral tone alone gets an icon, so two of the eight buttons have one and the other
      // six are plain text.
      button->apply(
          MonoActionButton::vmFor(t(lang, key), tone, enabled,
                                  tone == MonoActionTone::neutral ? "view-refresh-symbolic" : ""),
          [] {});
      buttons->pack_start(*button, false, false);
    }
  }
  inner->pack_start(*buttons, false, false);
  auto* tags = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* tag = Gtk::manage(new MonoTag());
  tag->apply(MonoTagVm{t(lang, "Current"), 0xFFDDFBEA, 0xFF16A34A});
  tags->pack_start(*tag, false, false);
  auto* segmented = Gtk::manage(new MonoSegmented());
  // The first value is one of the untranslated keys in the second list, and the third list holds
  // the translated labels. Keys and labels must keep the same length and order, or a label would
  // stand for another choice.
  segmented->apply(MonoSegmentedVm{"Light",
                                   {"Light", "Dark", "Follow system"},
                                   {t(lang, "Light"), t(lang, "Dark"), t(lang, "Follow system")},
                                   "theme-mode"},
                   [](const std::string&) {});
  tags->pack_start(*segmented, false, false);
  auto* dense = Gtk::manage(new MonoSegmented());
  dense->apply(MonoSegmentedVm{"Nodes",
                               {"Overview", "Nodes", "Logs"},
                               {t(lang, "Overview"), t(lang, "Nodes"), t(lang, "Logs")},
                               "",
                               true},
               [](const std::string&) {});
  tags->pack_start(*dense, false, false);
  auto* disconnected = Gtk::manage(new StatusBadge());
  disconnected->apply(StatusBadgeVm{false, lang}, [] {});
  tags->pack_start(*disconnected, false, false);
  inner->pack_start(*tags, false, false);
  auto* progress = Gtk::manage(new MonoProgressBar());
  // The colour is the primary of the context's scheme, so the bar follows the accent the picture
  // was requested with.
  progress->apply(MonoProgressBarVm{0.62, "current-plan-balance-progress-track",
                                    "current-plan-balance-progress", 9, c.theme.scheme.primary});
  inner->pack_start(*progress, false, false);
  auto* boot = Gtk::manage(new SwitchSettingRow());
  boot->apply(SwitchSettingRowVm{t(lang, "Start on boot"), true,
                                 t(lang, "Restart proxy service to apply changes.")},
              [](bool) {});
  inner->pack_start(*boot, false, false);
  auto* port = Gtk::manage(new EditablePortRow());
  // The number is written straight into the row's field; the record applied next does not contain
  // it.
  port->field().set_text("20260");
  port->apply(EditablePortRowVm{lang, "", false, true}, [] {});
  inner->pack_start(*port, false, false);
  auto* version = Gtk::manage(new SettingRow());
  version->apply(
      SettingRowVm{t(lang, "Version"), "v1.3.35", "settings-copy-version", t(lang, "Copy version")},
      [] {});
  inner->pack_start(*version, false, false);
  controls->setBody(*inner);
  body->pack_start(*controls, false, false);

  auto* refresh = Gtk::manage(new HoverRefreshCardPanel("devices"));
  auto* title = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* titleText = Gtk::manage(new Gtk::Label(t(lang, "Account")));
  titleText->get_style_context()->add_class("card-title");
  title->pack_start(*titleText, false, false);
  refresh->card().setTitleView(nullptr);
  // The callback has to return a task, and an already completed one means a refresh has nothing to
  // wait for.
  refresh->apply(lang, [] { return base::completedTask(); });
  auto* refreshBody = Gtk::manage(new Gtk::Label(t(lang, "No messages")));
  // A label given more width than its text centres it by default; zero moves the text to the left
  // edge.
  refreshBody->set_xalign(0.0);
  refreshBody->get_style_context()->add_class("muted");
  refresh->card().setBody(*refreshBody);
  refresh->card().apply(CardPanelVm{t(lang, "Account")});
  body->pack_start(*refresh, false, false);

  page->setBody(*body);
  // Widgets start hidden in GTK 3, so this comes after everything is packed: one call on the page
  // reaches the children added so far.
  page->show_all();
  return page;
}

const Registrar cards("card-set", cardSet);

// The stage is an empty box with almost no natural height, so the fixture asks for 220 to leave
// the toast room. The toast itself waits for afterShown, when the stage has been laid out.
Gtk::Widget* toastStage(Context& c, std::string tone, std::string key) {
  c.height = 220;
  auto* stage = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  stage->get_style_context()->add_class("mono-page");
  stage->show();
  // The callback runs after this function has returned, so the strings are captured as copies. The
  // key is passed twice, once translated for display and once as it stands.
  c.afterShown = [stage, tone, key, lang = c.language] {
    MonoToast::show(*stage, t(lang, key), key, tone, ToastAction{t(lang, "Refresh"), [] {}});
  };
  return stage;
}

const Registrar toast("toast", [](Context& c) {
  return toastStage(c, "success", "Notifications marked read");
});
const Registrar toastError("toast-error", [](Context& c) {
  return toastStage(c, "error", "Notification operation failed");
});

const Registrar notifications("notifications", [](Context& c) {
  c.height = 640;
  auto* stage = head(c, 0, true, 2);
  auto* panel = Gtk::manage(new NotificationsPanel());
  MessagesInfo messages;
  // The count is set by hand, apart from the items, and equals the 2 given to the head above;
  // change both together with the list below.
  messages.unread = 2;
  MessageInfo first;
  first.title = c.language == "zh" ? "流量即将用完" : "Traffic almost used up";
  first.content = c.language == "zh" ? "您的套餐剩余流量不足 10%，请及时续费。"
                                     : "Less than 10% of your plan's traffic is left.";
  first.createdAt = "2026-03-04T09:05:00Z";
  // Copying the first message keeps its creation time. Clearing the title then gives an entry with
  // content alone, and it is marked read to contrast with the others.
  MessageInfo second = first;
  second.title.clear();
  second.content = c.language == "zh" ? "新节点已上线。" : "New nodes are online.";
  second.read = true;
  // The first message goes in twice and the middle copy is renamed below, so the list shows two
  // titled entries with the same content, followed by the untitled one.
  messages.items = {first, first, second};
  messages.items[1].title = c.language == "zh" ? "套餐已续费" : "Plan renewed";
  panel->apply(NotificationsPanelVm{c.language, messages, false, true}, {});
  // The panel is filled beforehand but has no parent until it is shown here over the stage. The
  // root pointer and the brightness are copied out of the context, so the callback does not depend
  // on the context itself.
  c.afterShown = [panel, root = c.root, brightness = c.theme.brightness] {
    root->showModal(*panel, notificationsScrim(brightness), [] {});
  };
  return stage;
});

} // namespace
