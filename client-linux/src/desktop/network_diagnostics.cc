/*
 * Runs the network checks and gives each result as text, or throws when a check fails. Both HTTP
 * checks share one path: they normalize the URL, build a list of targets and let curl try them in
 * turn until one answers, and differ only in curl's proxy arguments and the label. The DNS check
 * asks GLib's resolver without blocking, and the route check runs the `ip` program and trims its
 * output. The methods are const and keep no result between calls.
 */
#include "desktop/network_diagnostics.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <gio/gio.h>

#include "base/errors.h"
#include "base/gio_async.h"
#include "base/process.h"
#include "base/text.h"
#include "base/tool_output.h"
#include "models/client_settings.h"
#include "models/diagnostic_http_url.h"
#include "models/runtime_error.h"

namespace tovira {

namespace {

// Accepts only text that is a number as a whole: `from_chars` stops at the first other character,
// so "204x" fails the end test, and a value too large for 64 bits fails through `ec`.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, value);
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end)
    return std::nullopt;
  return value;
}

} // namespace

DefaultNetworkDiagnostics::DefaultNetworkDiagnostics(std::string curlProgram,
                                                     std::chrono::milliseconds timeout,
                                                     std::vector<std::string> probeUrls,
                                                     std::string ipProgram)
    : curlProgram_(std::move(curlProgram)), timeout_(timeout), probeUrls_(std::move(probeUrls)),
      ipProgram_(std::move(ipProgram)) {}

std::vector<std::string> DefaultNetworkDiagnostics::builtInProbeUrls() {
  return {ClientSettings::kDefaultHealthProbeUrl, "http://www.gstatic.com/generate_204",
          "http://connectivitycheck.gstatic.com/generate_204"};
}

// The caller's URL comes first, so it is tried before the general probes. Duplicates are compared
// after normalization, so a URL that equals a probe is not tried twice.
std::vector<std::string>
DefaultNetworkDiagnostics::diagnosticHttpProbeTargets(std::string_view url) const {
  std::vector<std::string> targets;
  auto add = [&](std::string_view candidate) {
    std::string normalized = diagnosticHttpUrlFromInput(candidate);
    if (std::find(targets.begin(), targets.end(), normalized) == targets.end())
      targets.push_back(std::move(normalized));
  };
  add(url);
  for (const auto& probe : probeUrls_)
    add(probe);
  return targets;
}

base::Task<std::string> DefaultNetworkDiagnostics::checkHttpViaProxy(std::string url,
                                                                     int port) const {
  const std::string normalized = diagnosticHttpUrlFromInput(url);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  // An empty bypass list: no host escapes the proxy, whatever the environment says.
  base::Task<std::string> checking = _checkHttpWithCurl(
      normalized, {"--noproxy", "", "--proxy", proxy}, "via 127.0.0.1:" + std::to_string(port));
  co_return co_await checking;
}

base::Task<std::string> DefaultNetworkDiagnostics::checkHttpViaTun(std::string url) const {
  const std::string normalized = diagnosticHttpUrlFromInput(url);
  // The "*" makes curl ignore proxies named in the environment, so the request follows the
  // system's own routes.
  base::Task<std::string> checking = _checkHttpWithCurl(normalized, {"--noproxy", "*"}, "via TUN");
  co_return co_await checking;
}

// One answering target is enough. Only when all have failed does it throw, with each host and its
// reason in the order tried, joined by " | ".
base::Task<std::string>
DefaultNetworkDiagnostics::_checkHttpWithCurl(std::string url, std::vector<std::string> leading,
                                              std::string label) const {
  std::vector<std::string> failures;
  for (const std::string& target : diagnosticHttpProbeTargets(url)) {
    try {
      base::Task<std::string> probing = _checkSingleHttpWithCurl(target, leading, label);
      // The wait has to be inside the `try`: a failed probe throws here, is noted below, and the
      // loop goes on to the next target.
      co_return co_await probing;
    } catch (...) {
      failures.push_back(diagnosticHttpUrlHost(target) + ": " +
                         formatRuntimeError(std::current_exception()));
    }
  }
  std::string joined;
  for (const auto& failure : failures)
    joined += (joined.empty() ? "" : " | ") + failure;
  throw base::StateError("HTTP probes failed: " + joined);
}

