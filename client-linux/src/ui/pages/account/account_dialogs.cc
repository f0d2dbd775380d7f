/*
 * Builds the account dialogs (change password, delete account, device limit) on a common card, and
 * hosts one card at a time in the window's modal layer. A caller awaits AccountDialogHost::show;
 * the card reports through finish, which reaches the host's close, and close takes the card down
 * and completes the awaited result. An empty result means the dialog was cancelled, replaced or
 * could not be shown. The two password dialogs run their request in a detached coroutine that may
 * outlive the card, so it checks alive_ before it touches any member again.
 */
#include "ui/pages/account/account_dialogs.h"

#include <atk/atk.h>

#include "base/text.h"
#include "l10n/translations.h"
#include "models/account_rules.h"
#include "models/runtime_error.h"
#include "ui/kit/mono_toast.h"
#include "ui/kit/root_overlay.h"
#include "ui/kit/theme_provider.h"
#include "ui/kit/widget_keys.h"
#include "ui/pages/account/account_page.h"
#include "ui/widgets/notifications_panel.h"

namespace tovira {

namespace {

void prepareButton(Gtk::Button& button, const std::string& key, const char* cssClass) {
  setKey(button, key);
  button.get_style_context()->add_class(cssClass);
  useHandCursor(button);
}

// Sets the visible text and the accessible name together, so a label that changes with the state,
// such as "Changing...", is also what a screen reader says.
void setLabelled(Gtk::Button& button, const std::string& text) {
  button.set_label(text);
  setAccessibleName(button, text);
}

std::unique_ptr<AccountField> makePasswordField(const std::string& key, const std::string& label,
                                                const char* icon = "dialog-password-symbolic") {
  auto field = std::make_unique<AccountField>(key, true);
  field->setLabel(label);
  field->entry().set_icon_from_icon_name(icon, Gtk::ENTRY_ICON_PRIMARY);
  // The purpose and the hints only advise input methods and on-screen keyboards; they do not mask
  // the text by themselves.
  field->entry().set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  field->entry().set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI);
  return field;
}

// The password that confirms a change to the account (change password, delete account).
std::unique_ptr<AccountField> makeCurrentPasswordField(const std::string& key,
                                                       const std::string& language) {
  return makePasswordField(key, t(language, "Current password"), "changes-prevent-symbolic");
}

} // namespace

// --- the dialog card and its host ---

AccountDialogCard::AccountDialogCard(const std::string& key, int width)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16) {
  get_style_context()->add_class("mono-dialog");
  get_style_context()->add_class("account-dialog");
  setKey(*this, key);
  // The width is a minimum, and -1 leaves the height to the content.
  set_size_request(width, -1);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  // Without the role, assistive technology would be told of a plain container rather than a
  // dialog.
  if (AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(gobj())))
    atk_object_set_role(accessible, ATK_ROLE_DIALOG);
  title_.get_style_context()->add_class("dialog-title");
  title_.set_xalign(0);
  title_.set_line_wrap(true);
  title_.set_max_width_chars(30);
  actions_.set_halign(Gtk::ALIGN_END);
  pack_start(title_, Gtk::PACK_SHRINK);
  pack_start(content_, Gtk::PACK_SHRINK);
  pack_start(actions_, Gtk::PACK_SHRINK);
}

// Gives a card its usual button pair, with keys made from the prefix: "change-password" yields
// "change-password-cancel" and "change-password-submit". Call it once per card, since each call
// connects the handlers and packs the buttons again.
void AccountDialogCard::addActions(Gtk::Button& cancel, Gtk::Button& submit,
                                   const std::string& keyPrefix, const char* submitClass,
                                   std::function<void()> onSubmit) {
  prepareButton(cancel, keyPrefix + "-cancel", "account-link");
  prepareButton(submit, keyPrefix + "-submit", submitClass);
  // Cancel closes without a result, except while the dialog waits for the service.
  cancel.signal_clicked().connect([this] {
    if (dismissible())
      finish({});
  });
  submit.signal_clicked().connect(std::move(onSubmit));
  actions_.pack_start(cancel, Gtk::PACK_SHRINK);
  actions_.pack_start(submit, Gtk::PACK_SHRINK);
}

// Hands the result to the host through the callback set by setFinish; before that is set, the call
// does nothing. The host takes the card down during this call, so callers should treat it as their
// last step.
void AccountDialogCard::finish(AccountDialogResult result) {
  if (finish_)
    finish_(std::move(result));
}

