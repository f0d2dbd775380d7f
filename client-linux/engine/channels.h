#pragma once

// The named channels between the runner and the application: each channel's name, its methods'
// names, and the typed form of each method's argument and answer, encoded to and decoded from
// channel values in one place that both sides use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/value.h"

namespace tovira::engine::channels {

// "tovira/tray": the tray menu mirrors the state the application publishes, and each menu
// action becomes a call to the application.
namespace tray {
inline constexpr const char* kName = "tovira/tray";

// Calls from the application to the runner.
inline constexpr const char* kSetTrayState = "setTrayState"; // TrayState, answered with null
inline constexpr const char* kCompleteExit = "completeExit"; // no argument, answered with null

// Calls from the runner to the application, sent without waiting for an answer.
inline constexpr const char* kWindowVisibilityChanged = "windowVisibilityChanged"; // bool
inline constexpr const char* kRefreshData = "refreshData";
inline constexpr const char* kToggleConnection = "toggleConnection";
inline constexpr const char* kToggleStartOnBoot = "toggleStartOnBoot";
inline constexpr const char* kRequestExit = "requestExit";
inline constexpr const char* kSetMode = "setMode"; // text "rule", "global" or "tunnel"

// What the menu shows. A member left empty is not sent and the runner keeps what it had; the
// three flags are always sent, and a flag that is missing or not a boolean reads as false.
struct TrayState {
  std::optional<bool> connected;
  std::optional<std::string> mode;
  std::optional<std::string> languageCode;
  std::optional<bool> startOnBoot;
  bool busy = false;
  bool requiredUpdate = false;
  bool canRefresh = false;

  bool operator==(const TrayState&) const = default;
};

Value encodeTrayState(const TrayState& state);
// None when the argument is not a map; a member of another type counts as missing.
std::optional<TrayState> decodeTrayState(const Value& argument);

Value encodeMode(std::string_view mode);
std::optional<std::string> decodeMode(const Value& argument);

Value encodeWindowVisible(bool visible);
std::optional<bool> decodeWindowVisible(const Value& argument);
} // namespace tray

// "tovira/payment": one payment window at a time; "open" is answered once the window is gone.
namespace payment {
inline constexpr const char* kName = "tovira/payment";
inline constexpr const char* kOpen = "open";   // OpenRequest
inline constexpr const char* kClose = "close"; // no argument, answered with null

// The page to show and the window's texts in the application's language; a text left empty
// falls back to English.
struct OpenRequest {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> retry;
  std::optional<std::string> browser;
  std::optional<std::string> error;

  bool operator==(const OpenRequest&) const = default;
};

Value encodeOpenRequest(const OpenRequest& request);
// A missing or non-text member is empty (a missing url is the empty text, which no check
// allows); none when the argument is not a map.
std::optional<OpenRequest> decodeOpenRequest(const Value& argument);
} // namespace payment

// "tovira/applications": icons of installed applications, which only the runner can look up.
namespace applications {
inline constexpr const char* kName = "tovira/applications";
inline constexpr const char* kGetApplicationIcon = "getApplicationIcon"; // path → PNG bytes or null

Value encodeIconRequest(std::string_view executablePath);
std::optional<std::string> decodeIconRequest(const Value& argument);

// PNG bytes, or null when there is no icon.
Value encodeIcon(const std::optional<std::vector<std::uint8_t>>& png);
std::optional<std::vector<std::uint8_t>> decodeIcon(const Value& answer);
} // namespace applications

} // namespace tovira::engine::channels
