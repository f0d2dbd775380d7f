/*
 * Connects the controller's state with the widgets of the main window. Data goes one way: `render`
 * copies the state into plain records and applies them to the frame, the ticker and the visible
 * page. Control comes back through callbacks, made anew for these records, that call the
 * controller's methods. `WindowShellView` is the controller's own way to the window, for toasts
 * and the notifications panel; the callbacks hand it over as a weak pointer, so work still running
 * does not keep it alive.
 */
#include "window/window_composition.h"

#include "api/tovira_api.h"
#include "l10n/translations.h"
#include "models/device_identity.h"
#include "models/ticker_messages.h"
#include "stores/persisted_auth_storage.h"
#include "ui/kit/mono_toast.h"
#include "ui/pages/overview/overview_figures.h"
#include "ui/widgets/notifications_panel.h"

namespace tovira {

namespace {

// Positions in `slots_` and values of the shell's `_pageIndex`. The required-update page has 7,
// outside the 0 to 6 that `render` allows for ordinary pages, so the two cannot be confused.
constexpr int kOverviewIndex = 0;
constexpr int kAccountIndex = 3;
constexpr int kSettingsIndex = 6;
constexpr int kRequiredUpdateIndex = 7;

// Signing in ends guest mode even if the guest authorization is still held.
bool guestMode(const DesktopShellState& shell) {
  return shell._guestAuthorization.has_value() && !shell._auth.signedIn;
}

} // namespace

// Language, theme and version come from `appearance`, the rest from the shell. `render` also reads
// `blocked` from this record to choose the page, so the frame and the page agree about a required
// update.
AppFrameVm windowFrameRecord(const DesktopShellState& shell, const WindowAppearance& appearance) {
  AppFrameVm vm;
  vm.language = appearance.language;
  vm.nav = MonoTopNavVm{.selectedPage = shell._pageIndex,
                        .language = appearance.language,
                        .themeMode = appearance.themeMode,
                        .auth = shell._auth,
                        .logsVisible = shell._showLogs,
                        .versionText = appearance.versionText};
  vm.bar = MonoTopBarVm{.page = shell._pageIndex,
                        .connected = shell._connected,
                        .language = appearance.language,
                        .unread = shell._messages.unread};
  vm.guestStrip = guestMode(shell);
  vm.blocked = shell._releaseUpdateBlocksUse();
  return vm;
}

OverviewVm overviewRecord(const DesktopShellState& shell, const std::string& deviceName) {
  OverviewVm vm;
  vm.language = shell.languageCode();
  // Without a sign-in the record keeps its initial user, so data left in `_auth` does not reach
  // the page.
  if (shell._auth.signedIn)
    vm.user = shell._auth.user;
  vm.guestAccess = guestMode(shell);
  vm.connected = shell._connected;
  vm.busy = shell._connectionBusy;
  vm.connectionDurationLabel = shell._connectionDurationLabel();
  vm.connectionSeconds = shell._connectedDuration();
  // Formatted from the seconds stored just above rather than from a second reading, so the number
  // and the clock text cannot differ. Empty while disconnected.
  vm.connectionClock =
      shell._connected ? DesktopShellState::_formatConnectionDuration(vm.connectionSeconds) : "";
  vm.proxyMode = shell._proxyMode;
  vm.protocolScene = shell._protocolScene;
  vm.sceneSwitching = shell._protocolSceneSwitching;
  vm.nodesLoading = shell._loadingNodes;
  vm.selectedNode = shell._selectedNode();
  // An empty id stands for "no node selected".
  vm.selectedNodeId = shell._selectedNodeId.value_or("");
  vm.trafficSnapshot = shell._trafficSnapshot;
  vm.trafficPoints = shell._trafficPoints;
  vm.liveTrafficEnabled = shell._liveTrafficEnabled;
  vm.deviceName = deviceName;
  // Five hundred nodes are sorted by pointer; only the few the card can show are copied.
  vm.recommendedNodes = recommendedNodesForOverview(shell._nodes);
  vm.frequentNodes = shell._frequentNodes();
  vm.favoriteNodes = shell._favoriteNodes();
  vm.privateNodes = privateNodesOf(shell._nodes);
  vm.homeNodeCardMode = shell._homeNodeCardMode;
  vm.testingNodeIds = shell._latencyTestingNodeIds;
  vm.latencyTestDone = shell._latencyTestCompleted;
  vm.latencyTestTotal = shell._latencyTestTotal;
  vm.subscriptionAccess = shell._subscriptionAccess();
  vm.announcement = shell._homepageAnnouncement;
  vm.queuedNoticeDismissed = shell._queuedNoticeDismissed();
  return vm;
}

AccountVm accountRecord(const DesktopShellState& shell) {
  AccountVm vm;
  vm.language = shell.languageCode();
  vm.auth = shell._auth;
  vm.invite = shell._invite;
  vm.deviceSessions = shell._deviceSessions;
  return vm;
}

// The token enters the scope only while signed in; otherwise the scope is made from no token,
// whatever `_auth` still holds. `foreground` follows the window's visibility.
TickerBarVm tickerRecord(const DesktopShellState& shell, const WindowAppearance& appearance) {
  TickerBarVm vm;
  vm.apiBaseUrl = shell.inputs().api ? shell.inputs().api->baseUrl() : std::string();
  vm.language = appearance.language;
  vm.scope = tickerSessionScope(shell._auth.signedIn ? shell._auth.accessToken : std::nullopt);
  vm.foreground = shell._windowVisible;
  return vm;
}

// --- the controller's view ---

void WindowShellView::showToast(const std::string& text, const std::string& id,
                                const std::string& tone) {
  // The view is shared and can outlive the window. Without a frame the toast is dropped.
  if (frame_)
    frame_->toasts().show(text, id, tone);
}

void WindowShellView::showActionToast(const std::string& text, const std::string& id,
                                      const std::string& tone, const std::string& actionLabel,
                                      std::function<void()> action) {
  if (frame_)
    frame_->toasts().show(text, id, tone, ToastAction{actionLabel, std::move(action)});
}

// Finishes when the panel is closed, not when it is shown. The panel belongs to this coroutine
// alone; its closures hold weak pointers and do nothing once it is gone.
base::Task<void> WindowShellView::showNotifications(
    MessagesInfo messages, std::function<base::Task<std::optional<MessagesInfo>>()> markAllRead) {
  if (!frame_)
    co_return;
  // The closures below capture this pointer and not the view, so they do not depend on the view's
  // lifetime.
  AppFrame* frame = frame_;
  // What the open panel needs between two redraws: the widget, the messages it shows, whether a
  // request is running, and the completion the coroutine waits for.
  struct Panel {
    NotificationsPanel widget;
    MessagesInfo snapshot;
    bool processing = false;
    base::Completion<void> closed;
    std::function<void()> render;
  };
  auto panel = std::make_shared<Panel>();
  panel->snapshot = std::move(messages);
  // `render` is stored inside the panel, and so are the callbacks given to its widget. A strong
  // pointer in them would make the panel own itself and never be freed.
  std::weak_ptr<Panel> weak = panel;
  const std::string language = language_;
  // Takes the modal off the frame first, then completes `closed`, which lets the coroutine end and
  // release the panel. The strong pointer from `lock` keeps the panel alive until both steps are
  // done.
  auto close = [frame, weak] {
    if (auto shown = weak.lock()) {
      frame->closeModal();
      shown->closed.complete();
    }
  };
  // Draws the whole panel from the current snapshot and gives it fresh callbacks. It runs once
  // before the panel is shown and again before and after a mark request.
  panel->render = [weak, language, close, markAllRead] {
    auto shown = weak.lock();
    if (!shown)
      return;
    // Needs at least one unread message and no request in progress. With 0 unread, or while
    // processing, the callback stays empty, so a second click cannot start a second request.
    const bool canMark = shown->snapshot.unread >= 1 && !shown->processing;
    NotificationsPanelCallbacks callbacks{.close = close};
    if (canMark)
      callbacks.markAllRead = [weak, markAllRead] {
        // Redrawing the panel replaces this very callback: what it needs is copied first.
        std::weak_ptr<Panel> self = weak;
        auto mark = markAllRead;
        auto target = self.lock();
        if (!target)
          return;
        // Set and drawn before the request starts, so the panel shows the work at once and loses
        // its mark callback meanwhile.
        target->processing = true;
        target->render();
        base::spawn(
            [self, mark]() -> base::Task<void> {
              // The task is held in a local variable until its result has arrived. No strong
              // pointer to the panel is kept across the wait, so closing the panel during the
              // request is fine and the late result is dropped.
              base::Task<std::optional<MessagesInfo>> marking = mark();
              std::optional<MessagesInfo> marked = co_await marking;
              if (auto still = self.lock()) {
                still->processing = false;
                // No result means the messages stay as they were; since `processing` is already
                // false, the redraw offers the action again if messages are still unread.
                if (marked)
                  still->snapshot = std::move(*marked);
                still->render();
              }
            },
            "Mark notifications read");
      };
    shown->widget.apply(NotificationsPanelVm{.language = language,
                                             .messages = shown->snapshot,
                                             .processing = shown->processing,
                                             .canMarkAllRead = canMark},
                        std::move(callbacks));
  };
  // Filled before it is shown, so the panel never appears empty. The frame gets the same `close`
  // as the widget, which makes both ways of closing complete the wait below.
  panel->render();
  panel->widget.show_all();
  frame->showModal(panel->widget, notificationsScrim(frame->theme().brightness), close);
  base::Task<void> closed = panel->closed.task();
  // Keeps `panel`, and with it the widget on the frame, alive until `close` has run.
  co_await closed;
}

// --- the window ---

DesktopWindow::DesktopWindow(FlagImages& flags, TickerDismissalStore& tickerDismissals,
                             base::Clock& clock)
    : flags_(flags), tickerDismissals_(tickerDismissals), clock_(clock),
      frame_(std::make_unique<AppFrame>(clock)), view_(std::make_shared<WindowShellView>(*frame_)),
      deviceName_(ClientDeviceIdentity::current().deviceDisplayName) {
  // A slot pairs a function that builds a page with one that fills it. The cast in `apply` is
  // valid because the slot's own `make` built the page. `shell_` is used in `apply` alone, which
  // `render` calls after its null check, so the slots can be set up before a shell exists.
  slots_[kOverviewIndex] =
      PageSlot{[this] { return std::make_unique<OverviewPage>(flags_, clock_); },
               [this](Gtk::Widget& page) {
                 static_cast<OverviewPage&>(page).apply(overviewRecord(*shell_, deviceName_),
                                                        overviewCallbacks());
               }};
  slots_[kAccountIndex] =
      PageSlot{[this] { return std::make_unique<AccountPage>(clock_); },
               [this](Gtk::Widget& page) {
                 static_cast<AccountPage&>(page).apply(accountRecord(*shell_), accountCallbacks());
               }};
  // Has no `apply`: its text is fixed when the page is built, in the language set at that moment.
  requiredUpdate_ = PageSlot{[this] {
                               return std::make_unique<PendingPage>(
                                   kRequiredUpdateIndex,
                                   t(appearance_.language, "This update is required to continue"));
                             },
                             {}};
  // Fills positions 1 to 6 except the account page with placeholders titled from the navigation
  // item at the same index. `index` is captured by value, since the loop has ended long before a
  // page is built.
  for (int index = 1; index < 7; ++index)
    if (index != kAccountIndex)
      slots_[static_cast<std::size_t>(index)] = PageSlot{
          [this, index] {
            const MonoNavItem& item = monoNavItems()[static_cast<std::size_t>(index)];
            return std::make_unique<PendingPage>(index, t(appearance_.language, item.labelKey));
          },
          {}};
}

// The view lets go of the frame before the members are destroyed, because others may still hold
// the view. The ticker is taken off while the frame still exists.
DesktopWindow::~DesktopWindow() {
  view_->forgetFrame();
  removeTicker();
}

// The frame keeps its page as a plain widget; the index test is what makes the cast valid. Null
// while another page is shown.
OverviewPage* DesktopWindow::overview() {
  return frame_->pageIndex() == kOverviewIndex ? static_cast<OverviewPage*>(frame_->page())
                                               : nullptr;
}

AccountPage* DesktopWindow::account() {
  return frame_->pageIndex() == kAccountIndex ? static_cast<AccountPage*>(frame_->page()) : nullptr;
}

// Brings the window in line with the state and may be called as often as needed. The frame is
// updated first, then the ticker, then the page. Before a shell is set it does nothing, which the
// callbacks rely on when they use `shell_` without a check.
void DesktopWindow::render() {
  if (!shell_)
    return;
  view_->setLanguage(appearance_.language);
  const AppFrameVm frameRecord = windowFrameRecord(*shell_, appearance_);
  frame_->apply(frameRecord, frameCallbacks());
  // A required update replaces whatever page was chosen, and the early return keeps the ordinary
  // page from being shown over it.
  if (frameRecord.blocked) {
    removeTicker();
    // The required-update page's slot; `_pageIndex` keeps its value for when the block ends.
    Gtk::Widget& page = frame_->showPage(kRequiredUpdateIndex, requiredUpdate_.make);
    if (requiredUpdate_.apply)
      requiredUpdate_.apply(page);
    return;
  }
  // The value indexes `slots_`, so it is forced into range first: -1 shows the overview and 9 the
  // last page.
  const int index = std::clamp(shell_->_pageIndex, 0, 6);
  if (index == kOverviewIndex)
    showTicker();
  else
    removeTicker();
  PageSlot& pageSlot = slots_[static_cast<std::size_t>(index)];
  // The frame receives the building function rather than a finished page, so it can decide whether
  // one has to be built. The data is applied afterwards to the page it returns.
  Gtk::Widget& page = frame_->showPage(index, pageSlot.make);
  if (pageSlot.apply)
    pageSlot.apply(page);
}

// The ticker is built on the first call and reused by later ones, which just apply a new record.
// Without an API there is nothing to fetch from and no ticker is made.
void DesktopWindow::showTicker() {
  TOVIRAApi* api = shell_->inputs().api;
  if (!api)
    return;
  if (!ticker_) {
    // Captures the API pointer itself, so the API must live at least as long as the ticker.
    ticker_ = std::make_unique<TickerBar>(
        tickerDismissals_,
        [api](std::string url, base::HttpHeaders headers) {
          return api->getPublic(std::move(url), std::move(headers));
        },
        clock_);
    frame_->setTicker(ticker_.get());
  }
  ticker_->apply(tickerRecord(*shell_, appearance_));
}

void DesktopWindow::removeTicker() {
  if (!ticker_)
    return;
  // The frame holds a plain pointer to the ticker, so it must let go before the ticker is
  // destroyed.
  frame_->setTicker(nullptr);
  ticker_.reset();
}

// The account page goes through the shell's own entry, which also receives where the request came
// from. For the other pages the index is changed inside `_rebuild`, and choosing the overview
// loads the announcement again.
void DesktopWindow::selectPage(int index) {
  DesktopShellState& shell = *shell_;
  if (index == kAccountIndex) {
    shell._openAccount("navigation");
    return;
  }
  shell._rebuild([&] { shell._pageIndex = index; });
  if (index == kOverviewIndex)
    base::detach(shell._loadHomepageAnnouncement(), "Homepage announcement");
}

// The closures hold a plain pointer to the shell, which must therefore stay alive while the frame
// can still call them. The view is passed on as a weak pointer.
AppFrameCallbacks DesktopWindow::frameCallbacks() {
  DesktopShellState* shell = shell_;
  std::weak_ptr<WindowShellView> view = view_;
  return AppFrameCallbacks{
      .nav = MonoTopNavCallbacks{.selectPage = [this](int index) { selectPage(index); },
                                 .openAccount = [shell] { shell->_openAccount("navigation"); },
                                 .setLanguage = appearance_.setLanguage,
                                 .setThemeMode = appearance_.setThemeMode},
      .bar = MonoTopBarCallbacks{
          .openNotifications =
              [shell, view] { base::detach(shell->_openNotifications(view), "Notifications"); },
          .badgeTap = [this] { selectPage(kOverviewIndex); }},
      .guestSignIn = [shell] { shell->_openAccount("guest_banner"); },
  };
}

// The closures come in two kinds. Choosing a proxy mode or a protocol scene returns the shell's
// task, so the page can wait for the result and see a failure. Most of the others are detached
// under a name or return nothing, and the page learns of their effect from the next record.
OverviewCallbacks DesktopWindow::overviewCallbacks() {
  DesktopShellState* shell = shell_;
  std::weak_ptr<WindowShellView> view = view_;
  return OverviewCallbacks{
      .onToggleConnection =
          [shell, view] { base::detach(shell->_toggleConnection(view), "Toggle connection"); },
      .onLiveTrafficChanged =
          [shell](bool on) { base::detach(shell->_setLiveTrafficEnabled(on), "Live traffic"); },
      .onProxyModeSelected = [shell](ProxyMode mode) { return shell->_saveConnectionMode(mode); },
      .onProtocolSceneSelected =
          [shell](ProtocolScene scene) { return shell->_saveProtocolScene(scene); },
      .onSelectNode =
          [shell, view](const NodeInfo& node) {
            base::detach(shell->_selectNode(view, node), "Select node");
          },
      .onRetestNodes =
          [shell, view] {
            base::detach(shell->_retestHomeNodeLatencies(view), "Retest home nodes");
          },
      .onHomeNodeCardModeChanged =
          [shell](HomeNodeCardMode mode) {
            base::detach(shell->_setHomeNodeCardMode(mode), "Node card mode");
          },
      .onOpenCustomRules =
          [shell] { shell->_rebuild([shell] { shell->_pageIndex = kSettingsIndex; }); },
      .onViewAllNodes = [shell] { shell->_goNodesAndRetest(); },
      .onOpenPlans = [shell] { shell->_openPackages(); },
      .onDismissAnnouncement =
          [shell] { base::detach(shell->_dismissHomepageAnnouncement(), "Dismiss announcement"); },
      .onDismissQueuedNotice =
          [shell] { base::detach(shell->_dismissQueuedNotice(), "Dismiss queued-plan notice"); },
  };
}

// The form actions, such as signing in, registering or changing the password, return the shell's
// task, so the page can follow the outcome. Links, signing out and revoking a device are detached
// instead.
AccountCallbacks DesktopWindow::accountCallbacks() {
  DesktopShellState* shell = shell_;
  std::weak_ptr<WindowShellView> view = view_;
  TOVIRAApi* api = shell->inputs().api;
  PersistedAuthStorage* storage = shell->inputs().authStorage;
  AccountCallbacks callbacks{
      .signIn = [shell](std::string account, std::string password,
                        std::string code) { return shell->_login(account, password, code); },
      .signInRevokingDevice =
          [shell](std::string account, std::string password, std::string code,
                  DeviceSessionInfo device) {
            return shell->_loginRevokingDevice(account, password, code, device);
          },
      .sendCode = [shell](std::string email,
                          std::string purpose) { return shell->_sendAuthCode(email, purpose); },
      .registerAccount =
          [shell](std::string email, std::string password, std::string code, std::string invite) {
            return shell->_register(email, password, code, invite);
          },
      .resetPassword =
          [shell](std::string email, std::string password, std::string code) {
            return shell->_resetPassword(email, password, code);
          },
      .changePassword = [shell](std::string current,
                                std::string next) { return shell->_changePassword(current, next); },
      .openWebsite = [shell, view] { base::detach(shell->_openWebsite(view), "Open website"); },
      .signOut = [shell] { base::detach(shell->_logout(), "Sign out"); },
      .deleteAccount =
          [shell](std::string password, std::string confirmation) {
            return shell->_deleteAccount(password, confirmation);
          },
      .openPrivacyPolicy =
          [shell] { base::detach(shell->_openPrivacyPolicy(), "Open privacy policy"); },
      .openAccountDeletionInfo =
          [shell] {
            base::detach(shell->_openAccountDeletionInfo(), "Open account deletion info");
          },
      .copyInviteLink = [shell, view] { shell->_copyInviteLink(view); },
      .copyInviteCode = [shell, view](std::string code) { shell->_copyInviteCode(view, code); },
      .revokeDevice =
          [shell, view](DeviceSessionInfo device) {
            base::detach(shell->_revokeDeviceSession(view, device), "Revoke device");
          },
      .refreshInvite = [shell] { return shell->_refreshInviteCard(); },
      .refreshDevices = [shell] { return shell->_refreshDeviceSessionsCard(); },
      .modeChanged =
          [shell](std::string mode) {
            // The texts must equal the mode names the account page reports. Other modes record no
            // event.
            if (mode == "Register")
              shell->_recordGuestLifecycleEvent(
                  GuestLifecycleEventType::registrationStarted,
                  {{"entry_point", "registration_tab"}, {"registration_method", "email"}});
            else if (mode == "Sign in")
              shell->_recordGuestLifecycleEvent(GuestLifecycleEventType::loginEntryView,
                                                {{"entry_point", "login_tab"}});
          },
      .activeDevices = [](const TOVIRAApiError& error) { return TOVIRAApi::activeDevices(error); },
  };
  // Without an API the callback stays empty, so the page has to test it before calling.
  if (api)
    callbacks.checkRegistrationEmail = [api](std::string email) {
      return api->checkRegistrationEmail(email);
    };
  // Loading and saving the last account are set together or not at all, so the page never has one
  // without the other.
  if (storage) {
    callbacks.loadLastLoginAccount = [storage] { return storage->loadLastLoginAccount(); };
    callbacks.saveLastLoginAccount = [storage](std::string account) {
      return storage->saveLastLoginAccount(account);
    };
  }
  return callbacks;
}

} // namespace tovira
