/*
 * Drives the desktop controller on its own, without account, nodes or core, through a small
 * harness that supplies a manual clock, a recording view and a redraw counter. Redraws are put off
 * to the event loop, so the tests drain it before they count them. Start-up attaches the
 * controller and teardown detaches it; outside that span it still keeps log lines but neither
 * redraws nor shows its own toasts.
 */
#include "shell/desktop_shell_state.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "support/manual_clock.h"

using namespace tovira;

namespace {

// Stands in for a page or the root view and keeps each toast in order. The defaulted comparison of
// Toast lets a test compare the whole list at once.
struct RecordingView : ShellView {
  struct Toast {
    std::string text, id, tone;
    bool operator==(const Toast&) const = default;
  };
  std::vector<Toast> toasts;
  void showToast(const std::string& text, const std::string& id, const std::string& tone) override {
    toasts.push_back({text, id, tone});
  }
};

// Declaration order matters: the controller comes last, so it is destroyed before the clock, view
// and counter it uses. The render callback captures this, so a Shell must stay where it was built.
struct Shell {
  explicit Shell(std::string language = "en") {
    state = std::make_unique<DesktopShellState>(DesktopShellInputs{
        .languageCode = std::move(language),
        .rootView = root,
        .render = [this] { ++renders; },
        .clock = &clock,
    });
  }
  tovira::testing::ManualClock clock;
  std::shared_ptr<RecordingView> root = std::make_shared<RecordingView>();
  int renders = 0;
  std::unique_ptr<DesktopShellState> state;
};

TEST(DesktopShellState, LogKeepsTheNewest500NewestFirst) {
  Shell shell;
  // With 501 entries the limit of 500 is passed by one: "entry 1" falls off the end and "entry 2"
  // becomes the oldest.
  for (int i = 1; i <= 501; ++i)
    shell.state->_addLog("Info", "entry " + std::to_string(i));
  ASSERT_EQ(shell.state->_logs.size(), 500u);
  EXPECT_EQ(shell.state->_logs.front().message, "entry 501");
  EXPECT_EQ(shell.state->_logs.back().message, "entry 2");
  EXPECT_EQ(shell.state->_logs.front().level, "Info");
  // Eight characters, as in 09:05:07.
  EXPECT_EQ(shell.state->_logs.front().time.size(), 8u);
}

TEST(DesktopShellState, ToastsAreTranslatedAndKeyedByTheirEnglishText) {
  Shell shell("zh");
  shell.state->startUp();
  auto page = std::make_shared<RecordingView>();

  shell.state->_showToast(page, "Connection failed", "error");
  shell.state->_showToast(page, "A key without any translation", "info");
  // A runtime toast joins the translated title and detail for display, but its id is built from
  // the English ones, so the id is the same in any language. A timeout gets a fixed sentence, and
  // a "Bad state: " prefix is cut from other errors.
  shell.state->_showRuntimeToast(page, "Connection failed",
                                 std::make_exception_ptr(base::TimeoutError(5000)));
  shell.state->_showRuntimeToast(page, "Connection failed",
                                 std::make_exception_ptr(std::runtime_error("Bad state: no node")));

  const std::vector<RecordingView::Toast> expected = {
      {"连接失败", "Connection failed", "error"},
      {"A key without any translation", "A key without any translation", "info"},
      {"连接失败: 请求超时，请重试", "Connection failed:Request timed out", "error"},
      {"连接失败: no node", "Connection failed:no node", "error"},
  };
  EXPECT_EQ(page->toasts, expected);
  // Toasts go to the view that was passed in and are not repeated on the root.
  EXPECT_TRUE(shell.root->toasts.empty());
}

TEST(DesktopShellState, ToastsForAViewThatIsGoneOrBeforeStartUpAreDropped) {
  Shell shell;
  auto page = std::make_shared<RecordingView>();
  // The handle must not keep the page alive, or the reset below would not make it go away.
  ViewHandle handle = page;
  page.reset();
  shell.state->_showToast(handle, "Connection failed", "error");

  // The controller's own toasts need it attached.
  shell.state->_showStateToast("Connection failed", "error");
  EXPECT_TRUE(shell.root->toasts.empty());
  shell.state->startUp();
  shell.state->_showStateToast("Connection failed", "error");
  shell.state->_showStateRuntimeToast("Connection failed",
                                      std::make_exception_ptr(std::runtime_error("x")));
  // Two, not three: the toast asked for before start-up was dropped and not held back for later.
  EXPECT_EQ(shell.root->toasts.size(), 2u);
  shell.state->tearDown();
  shell.state->_showStateToast("Connection failed", "error");
  EXPECT_EQ(shell.root->toasts.size(), 2u);
}

TEST(DesktopShellState, ChangesOfOneLoopTurnRedrawOnceAndOnlyWhileAttached) {
  Shell shell;
  shell.state->_addLog("Info", "before start-up");
  base::drainLoop();
  EXPECT_EQ(shell.renders, 0);

  shell.state->startUp();
  shell.state->_addLog("Info", "one");
  shell.state->_addLog("Info", "two");
  // Third change in the same turn, after two log lines, and still one redraw.
  shell.state->onLifecycleChange(ShellLifecycle::hidden);
  base::drainLoop();
  EXPECT_EQ(shell.renders, 1);
  EXPECT_FALSE(shell.state->_windowVisible);
  // Inactive counts as visible; of the two states used here, hidden alone clears the flag.
  shell.state->onLifecycleChange(ShellLifecycle::inactive);
  base::drainLoop();
  EXPECT_TRUE(shell.state->_windowVisible);
  EXPECT_EQ(shell.renders, 2);

  shell.state->_addLog("Info", "three");
  // The redraw asked for by "three" is still pending here and must not run after teardown. The log
  // line itself is kept, which makes four with the one from before start-up.
  shell.state->tearDown();
  base::drainLoop();
  EXPECT_EQ(shell.renders, 2);
  EXPECT_EQ(shell.state->_logs.size(), 4u);
}

TEST(DesktopShellState, TeardownStopsEveryTimerAndMovesTheTokensOn) {
  Shell shell;
  shell.state->startUp();
  int fired = 0;
  auto count = [&fired] { ++fired; };
  auto& s = *shell.state;
  s._subscriptionSyncTimer.start(60000, count, shell.clock);
  s._connectionTimer.start(1000, count, shell.clock);
  s._healthCheckTimer.start(60000, count, shell.clock);
  s._reconnectTimer.start(1000, count, shell.clock);
  s._autoConnectTimer.start(3000, count, shell.clock);
  s._guestToastTimer.start(5000, count, shell.clock);
  s._autoReconnectArmed = true;
  s._connectedDurationSeconds = 12;
  // Work that began earlier can compare its saved number with the current one and see that it is
  // out of date, so teardown has to raise both.
  const auto attempt = s._connectionAttemptId;
  const auto latency = s._latencyTestGeneration;

  s.tearDown();
  // Twice the longest delay, so a timer that survived would have fired.
  shell.clock.advance(120000);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(shell.clock.pendingTimers(), 0u);
  EXPECT_TRUE(s._tornDown);
  EXPECT_FALSE(s.attached());
  EXPECT_FALSE(s._autoReconnectArmed);
  EXPECT_GT(s._connectionAttemptId, attempt);
  EXPECT_GT(s._latencyTestGeneration, latency);
  EXPECT_FALSE(s._connectedDurationSeconds.has_value());
  // Lifecycle changes after teardown change nothing.
  s.onLifecycleChange(ShellLifecycle::hidden);
  EXPECT_TRUE(s._windowVisible);
}

TEST(DesktopShellState, DefaultsAreTheClientsFreshState) {
  Shell shell;
  const auto& s = *shell.state;
  EXPECT_EQ(s._settings.mixedPort, 20260);
  EXPECT_TRUE(s._settings.telemetryEnabled);
  // Starts as true, so until a first load ends the nodes count as loading and not as an empty
  // list.
  EXPECT_TRUE(s._loadingNodes);
  EXPECT_EQ(s._proxyMode, ProxyMode::rule);
  EXPECT_EQ(s._routingStatus, "idle");
  EXPECT_FALSE(s._auth.signedIn);
  EXPECT_EQ(s._routingSnapshot, AccountRoutingSnapshot{});
}

} // namespace
