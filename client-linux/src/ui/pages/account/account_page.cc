/*
 * Builds the account page and drives what a user does on it: signing in, registering, resetting a
 * password, and managing a signed-in account. AccountPage::apply picks one of three views from the
 * auth state, creates its widgets and passes later data down, while the callbacks, language and
 * dialog host travel in one shared AccountPageContext. The sign-in card keeps its state in plain
 * members and redraws through render(), so handlers change state first and render afterwards.
 * Network work runs in detached coroutines that can outlive their card, which is why they test a
 * weak pointer to alive_ after waiting and before touching members again.
 */
#include "ui/pages/account/account_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <atk/atk.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/flowboxchild.h>

#include "base/date_time.h"
#include "base/text.h"
#include "l10n/translations.h"
#include "models/account_rules.h"
#include "ui/kit/mono_toast.h"
#include "ui/kit/root_overlay.h"
#include "ui/kit/theme_provider.h"
#include "ui/kit/widget_keys.h"
#include "ui/pages/account/account_dialogs.h"
#include "ui/widgets/navigation.h"
#include "ui/widgets/node_visuals.h"

namespace tovira {

namespace {

// The success pair colours the "Signed in", "This device" and settled-record tags; the pending
// pair colours invite records that are not settled yet.
constexpr theme::Argb kSuccessBackground = 0xFFDDFBEA;
constexpr theme::Argb kSuccessText = 0xFF16A34A;
constexpr theme::Argb kPendingBackground = 0xFFFFF1CC;
constexpr theme::Argb kPendingText = 0xFFB46A00;
constexpr int kCodeCountdownSeconds = 60;
// Limits what the login code entry accepts and is also the length _submitSignIn demands during a
// challenge, so the two cannot drift apart.
constexpr int kLoginCodeLength = 6;
constexpr int kCardsWideWidth = 880;
constexpr int kHeroWideWidth = 1000;

void addClass(Gtk::Widget& widget, const char* name) {
  widget.get_style_context()->add_class(name);
}

// The label is managed, so the container it is packed into takes over its lifetime. A null class
// leaves the label unstyled, as the "Copy link" text does.
Gtk::Label* makeLabel(const std::string& text, const char* cssClass, float xalign = 0) {
  auto* label = Gtk::manage(new Gtk::Label(text));
  label->set_xalign(xalign);
  if (cssClass)
    addClass(*label, cssClass);
  return label;
}

void prepareButton(Gtk::Button& button, const std::string& key, const char* cssClass) {
  setKey(button, key);
  addClass(button, cssClass);
  useHandCursor(button);
}

// Code buttons are redrawn on each countdown tick, so the label is written only when the text
// differs. The accessible name is set regardless, which keeps it in step with the label.
void setLabelled(Gtk::Button& button, const std::string& text) {
  if (button.get_label() != text)
    button.set_label(text);
  setAccessibleName(button, text);
}

// gtkmm keeps a managed child alive when it is removed from its container, so that it can be
// packed elsewhere. The delete is therefore needed, or each rebuild would leak the previous rows.
// Pointers to the old children dangle afterwards.
void clearBox(Gtk::Box& box) {
  for (Gtk::Widget* child : box.get_children()) {
    // get_children() returns a separate list, so removing from the box does not disturb the loop.
    box.remove(*child);
    delete child;
  }
}

// Whole seconds left read "60s"; a finished countdown reads "Send code".
std::string codeButtonText(const std::string& language, int countdown) {
  return countdown > 0 ? std::to_string(countdown) + "s" : t(language, "Send code");
}

// Integer arithmetic keeps cents exact, and division truncates towards zero: 1234 gives "12.34"
// and -150 gives "-1.50". For -50 the whole part is 0 and carries no sign, so the minus is added
// by hand to give "-0.50".
std::string amountText(std::int64_t cents) {
  const std::int64_t whole = cents / 100;
  const std::int64_t part = std::llabs(cents % 100);
  char text[48];
  std::snprintf(text, sizeof text, "%s%lld.%02lld", cents < 0 && whole == 0 ? "-" : "",
                static_cast<long long>(whole), static_cast<long long>(part));
  return text;
}

// A pager: previous, "n / m", next.
Gtk::Box* makePager(const std::string& language, const std::string& keyPrefix, int index, int pages,
                    std::function<void(int)> go) {
  // The index is zero-based and shown plus one, so index 0 of 3 reads "1 / 3" with the previous
  // button disabled. The handlers hold the index by value, which means the pager does not follow a
  // page turn by itself: the caller must build a new one, as the cards' rebuild() does.
  auto* pager = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  pager->set_halign(Gtk::ALIGN_CENTER);
  pager->set_margin_top(4);
  auto* previous = Gtk::manage(new Gtk::Button());
  prepareButton(*previous, keyPrefix + "-previous", "account-outlined");
  previous->set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  previous->set_tooltip_text(t(language, "Previous page"));
  setAccessibleName(*previous, t(language, "Previous page"));
  previous->set_sensitive(index > 0);
  previous->signal_clicked().connect([go, index] { go(index - 1); });
  auto* indicator = makeLabel(std::to_string(index + 1) + " / " + std::to_string(pages),
                              "account-small-muted", 0.5);
  indicator->set_size_request(88, -1);
  setKey(*indicator, keyPrefix + "-indicator");
  auto* next = Gtk::manage(new Gtk::Button());
  prepareButton(*next, keyPrefix + "-next", "account-outlined");
  next->set_image_from_icon_name("go-next-symbolic", Gtk::ICON_SIZE_BUTTON);
  next->set_tooltip_text(t(language, "Next page"));
  setAccessibleName(*next, t(language, "Next page"));
  next->set_sensitive(index < pages - 1);
  next->signal_clicked().connect([go, index] { go(index + 1); });
  pager->pack_start(*previous, Gtk::PACK_SHRINK);
  pager->pack_start(*indicator, Gtk::PACK_SHRINK);
  pager->pack_start(*next, Gtk::PACK_SHRINK);
  return pager;
}

int pageCount(std::size_t items, int pageSize) {
  // Rounds up, so 7 items at 3 a page need (7 + 2) / 3 = 3 pages. No items still count as one
  // page, which keeps pages - 1 a valid index for callers that clamp to it.
  return std::max<int>(1, static_cast<int>((items + pageSize - 1) / pageSize));
}

Gtk::Widget* emptyBox(const std::string& text) {
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  addClass(*box, "account-empty");
  auto* label = makeLabel(text, "account-empty-text", 0.5);
  box->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  return box;
}

} // namespace

// --- figures ---

std::string formatAccountMoney(std::string_view currency, std::int64_t cents) {
  // The code is trimmed and upper-cased before it is compared, so " cny " with 1234 cents gives "¥
  // 12.34" and "usd" gives "USD 12.34". A blank currency leaves the bare number.
  const std::string code = base::upperText(base::trimView(currency));
  const std::string amount = amountText(cents);
  if (code == "CNY" || code == "RMB")
    return "¥ " + amount;
  if (code.empty())
    return amount;
  return code + " " + amount;
}

namespace detail {

bool _looksLikeEmail(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0)
    return false;
  const std::size_t dot = text.find('.', at);
  return dot != std::string_view::npos && dot >= at + 2;
}

// Counts complete 24-hour periods, not calendar days, so 47 hours read as 1 day. The clock is
// passed in by the caller. A date that does not parse gives a message instead of a number.
std::string _registeredDaysText(const std::string& language, const std::string& registeredAt,
                                const base::DateTime& now) {
  const auto parsed = base::DateTime::tryParse(base::trimView(registeredAt));
  if (!parsed)
    return t(language, "Registration date unavailable");
  const std::int64_t micros = now.microsecondsSinceEpoch() - parsed->microsecondsSinceEpoch();
  // A registration time ahead of the local clock gives a negative span, which is shown as 0 days.
  const std::int64_t days = std::max<std::int64_t>(0, micros / (86400LL * 1000000LL));
  return t(language, "Registered {days} days", {{"days", std::to_string(days)}});
}

std::string _inviteCode(const InviteInfo& info) {
  const std::string code = base::trimText(info.inviteCode);
  if (!code.empty())
    return code;
  const std::string url = base::trimText(info.inviteUrl);
  // The query is kept percent-encoded here because g_uri_parse_params decodes it itself. Decoding
  // earlier would turn an escaped "&" inside a value into a separator.
  if (GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED_QUERY, nullptr)) {
    std::string found;
    if (const char* query = g_uri_get_query(parsed)) {
      if (GHashTable* params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr)) {
        // The looked-up value belongs to the hash table, so it is copied into found before the
        // table is released.
        if (const auto* value = static_cast<const char*>(g_hash_table_lookup(params, "invite")))
          found = base::trimText(value);
        g_hash_table_unref(params);
      }
    }
    g_uri_unref(parsed);
    if (!found.empty())
      return found;
  }
  return "--";
}

// Whole rates drop the decimal: 12.0 gives "12%" and 12.5 gives "12.5%". An unknown rate gives
// "--", which stays distinct from a real 0%.
std::string _percentText(std::optional<double> rate) {
  if (!rate)
    return "--";
  char text[48];
  if (*rate == std::trunc(*rate))
    std::snprintf(text, sizeof text, "%.0f%%", *rate);
  else
    std::snprintf(text, sizeof text, "%.1f%%", *rate);
  return text;
}

