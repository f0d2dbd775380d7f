#pragma once

// The account's input and failure rules that the account page and the controller share: what a
// new password must satisfy, when a deletion may be sent, and which message a failed deletion
// shows. Results are English keys of the catalogue; the views translate them.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace tovira {

// The English key of the first rule a new password breaks, or nothing when it is acceptable.
// Lengths count code points of the password as typed; the common-password check compares the
// trimmed, lower-cased password.
std::optional<std::string> accountPasswordValidationError(std::string_view password);

// A failed account deletion; carries the English key of the message the page shows.
class AccountDeletionFailure : public base::Error {
public:
  explicit AccountDeletionFailure(std::string key) : base::Error(key, key) {}
  const std::string& key() const noexcept { return message(); }
};

// A password was typed (not trimmed) and the trimmed confirmation is exactly "DELETE".
bool accountDeletionCanSubmit(std::string_view confirmation, std::string_view password);
// The message key for a service code (trimmed, any case) or HTTP status.
std::string accountDeletionErrorKey(std::string_view code, int status);
// The message key for any failure of a deletion.
std::string accountDeletionErrorKeyFor(std::exception_ptr failure);

} // namespace tovira
