#pragma once

// The account page: the sign-in card (sign in, register with an e-mail code, reset with a
// code), the restored-session card, and the signed-in view (identity card, login devices,
// referral rewards) with its dialogs. It sees only its record and callbacks. The view state of
// each card (typed texts, mode, countdowns, messages) lives in the card: a change of view (sign
// in done, sign out) or leaving the page destroys the card and with it every typed password.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include "base/loop.h"
#include "base/task.h"
#include "models/account_commerce_records.h"
#include "models/auth_state.h"
#include "models/tovira_api_error.h"
#include "ui/kit/busy_ring.h"
#include "ui/kit/layout.h"
#include "ui/kit/view_model.h"
#include "ui/widgets/cards.h"
#include "ui/widgets/mono_controls.h"

namespace tovira {

class AccountDialogHost;

// The page's record: plain values only. The window composition fills it from the controller.
struct AccountVm {
  std::string language = "en";
  AuthState auth{};
  std::optional<InviteInfo> invite{};
  std::optional<DeviceSessionsInfo> deviceSessions{};
  bool operator==(const AccountVm&) const = default;
};

// The page's actions. A completion fails with the error of the operation; an empty callback is
// an operation the composition does not offer (its control is disabled or does nothing).
struct AccountCallbacks {
  std::function<base::Task<void>(std::string account, std::string password, std::string code)>
      signIn{};
  std::function<base::Task<void>(std::string account, std::string password, std::string code,
                                 DeviceSessionInfo device)>
      signInRevokingDevice{};
  std::function<base::Task<RegistrationEmailStatus>(std::string email)> checkRegistrationEmail{};
  // `purpose` is "register", "password_reset" or "login".
  std::function<base::Task<void>(std::string email, std::string purpose)> sendCode{};
  std::function<base::Task<void>(std::string email, std::string password, std::string code,
                                 std::string invite)>
      registerAccount{};
  std::function<base::Task<void>(std::string email, std::string password, std::string code)>
      resetPassword{};
  std::function<base::Task<void>(std::string current, std::string next)> changePassword{};
  std::function<void()> openWebsite{};
  std::function<void()> signOut{};
  std::function<base::Task<void>(std::string password, std::string confirmation)> deleteAccount{};
  std::function<void()> openPrivacyPolicy{};
  std::function<void()> openAccountDeletionInfo{};
  std::function<void()> copyInviteLink{};
  std::function<void(std::string code)> copyInviteCode{};
  std::function<void(DeviceSessionInfo)> revokeDevice{};
  std::function<base::Task<void>()> refreshInvite{};
  std::function<base::Task<void>()> refreshDevices{};
  // The mode switch's new mode: "Sign in", "Register" or "Reset".
  std::function<void(std::string mode)> modeChanged{};
  // The remembered account of the last successful sign-in.
  std::function<std::string()> loadLastLoginAccount{};
  std::function<base::Task<void>(std::string account)> saveLastLoginAccount{};
  // The devices a device-limit refusal lists.
  std::function<std::vector<DeviceSessionInfo>(const TOVIRAApiError&)> activeDevices{};
};

// "¥ 12.50", "USD 12.50" or "12.50" for an amount of whole cents.
std::string formatAccountMoney(std::string_view currency, std::int64_t cents);

namespace detail {
// The page's loose e-mail test: an "@" after the first character and a "." at least two
// characters after it.
bool _looksLikeEmail(std::string_view text);
// "Registered {days} days", or "Registration date unavailable".
std::string _registeredDaysText(const std::string& language, const std::string& registeredAt,
                                const base::DateTime& now);
std::string _inviteCode(const InviteInfo& info);
std::string _percentText(std::optional<double> rate);
std::string _rewardSummary(const std::string& language, const InviteInfo& info);
bool _hasInviteData(const std::optional<InviteInfo>& info);
// The error text of a failed account operation, as the card shows it (translated).
std::string _loginErrorText(const std::string& language, std::exception_ptr failure);
} // namespace detail

// What the page's cards share: the latest callbacks and language, and the remembered account.
struct AccountPageContext {
  std::string language = "en";
  AccountCallbacks callbacks{};
  std::string lastSuccessfulAccount{};
  base::Clock* clock = nullptr;
  // Where the page's dialogs open (the window's modal layer).
  AccountDialogHost* dialogs = nullptr;
  // Lives as long as the page: results that outlive a view of the page test it.
  std::shared_ptr<bool> pageAlive = std::make_shared<bool>(true);
};

// A labelled text field with a key (the entry's key and accessible name) and an optional
// widget at its end.
class AccountField : public Gtk::Box {
public:
  AccountField(const std::string& key, bool hidden);
  Gtk::Entry& entry() { return entry_; }
  void setLabel(const std::string& text);
  void setTrailing(Gtk::Widget& widget);
  std::string text() const { return entry_.get_text(); }
  // Sets the text by code (no edit callback runs).
  void setText(const std::string& text);
  bool settingText() const { return silencer_.active(); }

private:
  Silencer silencer_;
  Gtk::Label label_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Entry entry_;
};

// The sign-in card with its three modes.
class AccountSignInCard : public Gtk::Box {
public:
  static constexpr const char* kSignIn = "Sign in";
  static constexpr const char* kRegister = "Register";
  static constexpr const char* kReset = "Reset";