// Ends an open dialog along with the host. The card leaves the overlay before its memory goes, and
// whoever awaits show gets an empty result instead of waiting forever; show uses no member of the
// host after its await, so it can still finish.
AccountDialogHost::~AccountDialogHost() {
  if (dialog_) {
    if (RootOverlay* root = RootOverlay::of(*dialog_))
      root->closeModal();
    dialog_->clearInputs();
  }
  if (pending_)
    pending_->complete(AccountDialogResult{});
}

base::Task<AccountDialogResult> AccountDialogHost::show(std::unique_ptr<AccountDialogCard> dialog) {
  RootOverlay* root = RootOverlay::of(anchor_);
  if (!root)
    co_return AccountDialogResult{};
  // A dialog still open is closed first, and its own waiter receives an empty result. close also
  // empties pending_, which makes room for the new completion below.
  if (dialog_)
    close({});
  dialog_ = std::move(dialog);
  dialog_->setFinish([this](AccountDialogResult result) { close(std::move(result)); });
  base::Completion<AccountDialogResult> completion;
  // Stored before the card is shown, so that a finish or dismissal from then on finds a completion
  // to fulfil.
  pending_ = completion;
  dialog_->show_all();
  // This handles a press on the scrim and Escape. Both are ignored while the card says it is not
  // dismissible, the same condition the Cancel button checks.
  root->showModal(*dialog_, notificationsScrim(root->theme().brightness), [this] {
    if (dialog_ && dialog_->dismissible())
      close({});
  });
  base::Task<AccountDialogResult> result = completion.task();
  co_return co_await result;
}

// Takes the card down and then completes the result. A second call finds dialog_ empty and
// returns, so a dialog yields one result however many times it is finished.
void AccountDialogHost::close(AccountDialogResult result) {
  if (!dialog_)
    return;
  if (RootOverlay* root = RootOverlay::of(*dialog_))
    root->closeModal();
  // Cleared now rather than with the card, which lives on in closing_ for a while, so the typed
  // passwords do not stay in its fields.
  dialog_->clearInputs();
  // close is often reached from a signal handler or coroutine of the card itself, and freeing the
  // card here would destroy the object whose code is still running. It is parked in closing_ and
  // released by the timer later.
  closing_ = std::move(dialog_);
  dropClosed_.start([this] { closing_.reset(); });
  if (pending_) {
    // Moved out and reset before completing, so that code which runs on the result finds the host
    // empty and can show the next dialog without its pending_ being wiped here.
    auto completion = std::move(*pending_);
    pending_.reset();
    completion.complete(std::move(result));
  }
}

// --- change password ---

ChangePasswordDialog::ChangePasswordDialog(std::string language, Change change)
    : AccountDialogCard("change-password-dialog", 420), language_(std::move(language)),
      change_(std::move(change)) {
  title().set_text(t(language_, "Change password"));
  current_ = makeCurrentPasswordField("change-password-current", language_);
  next_ = makePasswordField("change-password-new", t(language_, "New password"));
  confirm_ = makePasswordField("change-password-confirm", t(language_, "Confirm password"));
  content().set_spacing(12);
  for (AccountField* field : {current_.get(), next_.get(), confirm_.get()})
    content().pack_start(*field, Gtk::PACK_SHRINK);
  // Enter walks down the fields and submits from the last one.
  current_->entry().signal_activate().connect([this] { next_->entry().grab_focus(); });
  next_->entry().signal_activate().connect([this] { confirm_->entry().grab_focus(); });
  confirm_->entry().signal_activate().connect([this] { _submit(); });
  addActions(cancel_, submit_, "change-password", "account-filled", [this] { _submit(); });
  render();
  signal_map().connect([this] { current_->entry().grab_focus(); });
}

ChangePasswordDialog::~ChangePasswordDialog() {
  *alive_ = false;
}

void ChangePasswordDialog::clearInputs() {
  for (AccountField* field : {current_.get(), next_.get(), confirm_.get()})
    field->setText("");
}

// Brings the buttons and fields in line with busy_. It has to be called after each change of
// busy_, as nothing else refreshes them.
void ChangePasswordDialog::render() {
  setLabelled(cancel_, t(language_, "Cancel"));
  setLabelled(submit_, t(language_, busy_ ? "Changing..." : "Change password"));
  for (AccountField* field : {current_.get(), next_.get(), confirm_.get()})
    field->entry().set_sensitive(!busy_);
  cancel_.set_sensitive(!busy_);
  submit_.set_sensitive(!busy_);
}