// Without totals by currency it falls back to the single overall figure. Otherwise each currency
// contributes a settled and an awaiting amount, joined by " · ", because amounts in different
// currencies cannot be added up. An entry with a blank currency shows a notice instead of figures
// that would have no unit.
std::string _rewardSummary(const std::string& language, const InviteInfo& info) {
  if (info.rewardTotals.empty())
    return formatAccountMoney(base::trimView(info.currency), info.totalRewardsCents);
  std::string summary;
  for (const InviteRewardTotal& total : info.rewardTotals) {
    if (!summary.empty())
      summary += " · ";
    if (base::trimView(total.currency).empty()) {
      summary += t(language, "Currency under review");
      continue;
    }
    summary += t(language, "Settled") + " " +
               formatAccountMoney(total.currency, total.settledCents) + " / " +
               t(language, "Awaiting settlement") + " " +
               formatAccountMoney(total.currency, total.pendingCents);
  }
  return summary;
}

// Tells an invite record that says something from one with nothing filled in, so the card can show
// "--" rather than a misleading 0. A plain count must be non-zero to qualify, while an optional
// one qualifies by being present, even when its value is 0.
bool _hasInviteData(const std::optional<InviteInfo>& info) {
  if (!info)
    return false;
  return !base::trimView(info->inviteCode).empty() || !base::trimView(info->inviteUrl).empty() ||
         info->totalReferrals != 0 || info->totalRewardsCents != 0 ||
         info->settledReferrals.has_value() || info->unsettledReferrals.has_value() ||
         info->rewardRatePercent.has_value() || info->records.has_value();
}

// Turns a caught exception into a message, and the message text itself serves as the translation
// key. The sign-in card calls this with "en" and stores the result, then translates it in
// render(), so a stored error can follow a later language change. A null pointer, an unknown
// exception type or blank text ends as "Login failed".
std::string _loginErrorText(const std::string& language, std::exception_ptr failure) {
  std::string text;
  try {
    if (failure)
      std::rethrow_exception(failure);
  } catch (const TOVIRAApiError& error) {
    if (error.isGeneratedAccountRecovery())
      return t(language, "This generated account cannot receive email verification codes. Wait "
                         "before trying again or ask your channel administrator to reset its "
                         "credentials.");
    // The server's message is preferred, and its error code stands in when the message is empty.
    text = base::trimText(error.message().empty() ? error.code() : error.message());
  } catch (const std::exception& error) {
    text = base::trimText(error.what());
  } catch (...) {
  }
  // This prefix is cut off so that the remaining words can be looked up as a key: "Bad state:
  // Login failed" becomes "Login failed". If nothing follows the prefix, the text is kept as it
  // was.
  constexpr std::string_view kBadState = "Bad state: ";
  if (text.starts_with(kBadState)) {
    const std::string rest = base::trimText(std::string_view(text).substr(kBadState.size()));
    if (!rest.empty())
      text = rest;
  }
  if (text.empty())
    return t(language, "Login failed");
  return t(language, text);
}

} // namespace detail

// --- a field ---

AccountField::AccountField(const std::string& key, bool hidden)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6) {
  label_.set_xalign(0);
  addClass(label_, "account-field-label");
  addClass(entry_, "mono-field");
  setKey(entry_, key);
  entry_.set_hexpand(true);
  if (hidden) {
    entry_.set_visibility(false);
    entry_.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  }
  // Ties the label to the entry as its mnemonic target, which also lets assistive technology
  // relate the two.
  label_.set_mnemonic_widget(entry_);
  row_.pack_start(entry_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(label_, Gtk::PACK_SHRINK);
  pack_start(row_, Gtk::PACK_SHRINK);
}

void AccountField::setLabel(const std::string& text) {
  if (label_.get_text() != text)
    label_.set_text(text);
  setAccessibleName(entry_, text);
}

void AccountField::setTrailing(Gtk::Widget& widget) {
  row_.pack_start(widget, Gtk::PACK_SHRINK);
}

// Writes from code run under the silencer, so a changed handler can tell them from typing through
// settingText(). Without that, prefilling the account would run _onAccountChanged as if the user
// had edited it. Equal text is left alone, which keeps the cursor where it is.
void AccountField::setText(const std::string& text) {
  auto quiet = silencer_.scope();
  if (entry_.get_text() != text)
    entry_.set_text(text);
}

// --- the sign-in card ---

AccountSignInCard::AccountSignInCard(AccountPageContext& context)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), context_(context), modeSwitch_(*context.clock) {
  setKey(*this, "account-sign-in-card");
  set_halign(Gtk::ALIGN_FILL);
  card_.set_size_request(-1, -1);
  body_.set_spacing(16);
  modeSwitch_.set_halign(Gtk::ALIGN_START);
  body_.pack_start(modeSwitch_, Gtk::PACK_SHRINK);

  account_.entry().set_input_purpose(Gtk::INPUT_PURPOSE_EMAIL);
  // Parts whose visibility depends on mode or state carry no_show_all, because AccountPage::apply
  // calls show_all on its body and would otherwise reveal them. render() decides when they appear.
  // A new conditional row needs the same flag.
  checkingRing_.set_no_show_all(true);
  available_.set_from_icon_name("object-select-symbolic", Gtk::ICON_SIZE_BUTTON);
  available_.set_no_show_all(true);
  setKey(available_, "register-email-available");
  addClass(available_, "account-available");
  account_.setTrailing(checkingRing_);
  account_.setTrailing(available_);
  body_.pack_start(account_, Gtk::PACK_SHRINK);
  emailMessageLabel_.set_xalign(0);
  emailMessageLabel_.set_line_wrap(true);
  addClass(emailMessageLabel_, "account-error");
  setKey(emailMessageLabel_, "account-email-message");
  emailMessageLabel_.set_no_show_all(true);
  body_.pack_start(emailMessageLabel_, Gtk::PACK_SHRINK);
  body_.pack_start(password_, Gtk::PACK_SHRINK);

  loginCode_.entry().set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
  loginCode_.entry().set_max_length(kLoginCodeLength);
  prepareButton(loginCodeButton_, "login-send-code", "account-outlined");
  loginCode_.setTrailing(loginCodeButton_);
  loginCode_.set_no_show_all(true);
  body_.pack_start(loginCode_, Gtk::PACK_SHRINK);

  confirm_.set_no_show_all(true);
  body_.pack_start(confirm_, Gtk::PACK_SHRINK);
  code_.entry().set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
  prepareButton(codeButton_, "account-send-code", "account-outlined");
  code_.setTrailing(codeButton_);
  code_.set_no_show_all(true);
  body_.pack_start(code_, Gtk::PACK_SHRINK);
  invite_.set_no_show_all(true);
  body_.pack_start(invite_, Gtk::PACK_SHRINK);

  errorLabel_.set_xalign(0);
  errorLabel_.set_line_wrap(true);
  addClass(errorLabel_, "account-error");
  setKey(errorLabel_, "account-error");
  errorLabel_.set_no_show_all(true);
  body_.pack_start(errorLabel_, Gtk::PACK_SHRINK);
  prepareButton(resetLink_, "account-reset-link", "account-link");
  resetLink_.set_halign(Gtk::ALIGN_END);
  resetLink_.set_no_show_all(true);
  body_.pack_start(resetLink_, Gtk::PACK_SHRINK);
  prepareButton(submit_, "account-submit", "account-filled");
  body_.pack_start(submit_, Gtk::PACK_SHRINK);

  card_.setBody(body_);
  add(card_);

  // Children of the card become visible with it; each row's own flag decides afterwards.
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&modeSwitch_, &account_, &password_})
    w->show_all();
  // These four fields refuse show_all themselves, so the call goes to their children. Once
  // render() makes a field visible, its label and entry are then already shown.
  for (AccountField* field : {&loginCode_, &confirm_, &code_, &invite_})
    for (Gtk::Widget* child : field->get_children())
      child->show_all();

  // Only real edits count as a change of account; setText() writes are skipped here.
  account_.entry().signal_changed().connect([this] {
    if (!account_.settingText())
      _onAccountChanged();
  });
  // The focus moves before the submit so that a validation error can still place it elsewhere.
  // With an account but no password, _submitSignIn leaves it on the password field.
  account_.entry().signal_activate().connect([this] {
    password_.entry().grab_focus();
    _submit();
  });
  focusOut_ = account_.entry().signal_focus_out_event().connect(
      [this](GdkEventFocus*) {
        // Leaving the field starts the availability check, which the register mode needs before a
        // code can be sent. The handler returns false so that GTK goes on with its own focus
        // handling.
        if (_isRegisterMode())
          base::detach(_checkRegistrationEmail(), "Registration e-mail check");
        return false;
      },
      false);
  // Enter walks through the visible fields and submits at the last one. Plain sign-in submits
  // here, and a sign-in under challenge goes on to the code. Registration runs confirm, code,
  // invite, and a reset goes straight to the code.
  password_.entry().signal_activate().connect([this] {
    if (_isLoginMode() && !loginChallenge_)
      _submit();
    else if (_isLoginMode())
      loginCode_.entry().grab_focus();
    else if (_isRegisterMode())
      confirm_.entry().grab_focus();
    else
      code_.entry().grab_focus();
  });
  // Only digits reach the login code.
  loginCode_.entry().signal_insert_text().connect(
      [this](const Glib::ustring& text, int* position) {
        // Runs ahead of the entry's own insertion. If characters were dropped, the original
        // insertion is stopped and the digits are inserted instead, which enters this handler
        // again and passes the size test: pasting "12a3" inserts "123". Text without digits
        // inserts nothing.
        Glib::ustring digits;
        for (gunichar c : text)
          if (c >= '0' && c <= '9')
            digits += c;
        if (digits.size() == text.size())
          return;
        Gtk::Entry& entry = loginCode_.entry();
        entry.signal_insert_text().emission_stop();
        // The length argument counts bytes, not characters. Passing the position on lets the entry
        // advance it past the inserted digits.
        if (!digits.empty())
          entry.insert_text(digits, static_cast<int>(digits.bytes()), *position);
      },
      false);
  loginCode_.entry().signal_activate().connect([this] { _submit(); });
  confirm_.entry().signal_activate().connect([this] { code_.entry().grab_focus(); });
  code_.entry().signal_activate().connect([this] {
    if (_isRegisterMode())
      invite_.entry().grab_focus();
    else
      base::detach(_submitReset(), "Password reset");
  });
  invite_.entry().signal_activate().connect(
      [this] { base::detach(_submitRegistration(), "Registration"); });
  codeButton_.signal_clicked().connect([this] { base::detach(_sendAuthCode(), "Send code"); });
  loginCodeButton_.signal_clicked().connect(
      [this] { base::detach(_sendLoginCode(), "Send login code"); });
  resetLink_.signal_clicked().connect([this] { _setAuthMode(kReset); });
  submit_.signal_clicked().connect([this] { _submit(); });
  // Prefilled before the first render(), so the labels and button states are worked out from the
  // remembered account.
  if (!context_.lastSuccessfulAccount.empty())
    account_.setText(context_.lastSuccessfulAccount);
  render();
  // After the first frame the account field takes the focus.
  signal_map().connect([this] { _focusLater(account_); });
}

