/*
 * Looks for another active VPN by asking NetworkManager first and, only if that names none, the
 * kernel through the ip tool. A kernel link counts when it is a tun or WireGuard device that is up
 * and its routes take all traffic of one address family, through a table that traffic really
 * reaches. The parsing functions work on plain text and keep no state, while the coroutines run
 * the tools and hand their output over. A tool that fails adds nothing to the picture.
 */
#include "runtime/linux_external_vpn_detector.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"

namespace tovira {

namespace {

constexpr unsigned kToolLimitMs = 2000;
// Our own TUN device; compared without regard to case.
constexpr std::string_view kOwnDevice = "tovira";

// Text that is not a JSON array gives an empty list, so a failed query reads like one without
// entries. Elements that are not objects are dropped, because the users of the list look keys up
// in them.
std::vector<base::Json> records(const std::string& output) {
  std::vector<base::Json> result;
  const auto parsed = base::tryParseJson(output);
  if (!parsed || !parsed->is_array())
    return result;
  for (const auto& element : *parsed)
    if (element.is_object())
      result.push_back(element);
  return result;
}

// Gives one text form for strings, numbers and absent keys. A number 254 becomes "254", and an
// absent key reads "null", just as a JSON null does, which tableKey relies on.
std::string textOf(const base::Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end())
    return "null";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// Folds the numbers of the built-in tables into their names, so a route and a rule match even if
// one says 254 and the other "main". An entry without a table belongs to main.
std::string tableKey(const base::Json& object) {
  const std::string text = textOf(object, "table");
  if (text == "null" || text == "254")
    return "main";
  if (text == "253")
    return "default";
  if (text == "255")
    return "local";
  return text;
}

bool listContains(const base::Json& object, const char* key, const char* value) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array())
    return false;
  return std::any_of(found->begin(), found->end(),
                     [&](const base::Json& item) { return item.is_string() && item == value; });
}

bool broadRule(const base::Json& rule) {
  // An absent address counts as any address. One given as a prefix that is not the whole range
  // narrows the rule, which then does not count as broad.
  auto anyAddress = [&](const char* key) {
    const auto found = rule.find(key);
    if (found == rule.end())
      return true;
    const std::string text = found->is_string() ? found->get<std::string>() : found->dump();
    return text == "all" || text == "0.0.0.0/0" || text == "::/0";
  };
  if (!anyAddress("src") || !anyAddress("dst"))
    return false;
  const auto negated = rule.find("not");
  // iproute2 prints an inverted rule as `"not": null`; a boolean true is taken as well.
  const bool inverted = negated != rule.end() &&
                        (negated->is_null() || (negated->is_boolean() && negated->get<bool>()));
  const bool marked = rule.contains("fwmark");
  // Accepts a rule with neither a mark nor an inversion, or with both: "not fwmark X" takes all
  // traffic without the mark, a usual way for a tunnel to exempt its own packets. A mark alone
  // covers only the marked packets.
  if (marked != inverted)
    return false;
  // iproute2 prints a uidrange as "uid_start" and "uid_end", and a port range likewise as
  // "sport_start" and "sport_end" (or "dport_..."); a single port as "sport" or "dport".
  for (const char* key :
       {"iif", "oif", "uidrange", "uid_start", "uid_end", "ipproto", "sport", "sport_start",
        "sport_end", "dport", "dport_start", "dport_end", "suppress_prefixlength"})
    if (rule.contains(key))
      return false;
  return true;
}

bool routesEverything(const std::set<std::string>& destinations) {
  auto has = [&](const char* d) { return destinations.count(d) > 0; };
  return has("default") || has("0.0.0.0/0") || has("::/0") ||
         (has("0.0.0.0/1") && has("128.0.0.0/1")) || (has("::/1") && has("8000::/1"));
}

bool familyConflict(const std::string& device, const std::vector<base::Json>& routes,
                    const std::vector<base::Json>& rules) {
  std::vector<std::string> order;
  std::map<std::string, std::set<std::string>> tables;
  for (const auto& route : routes) {
    if (textOf(route, "dev") != device)
      continue;
    // A route without a type is taken as unicast. Others, such as local or broadcast entries, do
    // not carry general traffic to the device.
    if (route.contains("type") && textOf(route, "type") != "unicast")
      continue;
    if (listContains(route, "flags", "linkdown"))
      continue;
    const std::string key = tableKey(route);
    // The main and default tables are taken as reached without looking at the rules. Any other
    // table counts only if a broad rule leads to it, since its routes have no effect otherwise.
    if (key != "main" && key != "default") {
      const bool reached = std::any_of(rules.begin(), rules.end(), [&](const base::Json& rule) {
        return tableKey(rule) == key && broadRule(rule);
      });
      if (!reached)
        continue;
    }
    if (!tables.count(key))
      order.push_back(key);
    // Destinations are gathered per table, so two halves that sit in different tables are not
    // added up into a full route.
    tables[key].insert(textOf(route, "dst"));
  }
  return std::any_of(order.begin(), order.end(),
                     [&](const std::string& key) { return routesEverything(tables[key]); });
}