base::Task<std::string> DefaultNetworkDiagnostics::_checkSingleHttpWithCurl(
    std::string target, std::vector<std::string> leading, std::string label) const {
  // The same limit bounds the connection and the whole transfer, but for one target only; a check
  // whose targets all time out takes about that long for each of them.
  const std::string seconds = std::to_string(base::toolTimeoutSeconds(timeout_));
  std::vector<std::string> argv{curlProgram_};
  argv.insert(argv.end(), leading.begin(), leading.end());
  // The body is thrown away and `--write-out` prints the status code, so standard output holds
  // just the number parsed below.
  for (const char* argument :
       {"--silent", "--show-error", "--connect-timeout", seconds.c_str(), "--max-time",
        seconds.c_str(), "--output", "/dev/null", "--write-out", "%{http_code}", target.c_str()})
    argv.emplace_back(argument);
  base::ProcessResult run;
  try {
    // curl's own limits bound the run.
    base::Task<base::ProcessResult> running = base::runProcess(argv);
    run = co_await running;
  } catch (const base::ProcessError& error) {
    throw base::StateError("HTTP probe could not start " + curlProgram_ + ": " + error.message());
  }
  if (run.exitCode != 0 || run.signal != 0)
    throw base::StateError("HTTP probe " + base::toolExitMessage(curlProgram_, run));
  const auto status = wholeNumber(base::trimView(run.stdoutText));
  if (!status)
    throw base::StateError("HTTP probe returned no HTTP status");
  // curl prints 000 when it got no HTTP response, which is refused here. A 404 or 500 passes,
  // since it still shows that a server answered; 204 through the tunnel gives "HTTP 204 via TUN".
  if (*status < 100 || *status > 599)
    throw base::StateError("HTTP probe returned " + std::to_string(*status));
  co_return "HTTP " + std::to_string(*status) + " " + label;
}

base::Task<std::string> DefaultNetworkDiagnostics::checkDns(std::string host) const {
  // `g_resolver_get_default` hands over a reference, which `adopt` takes without adding another.
  // Held in this frame, it keeps `raw` valid across the wait.
  auto resolver = base::GObjectRef<GResolver>::adopt(g_resolver_get_default());
  GResolver* raw = resolver.get();
  auto result = co_await base::gioAsync([&](GAsyncReadyCallback ready, gpointer data) {
    g_resolver_lookup_by_name_async(raw, host.c_str(), nullptr, ready, data);
  });
  GError* error = nullptr;
  GList* addresses = g_resolver_lookup_by_name_finish(raw, result.get(), &error);
  // On failure the finish call returns no list, so throwing here leaves nothing to free.
  base::throwIfError(error);
  std::string joined;
  std::size_t taken = 0;
  // Addresses past the limit are left out of the text, but the whole list is freed after the loop.
  for (GList* item = addresses; item != nullptr && taken < kMaxDnsAddresses;
       item = item->next, ++taken) {
    gchar* text = g_inet_address_to_string(G_INET_ADDRESS(item->data));
    joined += (joined.empty() ? "" : ", ") + std::string(text);
    g_free(text);
  }
  g_resolver_free_addresses(addresses);
  co_return joined.empty() ? std::string("No DNS records") : joined;
}

base::Task<std::string> DefaultNetworkDiagnostics::checkRouteTable() const {
  // "table all" also shows routes outside the main table, and "-4" limits the output to IPv4.
  base::Task<base::ProcessResult> running =
      base::runProcess({ipProgram_, "-4", "route", "show", "table", "all"});
  const base::ProcessResult run = co_await running;
  if (run.exitCode == 0 && run.signal == 0) {
    std::string table = formatLinuxRouteTableForDiagnostics(run.stdoutText);
    co_return table.empty() ? std::string("Route command exit 0") : table;
  }
  // Standard error is preferred for the reason; standard output stands in when it is blank.
  const std::string errorText = base::trimText(run.stderrText);
  const std::string summary = detail::_diagnosticProcessErrorSummary(
      errorText.empty() ? base::trimText(run.stdoutText) : errorText);
  throw base::StateError("Route command exit " + std::to_string(run.exitCode) +
                         (summary.empty() ? std::string() : ": " + summary));
}

// Drops blank lines and trailing blanks but keeps leading ones, so the indentation of continued
// routes survives.
std::string formatLinuxRouteTableForDiagnostics(std::string_view output) {
  std::string joined;
  std::size_t kept = 0;
  for (std::string_view line : base::splitLines(output)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (base::trimView(line).empty())
      continue;
    // The count is compared before it grows: with a limit of 2, the third line that is not blank
    // ends the loop. Blank lines never reach this test and use up none of the limit.
    if (kept++ == DefaultNetworkDiagnostics::kMaxRouteLines)
      break;
    if (!joined.empty())
      joined += "\n";
    joined += line;
  }
  return joined;
}

namespace detail {

std::string _diagnosticProcessErrorSummary(std::string_view output) {
  return base::toolErrorSummary(output);
}

} // namespace detail

} // namespace tovira