AccountSignInCard::~AccountSignInCard() {
  // Disconnected first, since taking down a focused entry can still emit focus-out, and the
  // handler would then start an e-mail check on a card that is going away.
  focusOut_.disconnect();
  *alive_ = false;
  codeTimer_.cancel();
  loginCodeTimer_.cancel();
  // Typed secrets go with the card.
  for (AccountField* field : {&password_, &confirm_, &code_, &loginCode_})
    field->setText("");
}

std::string AccountSignInCard::tr(std::string_view key) const {
  return t(context_.language, key);
}

std::string AccountSignInCard::_trimmedAccount() const {
  return base::trimText(account_.text());
}

// Defers the focus because a row that was just made visible may not be mapped yet. When the
// callback runs, a field that is still unmapped is skipped. Starting it again is how a later
// request, such as the login code, gets its turn.
void AccountSignInCard::_focusLater(AccountField& field) {
  focusLater_.start([this, &field] {
    if (field.get_mapped())
      field.entry().grab_focus();
  });
}

// Derives the whole look of the card from its members and leaves the typed text alone, so it can
// be called after each state change and on page updates without losing input. Error and e-mail
// messages are stored as English keys and translated here.
void AccountSignInCard::render() {
  const std::string& language = context_.language;
  // mode_ holds a translation key, so the same string names the mode, titles the card and labels
  // the idle submit button.
  card_.apply(CardPanelVm{.title = tr(mode_)});
  modeSwitch_.apply(MonoSegmentedVm{.selected = mode_,
                                    .values = {kSignIn, kRegister, kReset},
                                    .labels = {tr(kSignIn), tr(kRegister), tr(kReset)},
                                    .keyPrefix = "account-auth-mode"},
                    [this](const std::string& mode) { _setAuthMode(mode); });
  account_.setLabel(tr(_isRegisterMode() ? "Email" : "Email or username"));
  const std::string typedEmail = base::lowerText(_trimmedAccount());
  checkingRing_.set_visible(_isRegisterMode() && checkingEmail_);
  checkingRing_.setActive(_isRegisterMode() && checkingEmail_);
  available_.set_visible(_isRegisterMode() && !checkingEmail_ && !confirmedEmail_.empty() &&
                         confirmedEmail_ == typedEmail);
  emailMessageLabel_.set_text(emailMessage_.empty() ? "" : tr(emailMessage_));
  emailMessageLabel_.set_visible(_isRegisterMode() && !emailMessage_.empty());
  password_.setLabel(tr(_isResetMode() ? "New password" : "Password"));
  loginCode_.setLabel(tr("Verification code"));
  loginCode_.set_visible(_isLoginMode() && loginChallenge_);
  setLabelled(loginCodeButton_, codeButtonText(language, loginCodeCountdown_));
  loginCodeButton_.set_sensitive(!sendingLoginCode_ && !busy_ && loginCodeCountdown_ == 0);
  confirm_.setLabel(tr("Confirm password"));
  confirm_.set_visible(_isRegisterMode());
  code_.setLabel(tr("Verification code"));
  code_.set_visible(_showCodeField());
  setLabelled(codeButton_, codeButtonText(language, codeCountdown_));
  // A code can be requested when nothing is running and no countdown is left. Registration also
  // needs the typed address to be the confirmed one, while a reset does not, because there the
  // account should already exist.
  codeButton_.set_sensitive(
      !sendingCode_ && !busy_ && !checkingEmail_ && codeCountdown_ == 0 &&
      (!_isRegisterMode() || (!confirmedEmail_.empty() && confirmedEmail_ == typedEmail)));
  invite_.setLabel(tr("Invite code (optional)"));
  invite_.set_visible(_isRegisterMode());
  errorLabel_.set_text(error_.empty() ? "" : tr(error_));
  errorLabel_.set_visible(!error_.empty());
  setLabelled(resetLink_, tr("Forgot password? Reset now"));
  resetLink_.set_visible(_isLoginMode());
  resetLink_.set_sensitive(!busy_);
  const char* submitKey = busy_ ? (_isRegisterMode() ? "Registering..."
                                   : _isResetMode()  ? "Processing..."
                                                     : "Signing in...")
                                : mode_.c_str();
  setLabelled(submit_, tr(submitKey));
  submit_.set_sensitive(!busy_);
}

// Switches between sign-in, registration and reset and drops whatever belonged to the old mode. It
// refuses while a request is running, because that request's result would otherwise land in
// another mode; the render() call then puts the switch back.
void AccountSignInCard::_setAuthMode(const std::string& mode) {
  if (busy_ || sendingCode_ || sendingLoginCode_ || mode == mode_) {
    render(); // the switch shows the current mode again
    return;
  }
  codeTimer_.cancel();
  loginCodeTimer_.cancel();
  mode_ = mode;
  // Sign-in brings back the last successful account and registration starts empty. A reset keeps
  // what was typed, so an address entered at sign-in carries over.
  if (_isLoginMode())
    account_.setText(context_.lastSuccessfulAccount);
  else if (_isRegisterMode())
    account_.setText("");
  error_.clear();
  emailMessage_.clear();
  confirmedEmail_.clear();
  checkingEmail_ = false;
  // Raising the generation makes a running availability check discard its answer when it returns.
  // The login code generation below is raised for the same purpose.
  ++emailCheckGeneration_;
  code_.setText("");
  loginCode_.setText("");
  codeCountdown_ = 0;
  loginCodeCountdown_ = 0;
  ++loginCodeGeneration_;
  loginChallenge_ = false;
  invite_.setText("");
  if (_isResetMode())
    confirm_.setText("");
  render();
  // The callback is copied before the call. If it leads the page to apply new callbacks, the
  // stored function may be replaced while this one is still running.
  if (auto modeChanged = context_.callbacks.modeChanged)
    modeChanged(mode);
}

// A challenge and its code belong to one account, so editing the account ends both. Raising the
// generation also makes a code request still on its way drop its outcome instead of starting a
// countdown for the previous account.
void AccountSignInCard::_stopLoginCodeChallenge() {
  loginCodeTimer_.cancel();
  ++loginCodeGeneration_;
  loginChallenge_ = false;
  loginCode_.setText("");
  loginCodeCountdown_ = 0;
  error_.clear();
}

// A changed address loses its confirmation at once, and the raised generation turns a running
// check into a stale one. In sign-in mode the challenge is cleared only if there is something to
// clear, so ordinary typing leaves an existing error in place.
void AccountSignInCard::_onAccountChanged() {
  if (_isRegisterMode()) {
    ++emailCheckGeneration_;
    confirmedEmail_.clear();
    emailMessage_.clear();
    checkingEmail_ = false;
  } else if (_isLoginMode() &&
             (loginChallenge_ || !loginCode_.text().empty() || loginCodeCountdown_ > 0)) {
    _stopLoginCodeChallenge();
  }
  render();
}

