#pragma once

// The window composition: maps the controller's state to the plain records the frame and the
// pages see, and binds their callbacks to the controller's operations. The only layer that
// sees both the controller and the widgets; the pages never see a controller header.

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "shell/desktop_shell_state.h"
#include "ui/pages/account/account_page.h"
#include "ui/pages/app_frame.h"
#include "ui/pages/overview/overview_page.h"
#include "ui/widgets/ticker_bar.h"

namespace tovira {

class FlagImages;

// What the application frame decides: the language, the theme mode and their setters.
struct WindowAppearance {
  std::string language = "en";
  AppThemeMode themeMode = AppThemeMode::system;
  std::string versionText{};
  std::function<void(const std::string&)> setLanguage{};
  std::function<void(AppThemeMode)> setThemeMode{};
};

// The frame's record (navigation, page bar, guest strip).
AppFrameVm windowFrameRecord(const DesktopShellState& shell, const WindowAppearance& appearance);
// The overview's record. `deviceName` is this machine's display name.
OverviewVm overviewRecord(const DesktopShellState& shell, const std::string& deviceName);

// The account page's record.
AccountVm accountRecord(const DesktopShellState& shell);

// The ticker's record: the API base in use, the window's language, whose dismissals apply and
// whether the window is shown.
TickerBarVm tickerRecord(const DesktopShellState& shell, const WindowAppearance& appearance);

// Toasts and dialogs of the controller's flows, shown in the window's root overlay.
class WindowShellView : public ShellView {
public:
  explicit WindowShellView(AppFrame& frame) : frame_(&frame) {}
  void showToast(const std::string& text, const std::string& id, const std::string& tone) override;
  void showActionToast(const std::string& text, const std::string& id, const std::string& tone,
                       const std::string& actionLabel, std::function<void()> action) override;
  base::Task<void>
  showNotifications(MessagesInfo messages,
                    std::function<base::Task<std::optional<MessagesInfo>>()> markAllRead) override;
  // Once the window is gone, nothing is shown.
  void forgetFrame() { frame_ = nullptr; }
  void setLanguage(std::string language) { language_ = std::move(language); }

private:
  AppFrame* frame_;
  std::string language_ = "en";
};

// The window: the frame and the current page, redrawn from the controller on `render`.
class DesktopWindow {
public:
  // `tickerDismissals` is the process's one store of the ticker's dismissals.
  DesktopWindow(FlagImages& flags, TickerDismissalStore& tickerDismissals,
                base::Clock& clock = base::loopClock());
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  AppFrame& frame() { return *frame_; }
  // The controller's root view: toasts of its own flows go there.
  std::shared_ptr<WindowShellView> rootView() const { return view_; }
  // Binds the controller; `render` draws from it from then on.
  void attach(DesktopShellState& shell) { shell_ = &shell; }
  void setAppearance(WindowAppearance appearance) { appearance_ = std::move(appearance); }
  // Applies the controller's state: the frame and the page at its index (only what changed).
  void render();
  // The page shown, when it is the overview.
  OverviewPage* overview();
  // The page shown, when it is the account page.
  AccountPage* account();
  // The page bar's ticker; it exists only while the overview is shown.
  TickerBar* ticker() { return ticker_.get(); }

  // A page slot: how its page is made and handed its record. The pages of later areas fill
  // their slot; until then each shows `PendingPage`.
  struct PageSlot {
    std::function<std::unique_ptr<Gtk::Widget>()> make;
    std::function<void(Gtk::Widget&)> apply;
  };
  PageSlot& slot(int index) { return slots_.at(static_cast<std::size_t>(index)); }
  // The page that replaces the whole window while a required update blocks use.
  PageSlot& requiredUpdateSlot() { return requiredUpdate_; }

private:
  OverviewCallbacks overviewCallbacks();
  AccountCallbacks accountCallbacks();
  AppFrameCallbacks frameCallbacks();
  void selectPage(int index);
  // Puts the ticker into the page bar (made on first use) and hands it its record.
  void showTicker();
  void removeTicker();

  FlagImages& flags_;
  TickerDismissalStore& tickerDismissals_;
  base::Clock& clock_;
  std::unique_ptr<AppFrame> frame_;
  std::shared_ptr<WindowShellView> view_;
  DesktopShellState* shell_ = nullptr;
  WindowAppearance appearance_;
  std::string deviceName_;
  std::array<PageSlot, 7> slots_;
  PageSlot requiredUpdate_;
  std::unique_ptr<TickerBar> ticker_;
};

} // namespace tovira