// The key serves both as the text to translate and as the toast's id, so repeating the same
// mistake leaves the shown toast alone, while a different one replaces it.
void ChangePasswordDialog::warn(const std::string& key) {
  MonoToast::show(*this, t(language_, key), key, "warning");
}

// Checks the input in order and stops at the first problem, so one attempt gives at most one
// warning. The busy_ test is needed because Enter in a field arrives here without going through
// the button.
void ChangePasswordDialog::_submit() {
  if (busy_)
    return;
  const std::string current = current_->text();
  const std::string next = next_->text();
  // Trimming only decides whether the field is blank; the password is passed on untrimmed, since
  // spaces may be part of it.
  if (base::trimText(current).empty()) {
    warn("Please enter current password");
    return;
  }
  if (const auto problem = accountPasswordValidationError(next)) {
    warn(*problem);
    return;
  }
  if (next != confirm_->text()) {
    warn("Passwords do not match");
    return;
  }
  // Set and rendered before the request starts, so a second submit cannot begin while the first is
  // under way.
  busy_ = true;
  render();
  base::detach(submitTask(current, next), "Change password");
}

// Sends the change and reports how it went. The passwords come by value because they must live in
// the coroutine's own frame after _submit has returned.
base::Task<void> ChangePasswordDialog::submitTask(std::string current, std::string next) {
  std::weak_ptr<bool> alive = alive_;
  // A copy in the frame keeps the callable alive across the await even if the dialog is destroyed
  // meanwhile.
  Change change = change_;
  std::exception_ptr failure;
  try {
    // Thrown inside the try, so a missing callback ends in the same failure toast as a failed
    // request.
    if (!change)
      throw base::StateError("not signed in");
    base::Task<void> changing = change(std::move(current), std::move(next));
    co_await changing;
  } catch (...) {
    // Only kept here and handled below, so that success and failure both pass the alive check
    // before any member is used.
    failure = std::current_exception();
  }
  // The weak pointer expires when the dialog and its alive_ are destroyed; from then on even
  // reading language_ would touch freed memory.
  if (alive.expired())
    co_return;
  if (!failure) {
    // busy_ stays true on success: the card is on its way out, and its controls should not come
    // back to life.
    finish({.done = true});
    co_return;
  }
  const std::string error = formatRuntimeError(failure);
  // The error is part of the id, so a new kind of failure replaces the shown toast, while the same
  // failure repeated does not restart it.
  MonoToast::show(*this, t(language_, "Change password failed: {error}", {{"error", error}}),
                  "change-password-failed:" + error, "error");
  busy_ = false;
  render();
}

// --- delete account ---