// Asks whether an address can be registered and records the answer in confirmedEmail_ or
// emailMessage_. Several checks may overlap, for example after editing and leaving the field
// twice, and the generation number lets just the newest one write its result.
base::Task<void> AccountSignInCard::_checkRegistrationEmail() {
  const std::string email = base::lowerText(_trimmedAccount());
  const std::int64_t generation = ++emailCheckGeneration_;
  if (!detail::_looksLikeEmail(email)) {
    confirmedEmail_.clear();
    emailMessage_ = "Please enter a valid email";
    checkingEmail_ = false;
    render();
    co_return;
  }
  // An address that is already confirmed is not asked about again when the field merely loses
  // focus.
  if (email == confirmedEmail_)
    co_return;
  checkingEmail_ = true;
  confirmedEmail_.clear();
  emailMessage_.clear();
  render();
  std::weak_ptr<bool> alive = alive_;
  // The callback is copied into the coroutine's own frame, so it stays valid if the page replaces
  // its callbacks or the card goes while the check is running.
  auto check = context_.callbacks.checkRegistrationEmail;
  std::optional<RegistrationEmailStatus> status;
  std::exception_ptr failure;
  try {
    if (!check)
      throw base::StateError("Email check unavailable");
    base::Task<RegistrationEmailStatus> checking = check(email);
    status = co_await checking;
  } catch (...) {
    failure = std::current_exception();
  }
  // The order matters: the generation is a member, so it may be read only once the card is known
  // to exist. A stale check returns without clearing checkingEmail_, because that flag then
  // belongs to the newer check or was already reset.
  if (alive.expired() || generation != emailCheckGeneration_)
    co_return;
  // status holds a value whenever there was no failure, so the branches below can dereference it.
  if (failure)
    emailMessage_ = detail::_loginErrorText("en", failure);
  else if (!status->valid)
    emailMessage_ = "Please enter a valid email";
  else if (status->available)
    confirmedEmail_ = email;
  else
    emailMessage_ = "Email is already registered";
  checkingEmail_ = false;
  render();
}

// Starts one of the two 60-second resend waits. The display begins at "60s", the 59th tick leaves
// 1, and the 60th stops the timer and sets 0, which enables the button again. The timer and
// counter are captured by reference and must therefore be members, not locals.
void AccountSignInCard::_startCountdown(base::PeriodicTimer& timer, int& countdown) {
  timer.cancel();
  countdown = kCodeCountdownSeconds;
  // The timer belongs to the card: it never ticks once the card is gone.
  timer.start(
      1000,
      [this, &timer, &countdown] {
        if (countdown <= 1) {
          timer.cancel();
          countdown = 0;
        } else {
          --countdown;
        }
        render();
      },
      *context_.clock);
}

// Requests the code for registration or password reset, depending on the mode. The purpose is
// fixed before the wait, and _setAuthMode refuses to switch while sendingCode_ holds, so the
// outcome returns to the mode that asked for it.
base::Task<void> AccountSignInCard::_sendAuthCode() {
  if (sendingCode_ || busy_ || codeCountdown_ > 0)
    co_return;
  const std::string email = base::lowerText(_trimmedAccount());
  if (!detail::_looksLikeEmail(email)) {
    error_ = "Please enter a valid email";
    render();
    account_.entry().grab_focus();
    co_return;
  }
  const std::string purpose = _isRegisterMode() ? "register" : "password_reset";
  // Repeats the rule render() applies to the button, since the state is what counts here and not
  // whether the button looked enabled. Both sides of the comparison are lower case.
  if (_isRegisterMode() && confirmedEmail_ != email) {
    emailMessage_ = "Check email availability first";
    render();
    co_return;
  }
  sendingCode_ = true;
  error_.clear();
  render();
  std::weak_ptr<bool> alive = alive_;
  auto send = context_.callbacks.sendCode;
  std::exception_ptr failure;
  try {
    if (!send)
      throw base::StateError("Sending codes is unavailable");
    base::Task<void> sending = send(email, purpose);
    co_await sending;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired())
    co_return;
  if (failure)
    error_ = detail::_loginErrorText("en", failure);
  else
    _startCountdown(codeTimer_, codeCountdown_);
  sendingCode_ = false;
  render();
}

// Requests a code for a sign-in under challenge. Unlike _sendAuthCode it carries a generation,
// because editing the account can call _stopLoginCodeChallenge while the request is still running.
base::Task<void> AccountSignInCard::_sendLoginCode() {
  if (sendingLoginCode_ || busy_ || loginCodeCountdown_ > 0)
    co_return;
  const std::string email = base::lowerText(_trimmedAccount());
  if (!detail::_looksLikeEmail(email)) {
    error_ = "Please enter a valid email";
    render();
    account_.entry().grab_focus();
    co_return;
  }
  sendingLoginCode_ = true;
  error_.clear();
  const std::int64_t generation = ++loginCodeGeneration_;
  render();
  std::weak_ptr<bool> alive = alive_;
  auto send = context_.callbacks.sendCode;
  std::exception_ptr failure;
  try {
    if (!send)
      throw base::StateError("Sending codes is unavailable");
    base::Task<void> sending = send(email, "login");
    co_await sending;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired())
    co_return;
  // An outdated answer shows no error and starts no countdown. sendingLoginCode_ is cleared below
  // either way, or the button would stay disabled and mode switching would stay blocked.
  if (generation == loginCodeGeneration_) {
    if (failure)
      error_ = detail::_loginErrorText("en", failure);
    else
      _startCountdown(loginCodeTimer_, loginCodeCountdown_);
  }
  sendingLoginCode_ = false;
  render();
}

// The single entry point for the submit button and for Enter in the account, password and login
// code fields. The work is detached because signal handlers cannot wait for it.
void AccountSignInCard::_submit() {
  if (busy_)
    return;
  if (_isRegisterMode()) {
    base::detach(_submitRegistration(), "Registration");
    return;
  }
  if (_isResetMode()) {
    base::detach(_submitReset(), "Password reset");
    return;
  }
  base::detach(_submitSignIn(), "Sign in");
}

// Reports the first missing input and puts the focus there. The inputs are copied before the wait,
// so later edits do not change the attempt. busy_ is set here and cleared by _finishSignIn, which
// has to run for the card to become usable again.
base::Task<void> AccountSignInCard::_submitSignIn() {
  const std::string account = _trimmedAccount();
  const std::string password = password_.text();
  const std::string code = base::trimText(loginCode_.text());
  AccountField* focus = nullptr;
  if (account.empty()) {
    error_ = "Please enter account";
    focus = &account_;
  } else if (password.empty()) {
    error_ = "Please enter password";
    focus = &password_;
  } else if (loginChallenge_ && g_utf8_strlen(code.c_str(), -1) != kLoginCodeLength) {
    error_ = "Please enter verification code";
    focus = &loginCode_;
  }
  if (focus) {
    render();
    focus->entry().grab_focus();
    co_return;
  }
  busy_ = true;
  error_.clear();
  render();
  auto signIn = context_.callbacks.signIn;
  // A missing callback becomes a failed task, so it takes the same path as a refused sign-in and
  // still ends with busy_ cleared.
  base::Task<void> attempt = signIn ? signIn(account, password, code)
                                    : base::failedTask<void>(base::StateError("Login failed"));
  co_await _finishSignIn(std::move(attempt), account, password, code);
}

// Completes a sign-in: waits for the attempt, offers to sign out a device if the limit was
// reached, then stores success or shows the error. The strings are taken by value so that they
// live in the coroutine's frame, since success usually replaces this card while the coroutine is
// still waiting.
base::Task<void> AccountSignInCard::_finishSignIn(base::Task<void> attempt, std::string account,
                                                  std::string password, std::string code) {
  std::weak_ptr<bool> alive = alive_;
  AccountPageContext* context = &context_;
  // The remembered account is stored even when the card is gone by then.
  auto save = context_.callbacks.saveLastLoginAccount;
  // These callbacks are fetched before the first wait, while the card and its context are certain
  // to exist.
  auto revoking = context_.callbacks.signInRevokingDevice;
  auto activeDevices = context_.callbacks.activeDevices;
  // C++ does not allow co_await inside a catch block. The exception is stored instead, and the
  // device dialog and second attempt run after the handler has ended.
  std::exception_ptr failure;
  try {
    co_await attempt;
  } catch (...) {
    failure = std::current_exception();
  }
  // A device-limit refusal that names devices: the user may sign one out and try again.
  if (failure) {
    std::optional<TOVIRAApiError> refusal;
    try {
      std::rethrow_exception(failure);
    } catch (const TOVIRAApiError& error) {
      // Only a device-limit refusal is kept. Other failures leave refusal empty, so the device
      // list stays empty and the code goes straight on to the error handling below.
      if (error.isDeviceLimit())
        refusal = error;
    } catch (...) {
    }
    std::vector<DeviceSessionInfo> devices;
    if (refusal && activeDevices)
      devices = activeDevices(*refusal);
    if (!devices.empty()) {
      if (alive.expired())
        co_return;
      AccountDialogHost* host = context->dialogs;
      AccountDialogResult chosen;
      if (host) {
        base::Task<AccountDialogResult> choosing = host->show(std::make_unique<DeviceLimitDialog>(
            context->language, refusal->message(), refusal->deviceLimit(), devices));
        chosen = co_await choosing;
      }
      if (alive.expired())
        co_return;
      // Without a chosen device the original refusal stays in failure and is shown as the error.
      // With one, the second attempt's outcome takes its place; if that hits the limit again, it
      // is shown as an error and the dialog is not offered a second time.
      if (chosen.device) {
        failure = nullptr;
        try {
          if (!revoking)
            throw base::StateError("Login failed");
          base::Task<void> second = revoking(account, password, code, *chosen.device);
          co_await second;
        } catch (...) {
          failure = std::current_exception();
        }
      }
    }
  }
  // The account is saved even if the card is already gone, which is the normal case once the page
  // has switched to the signed-in view. The context and the card's own fields are touched only
  // while the card exists.
  if (!failure) {
    const std::string trimmed = base::trimText(account);
    if (!alive.expired())
      context->lastSuccessfulAccount = trimmed;
    if (save && !trimmed.empty())
      base::detach(save(trimmed), "Remember the sign-in account");
    if (alive.expired())
      co_return;
    _signedIn(account);
  } else {
    if (alive.expired())
      co_return;
    std::string errorCode;
    try {
      std::rethrow_exception(failure);
    } catch (const TOVIRAApiError& error) {
      errorCode = error.code();
    } catch (...) {
    }
    // These three answers ask for an e-mailed code, so the code row is opened. Other errors leave
    // an existing challenge as it is, so a mistyped code does not close the row.
    if (errorCode == "AUTH_LOGIN_CAPTCHA_REQUIRED" || errorCode == "AUTH_LOGIN_RETRY_WARNING" ||
        errorCode == "AUTH_LOGIN_LOCKED") {
      _showLoginVerificationChallenge(failure);
    } else if (errorCode == "AUTH_GENERATED_ACCOUNT_RECOVERY_REQUIRED") {
      // Such an account cannot receive codes by e-mail, so the code row is closed instead of
      // asking for something that will not arrive.
      loginChallenge_ = false;
      loginCodeCountdown_ = 0;
      error_ = detail::_loginErrorText("en", failure);
    } else {
      error_ = detail::_loginErrorText("en", failure);
    }
  }
  busy_ = false;
  render();
}

