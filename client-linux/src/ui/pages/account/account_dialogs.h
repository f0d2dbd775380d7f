#pragma once

// The account page's modal dialogs: change password, delete account, and the device-limit
// choice. Each is a card in the window's modal layer, shown and awaited through the page's
// `AccountDialogHost`; closing a dialog empties its password fields before it goes.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include "base/loop.h"
#include "base/task.h"
#include "models/account_commerce_records.h"
#include "ui/kit/busy_ring.h"

namespace tovira {

class AccountField;

// How a dialog closed: `done` for a change-password or deletion that succeeded, `device` for
// the device the user chose to sign out; neither when cancelled or dismissed.
struct AccountDialogResult {
  bool done = false;
  std::optional<DeviceSessionInfo> device{};
};

// A dialog card: title, content, actions. Closes once, through its host.
class AccountDialogCard : public Gtk::Box {
public:
  AccountDialogCard(const std::string& key, int width);
  // Escape or a click outside closes it only while this holds (not while busy).
  virtual bool dismissible() const { return true; }
  // Empties what must not outlive the dialog (password fields).
  virtual void clearInputs() {}
  void setFinish(std::function<void(AccountDialogResult)> finish) { finish_ = std::move(finish); }
  Gtk::Label& title() { return title_; }

protected:
  void finish(AccountDialogResult result);
  // The dialog's cancel and submit buttons, keyed "<prefix>-cancel" and "<prefix>-submit".
  void addActions(Gtk::Button& cancel, Gtk::Button& submit, const std::string& keyPrefix,
                  const char* submitClass, std::function<void()> onSubmit);
  Gtk::Box& content() { return content_; }
  Gtk::Box& actions() { return actions_; }

private:
  std::function<void(AccountDialogResult)> finish_;
  Gtk::Label title_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box actions_{Gtk::ORIENTATION_HORIZONTAL, 8};
};

// Shows one dialog at a time in the modal layer of the window that holds `anchor`, and gives
// its result. When the host goes (the page is left), a shown dialog closes without a result.
class AccountDialogHost {
public:
  explicit AccountDialogHost(Gtk::Widget& anchor) : anchor_(anchor) {}
  ~AccountDialogHost();
  AccountDialogHost(const AccountDialogHost&) = delete;
  AccountDialogHost& operator=(const AccountDialogHost&) = delete;

  // Without a window to show it in, the result is at once "no result".
  base::Task<AccountDialogResult> show(std::unique_ptr<AccountDialogCard> dialog);
  AccountDialogCard* current() const { return dialog_.get(); }

private:
  void close(AccountDialogResult result);

  Gtk::Widget& anchor_;
  std::unique_ptr<AccountDialogCard> dialog_;
  // A closed dialog goes on the next loop turn: it may be closing from its own button's press.
  std::unique_ptr<AccountDialogCard> closing_;
  base::IdleCallback dropClosed_;
  std::optional<base::Completion<AccountDialogResult>> pending_;
};

// "Change password": current, new and confirmation; warnings as toasts, a failure as one
// error toast; closes with `done` on success.
class ChangePasswordDialog : public AccountDialogCard {
public:
  using Change = std::function<base::Task<void>(std::string current, std::string next)>;
  ChangePasswordDialog(std::string language, Change change);
  ~ChangePasswordDialog() override;
  bool dismissible() const override { return !busy_; }
  void clearInputs() override;
  bool busy() const { return busy_; }
  AccountField& currentField() { return *current_; }
  AccountField& newField() { return *next_; }
  AccountField& confirmField() { return *confirm_; }
  Gtk::Button& submitButton() { return submit_; }
  Gtk::Button& cancelButton() { return cancel_; }
  void _submit();

private:
  base::Task<void> submitTask(std::string current, std::string next);
  void render();
  void warn(const std::string& key);

  std::string language_;
  Change change_;
  bool busy_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<AccountField> current_, next_, confirm_;
  Gtk::Button cancel_, submit_;
};

// "Delete your account permanently": password and "DELETE"; failures shown inside the dialog.
class DeleteAccountDialog : public AccountDialogCard {
public:
  using Delete = std::function<base::Task<void>(std::string password, std::string confirmation)>;
  DeleteAccountDialog(std::string language, Delete remove, std::function<void()> openInfo);
  ~DeleteAccountDialog() override;
  bool dismissible() const override { return !busy_; }
  void clearInputs() override;
  bool busy() const { return busy_; }
  const std::string& error() const { return error_; }
  bool _canSubmit() const;
  AccountField& passwordField() { return *password_; }
  AccountField& confirmationField() { return *confirmation_; }
  Gtk::Button& submitButton() { return submit_; }
  Gtk::Button& cancelButton() { return cancel_; }
  Gtk::Label& errorLabel() { return errorLabel_; }
  void _submit();

private:
  base::Task<void> submitTask(std::string password, std::string confirmation);
  void render();

  std::string language_;
  Delete remove_;
  std::function<void()> openInfo_;
  bool busy_ = false;
  std::string error_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Gtk::ScrolledWindow scroller_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Label warning_;
  Gtk::Button info_;
  std::unique_ptr<AccountField> password_, confirmation_;
  Gtk::Label errorLabel_;
  Gtk::Button cancel_, submit_;
  Gtk::Box submitRow_{Gtk::ORIENTATION_HORIZONTAL, 6};
  BusyRing ring_{16};
  Gtk::Image submitIcon_;
  Gtk::Label submitLabel_;
};

// "Device limit reached": one button per listed device; the chosen one is the result.
class DeviceLimitDialog : public AccountDialogCard {
public:
  DeviceLimitDialog(const std::string& language, const std::string& message,
                    std::int64_t deviceLimit, const std::vector<DeviceSessionInfo>& devices);
  // The device buttons, in the order given.
  const std::vector<Gtk::Button*>& deviceButtons() const { return buttons_; }
  Gtk::Button& cancelButton() { return cancel_; }

private:
  std::vector<Gtk::Button*> buttons_;
  Gtk::Button cancel_;
};

} // namespace tovira