// Tools answer in the C locale, within 2 s.
base::RunOptions toolOptions() {
  base::RunOptions options;
  options.timeoutMs = kToolLimitMs;
  // nmcli translates its state words, and nmcliConflict compares them with the English
  // "activated".
  options.environment.emplace("LC_ALL", std::string("C"));
  return options;
}

} // namespace

namespace detail {

std::optional<std::string> nmcliConflict(const std::string& output) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos)
      end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (true) {
      const std::size_t colon = line.find(':', from);
      parts.push_back(
          line.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
      if (colon == std::string::npos)
        break;
      from = colon + 1;
    }
    // A line must split into exactly type, device and state. A blank line gives a single part and
    // is skipped.
    if (parts.size() != 3 || base::trimText(parts[2]) != "activated")
      continue;
    const std::string type = base::lowerText(base::trimView(parts[0]));
    const std::string device = base::trimText(parts[1]);
    if (base::lowerText(device) == kOwnDevice)
      continue;
    // "wireguard:wg0:activated" gives "wg0". With no device, or "--" in its place, the type is
    // returned instead, so that a conflict is never reported as empty text.
    if (type == "vpn" || type == "wireguard")
      return !device.empty() && device != "--" ? device : type;
  }
  return std::nullopt;
}

std::optional<std::string> kernelConflict(const std::string& links, const std::string& routes4,
                                          const std::string& routes6, const std::string& rules4,
                                          const std::string& rules6) {
  const auto routeRecords4 = records(routes4);
  const auto routeRecords6 = records(routes6);
  const auto ruleRecords4 = records(rules4);
  const auto ruleRecords6 = records(rules6);
  // The first link that meets all conditions is the answer. The cheap tests on the link come
  // first, and the routes are searched only for a tunnel that is up.
  for (const auto& link : records(links)) {
    const auto name = link.find("ifname");
    if (name == link.end() || !name->is_string())
      continue;
    const std::string device = name->get<std::string>();
    if (device.empty() || base::lowerText(device) == kOwnDevice)
      continue;
    if (!listContains(link, "flags", "UP"))
      continue;
    const auto info = link.find("linkinfo");
    if (info == link.end() || !info->is_object())
      continue;
    const std::string kind = textOf(*info, "info_kind");
    if (kind != "tun" && kind != "wireguard")
      continue;
    // Each family is judged with its own routes and rules, and one is enough: a VPN that takes
    // over only IPv6 is a conflict too.
    if (familyConflict(device, routeRecords4, ruleRecords4) ||
        familyConflict(device, routeRecords6, ruleRecords6))
      return device;
  }
  return std::nullopt;
}

} // namespace detail

base::Task<std::optional<std::string>>
LinuxExternalVpnDetector::_output(std::string tool, std::vector<std::string> arguments) {
  // The tool and its arguments are taken by value, so the coroutine owns them and they stay valid
  // across its suspensions.
  std::vector<std::string> argv{std::move(tool)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  try {
    const auto result = co_await base::runProcess(std::move(argv), toolOptions());
    if (!result.succeeded())
      co_return std::nullopt;
    co_return result.stdoutText;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

base::Task<std::optional<std::string>> LinuxExternalVpnDetector::activeConflict() const {
  std::vector<std::string> nmcli{"--terse",           "--escape",   "no",   "--fields",
                                 "TYPE,DEVICE,STATE", "connection", "show", "--active"};
  const auto nm = co_await _output("nmcli", std::move(nmcli));
  if (auto conflict = detail::nmcliConflict(nm.value_or("")))
    co_return conflict;
  // The five kernel queries run at the same time.
  const std::vector<std::vector<std::string>> kernelQueries{
      {"-json", "-details", "link", "show"},
      {"-json", "-4", "route", "show", "table", "all"},
      {"-json", "-6", "route", "show", "table", "all"},
      {"-json", "-4", "rule", "show"},
      {"-json", "-6", "rule", "show"}};
  std::vector<base::Task<std::optional<std::string>>> queries;
  for (const auto& arguments : kernelQueries)
    queries.push_back(_output("ip", arguments));
  const auto outputs = co_await base::whenAll(std::move(queries));
  co_return detail::kernelConflict(outputs[0].value_or(""), outputs[1].value_or(""),
                                   outputs[2].value_or(""), outputs[3].value_or(""),
                                   outputs[4].value_or(""));
}

// The device name found is used only as a yes or no; the exception carries its own fixed text.
base::Task<void> LinuxExternalVpnDetector::requireNoConflict() {
  const auto conflict = co_await activeConflict();
  if (conflict)
    throw LinuxExternalVpnConflictException();
}

} // namespace tovira