// Clears the secrets and ends the challenge, so the card is ready for a fresh sign-in if it is
// still shown. The account text stays.
void AccountSignInCard::_signedIn(const std::string&) {
  password_.setText("");
  loginCode_.setText("");
  loginCodeTimer_.cancel();
  loginChallenge_ = false;
  loginCodeCountdown_ = 0;
}

void AccountSignInCard::_showLoginVerificationChallenge(std::exception_ptr failure) {
  loginChallenge_ = true;
  error_ = detail::_loginErrorText("en", failure);
  render();
  // Deferred, because the code row has only just been made visible by render() and cannot take the
  // focus until it is mapped.
  _focusLater(loginCode_);
}

// Checks the inputs in a fixed order and stops at the first problem, so one message is shown at a
// time. The address is sent as typed apart from trimming, while the availability comparison uses
// its lower-case form.
base::Task<void> AccountSignInCard::_submitRegistration() {
  if (busy_ || sendingCode_)
    co_return;
  const std::string email = _trimmedAccount();
  const std::string password = password_.text();
  const std::string confirmation = confirm_.text();
  const std::string code = base::trimText(code_.text());
  if (!detail::_looksLikeEmail(email)) {
    error_ = "Please enter a valid email";
    render();
    account_.entry().grab_focus();
    co_return;
  }
  // Without a confirmation for this exact address nothing is sent. Editing the address after it
  // was confirmed leads here too, because _onAccountChanged clears confirmedEmail_.
  if (confirmedEmail_ != base::lowerText(email)) {
    emailMessage_ = "Check email availability first";
    render();
    account_.entry().grab_focus();
    co_return;
  }
  if (const auto problem = accountPasswordValidationError(password)) {
    error_ = *problem;
    render();
    password_.entry().grab_focus();
    co_return;
  }
  if (password != confirmation) {
    error_ = "Passwords do not match";
    render();
    co_return;
  }
  if (code.empty()) {
    error_ = "Please enter verification code";
    render();
    co_return;
  }
  busy_ = true;
  error_.clear();
  render();
  std::weak_ptr<bool> alive = alive_;
  auto registerAccount = context_.callbacks.registerAccount;
  std::exception_ptr failure;
  try {
    if (!registerAccount)
      throw base::StateError("Registration is unavailable");
    base::Task<void> registering =
        registerAccount(email, password, code, base::trimText(invite_.text()));
    co_await registering;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired())
    co_return;
  if (failure) {
    error_ = detail::_loginErrorText("en", failure);
  } else {
    // The passwords, code and invite are wiped after success and the address is kept. After a
    // failure everything stays, so the user can correct one field and submit again.
    for (AccountField* field : {&password_, &confirm_, &code_, &invite_})
      field->setText("");
  }
  busy_ = false;
  render();
}

// Like registration, but without the availability check and without comparing a confirmation,
// because the confirm field is visible in register mode only. The new password comes from the
// shared password field and has to pass the same validation.
base::Task<void> AccountSignInCard::_submitReset() {
  if (busy_ || sendingCode_)
    co_return;
  const std::string email = _trimmedAccount();
  const std::string password = password_.text();
  const std::string code = base::trimText(code_.text());
  if (!detail::_looksLikeEmail(email)) {
    error_ = "Please enter a valid email";
    render();
    account_.entry().grab_focus();
    co_return;
  }
  if (const auto problem = accountPasswordValidationError(password)) {
    error_ = *problem;
    render();
    password_.entry().grab_focus();
    co_return;
  }
  if (code.empty()) {
    error_ = "Please enter verification code";
    render();
    co_return;
  }
  busy_ = true;
  error_.clear();
  render();
  std::weak_ptr<bool> alive = alive_;
  auto reset = context_.callbacks.resetPassword;
  std::exception_ptr failure;
  try {
    if (!reset)
      throw base::StateError("Password reset is unavailable");
    base::Task<void> resetting = reset(email, password, code);
    co_await resetting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired())
    co_return;
  if (failure) {
    error_ = detail::_loginErrorText("en", failure);
  } else {
    // The code has served its purpose and the password should not linger in the form. The mode
    // stays on reset until the user changes it.
    password_.setText("");
    code_.setText("");
  }
  busy_ = false;
  render();
}

// --- restored session ---

AccountRestoredSessionCard::AccountRestoredSessionCard(AccountPageContext& context)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), context_(context) {
  setKey(*this, "account-restored-session");
  icon_.set_from_icon_name("network-offline-symbolic", Gtk::ICON_SIZE_DIALOG);
  icon_.set_pixel_size(42);
  addClass(icon_, "account-primary-icon");
  text_.set_line_wrap(true);
  text_.set_justify(Gtk::JUSTIFY_CENTER);
  addClass(text_, "account-strong-muted");
  prepareButton(signOut_, "account-restored-logout", "account-outlined");
  signOut_.set_image_from_icon_name("system-log-out-symbolic", Gtk::ICON_SIZE_BUTTON);
  // GTK may hide images on buttons that also have text, depending on the desktop settings; this
  // keeps the icon visible.
  signOut_.set_always_show_image(true);
  signOut_.set_halign(Gtk::ALIGN_CENTER);
  signOut_.signal_clicked().connect([this] {
    if (auto signOut = context_.callbacks.signOut)
      signOut();
  });
  body_.pack_start(icon_, Gtk::PACK_SHRINK);
  body_.pack_start(text_, Gtk::PACK_SHRINK);
  body_.pack_start(signOut_, Gtk::PACK_SHRINK);
  card_.setBody(body_);
  card_.set_size_request(-1, -1);
  add(card_);
  render();
}

void AccountRestoredSessionCard::render() {
  card_.apply(CardPanelVm{.title = t(context_.language, "Session restored")});
  text_.set_text(
      t(context_.language, "Account details will refresh when the network is available."));
  setLabelled(signOut_, t(context_.language, "Sign out"));
}

// --- identity card ---

AccountHero::AccountHero(AccountPageContext& context)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), context_(context) {
  setKey(*this, "account-hero");
  auto* logo = Gtk::manage(new TOVIRABrandLogo(BrandLogoKind::compact));
  setKey(*logo, "account-brand-mark");
  logo->set_halign(Gtk::ALIGN_START);
  logo->set_hexpand(false);
  email_.set_xalign(0);
  email_.set_ellipsize(Pango::ELLIPSIZE_END);
  addClass(email_, "account-email");
  setKey(email_, "account-email-text");
  line_.set_xalign(0);
  line_.set_ellipsize(Pango::ELLIPSIZE_END);
  addClass(line_, "account-strong-muted");
  setKey(line_, "account-identity-line");
  emailRow_.pack_start(email_, Gtk::PACK_SHRINK);
  emailRow_.pack_start(signedIn_, Gtk::PACK_SHRINK);
  signedIn_.set_valign(Gtk::ALIGN_CENTER);
  names_.pack_start(emailRow_, Gtk::PACK_SHRINK);
  names_.pack_start(line_, Gtk::PACK_SHRINK);
  names_.set_valign(Gtk::ALIGN_CENTER);
  identity_.set_halign(Gtk::ALIGN_START);
  identity_.pack_start(*logo, Gtk::PACK_SHRINK);
  identity_.pack_start(names_, Gtk::PACK_EXPAND_WIDGET);
  setKey(website_, "account-open-website-action");
  setKey(changePassword_, "account-change-password-action");
  setKey(signOut_, "account-logout-action");
  setKey(privacy_, "account-privacy-policy-action");
  setKey(deleteAccount_, "account-delete-account-action");
  actions_.pack_start(website_, Gtk::PACK_SHRINK);
  actions_.pack_start(changePassword_, Gtk::PACK_SHRINK);
  actions_.pack_start(signOut_, Gtk::PACK_SHRINK);
  actions_.set_halign(Gtk::ALIGN_END);
  actions_.set_valign(Gtk::ALIGN_CENTER);
  secondary_.pack_start(privacy_, Gtk::PACK_SHRINK);
  secondary_.pack_start(deleteAccount_, Gtk::PACK_SHRINK);
  secondary_.set_halign(Gtk::ALIGN_END);
  setKey(secondary_, "account-secondary-actions");
  // Filling its share of the row: a child that does not fill is centred in the room it is
  // given, which set the identity well in from the card's edge once the row is wide.
  top_.pack_start(identity_, false, true);
  top_.pack_start(actions_, Gtk::PACK_SHRINK);
  body_.pack_start(top_, Gtk::PACK_SHRINK);
  body_.pack_start(secondary_, Gtk::PACK_SHRINK);
  // At 1000 and wider the actions share the identity's row.
  breakpoint_ = std::make_unique<WidthBreakpoint>(kHeroWideWidth, [this](bool below) {
    top_.set_orientation(below ? Gtk::ORIENTATION_VERTICAL : Gtk::ORIENTATION_HORIZONTAL);
    top_.set_spacing(below ? 14 : 12);
    // The expand flag follows the orientation. In a row the identity takes the spare width and
    // pushes the actions to the end, while in a column the same flag would stretch it vertically.
    top_.child_property_expand(identity_) = !below;
  });
  breakpoint_->add(body_);
  card_.setBody(*breakpoint_);
  add(card_);
}

