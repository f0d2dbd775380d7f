/*
 * Turns the exception of a failed account deletion into the text key to show. The exception is
 * rethrown and sorted by type: a failure that already carries a key keeps it, a service error is
 * matched by its code and then by HTTP status, and anything else ends in one general key.
 */
#include "models/account_deletion_failure.h"

#include "models/json_readers.h"
#include "models/tovira_api_error.h"

namespace tovira {

namespace {

constexpr const char* kCouldNotDelete =
    "The account could not be deleted. Try again later or contact support.";
constexpr const char* kTooManyAttempts = "Too many attempts. Wait a few minutes and try again.";

std::string upperText(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return text;
}

} // namespace

std::string accountDeletionErrorKeyFor(std::exception_ptr failure) {
  try {
    // A null pointer must not be rethrown, so it passes the handlers by and ends at the general
    // key.
    if (failure)
      std::rethrow_exception(failure);
  } catch (const AccountDeletionFailure& refused) {
    return refused.messageKey();
  } catch (const TOVIRAApiError& error) {
    const std::string code = upperText(std::string(detail::trimView(error.code())));
    if (code == "ME_CURRENT_PASSWORD_INVALID")
      return "The current password is incorrect.";
    if (code == "ME_DELETE_CONFIRMATION_REQUIRED")
      return "Type DELETE exactly to confirm deletion.";
    if (code == "ME_PASSWORD_NOT_SET")
      return "Your account does not have a password yet. Set one with \"Forgot password? Reset "
             "now\" on the sign-in screen, then try again.";
    if (code == "ME_TOO_MANY_ATTEMPTS" || code == "429" || error.statusCode() == 429)
      return kTooManyAttempts;
  } catch (...) {
  }
  return kCouldNotDelete;
}

} // namespace tovira