DeleteAccountDialog::DeleteAccountDialog(std::string language, Delete remove,
                                         std::function<void()> openInfo)
    : AccountDialogCard("delete-account-dialog", 440), language_(std::move(language)),
      remove_(std::move(remove)), openInfo_(std::move(openInfo)) {
  title().set_text(t(language_, "Delete your account permanently"));
  warning_.set_text(t(language_, "This permanently deletes your account, signed-in devices, "
                                 "subscription access (any remaining plan time and wallet "
                                 "balance are forfeited), routing settings and subscription "
                                 "links. Order and payment records are kept only as long as "
                                 "accounting and tax law requires. This cannot be undone."));
  warning_.set_line_wrap(true);
  warning_.set_xalign(0);
  warning_.set_max_width_chars(48);
  warning_.get_style_context()->add_class("account-strong-muted");
  setKey(warning_, "delete-account-warning");
  prepareButton(info_, "delete-account-info-link", "account-link");
  setLabelled(info_, t(language_, "How account deletion works"));
  info_.set_halign(Gtk::ALIGN_START);
  info_.signal_clicked().connect([this] {
    if (!busy_ && openInfo_)
      openInfo_();
  });
  password_ = makeCurrentPasswordField("delete-account-password", language_);
  confirmation_ = std::make_unique<AccountField>("delete-account-confirmation", false);
  confirmation_->setLabel(t(language_, "Type DELETE to confirm"));
  confirmation_->entry().set_placeholder_text("DELETE");
  confirmation_->entry().set_icon_from_icon_name("dialog-warning-symbolic",
                                                 Gtk::ENTRY_ICON_PRIMARY);
  confirmation_->entry().set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI);
  password_->set_margin_top(10);
  confirmation_->set_margin_top(14);
  errorLabel_.set_line_wrap(true);
  errorLabel_.set_xalign(0);
  errorLabel_.set_max_width_chars(48);
  errorLabel_.set_margin_top(12);
  errorLabel_.get_style_context()->add_class("account-error");
  setKey(errorLabel_, "delete-account-error");
  // The host calls show_all on the card, which would otherwise reveal the empty error line; render
  // alone decides when it shows. The ring below is kept out of show_all for the same reason.
  errorLabel_.set_no_show_all(true);
  body_.pack_start(warning_, Gtk::PACK_SHRINK);
  body_.pack_start(info_, Gtk::PACK_SHRINK);
  body_.pack_start(*password_, Gtk::PACK_SHRINK);
  body_.pack_start(*confirmation_, Gtk::PACK_SHRINK);
  body_.pack_start(errorLabel_, Gtk::PACK_SHRINK);
  // The body never scrolls sideways, takes its natural height up to 460 pixels and scrolls beyond
  // that. The buttons are outside the scroller, so they stay in view however long the translated
  // warning gets.
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_propagate_natural_height(true);
  scroller_.set_max_content_height(460);
  scroller_.add(body_);
  content().pack_start(scroller_, Gtk::PACK_SHRINK);
  // Each edit renders again, because whether the submit button is enabled depends on the text of
  // both fields.
  password_->entry().signal_changed().connect([this] { render(); });
  confirmation_->entry().signal_changed().connect([this] { render(); });
  password_->entry().signal_activate().connect([this] { confirmation_->entry().grab_focus(); });
  confirmation_->entry().signal_activate().connect([this] { _submit(); });
  submitIcon_.set_from_icon_name("user-trash-symbolic", Gtk::ICON_SIZE_BUTTON);
  submitRow_.pack_start(ring_, Gtk::PACK_SHRINK);
  submitRow_.pack_start(submitIcon_, Gtk::PACK_SHRINK);
  submitRow_.pack_start(submitLabel_, Gtk::PACK_SHRINK);
  ring_.set_no_show_all(true);
  // The button holds a row of ring, icon and label instead of a plain label, so render updates
  // submitLabel_ and the accessible name itself; set_label would not reach this row.
  submit_.add(submitRow_);
  addActions(cancel_, submit_, "delete-account", "account-danger-filled", [this] { _submit(); });
  render();
  signal_map().connect([this] { password_->entry().grab_focus(); });
}

DeleteAccountDialog::~DeleteAccountDialog() {
  *alive_ = false;
}

void DeleteAccountDialog::clearInputs() {
  password_->setText("");
  confirmation_->setText("");
}

bool DeleteAccountDialog::_canSubmit() const {
  // The rule takes the confirmation first, while submitTask takes the password first. Both are
  // strings, so the compiler would not notice a swap.
  return !busy_ && accountDeletionCanSubmit(confirmation_->text(), password_->text());
}

void DeleteAccountDialog::render() {
  setLabelled(cancel_, t(language_, "Cancel"));
  const std::string label =
      t(language_, busy_ ? "Deleting account..." : "Delete account permanently");
  submitLabel_.set_text(label);
  setAccessibleName(submit_, label);
  ring_.set_visible(busy_);
  ring_.setActive(busy_);
  submitIcon_.set_visible(!busy_);
  submit_.set_sensitive(_canSubmit());
  password_->entry().set_sensitive(!busy_);
  confirmation_->entry().set_sensitive(!busy_);
  info_.set_sensitive(!busy_);
  cancel_.set_sensitive(!busy_);
  // error_ holds a translation key, not finished text, and an empty one hides the line.
  errorLabel_.set_text(error_.empty() ? "" : t(language_, error_));
  errorLabel_.set_visible(!error_.empty());
}

void DeleteAccountDialog::_submit() {
  // Checked again here because Enter in the confirmation field arrives even when the button is
  // disabled.
  if (!_canSubmit())
    return;
  busy_ = true;
  // The message of the previous attempt goes away as the new one starts.
  error_.clear();
  render();
  base::detach(submitTask(password_->text(), confirmation_->text()), "Delete account");
}

// Follows the same pattern as the password change: arguments and callback live in the frame, and
// members are used only after the alive check. A failure is shown inside the dialog rather than as
// a toast, and both fields keep their text for another try.
base::Task<void> DeleteAccountDialog::submitTask(std::string password, std::string confirmation) {
  std::weak_ptr<bool> alive = alive_;
  Delete remove = remove_;
  std::exception_ptr failure;
  try {
    if (!remove)
      throw AccountDeletionFailure(
          "The account could not be deleted. Try again later or contact support.");
    base::Task<void> deleting = remove(std::move(password), std::move(confirmation));
    co_await deleting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired())
    co_return;
  if (!failure) {
    finish({.done = true});
    co_return;
  }
  busy_ = false;
  error_ = accountDeletionErrorKeyFor(failure);
  // busy_ and error_ are both set by now, so this one call brings back the controls and shows the
  // message.
  render();
}