AccountHero::~AccountHero() {
  *alive_ = false;
}

// The texts depend on the language and the user, so they are handed to applied_ together with that
// pair. The buttons are bound on each call instead, since the callbacks can change while the user
// stays the same.
void AccountHero::apply(const UserInfo& user) {
  applied_.apply({context_.language, user}, [&](const auto& value) {
    const std::string& language = value.first;
    email_.set_text(user.email);
    signedIn_.apply(MonoTagVm{.text = t(language, "Signed in"),
                              .background = kSuccessBackground,
                              .foreground = kSuccessText});
    const std::string plan = base::trimText(user.planName);
    line_.set_text(
        "UID " + user.id + " · " + (plan.empty() ? t(language, "No active package") : plan) +
        " · " + detail::_registeredDaysText(language, user.registeredAt, base::DateTime::nowUtc()));
  });
  const std::string& language = context_.language;
  auto& callbacks = context_.callbacks;
  website_.apply(MonoActionButton::vmFor(t(language, "Open TOVIRA website"),
                                         MonoActionTone::neutral, bool(callbacks.openWebsite),
                                         "go-home-symbolic"),
                 callbacks.openWebsite);
  changePassword_.apply(MonoActionButton::vmFor(t(language, "Change password"),
                                                MonoActionTone::neutral, true,
                                                "dialog-password-symbolic"),
                        [this] { base::detach(_showChangePasswordDialog(), "Change password"); });
  signOut_.apply(MonoActionButton::vmFor(t(language, "Sign out"), MonoActionTone::neutral,
                                         bool(callbacks.signOut), "system-log-out-symbolic"),
                 callbacks.signOut);
  privacy_.apply(MonoActionButton::vmFor(t(language, "Privacy policy"), MonoActionTone::neutral,
                                         bool(callbacks.openPrivacyPolicy)),
                 callbacks.openPrivacyPolicy);
  deleteAccount_.apply(
      MonoActionButton::vmFor(t(language, "Delete account"), MonoActionTone::danger, true),
      [this] { base::detach(_showDeleteAccountDialog(), "Delete account"); });
}

base::Task<void> AccountHero::_showChangePasswordDialog() {
  std::weak_ptr<bool> alive = alive_;
  AccountDialogHost* host = context_.dialogs;
  if (!host)
    co_return;
  // The dialog calls the latest callback of the page, whatever rebuilds happen meanwhile.
  AccountPageContext* context = &context_;
  std::weak_ptr<bool> hostAlive = alive_;
  // An ordinary lambda that returns a task, not a coroutine, so its captures are not needed after
  // it returns. It looks up the callback at the moment of submitting, and if the card has gone it
  // gives a failed task rather than reaching through the context.
  auto change = [context, hostAlive](std::string current, std::string next) -> base::Task<void> {
    if (hostAlive.expired() || !context->callbacks.changePassword)
      return base::failedTask<void>(base::StateError("not signed in"));
    return context->callbacks.changePassword(std::move(current), std::move(next));
  };
  base::Task<AccountDialogResult> shown =
      host->show(std::make_unique<ChangePasswordDialog>(context_.language, change));
  const AccountDialogResult result = co_await shown;
  // Leaving the page closes the dialog without a result, so both tests end here quietly. The card
  // must still exist because the toast is anchored to it.
  if (alive.expired() || !result.done)
    co_return;
  MonoToast::show(*this, t(context_.language, "Password changed"), "password-changed", "success");
}

// Runs the deletion dialog and announces success. It must cope with its own card disappearing
// halfway, so what is needed after the wait (the language, the window's overlay and the page's
// lifetime) is collected before it.
base::Task<void> AccountHero::_showDeleteAccountDialog() {
  std::weak_ptr<bool> alive = alive_;
  AccountDialogHost* host = context_.dialogs;
  if (!host)
    co_return;
  AccountPageContext* context = &context_;
  std::weak_ptr<bool> heroAlive = alive_;
  std::weak_ptr<bool> page = context_.pageAlive;
  // The deletion signs out, and the page's change of view closes the dialog without a result
  // while the deletion still runs: then the deletion's own outcome decides.
  auto deletion = std::make_shared<base::Task<void>>();
  // Keeps the started task in shared storage as well as returning it to the dialog. The coroutine
  // can then still learn the outcome after the dialog that was waiting for it has closed.
  auto remove = [context, heroAlive, deletion](std::string password,
                                               std::string confirmation) -> base::Task<void> {
    if (heroAlive.expired() || !context->callbacks.deleteAccount)
      return base::failedTask<void>(AccountDeletionFailure(
          "The account could not be deleted. Try again later or contact support."));
    *deletion = context->callbacks.deleteAccount(std::move(password), std::move(confirmation));
    return *deletion;
  };
  auto openInfo = [context, heroAlive] {
    if (!heroAlive.expired() && context->callbacks.openAccountDeletionInfo)
      context->callbacks.openAccountDeletionInfo();
  };
  // The page's own root: after a deletion the signed-in view (and this card) is gone, and the
  // toast still belongs on the window.
  RootOverlay* root = RootOverlay::of(*this);
  base::Task<AccountDialogResult> shown =
      host->show(std::make_unique<DeleteAccountDialog>(context_.language, remove, openInfo));
  const std::string language = context_.language;
  const AccountDialogResult result = co_await shown;
  bool deleted = result.done;
  // The stored task is valid only if a deletion was actually started, so a plain cancel skips
  // this. If the view changed first, result.done is false although the deletion goes on, and
  // waiting here finds out. A deletion that failed before the user cancelled throws again and
  // leaves deleted false.
  if (!deleted && deletion->valid()) {
    base::Task<void> running = *deletion;
    try {
      co_await running;
      deleted = true;
    } catch (...) {
      // The dialog showed the failure while it was open.
    }
  }
  if (!deleted || page.expired())
    co_return;
  // Deleting signs out, which replaces the signed-in view by the sign-in card: the toast goes to
  // the window while the page itself is still shown.
  (void)alive;
  if (root)
    root->toasts().show(t(language, "Your account has been deleted."), "account-deleted",
                        "success");
}

// --- login devices ---

AccountRefreshCard::AccountRefreshCard(AccountPageContext& context, base::Clock& clock,
                                       const std::string& cardId, const std::string& key,
                                       const char* icon, int bodySpacing)
    : HoverRefreshCardPanel(cardId, clock), context_(context),
      body_(Gtk::ORIENTATION_VERTICAL, bodySpacing) {
  setKey(card(), key);
  auto* image = Gtk::manage(new Gtk::Image());
  image->set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  addClass(title_, "card-title");
  title_.set_xalign(0);
  header_.pack_start(*image, Gtk::PACK_SHRINK);
  header_.pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
  // The header takes the title row; the card's refresh button moves to its end.
  card().setTitleView(&header_);
  // The button is moved into header_ with pack_end, so it stays at the far right of whatever a
  // derived card adds to the header later, such as the device count.
  header_.pack_end(refreshButton(), Gtk::PACK_SHRINK);
  card().setBody(body_);
}

AccountRefreshCard::~AccountRefreshCard() {
  // Members of this class are destroyed before its base, so the borrowed refresh button is taken
  // out of header_ while both still exist.
  header_.remove(refreshButton());
}

// Called from a pager button that rebuild() deletes. Deferring the rebuild lets the click finish
// before its button goes. The page number may be out of range by then, and the rebuild clamps it
// to the last page.
void AccountRefreshCard::turnTo(int page) {
  page_ = page;
  pageChange_.start([this] { rebuild(); });
}

LoginDevicesCard::LoginDevicesCard(AccountPageContext& context, base::Clock& clock)
    : AccountRefreshCard(context, clock, "devices", "account-devices-card", "computer-symbolic",
                         8) {
  addClass(count_, "account-strong-muted");
  setKey(count_, "account-devices-count");
  header_.pack_start(count_, Gtk::PACK_SHRINK);
  header_.show_all();
  body_.pack_start(rows_, Gtk::PACK_SHRINK);
}

void LoginDevicesCard::apply(const std::optional<DeviceSessionsInfo>& sessions) {
  // A rebuild recreates the rows, so it happens only when take() reports that one is needed.
  if (take(sessions, sessions_, t(context_.language, "Login devices"),
           context_.callbacks.refreshDevices))
    rebuild();
}