  explicit AccountSignInCard(AccountPageContext& context);
  ~AccountSignInCard() override;
  // Re-labels after a change of language.
  void render();

  const std::string& mode() const { return mode_; }
  bool busy() const { return busy_; }
  bool loginChallenge() const { return loginChallenge_; }
  int codeCountdown() const { return codeCountdown_; }
  int loginCodeCountdown() const { return loginCodeCountdown_; }
  const std::string& error() const { return error_; }
  const std::string& emailMessage() const { return emailMessage_; }
  const std::string& confirmedEmail() const { return confirmedEmail_; }
  bool checkingEmail() const { return checkingEmail_; }
  AccountField& accountField() { return account_; }
  AccountField& passwordField() { return password_; }
  AccountField& confirmField() { return confirm_; }
  AccountField& codeField() { return code_; }
  AccountField& loginCodeField() { return loginCode_; }
  AccountField& inviteField() { return invite_; }
  Gtk::Button& codeButton() { return codeButton_; }
  Gtk::Button& loginCodeButton() { return loginCodeButton_; }
  Gtk::Button& submitButton() { return submit_; }
  MonoSegmented& modeSwitch() { return modeSwitch_; }

  void _setAuthMode(const std::string& mode);
  void _submit();
  // The code buttons' actions, and the e-mail check that leaving the account field runs.
  base::Task<void> _sendAuthCode();
  base::Task<void> _sendLoginCode();
  base::Task<void> _checkRegistrationEmail();

private:
  base::Task<void> _submitSignIn();
  base::Task<void> _submitRegistration();
  base::Task<void> _submitReset();
  // After a sign-in call: success, a device-limit choice, a challenge or an error text.
  base::Task<void> _finishSignIn(base::Task<void> attempt, std::string account,
                                 std::string password, std::string code);
  void _signedIn(const std::string& account);
  void _onAccountChanged();
  void _showLoginVerificationChallenge(std::exception_ptr failure);
  void _startCountdown(base::PeriodicTimer& timer, int& countdown);
  void _stopLoginCodeChallenge();
  void _focusLater(AccountField& field);
  std::string _trimmedAccount() const;
  bool _isLoginMode() const { return mode_ == kSignIn; }
  bool _isRegisterMode() const { return mode_ == kRegister; }
  bool _isResetMode() const { return mode_ == kReset; }
  bool _showCodeField() const { return _isRegisterMode() || _isResetMode(); }
  std::string tr(std::string_view key) const;

  AccountPageContext& context_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::string mode_ = kSignIn;
  bool busy_ = false;
  bool loginChallenge_ = false;
  bool sendingLoginCode_ = false, sendingCode_ = false, checkingEmail_ = false;
  int codeCountdown_ = 0, loginCodeCountdown_ = 0;
  base::PeriodicTimer codeTimer_, loginCodeTimer_;
  std::int64_t loginCodeGeneration_ = 0, emailCheckGeneration_ = 0;
  std::string confirmedEmail_, emailMessage_, error_;
  base::IdleCallback focusLater_;
  // Leaving the field runs the e-mail check; a card being destroyed must not.
  sigc::connection focusOut_;

  CardPanel card_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 14};
  MonoSegmented modeSwitch_;
  AccountField account_{"account-email", false};
  BusyRing checkingRing_{16};
  Gtk::Image available_;
  Gtk::Label emailMessageLabel_;
  AccountField password_{"account-password", true};
  AccountField loginCode_{"login-code", false};
  Gtk::Button loginCodeButton_;
  AccountField confirm_{"register-confirm-password", true};
  AccountField code_{"account-code", false};
  Gtk::Button codeButton_;
  AccountField invite_{"register-invite", false};
  Gtk::Label errorLabel_;
  Gtk::Button resetLink_;
  Gtk::Button submit_;
};

// "Session restored": a stored sign-in without its user record yet.
class AccountRestoredSessionCard : public Gtk::Box {
public:
  explicit AccountRestoredSessionCard(AccountPageContext& context);
  void render();

private:
  AccountPageContext& context_;
  CardPanel card_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 14};
  Gtk::Image icon_;
  Gtk::Label text_;
  Gtk::Button signOut_;
};

