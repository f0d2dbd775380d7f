/*
 * Turns an untrusted settings request into a fresh JSON object the core can be given. The body is
 * parsed with a check for repeated names, then each member is matched by exact name, its value
 * checked, and a new value written to a separate object. Nothing is copied over unchecked, and the
 * first member that fails ends the whole request with a ServiceError, so no partial patch comes
 * out.
 */
#include "tovira-service/config_patch.h"

#include <set>

#include <nlohmann/json.hpp>

#include "tovira-service/core_config_filter.h"
#include "tovira-service/messages.h"

namespace tovira::service {

namespace {

// The core matches member names in any letter case (and a few other characters alike), so a
// name is accepted only as written here; every other spelling is refused, never passed on.
[[noreturn]] void refuse(const std::string& why) {
  throw ServiceError("invalid config patch: " + why);
}

// A number written with a fraction is stored as floating point and fails here, so 8080.0 is
// refused although its value is whole.
bool isWholeNumber(const nlohmann::json& value) {
  return value.is_number_integer() || value.is_number_unsigned();
}

// Parses `body`, refusing a member name that appears twice in one object: which one the core
// would take must not be a guess.
nlohmann::json parseWithoutRepeats(std::string_view body) {
  // One set of names per open object, indexed by nesting depth. The parser reports the outermost
  // object's start at depth 0 but its keys at depth 1, hence the minus one below. Clearing at each
  // start lets two sibling objects use the same name.
  std::vector<std::set<std::string>> seen;
  bool repeated = false;
  nlohmann::json::parser_callback_t callback = [&](int depth, nlohmann::json::parse_event_t event,
                                                   nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      seen.resize(static_cast<std::size_t>(depth) + 1);
      seen[static_cast<std::size_t>(depth)].clear();
    } else if (event == Event::key && depth >= 1) {
      auto& names = seen[static_cast<std::size_t>(depth) - 1];
      if (!names.insert(parsed.get<std::string>()).second)
        repeated = true;
    }
    return true;
  };
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body.begin(), body.end(), callback);
  } catch (const nlohmann::json::exception&) {
    refuse("not JSON");
  }
  if (repeated)
    refuse("a member appears twice");
  return value;
}

} // namespace

std::string rebuildConfigPatch(std::string_view body, bool lanCredentials) {
  const nlohmann::json request = parseWithoutRepeats(body);
  if (!request.is_object())
    refuse("not a JSON object");
  nlohmann::ordered_json patch = nlohmann::ordered_json::object();
  for (auto it = request.begin(); it != request.end(); ++it) {
    const std::string& name = it.key();
    const nlohmann::json& value = it.value();
    if (name == "mixed-port") {
      // An unsigned value beyond the signed range is also compared as unsigned, so the signed
      // conversion alone never decides the upper bound.
      if (!isWholeNumber(value) || value.get<long long>() < kLowestListenerPort ||
          value.get<long long>() > 65535 ||
          (value.is_number_unsigned() && value.get<unsigned long long>() > 65535)) {
        refuse("\"mixed-port\" must be a whole number from 1024 to 65535");
      }
      patch["mixed-port"] = value.get<int>();
    } else if (name == "allow-lan") {
      if (!value.is_boolean())
        refuse("\"allow-lan\" must be true or false");
      if (value.get<bool>() && !lanCredentials)
        refuse(kLanWithoutCredentialsText);
      patch["allow-lan"] = value.get<bool>();
    } else if (name == "mode") {
      if (!value.is_string() || (value != "rule" && value != "global" && value != "direct"))
        refuse("\"mode\" must be \"rule\", \"global\" or \"direct\"");
      patch["mode"] = value.get<std::string>();
    } else if (name == "tun") {
      // The size and contains checks come before the lookup, because indexing a const object by a
      // missing key is undefined.
      if (!value.is_object() || value.size() != 1 || !value.contains("enable") ||
          !value["enable"].is_boolean()) {
        refuse("\"tun\" must be an object with only \"enable\", true or false");
      }
      patch["tun"] = {{"enable", value["enable"].get<bool>()}};
    } else {
      refuse("\"" + name + "\" cannot be changed");
    }
  }
  return patch.dump();
}

} // namespace tovira::service