// Draws the list from scratch out of sessions_, page_ and the language. Missing data reads
// "Loading...", which is kept apart from a list that arrived empty. Both cases return early, so
// the paging below can rely on at least one item.
void LoginDevicesCard::rebuild() {
  const std::string& language = context_.language;
  title_.set_text(t(language, "Login devices"));
  count_.set_text(sessions_ ? std::to_string(sessions_->deviceCount) + " / " +
                                  std::to_string(sessions_->deviceLimit)
                            : "--");
  clearBox(rows_);
  if (!sessions_) {
    rows_.pack_start(*makeLabel(t(language, "Loading..."), "account-small-muted"),
                     Gtk::PACK_SHRINK);
    rows_.show_all();
    return;
  }
  if (sessions_->items.empty()) {
    rows_.pack_start(*emptyBox(t(language, "No login devices")), Gtk::PACK_SHRINK);
    rows_.show_all();
    return;
  }
  const auto& items = sessions_->items;
  const int pages = pageCount(items.size(), kPageSize);
  // The list can shrink between rebuilds. If the third page was open (page_ 2) and two pages
  // remain, page_ becomes 1 instead of pointing past the end.
  page_ = std::min(page_, pages - 1);
  const std::size_t first = static_cast<std::size_t>(page_) * kPageSize;
  // The last page is cut off at the number of items, so it may hold fewer rows than kPageSize.
  for (std::size_t i = first; i < std::min(items.size(), first + kPageSize); ++i) {
    const DeviceSessionInfo& session = items[i];
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
    addClass(*row, "account-row");
    setKey(*row, "account-session-" + std::to_string(session.id));
    auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 3));
    auto* nameRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    auto* name = makeLabel(session.privacySafeDisplayName(), "account-row-title");
    name->set_ellipsize(Pango::ELLIPSIZE_END);
    nameRow->pack_start(*name, Gtk::PACK_SHRINK);
    if (session.isCurrent) {
      auto* tag = Gtk::manage(new MonoTag());
      tag->apply(MonoTagVm{.text = t(language, "This device"),
                           .background = kSuccessBackground,
                           .foreground = kSuccessText});
      tag->set_valign(Gtk::ALIGN_CENTER);
      nameRow->pack_start(*tag, Gtk::PACK_SHRINK);
    }
    texts->pack_start(*nameRow, Gtk::PACK_SHRINK);
    std::string meta;
    const std::string ip = base::trimText(session.ipAddress);
    const std::string seen =
        base::trimView(session.lastSeenAt).empty() ? "" : formatDateTime(session.lastSeenAt);
    // Joins the parts that exist, so an address alone shows without a stray " · ", and with
    // neither part the line is left out.
    for (const std::string& part : {ip, seen})
      if (!part.empty())
        meta += (meta.empty() ? "" : " · ") + part;
    if (!base::trimView(meta).empty()) {
      auto* metaLabel = makeLabel(meta, "account-small-muted");
      metaLabel->set_ellipsize(Pango::ELLIPSIZE_END);
      metaLabel->set_tooltip_text(meta);
      setKey(*metaLabel, "account-session-meta-" + std::to_string(session.id));
      texts->pack_start(*metaLabel, Gtk::PACK_SHRINK);
    }
    row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
    // The current device gets a tag instead of this button; signing it out is done from the
    // identity card.
    if (!session.isCurrent) {
      auto* revoke = Gtk::manage(new MonoActionButton());
      setKey(*revoke, "account-revoke-session-" + std::to_string(session.id));
      auto revokeDevice = context_.callbacks.revokeDevice;
      AccountPageContext* context = &context_;
      // The session is captured as a copy, because the list it comes from can be replaced while
      // the button exists. The click reads the callback from the context again, so it calls the
      // page's latest one.
      revoke->apply(MonoActionButton::vmFor(t(language, "Logout device"), MonoActionTone::neutral,
                                            bool(revokeDevice)),
                    revokeDevice ? std::function<void()>([context, session] {
                      if (context->callbacks.revokeDevice)
                        context->callbacks.revokeDevice(session);
                    })
                                 : std::function<void()>());
      revoke->set_valign(Gtk::ALIGN_CENTER);
      row->pack_end(*revoke, Gtk::PACK_SHRINK);
    }
    rows_.pack_start(*row, Gtk::PACK_SHRINK);
  }
  if (pages > 1)
    rows_.pack_start(*makePager(language, "account-devices-page", page_, pages,
                                [this](int index) { turnTo(index); }),
                     Gtk::PACK_SHRINK);
  rows_.show_all();
}

// --- referral rewards ---

ReferralRewardsCard::ReferralRewardsCard(AccountPageContext& context, base::Clock& clock)
    : AccountRefreshCard(context, clock, "invite", "account-referral-card", "starred-symbolic",
                         12) {
  header_.show_all();
  body_.pack_start(dynamic_, Gtk::PACK_SHRINK);
}

void ReferralRewardsCard::apply(const std::optional<InviteInfo>& invite) {
  if (take(invite, invite_, t(context_.language, "Referral rewards"),
           context_.callbacks.refreshInvite))
    rebuild();
}

// Rebuilds everything below the header from invite_, page_ and the language. Unknown values are
// drawn as "--", so the layout is the same before and after the first data arrives.
void ReferralRewardsCard::rebuild() {
  const std::string& language = context_.language;
  title_.set_text(t(language, "Referral rewards"));
  clearBox(dynamic_);
  // Decides between a real count and "--": an invite with nothing filled in shows "-- friends",
  // while one that lists records shows "0 friends" when nobody has joined.
  const bool hasData = detail::_hasInviteData(invite_);
  AccountPageContext* context = &context_;

  auto* headline = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* friends = makeLabel(
      t(language, "{count} friends",
        {{"count", hasData ? std::to_string(invite_->totalReferrals) : std::string("--")}}),
      "account-headline");
  setKey(*friends, "invite-friends-count");
  headline->pack_start(*friends, Gtk::PACK_EXPAND_WIDGET);
  auto* copyLink = Gtk::manage(new Gtk::Button());
  prepareButton(*copyLink, "invite-copy-link", "account-link");
  auto* linkRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
  linkRow->pack_start(*makeLabel(t(language, "Copy link"), nullptr), Gtk::PACK_SHRINK);
  auto* chevron = Gtk::manage(new Gtk::Image());
  chevron->set_from_icon_name("go-next-symbolic", Gtk::ICON_SIZE_BUTTON);
  linkRow->pack_start(*chevron, Gtk::PACK_SHRINK);
  copyLink->add(*linkRow);
  setAccessibleName(*copyLink, t(language, "Copy link"));
  // Copying needs a link to copy and a callback that does it. A code alone is not enough, although
  // it can still be copied from the chip below.
  const bool canCopyLink = invite_ && !base::trimView(invite_->inviteUrl).empty() &&
                           bool(context_.callbacks.copyInviteLink);
  copyLink->set_sensitive(canCopyLink);
  copyLink->signal_clicked().connect([context] {
    if (context->callbacks.copyInviteLink)
      context->callbacks.copyInviteLink();
  });
  copyLink->set_valign(Gtk::ALIGN_CENTER);
  headline->pack_end(*copyLink, Gtk::PACK_SHRINK);
  dynamic_.pack_start(*headline, Gtk::PACK_SHRINK);

  auto* meta = Gtk::manage(new Gtk::FlowBox());
  meta->set_selection_mode(Gtk::SELECTION_NONE);
  meta->set_column_spacing(16);
  meta->set_row_spacing(8);
  meta->set_homogeneous(false);
  meta->set_max_children_per_line(3);
  setKey(*meta, "invite-rewards-meta-row");
  const std::string code = invite_ ? detail::_inviteCode(*invite_) : "--";
  auto* chip = Gtk::manage(new Gtk::Button());
  prepareButton(*chip, "invite-code-copy", "account-code-chip");
  chip->set_tooltip_text(t(language, "Copy invite code"));
  setAccessibleName(*chip, t(language, "Copy invite code") + ": " + code);
  auto* chipRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  chipRow->pack_start(*makeLabel(t(language, "Invite code"), "account-small-muted"),
                      Gtk::PACK_SHRINK);
  chipRow->pack_start(*makeLabel(code, "account-code-text"), Gtk::PACK_SHRINK);
  auto* copyIcon = Gtk::manage(new Gtk::Image());
  copyIcon->set_from_icon_name("edit-copy-symbolic", Gtk::ICON_SIZE_BUTTON);
  chipRow->pack_start(*copyIcon, Gtk::PACK_SHRINK);
  chip->add(*chipRow);
  // "--" stands for a missing code, so a click on it copies nothing. The code is captured by
  // value, because invite_ may change while the chip is on screen.
  chip->signal_clicked().connect([context, code] {
    if (code != "--" && context->callbacks.copyInviteCode)
      context->callbacks.copyInviteCode(code);
  });
  meta->add(*chip);
  auto count = [](const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : std::string("--");
  };
  const std::string summary =
      t(language, "Rebate") + " " +
      detail::_percentText(invite_ ? invite_->rewardRatePercent : std::nullopt) + " · " +
      t(language, "Settled") + " " + count(invite_ ? invite_->settledReferrals : std::nullopt) +
      " / " + t(language, "Pending") + " " +
      count(invite_ ? invite_->unsettledReferrals : std::nullopt);
  auto* summaryLabel = makeLabel(summary, "account-small-muted");
  setKey(*summaryLabel, "invite-summary-meta");
  summaryLabel->set_valign(Gtk::ALIGN_CENTER);
  meta->add(*summaryLabel);
  auto* total = makeLabel(t(language, "Total rewards") + " " +
                              (hasData ? detail::_rewardSummary(language, *invite_) : "--"),
                          "account-small-muted");
  total->set_line_wrap(true);
  total->set_valign(Gtk::ALIGN_CENTER);
  setKey(*total, "invite-total-rewards-meta");
  meta->add(*total);
  // FlowBox wraps each added widget in a FlowBoxChild, which makes the cast valid and also adds a
  // tab stop of its own. Turning that off lets keyboard focus go straight to the chip.
  for (Gtk::Widget* child : meta->get_children())
    static_cast<Gtk::FlowBoxChild*>(child)->set_can_focus(false);
  dynamic_.pack_start(*meta, Gtk::PACK_SHRINK);

  // Absent records mean the list has not been loaded and an empty list means there are none, so
  // the two get different messages.
  if (!invite_ || !invite_->records) {
    dynamic_.pack_start(*emptyBox(t(language, "Waiting for sync")), Gtk::PACK_SHRINK);
  } else if (invite_->records->empty()) {
    dynamic_.pack_start(*emptyBox(t(language, "No invite records")), Gtk::PACK_SHRINK);
  } else {
    const auto& records = *invite_->records;
    // The invite's own currency stands in for records that do not name one.
    const std::string fallback = base::trimText(invite_->currency);
    const int pages = pageCount(records.size(), kPageSize);
    page_ = std::min(page_, pages - 1);
    auto* list = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
    const std::size_t first = static_cast<std::size_t>(page_) * kPageSize;
    for (std::size_t i = first; i < std::min(records.size(), first + kPageSize); ++i) {
      const InviteRecordInfo& record = records[i];
      auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
      addClass(*row, "account-row");
      std::string who = base::trimText(record.invitee);
      if (who.empty())
        who = t(language, "Invited user");
      const std::string date = detail::_dateOnly(record.createdAt);
      auto* name = makeLabel(who + (date.empty() ? "" : " · " + date), "account-row-title");
      name->set_ellipsize(Pango::ELLIPSIZE_END);
      row->pack_start(*name, Gtk::PACK_EXPAND_WIDGET);
      auto* tag = Gtk::manage(new MonoTag());
      tag->apply(MonoTagVm{.text = t(language, record.statusLabel()),
                           .background = record.settled() ? kSuccessBackground : kPendingBackground,
                           .foreground = record.settled() ? kSuccessText : kPendingText});
      tag->set_valign(Gtk::ALIGN_CENTER);
      row->pack_start(*tag, Gtk::PACK_SHRINK);
      std::string amount;
      // The order of the cases decides the text. A record without a reward, or still waiting for
      // its first order, has no amount to show. An unclear currency comes next and hides the
      // figure, since a number without its unit would mislead. Only then is an amount formatted.
      if (record.pendingFirstOrder() || !record.rewardCents)
        amount = "--";
      else if (record.currencyReviewRequired())
        amount =
            record.rewardStatus == "review_required" ? "--" : t(language, "Currency under review");
      else
        amount =
            formatAccountMoney(base::trimView(record.currency).empty() ? fallback : record.currency,
                               std::llabs(*record.rewardCents));
      row->pack_start(*makeLabel(amount, "account-amount"), Gtk::PACK_SHRINK);
      list->pack_start(*row, Gtk::PACK_SHRINK);
    }
    if (pages > 1)
      list->pack_start(*makePager(language, "account-invites-page", page_, pages,
                                  [this](int index) { turnTo(index); }),
                       Gtk::PACK_SHRINK);
    dynamic_.pack_start(*list, Gtk::PACK_SHRINK);
  }
  dynamic_.show_all();
}

