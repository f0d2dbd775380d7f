/*
 * Turns the typed arguments and answers of the tray, payment and applications channels into
 * channel values and back. Each encoder has a decoder that mirrors it, and the two must agree on
 * the kind of value and, for maps, on the member keys, since one end of a channel reads what the
 * other wrote. The decoders judge only the kind of value: what a text says is left to the caller.
 */
#include "engine/channels.h"

#include <utility>

namespace tovira::engine::channels {

namespace tray {

namespace {
// Encoder and decoder share these keys. A key changed on one side only would raise no error: the
// decoder would read the member as missing.
constexpr const char* kConnected = "connected";
constexpr const char* kMode = "mode";
constexpr const char* kLanguageCode = "languageCode";
constexpr const char* kStartOnBoot = "startOnBoot";
constexpr const char* kBusy = "busy";
constexpr const char* kRequiredUpdate = "requiredUpdate";
constexpr const char* kCanRefresh = "canRefresh";
} // namespace

// With connected set to true and the other members at their defaults, the map holds connected =
// true, busy = false, requiredUpdate = false and canRefresh = false; mode, languageCode and
// startOnBoot get no entry.
Value encodeTrayState(const TrayState& state) {
  std::vector<std::pair<std::string, Value>> members;
  if (state.connected)
    members.emplace_back(kConnected, Value::boolean(*state.connected));
  if (state.mode)
    members.emplace_back(kMode, Value::string(*state.mode));
  if (state.languageCode)
    members.emplace_back(kLanguageCode, Value::string(*state.languageCode));
  if (state.startOnBoot)
    members.emplace_back(kStartOnBoot, Value::boolean(*state.startOnBoot));
  members.emplace_back(kBusy, Value::boolean(state.busy));
  members.emplace_back(kRequiredUpdate, Value::boolean(state.requiredUpdate));
  members.emplace_back(kCanRefresh, Value::boolean(state.canRefresh));
  return Value::map(std::move(members));
}

std::optional<TrayState> decodeTrayState(const Value& argument) {
  if (!argument.isMap())
    return std::nullopt;
  TrayState state;
  // The optionals are stored as they come, so connected = false stays distinct from no connected
  // member at all.
  state.connected = argument.boolMember(kConnected);
  state.mode = argument.stringMember(kMode);
  state.languageCode = argument.stringMember(kLanguageCode);
  state.startOnBoot = argument.boolMember(kStartOnBoot);
  state.busy = argument.boolMember(kBusy).value_or(false);
  state.requiredUpdate = argument.boolMember(kRequiredUpdate).value_or(false);
  state.canRefresh = argument.boolMember(kCanRefresh).value_or(false);
  return state;
}

Value encodeMode(std::string_view mode) {
  return Value::string(mode);
}

std::optional<std::string> decodeMode(const Value& argument) {
  if (!argument.isString())
    return std::nullopt;
  return argument.asString();
}

Value encodeWindowVisible(bool visible) {
  return Value::boolean(visible);
}

// A hidden window gives an optional that holds false, so testing the optional itself tells only
// whether the argument was a boolean.
std::optional<bool> decodeWindowVisible(const Value& argument) {
  if (!argument.isBool())
    return std::nullopt;
  return argument.asBool();
}

} // namespace tray

namespace payment {

namespace {
constexpr const char* kUrl = "url";
constexpr const char* kTitle = "title";
constexpr const char* kRetry = "retry";
constexpr const char* kBrowser = "browser";
constexpr const char* kError = "error";
} // namespace

Value encodeOpenRequest(const OpenRequest& request) {
  std::vector<std::pair<std::string, Value>> members;
  members.emplace_back(kUrl, Value::string(request.url));
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {kTitle, &request.title},
      {kRetry, &request.retry},
      {kBrowser, &request.browser},
      {kError, &request.error}};
  for (const auto& [key, text] : texts) {
    // The first * reaches the optional, the second its text. A text that is set but empty still
    // gets an entry; only an unset one is left out.
    if (*text)
      members.emplace_back(key, Value::string(**text));
  }
  return Value::map(std::move(members));
}

std::optional<OpenRequest> decodeOpenRequest(const Value& argument) {
  if (!argument.isMap())
    return std::nullopt;
  OpenRequest request;
  request.url = argument.stringMember(kUrl).value_or("");
  request.title = argument.stringMember(kTitle);
  request.retry = argument.stringMember(kRetry);
  request.browser = argument.stringMember(kBrowser);
  request.error = argument.stringMember(kError);
  return request;
}

} // namespace payment

namespace applications {

Value encodeIconRequest(std::string_view executablePath) {
  return Value::string(executablePath);
}

std::optional<std::string> decodeIconRequest(const Value& argument) {
  if (!argument.isString())
    return std::nullopt;
  return argument.asString();
}

Value encodeIcon(const std::optional<std::vector<std::uint8_t>>& png) {
  if (!png)
    return Value::null();
  return Value::bytes(*png);
}

// Null, the answer for no icon, and a value of another kind both end as none; the caller cannot
// tell them apart.
std::optional<std::vector<std::uint8_t>> decodeIcon(const Value& answer) {
  if (!answer.isBytes())
    return std::nullopt;
  return answer.asBytes();
}

} // namespace applications

} // namespace tovira::engine::channels
