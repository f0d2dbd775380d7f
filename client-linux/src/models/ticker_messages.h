#pragma once

// The ticker's short messages as the service publishes them (notices, news, tips, maintenance,
// offers), the reader of the service's answer, and the scope under which a user's dismissals
// are kept. The ticker bar reads and shows them; nothing else does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovira {

// One published message.
struct TickerItem {
  std::int64_t id = 0;
  std::int64_t revision = 1;
  std::string category = "info";
  std::string text;

  // id + ":" + revision: a dismissal hides this revision only, so a new revision shows again.
  std::string dismissKey() const;
  bool operator==(const TickerItem&) const = default;
};

// What one answer of the service sets: the messages in the order given, how long each stays
// (3 to 60 s) and how one message gives way to the next.
struct TickerFeed {
  std::vector<TickerItem> items;
  int intervalSeconds = 6;
  std::string effect = "fade";
  bool operator==(const TickerFeed&) const = default;
};

// The answer of GET /ticker-messages/active: a JSON object whose "data" is an object. Messages
// without a positive id or with a blank text are skipped; an "id" or "revision" that is there
// but not a number makes the whole answer unusable. None for an answer to ignore.
std::optional<TickerFeed> readTickerFeed(std::string_view body);

// Whose dismissals apply: "guest" without a token; otherwise the first non-blank of the token
// payload's "logout_sid", "sid", "sub" and "email" ("user:sid:<sid>"), or a hash of the token
// that is the same in every run ("user:token:<decimal>").
std::string tickerSessionScope(const std::optional<std::string>& accessToken);

} // namespace tovira
