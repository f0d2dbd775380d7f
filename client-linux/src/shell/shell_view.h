#pragma once

// What the controller needs of the window that shows it: a place for toasts, whether a page is
// still shown, and a redraw after its state changed. The UI implements it; the controller never
// sees a widget.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "models/account_commerce_records.h"
#include "models/linux_application_info.h"
#include "models/routing.h"

namespace tovira {

// The application's lifecycle as the window reports it.
enum class ShellLifecycle { resumed, inactive, hidden, paused, detached };

// A modal dialog with one text field and two buttons: cancel closes it with nothing, confirm
// with the field's text.
struct TextInputDialog {
  std::string title{};
  // Shown in the empty field.
  std::string hint{};
  // The field's widget key.
  std::string fieldKey{};
  std::string text{};
  std::string cancelLabel{};
  std::string confirmLabel{};
  int width = 460;
};

// What the application picker answers: the chosen application and the action asked for.
struct ApplicationPick {
  RoutingAction action;
  LinuxApplicationInfo application;
};

// A page, dialog or the root view an operation was started from. Operations hold it weakly:
// once the view is gone, their late results and toasts are dropped.
class ShellView {
public:
  virtual ~ShellView() = default;
  // `tone` is "success", "info", "warning" or "error"; the same id and tone while its toast is
  // still visible is not shown twice (the toast layer's rule).
  virtual void showToast(const std::string& text, const std::string& id,
                         const std::string& tone) = 0;
  // A toast with one action button; a view without action buttons shows the text alone.
  virtual void showActionToast(const std::string& text, const std::string& id,
                               const std::string& tone, const std::string& actionLabel,
                               std::function<void()> action) {
    (void)actionLabel;
    (void)action;
    showToast(text, id, tone);
  }
  // The notifications panel over the view with its own snapshot of `messages`; its
  // mark-all-read action runs `markAllRead`, whose answer (when marking succeeded) becomes the
  // panel's new snapshot. Completes when the panel closes; a view without dialogs shows none.
  virtual base::Task<void>
  showNotifications(MessagesInfo messages,
                    std::function<base::Task<std::optional<MessagesInfo>>()> markAllRead) {
    (void)messages;
    (void)markAllRead;
    co_return;
  }
  // A text dialog over the view; nothing when it is cancelled or the view shows no dialogs.
  virtual base::Task<std::optional<std::string>> showTextInput(TextInputDialog dialog) {
    (void)dialog;
    co_return std::nullopt;
  }
  // The application picker over the view (installed applications from `listApplications`, any
  // executable through `pickExecutable`); nothing when it is cancelled.
  virtual base::Task<std::optional<ApplicationPick>> showApplicationPicker(
      std::string language, RoutingAction action,
      std::function<base::Task<std::vector<LinuxApplicationInfo>>()> listApplications,
      std::function<base::Task<std::optional<LinuxApplicationInfo>>()> pickExecutable) {
    (void)language;
    (void)action;
    (void)listApplications;
    (void)pickExecutable;
    co_return std::nullopt;
  }
};

using ViewHandle = std::weak_ptr<ShellView>;

} // namespace tovira
