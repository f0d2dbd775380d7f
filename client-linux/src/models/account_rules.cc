/*
 * Checks a new password and a deletion request, and picks the message key for a deletion that
 * failed. The functions share no state. The password check takes its rules in a fixed order,
 * length, common passwords, then character types, and returns the key of the first one broken. A
 * failed deletion is sorted by exception type; a service error is then looked up by code and
 * status.
 */
#include "models/account_rules.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <glib.h>

#include "models/tovira_api_error.h"

namespace tovira {

namespace {

constexpr std::size_t kMinimumPasswordLength = 10;
constexpr std::size_t kMaximumPasswordLength = 256;
// Lower-case; only entries of at least the minimum length can ever match.
constexpr std::array<std::string_view, 6> kCommonPasswords = {
    "1234567890", "password123", "qwertyuiop", "1q2w3e4r5t", "iloveyou12", "password1234"};

constexpr const char* kDeletionFailed =
    "The account could not be deleted. Try again later or contact support.";

std::string_view trimmed(std::string_view text) {
  // The cast keeps bytes from 0x80 up from reaching std::isspace as negative values, which it does
  // not allow.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && blank(text.back()))
    text.remove_suffix(1);
  return text;
}

} // namespace

std::optional<std::string> accountPasswordValidationError(std::string_view password) {
  const char* end = nullptr;
  const bool valid = g_utf8_validate(password.data(), static_cast<gssize>(password.size()), &end);
  // Valid UTF-8 is counted in code points, anything else in bytes: ten two-byte letters have
  // length 10, not 20.
  const std::size_t length = valid ? static_cast<std::size_t>(g_utf8_strlen(
                                         password.data(), static_cast<gssize>(password.size())))
                                   : password.size();
  if (length < kMinimumPasswordLength)
    return "Password must be at least 10 characters";
  if (length > kMaximumPasswordLength)
    return "Password must be at most 256 characters";
  // Blanks around a common password do not hide it: " Password123 " becomes "password123" and is
  // refused, although its length was taken with the blanks.
  const std::string_view core = trimmed(password);
  gchar* lower = g_utf8_strdown(std::string(core).c_str(), -1);
  const std::string folded = lower ? lower : "";
  g_free(lower);
  if (std::find(kCommonPasswords.begin(), kCommonPasswords.end(), folded) != kCommonPasswords.end())
    return "Password is too common";
  bool lowerCase = false, upperCase = false, digit = false, other = false;
  if (valid) {
    for (const char* p = password.data(); p < password.data() + password.size();
         p = g_utf8_next_char(p)) {
      switch (g_unichar_type(g_utf8_get_char(p))) {
      case G_UNICODE_LOWERCASE_LETTER:
        lowerCase = true;
        break;
      case G_UNICODE_UPPERCASE_LETTER:
        upperCase = true;
        break;
      case G_UNICODE_DECIMAL_NUMBER:
        digit = true;
        break;
      default:
        other = true;
      }
    }
  } else {
    // Text that is not valid UTF-8 counts as a single type, so the check below refuses it.
    other = true;
  }
  // Each flag adds 0 or 1: "abcdefghij" gives 1 and is refused, "abcdefghi1" gives 2 and passes.
  if (lowerCase + upperCase + digit + other < 2)
    return "Password must use at least two character types";
  return std::nullopt;
}

bool accountDeletionCanSubmit(std::string_view confirmation, std::string_view password) {
  return !password.empty() && trimmed(confirmation) == "DELETE";
}

std::string accountDeletionErrorKey(std::string_view code, int status) {
  std::string upper(trimmed(code));
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "ME_CURRENT_PASSWORD_INVALID")
    return "The current password is incorrect.";
  if (upper == "ME_DELETE_CONFIRMATION_REQUIRED")
    return "Type DELETE exactly to confirm deletion.";
  if (upper == "ME_PASSWORD_NOT_SET")
    return "Your account does not have a password yet. Set one with \"Forgot password? Reset "
           "now\" on the sign-in screen, then try again.";
  if (upper == "ME_TOO_MANY_ATTEMPTS" || status == 429 || upper == "429")
    return "Too many attempts. Wait a few minutes and try again.";
  return kDeletionFailed;
}

std::string accountDeletionErrorKeyFor(std::exception_ptr failure) {
  try {
    // Without an exception there is nothing to sort, and the general key is returned.
    if (failure)
      std::rethrow_exception(failure);
  } catch (const AccountDeletionFailure& error) {
    return error.key();
  } catch (const TOVIRAApiError& error) {
    return accountDeletionErrorKey(error.code(), error.statusCode());
  } catch (...) {
  }
  return kDeletionFailed;
}

} // namespace tovira
