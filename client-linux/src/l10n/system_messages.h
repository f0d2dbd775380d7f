#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "models/account_commerce_records.h"

namespace tovira {

// The fields of a service message that decide how it reads in an interface language: the
// default (Chinese) title and content, their English versions (empty when the service sent
// none) and the message kind.
struct SystemMessageTexts {
  std::string_view title;
  std::string_view content;
  std::string_view titleEn;
  std::string_view contentEn;
  std::string_view kind;
};

// The title to show in `language` (any code form). The service words its reminders about
// traffic, expiry and queued plans only in Chinese and English, so the client re-words them.
std::string localizedMessageTitle(const SystemMessageTexts& message, std::string_view language);

// The content to show in `language`, carrying the percentage or day count over from the
// service's own text for the reminder kinds.
std::string localizedMessageContent(const SystemMessageTexts& message, std::string_view language);

// The same for a message of the service's message list; the service's reminders are re-worded.
std::string localizedMessageTitle(const MessageInfo& message, std::string_view language);
std::string localizedMessageContent(const MessageInfo& message, std::string_view language);

} // namespace tovira

namespace tovira::detail {

enum class SystemMessageFigure { percentage, dayCount };

// `language` is already normalised in all of these.
std::optional<std::string_view> _localizedSystemMessageTitle(std::string_view kind,
                                                             std::string_view language);
std::optional<std::string_view> _queuedSystemMessageTitle(std::string_view kind,
                                                          std::string_view language);
std::optional<std::string> _localizedSystemMessageContent(std::string_view kind,
                                                          std::string_view language,
                                                          std::span<const std::string_view> texts);
std::optional<std::string> _queuedSystemMessageContent(std::string_view kind,
                                                       std::string_view language,
                                                       std::span<const std::string_view> texts);

// The figure of the first text that states one ("about 3,5%", "约 7 天"), with a decimal comma
// turned into a point.
std::optional<std::string> _systemMessageMetric(std::span<const std::string_view> texts,
                                                SystemMessageFigure figure);

} // namespace tovira::detail