// --- the signed-in view ---

AccountSignedInView::AccountSignedInView(AccountPageContext& context, base::Clock& clock)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 18), hero_(context), devices_(context, clock),
      referral_(context, clock) {
  setKey(*this, "account-signed-in");
  cards_.set_homogeneous(true);
  cards_.pack_start(devices_, Gtk::PACK_EXPAND_WIDGET);
  cards_.pack_start(referral_, Gtk::PACK_EXPAND_WIDGET);
  // Below 880 the two cards are stacked, and from there on they stand side by side. The breakpoint
  // reports "below", so the value is inverted for place().
  breakpoint_ =
      std::make_unique<WidthBreakpoint>(kCardsWideWidth, [this](bool below) { place(!below); });
  breakpoint_->add(cards_);
  pack_start(hero_, Gtk::PACK_SHRINK);
  pack_start(*breakpoint_, Gtk::PACK_SHRINK);
  // Gives the cards a defined layout and key before the breakpoint has reported a width.
  place(false);
}

// Does nothing when the layout is already right, which spares a relayout while the window is being
// resized. placed_ lets the first call through whatever wide_ starts as.
void AccountSignedInView::place(bool wide) {
  if (placed_ && wide == wide_)
    return;
  placed_ = true;
  wide_ = wide;
  cards_.set_orientation(wide ? Gtk::ORIENTATION_HORIZONTAL : Gtk::ORIENTATION_VERTICAL);
  // Side by side the cards share the width equally. Stacked, the same setting would force both to
  // the height of the taller one.
  cards_.set_homogeneous(wide);
  setKey(cards_, wide ? "account-cards-wide" : "account-cards-stacked");
}

void AccountSignedInView::apply(const AccountVm& vm) {
  if (vm.auth.user)
    hero_.apply(*vm.auth.user);
  devices_.apply(vm.deviceSessions);
  referral_.apply(vm.invite);
}

// --- the page ---

AccountPage::AccountPage(base::Clock& clock) : clock_(clock) {
  // No view is created here. The first apply() does that, once the language and callbacks are
  // known. The context must be filled before then, because the cards read the clock from it as
  // they are constructed.
  setKey(*this, "account-page");
  context_.clock = &clock_;
  dialogs_ = std::make_unique<AccountDialogHost>(*this);
  context_.dialogs = dialogs_.get();
  setBody(body_);
  body_.show();
}

AccountPage::~AccountPage() {
  // Dialogs close (their fields emptied) before the cards they belong to go.
  dialogs_.reset();
  context_.dialogs = nullptr;
}

// Takes the page's new data. The context is updated first, so cards built or redrawn further down
// see the new language and callbacks; a change of view then replaces the widgets, and the data
// goes to whichever card exists. Callbacks are stored even when the data is unchanged.
void AccountPage::apply(const AccountVm& vm, AccountCallbacks callbacks) {
  const bool languageChanged = context_.language != vm.language;
  context_.language = vm.language;
  context_.callbacks = std::move(callbacks);
  // Loaded on the first call only, since the callback is not available before it. Later calls must
  // not read it again, or they could overwrite the account that a sign-in has just stored in the
  // context.
  if (!rememberedLoaded_) {
    rememberedLoaded_ = true;
    if (context_.callbacks.loadLastLoginAccount)
      context_.lastSuccessfulAccount = context_.callbacks.loadLastLoginAccount();
  }
  // User details select the full view. A session without them selects the restored card, and no
  // session selects the sign-in card. The order matters, because the details decide even before
  // the signed-in flag is looked at.
  const View view = vm.auth.user       ? View::signedIn
                    : vm.auth.signedIn ? View::restoredSession
                                       : View::signIn;
  if (!shown_ || view != view_) {
    shown_ = true;
    view_ = view;
    // A change of view discards the previous one's view state (typed passwords included).
    if (dialogs_)
      dialogs_ = std::make_unique<AccountDialogHost>(*this);
    // The pointer must be renewed before the new cards are built, as the assignment above
    // destroyed the host it referred to. Replacing the host is also what closes an open dialog
    // without a result, the case _showDeleteAccountDialog allows for.
    context_.dialogs = dialogs_.get();
    // The cards unparent themselves from their clamps as they go; the clamps go after them.
    signIn_.reset();
    restored_.reset();
    signedIn_.reset();
    Gtk::Widget* shown = nullptr;
    switch (view) {
    case View::signIn:
      signIn_ = std::make_unique<AccountSignInCard>(context_);
      shown = makeClamp(*signIn_, 520);
      break;
    case View::restoredSession:
      restored_ = std::make_unique<AccountRestoredSessionCard>(context_);
      shown = makeClamp(*restored_, 560);
      break;
    case View::signedIn:
      signedIn_ = std::make_unique<AccountSignedInView>(context_, clock_);
      shown = signedIn_.get();
      break;
    }
    // Takes out what the previous view left in the body, such as the clamp around a card that is
    // now gone.
    for (Gtk::Widget* child : body_.get_children())
      body_.remove(*child);
    body_.pack_start(*shown, Gtk::PACK_SHRINK);
    body_.show_all();
    // Forgets the previous data so that the comparison below cannot skip filling a freshly built
    // card.
    last_.reset();
  }
  // Unchanged data leaves the widgets alone, which avoids needless rebuilds when the page is
  // applied repeatedly.
  if (last_ && *last_ == vm && !languageChanged)
    return;
  last_ = vm;
  // Just one of the three cards exists at a time. Rendering the sign-in card again keeps what the
  // user has typed, since render() touches labels, visibility and button states but not the
  // entries' text.
  if (signIn_)
    signIn_->render();
  if (restored_)
    restored_->render();
  if (signedIn_)
    signedIn_->apply(vm);
}

} // namespace tovira
