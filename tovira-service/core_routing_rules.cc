/*
 * Drives the `ip` program to clear the core's priority range: each family's rules are listed as
 * JSON, filtered by priority and deleted one by one. A failed listing counts as no rules and a
 * failed deletion is ignored, so trouble with one family does not stop the other.
 */
#include "tovira-service/core_routing_rules.h"

#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

namespace tovira::service {

namespace {

constexpr int kFirstPriority = 9000;
constexpr int kLastPriority = 9010;

// Runs `argv` and gives its standard output; nullopt when it could not run or failed.
std::optional<std::string> run(const std::vector<std::string>& argv) {
  // The pointers borrow the strings of `argv`, which outlive this synchronous call.
  std::vector<char*> pointers;
  for (const auto& arg : argv)
    pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, pointers.data(), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
                    &out, nullptr, &status, nullptr)) {
    return std::nullopt;
  }
  std::string text = out ? out : "";
  g_free(out);
  // A successful spawn only means the program ran; a nonzero exit is caught here.
  if (!g_spawn_check_wait_status(status, nullptr))
    return std::nullopt;
  return text;
}

const char* ipProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0)
      return path;
  }
  return nullptr;
}

// The priorities of the core's rules of one family, one entry per rule.
std::vector<int> corePriorities(const char* ip, const char* family) {
  std::vector<int> priorities;
  const auto listing = run({ip, family, "-j", "rule", "show"});
  if (!listing)
    return priorities;
  // With exceptions turned off, malformed JSON gives a discarded value, which is no array and so
  // yields no priorities.
  const auto rules = nlohmann::json::parse(*listing, nullptr, false);
  if (!rules.is_array())
    return priorities;
  for (const auto& rule : rules) {
    if (!rule.is_object() || !rule.contains("priority") || !rule["priority"].is_number_integer())
      continue;
    const int priority = rule["priority"].get<int>();
    if (priority >= kFirstPriority && priority <= kLastPriority)
      priorities.push_back(priority);
  }
  return priorities;
}

} // namespace

void removeCoreRoutingRules() {
  if (::geteuid() != 0)
    return;
  const char* ip = ipProgram();
  if (!ip)
    return;
  for (const char* family : {"-4", "-6"}) {
    // One deletion removes one rule, so two rules at 9001 take two passes, one for each entry.
    for (const int priority : corePriorities(ip, family)) {
      (void)run({ip, family, "rule", "del", "priority", std::to_string(priority)});
    }
  }
}

} // namespace tovira::service
