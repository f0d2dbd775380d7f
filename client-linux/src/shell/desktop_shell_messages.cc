// Words from the service to the user: the homepage announcement (for everybody, until closed)
// and the signed-in user's messages behind the top bar's bell. Also the small window switches
// whose areas arrive later: the plans page and the queued-plan notice.

#include <algorithm>

#include "api/tovira_api.h"
#include "base/prefs.h"
#include "models/queued_plan_notice.h"
#include "models/runtime_error.h"
#include "shell/desktop_shell_state.h"
#include "stores/homepage_announcement_dismissal_store.h"

namespace tovira {

// One announcement load runs at a time: the loading flag is raised before the first wait, so a
// call made during a load returns at once. Without an api or a preferences store the method ends
// before the flag is touched.
base::Task<void> DesktopShellState::_loadHomepageAnnouncement() {
  if (_homepageAnnouncementLoading || !inputs_.api || !inputs_.prefs)
    co_return;
  _homepageAnnouncementLoading = true;
  // A controller that is gone by the answer is not touched.
  const std::weak_ptr<int> alive = _connectionLiveness;
  try {
    base::Task<PortalContent> fetching = inputs_.api->fetchPortalContent();
    PortalContent content = co_await fetching;
    if (alive.expired())
      co_return;
    // The service's text is passed through the dismissal store, and only the store's answer is
    // shown. An empty answer means there is nothing to show, which is also how
    // _dismissHomepageAnnouncement reads an empty text.
    base::Task<std::string> visible = HomepageAnnouncementDismissalStore(*inputs_.prefs)
                                          .visibleAnnouncement(content.announcement);
    std::string text = co_await visible;
    // This is a second wait, so the controller may have gone since the check after the fetch. No
    // member may be touched before this test.
    if (alive.expired())
      co_return;
    _homepageAnnouncementError.clear();
    // An unchanged text causes no rebuild, so repeated loads of the same announcement leave the
    // window alone.
    if (attached() && text != _homepageAnnouncement)
      _rebuild([&] { _homepageAnnouncement = std::move(text); });
  } catch (...) {
    if (alive.expired())
      co_return;
    const std::string rendered = formatRuntimeError(std::current_exception());
    // The same failure again is logged once, until a load succeeds.
    if (attached() && rendered != _homepageAnnouncementError) {
      _homepageAnnouncementError = rendered;
      _addLog("Warning", "Homepage announcement load failed: " + rendered);
    }
  }
  // Success and a handled failure both arrive here, so a failed load does not block the next one.
  // The early returns above skip this line because the controller that holds the flag no longer
  // exists.
  _homepageAnnouncementLoading = false;
}

base::Task<void> DesktopShellState::_dismissHomepageAnnouncement() {
  // The text is copied before the wait because a load may replace the member while the dismissal
  // is being stored.
  const std::string shown = _homepageAnnouncement;
  if (shown.empty() || !inputs_.prefs)
    co_return;
  const std::weak_ptr<int> alive = _connectionLiveness;
  try {
    base::Task<void> dismissing = HomepageAnnouncementDismissalStore(*inputs_.prefs).dismiss(shown);
    co_await dismissing;
    if (alive.expired())
      co_return;
    // Only the text that was dismissed is taken down. If a newer announcement arrived during the
    // write, the comparison fails and the new one stays on screen.
    if (attached() && _homepageAnnouncement == shown)
      _rebuild([&] { _homepageAnnouncement.clear(); });
  } catch (...) {
    if (!alive.expired() && attached())
      _addLog("Warning", "Homepage announcement dismissal failed: " +
                             formatRuntimeError(std::current_exception()));
  }
}

// The passed token only tells whether somebody is signed in: an empty one clears the messages
// without a request. The request itself uses the token that _withFreshAuthValue hands to the
// lambda.
base::Task<void> DesktopShellState::_loadMessages(std::string accessToken) {
  if (accessToken.empty()) {
    if (attached())
      _rebuild([&] { _messages = MessagesInfo{}; });
    co_return;
  }
  // The sign-in generation is noted before the request and compared after it, so an answer or an
  // error that belongs to an earlier sign-in is dropped and does not land in the present user's
  // list.
  const std::int64_t generation = _authGeneration;
  const std::weak_ptr<int> alive = _connectionLiveness;
  try {
    TOVIRAApi* api = inputs_.api;
    base::Task<MessagesInfo> fetching = _withFreshAuthValue<MessagesInfo>(
        [api](std::string token) { return api->fetchMessages(std::move(token)); });
    MessagesInfo messages = co_await fetching;
    if (alive.expired() || !_ownsAuthGeneration(generation))
      co_return;
    // The list is replaced whole, and only on success. After a failed load the previous messages
    // remain.
    _rebuild([&] { _messages = std::move(messages); });
  } catch (...) {
    if (alive.expired() || !_ownsAuthGeneration(generation))
      co_return;
    _addLog("Error", "Load notifications failed: " + _failureText(std::current_exception()));
  }
}

// Refreshes the messages, then opens the panel and waits for it to finish. _loadMessages handles
// its own request failures, so the panel still opens with the last known messages when the refresh
// fails.
base::Task<void> DesktopShellState::_openNotifications(ViewHandle view) {
  if (!_requireLogin(view, "Please sign in"))
    co_return;
  const std::string token = _auth.accessToken.value_or("");
  const std::weak_ptr<int> alive = _connectionLiveness;
  if (!token.empty()) {
    base::Task<void> loading = _loadMessages(token);
    co_await loading;
    if (alive.expired())
      co_return;
  }
  // The view is locked only after the refresh, since the window may have closed in the meantime.
  auto shown = view.lock();
  if (!shown || !attached())
    co_return;
  // Gives the panel the updated messages after marking, or nothing when the marking failed or the
  // controller went away during it. It reads members through this, so it must start only while the
  // controller exists.
  std::function<base::Task<std::optional<MessagesInfo>>()> markAllRead =
      [this, view]() -> base::Task<std::optional<MessagesInfo>> {
    const std::weak_ptr<int> still = _connectionLiveness;
    base::Task<bool> marking = _markMessagesRead(view);
    const bool marked = co_await marking;
    if (!marked || still.expired())
      co_return std::nullopt;
    co_return _messages;
  };
  // The panel can call back long after this point. This wrapper checks the liveness token it
  // captured before entering markAllRead, whose very first line would otherwise read a destroyed
  // controller.
  std::function<base::Task<std::optional<MessagesInfo>>()> guarded =
      [alive, markAllRead]() -> base::Task<std::optional<MessagesInfo>> {
    if (alive.expired())
      co_return std::nullopt;
    base::Task<std::optional<MessagesInfo>> marking = markAllRead();
    co_return co_await marking;
  };
  base::Task<void> panel = shown->showNotifications(_messages, std::move(guarded));
  // The strong reference is given up before the long wait, so this coroutine does not keep the
  // view alive for as long as the panel is open.
  shown.reset();
  co_await panel;
}

base::Task<bool> DesktopShellState::_markMessagesRead(ViewHandle view) {
  if (!_auth.accessToken || _auth.accessToken->empty())
    co_return false;
  const std::weak_ptr<int> alive = _connectionLiveness;
  try {
    TOVIRAApi* api = inputs_.api;
    std::function<base::Task<void>(std::string)> request = [api](std::string token) {
      return api->markMessagesRead(std::move(token), {});
    };
    base::Task<void> marking = _withFreshAuth(std::move(request));
    co_await marking;
    if (alive.expired() || _tornDown)
      co_return false;
    // The local copy is updated only after the request succeeded, with no reload. With three items
    // of which two are unread, the loop sets all three to read, the count then finds none, and
    // unread becomes 0.
    _rebuild([&] {
      for (MessageInfo& message : _messages.items)
        message.read = true;
      _messages.unread = static_cast<std::int64_t>(
          std::count_if(_messages.items.begin(), _messages.items.end(),
                        [](const MessageInfo& message) { return !message.read; }));
    });
    // A closed window only loses its toast. The marking still counts as done and the result stays
    // true.
    if (!view.expired())
      _showToast(view, "Notifications marked read", "success");
    co_return true;
  } catch (...) {
    if (alive.expired() || _tornDown)
      co_return false;
    if (!view.expired())
      _showToast(view, "Notification operation failed", "error");
    _addLog("Error", "Mark notifications read failed: " + _failureText(std::current_exception()));
    co_return false;
  }
}

// A guest grant is used only while nobody is signed in. Otherwise the user's own state is
// returned, or the unknown state when there is no user.
SubscriptionAccessState DesktopShellState::_subscriptionAccess() const {
  if (!_auth.signedIn && _guestAuthorization) {
    const GuestAuthorization& grant = *_guestAuthorization;
    SubscriptionAccessState state;
    state.kind = SubscriptionAccessKind::available;
    state.totalBytes = grant.trafficLimitBytes;
    state.usedBytes = grant.trafficUsedBytes;
    state.trafficQuota = grant.trafficQuota();
    // The remainder is worked out only for a limited quota and never falls below zero: a limit of
    // 100 with 130 used gives 0. For an unlimited quota the field keeps its default.
    if (state.trafficQuota.mode != TrafficMode::unlimited)
      state.remainingBytes =
          std::max<std::int64_t>(0, grant.trafficLimitBytes - grant.trafficUsedBytes);
    state.endAt = grant.entitlementExpiresAt.toIso8601String();
    return state;
  }
  if (_auth.user)
    return _auth.user->subscriptionAlertState();
  return SubscriptionAccessState::unknown();
}

void DesktopShellState::_openPackages() {
  _rebuild([&] { _pageIndex = 2; });
}

// A user without a queued-plan identity never counts as having dismissed the notice, so an empty
// string cannot match a stored entry.
bool DesktopShellState::_queuedNoticeDismissed() const {
  const std::string identity = queuedSubscriptionNoticeIdentity(_auth.user);
  return !identity.empty() && _dismissedQueuedPlanNotices.count(identity) > 0;
}

base::Task<void> DesktopShellState::_dismissQueuedNotice() {
  const std::string identity = queuedSubscriptionNoticeIdentity(_auth.user);
  if (identity.empty() || !inputs_.prefs)
    co_return;
  // The change is made on a copy, which becomes the live set only after the store accepted it. As
  // a set, it also absorbs a second dismissal of the same plan.
  std::set<std::string> next = _dismissedQueuedPlanNotices;
  next.insert(identity);
  base::Task<bool> stored = inputs_.prefs->setStringList(
      kDismissedQueuedPlanNoticesKey, std::vector<std::string>(next.begin(), next.end()));
  const std::weak_ptr<int> alive = _connectionLiveness;
  // A failed write keeps the notice shown.
  if (co_await stored && !alive.expired() && attached())
    _rebuild([&] { _dismissedQueuedPlanNotices = std::move(next); });
}

} // namespace tovira