// --- device limit ---

DeviceLimitDialog::DeviceLimitDialog(const std::string& language, const std::string& message,
                                     std::int64_t deviceLimit,
                                     const std::vector<DeviceSessionInfo>& devices)
    : AccountDialogCard("device-limit-dialog", 460) {
  title().set_text(t(language, "Device limit reached"));
  content().set_spacing(10);
  // The message is itself looked up as a translation key; an empty one falls back to the general
  // request to choose a device.
  auto* text = Gtk::manage(new Gtk::Label(
      message.empty() ? t(language, "Choose a device to sign out") : t(language, message)));
  text->set_line_wrap(true);
  text->set_xalign(0);
  text->set_max_width_chars(50);
  text->get_style_context()->add_class("account-strong-muted");
  setKey(*text, "device-limit-message");
  content().pack_start(*text, Gtk::PACK_SHRINK);
  // A limit of zero or less gets no line.
  if (deviceLimit > 0) {
    auto* limit = Gtk::manage(new Gtk::Label(
        t(language, "Device limit: {count}", {{"count", std::to_string(deviceLimit)}})));
    limit->set_xalign(0);
    limit->get_style_context()->add_class("account-small-muted");
    setKey(*limit, "device-limit-count");
    content().pack_start(*limit, Gtk::PACK_SHRINK);
  }
  for (const DeviceSessionInfo& device : devices) {
    auto* button = Gtk::manage(new Gtk::Button());
    prepareButton(*button, "device-limit-device-" + std::to_string(device.id), "account-outlined");
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
    auto* icon = Gtk::manage(new Gtk::Image());
    icon->set_from_icon_name("computer-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
    auto* names = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
    const std::string name = device.privacySafeDisplayName();
    auto* nameLabel = Gtk::manage(new Gtk::Label(name));
    nameLabel->set_xalign(0);
    nameLabel->set_ellipsize(Pango::ELLIPSIZE_END);
    nameLabel->get_style_context()->add_class("account-row-title");
    names->pack_start(*nameLabel, Gtk::PACK_SHRINK);
    // Collects what the button's accessible name will say. In English, a device "Laptop" last seen
    // "10:30" reads "Sign out: Laptop, Last seen: 10:30"; without a time the last part is left
    // out.
    std::string spoken = name;
    if (!device.lastSeenAt.empty()) {
      const std::string seen = t(language, "Last seen: {time}", {{"time", device.lastSeenAt}});
      auto* seenLabel = Gtk::manage(new Gtk::Label(seen));
      seenLabel->set_xalign(0);
      seenLabel->set_ellipsize(Pango::ELLIPSIZE_END);
      seenLabel->get_style_context()->add_class("account-small-muted");
      names->pack_start(*seenLabel, Gtk::PACK_SHRINK);
      spoken += ", " + seen;
    }
    auto* signOut = Gtk::manage(new Gtk::Label(t(language, "Sign out")));
    signOut->get_style_context()->add_class("account-link-text");
    row->pack_start(*icon, Gtk::PACK_SHRINK);
    row->pack_start(*names, Gtk::PACK_EXPAND_WIDGET);
    row->pack_end(*signOut, Gtk::PACK_SHRINK);
    button->add(*row);
    setAccessibleName(*button, t(language, "Sign out") + ": " + spoken);
    // A device with a blank id is listed but cannot be chosen.
    button->set_sensitive(!base::trimText(device.deviceId).empty());
    // The device is captured by value: the loop variable refers to the caller's vector, which need
    // not exist any more when the button is clicked.
    button->signal_clicked().connect([this, device] { finish({.device = device}); });
    content().pack_start(*button, Gtk::PACK_SHRINK);
    // The button is managed and belongs to its container; buttons_ only points to it.
    buttons_.push_back(button);
  }
  // Set up by hand instead of through addActions, because this dialog has no submit button: a
  // click on a device is the answer, and Cancel finishes with an empty result.
  prepareButton(cancel_, "device-limit-cancel", "account-link");
  setLabelled(cancel_, t(language, "Cancel"));
  cancel_.signal_clicked().connect([this] { finish({}); });
  actions().pack_start(cancel_, Gtk::PACK_SHRINK);
}

} // namespace tovira
