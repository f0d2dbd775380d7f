#pragma once

// Why an account deletion did not happen, as the account page shows it: the failure carries the
// text key of the page's message, never the password or the service's raw text.

#include <exception>
#include <string>

#include "base/errors.h"

namespace tovira {

class AccountDeletionFailure : public base::Error {
public:
  explicit AccountDeletionFailure(std::string messageKey)
      : base::Error(messageKey, messageKey), messageKey_(std::move(messageKey)) {}
  // The translation key the page shows.
  const std::string& messageKey() const noexcept { return messageKey_; }

private:
  std::string messageKey_;
};

// An `AccountDeletionFailure` gives its own key; a service refusal its code's (trimmed, upper
// case): a wrong password, a missing confirmation, an account without a password, too many
// attempts (also HTTP 429); anything else the general "could not be deleted" key.
std::string accountDeletionErrorKeyFor(std::exception_ptr failure);

} // namespace tovira