// The identity card: brand mark, e-mail, "Signed in", the identity line and the actions.
class AccountHero : public Gtk::Box {
public:
  explicit AccountHero(AccountPageContext& context);
  ~AccountHero() override;
  void apply(const UserInfo& user);
  // Opens the dialogs (the identity card's two dialog actions).
  base::Task<void> _showChangePasswordDialog();
  base::Task<void> _showDeleteAccountDialog();

private:
  AccountPageContext& context_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Applied<std::pair<std::string, UserInfo>> applied_;
  CardPanel card_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Box identity_{Gtk::ORIENTATION_HORIZONTAL, 16};
  Gtk::Box names_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Box emailRow_{Gtk::ORIENTATION_HORIZONTAL, 10};
  Gtk::Label email_, line_;
  MonoTag signedIn_;
  Gtk::Box actions_{Gtk::ORIENTATION_HORIZONTAL, 8};
  MonoActionButton website_, changePassword_, signOut_;
  Gtk::Box secondary_{Gtk::ORIENTATION_HORIZONTAL, 8};
  MonoActionButton privacy_, deleteAccount_;
  std::unique_ptr<WidthBreakpoint> breakpoint_;
  Gtk::Box top_{Gtk::ORIENTATION_VERTICAL, 14};
};

// A card of the signed-in view that refreshes itself: an icon and title at the start of its
// header, the card panel's refresh button at the end, a body, and rows six to a page.
class AccountRefreshCard : public HoverRefreshCardPanel {
public:
  static constexpr int kPageSize = 6;
  int pageIndex() const { return page_; }

protected:
  AccountRefreshCard(AccountPageContext& context, base::Clock& clock, const std::string& cardId,
                     const std::string& key, const char* icon, int bodySpacing);
  // The refresh button belongs to the card panel, which outlives this header.
  ~AccountRefreshCard() override;
  // Takes the card's refresh action and record; true when the card must be built again (the
  // first time, or when the record or the language's title changed).
  template <class Record>
  bool take(const std::optional<Record>& record, std::optional<Record>& held,
            const std::string& title, RefreshAction refresh) {
    HoverRefreshCardPanel::apply(context_.language, std::move(refresh));
    if (applied_ && record == held && title_.get_text() == title)
      return false;
    applied_ = true;
    held = record;
    return true;
  }
  // The pager's choice: the rows are built again after the press (its own button is among them).
  void turnTo(int page);
  virtual void rebuild() = 0;

  AccountPageContext& context_;
  int page_ = 0;
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label title_;
  Gtk::Box body_;

private:
  base::IdleCallback pageChange_;
  bool applied_ = false;
};

// Login devices: count and limit, six rows a page, "Logout device" for other devices.
class LoginDevicesCard : public AccountRefreshCard {
public:
  LoginDevicesCard(AccountPageContext& context, base::Clock& clock);
  void apply(const std::optional<DeviceSessionsInfo>& sessions);

private:
  void rebuild() override;
  std::optional<DeviceSessionsInfo> sessions_;
  Gtk::Label count_;
  Gtk::Box rows_{Gtk::ORIENTATION_VERTICAL, 8};
};

// Referral rewards: friends, invite code chip, rebate and totals, and the records pager.
class ReferralRewardsCard : public AccountRefreshCard {
public:
  ReferralRewardsCard(AccountPageContext& context, base::Clock& clock);
  void apply(const std::optional<InviteInfo>& invite);

private:
  void rebuild() override;
  std::optional<InviteInfo> invite_;
  Gtk::Box dynamic_{Gtk::ORIENTATION_VERTICAL, 12};
};

// The signed-in account view.
class AccountSignedInView : public Gtk::Box {
public:
  AccountSignedInView(AccountPageContext& context, base::Clock& clock);
  void apply(const AccountVm& vm);
  AccountHero& hero() { return hero_; }
  bool wide() const { return wide_; }

private:
  void place(bool wide);
  AccountHero hero_;
  LoginDevicesCard devices_;
  ReferralRewardsCard referral_;
  Gtk::Box cards_{Gtk::ORIENTATION_HORIZONTAL, 18};
  std::unique_ptr<WidthBreakpoint> breakpoint_;
  bool wide_ = false;
  bool placed_ = false;
};

class AccountPage : public AppPage {
public:
  enum class View { signIn, restoredSession, signedIn };

  explicit AccountPage(base::Clock& clock = base::loopClock());
  ~AccountPage() override;
  void apply(const AccountVm& vm, AccountCallbacks callbacks);

  View view() const { return view_; }
  AccountSignInCard* signInCard() { return signIn_.get(); }
  AccountSignedInView* signedInView() { return signedIn_.get(); }
  AccountDialogHost& dialogs() { return *dialogs_; }

private:
  base::Clock& clock_;
  AccountPageContext context_;
  std::unique_ptr<AccountDialogHost> dialogs_;
  std::optional<AccountVm> last_;
  View view_ = View::signIn;
  bool shown_ = false;
  bool rememberedLoaded_ = false;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<AccountSignInCard> signIn_;
  std::unique_ptr<AccountRestoredSessionCard> restored_;
  std::unique_ptr<AccountSignedInView> signedIn_;
};

} // namespace tovira
