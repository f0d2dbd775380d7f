/*
 * Asks three public lookup services which IP address and location they see for this machine,
 * either directly over HTTP or through a proxy on a local port with curl. Each source joins an
 * address and its headers with the parser for that service's format. A run starts one query per
 * source and waits for all of them together. Parsers throw on a body they cannot use; the query
 * around them turns that, like a network failure, into a result with an error text, so one failing
 * service does not hide the others' answers.
 */
#include "nodes/ip_test_service.h"

#include <memory>
#include <utility>

#include <gio/gio.h>
#include <glib.h>

#include "base/errors.h"
#include "base/gobject_ref.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/tool_output.h"
#include "models/runtime_error.h"
#include "nodes/country_codes.h"

namespace tovira {

namespace {

constexpr std::string_view kLocationSeparator = " · ";

using Parser = IpTestResult (*)(std::string_view, std::int64_t);

// Empty parts are skipped together with their separator, so a service that leaves out the region
// gives "DE · Berlin" and not two separators in a row.
std::string joinNonEmpty(std::initializer_list<std::string> parts, std::string_view separator) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty())
      continue;
    if (!joined.empty())
      joined += separator;
    joined += part;
  }
  return joined;
}

// Accepts IPv4 and IPv6 literals and refuses host names, since GLib only parses the text and looks
// nothing up. The wrapper takes over the new reference and releases it on return.
bool isIpAddress(const std::string& text) {
  if (text.empty())
    return false;
  auto address =
      base::GObjectRef<GInetAddress>::adopt(g_inet_address_new_from_string(text.c_str()));
  return address.get() != nullptr;
}

// The address, location and country code stay empty and the error is set. Successful results carry
// no error, so its presence tells the two apart.
IpTestResult failedResult(std::string_view source, std::int64_t elapsedMs, std::string error) {
  return IpTestResult{std::string(source), "", "", elapsedMs, std::move(error), ""};
}

} // namespace

// `parse` must fit the format that `url` answers with. It gets the body and the elapsed
// milliseconds, and reports an unusable body by throwing.
struct DefaultIpTestService::Source {
  std::string label;
  std::string url;
  base::HttpHeaders extraHeaders;
  Parser parse;
};

IpTestEndpoints IpTestEndpoints::publicServices() {
  return {"https://ipinfo.io/json",
          "https://api.ip.sb/geoip",
          "https://www.cloudflare.com/cdn-cgi/trace",
          {}};
}

// Trims and upper-cases before the lookup, so " de " gives "DE". Null and codes that are not
// assigned give an empty text, so callers get either a known code or nothing.
std::string normalizeIpTestCountryCode(const Json& value) {
  if (value.is_null())
    return {};
  const std::string code = base::upperText(base::trimView(detail::jsonText(value)));
  return isAssignedCountryCode(code) ? code : std::string();
}

IpTestResult parseCloudflareResult(std::string_view body, std::int64_t elapsedMs) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Searches from the end, so when a key occurs twice the later line wins.
  auto find = [&pairs](std::string_view key) -> std::string {
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
      if (it->first == key)
        return it->second;
    }
    return {};
  };
  for (std::string_view line : base::splitLines(body)) {
    const std::size_t equals = line.find('=');
    // Lines without "=" or with nothing before it are skipped. The split is at the first "=", so a
    // value may contain further ones.
    if (equals == std::string_view::npos || equals == 0)
      continue;
    pairs.emplace_back(base::trimText(line.substr(0, equals)),
                       base::trimText(line.substr(equals + 1)));
  }
  const std::string ip = find("ip");
  if (ip.empty())
    throw base::FormatError("Missing IP address");
  // The same text is used twice: as received in the location shown to the user, and normalized as
  // the country code. An unassigned code therefore still shows in the location while the code
  // field stays empty.
  const std::string loc = find("loc");
  return IpTestResult{std::string(DefaultIpTestService::kCloudflareLabel),
                      ip,
                      joinNonEmpty({loc, find("colo")}, kLocationSeparator),
                      elapsedMs,
                      std::nullopt,
                      normalizeIpTestCountryCode(Json(loc))};
}

IpTestResult parseIpSbResult(std::string_view body, std::int64_t elapsedMs) {
  using namespace detail;
  const auto document = base::tryParseJson(body);
  if (!document || !document->is_object()) {
    throw base::FormatError("Invalid " + std::string(DefaultIpTestService::kGeoIpLabel) +
                            " response");
  }
  // The address is taken only when the JSON value is a string. Any other type ends up as an empty
  // text, which the address check below refuses.
  const Json& ipValue = valueAt(*document, "ip");
  const std::string ip = ipValue.is_string() ? trimText(ipValue.get<std::string>()) : "";
  if (!isIpAddress(ip))
    throw base::FormatError("Missing or invalid IP address");
  std::string asn = textAt(*document, "asn");
  // Brings both spellings to one form: "13335" becomes "AS13335", and "AS13335" stays as it is.
  if (!asn.empty() && !asn.starts_with("AS"))
    asn = "AS" + asn;
  std::string organisation;
  // The first of these keys with a non-empty text names the organisation, so their order is the
  // order of preference.
  for (const char* key : {"asn_organization", "organization", "isp"}) {
    organisation = textAt(*document, key);
    if (!organisation.empty())
      break;
  }
  const std::string asnText = joinNonEmpty({asn, organisation}, " ");
  // The shown country falls back to the "country" text when there is no code. The code field of
  // the result does not: it is read from "country_code" alone and stays empty in that case.
  std::string country = textAt(*document, "country_code");
  if (country.empty())
    country = textAt(*document, "country");
  return IpTestResult{
      std::string(DefaultIpTestService::kGeoIpLabel),
      ip,
      joinNonEmpty({country, textAt(*document, "region"), textAt(*document, "city"), asnText},
                   kLocationSeparator),
      elapsedMs,
      std::nullopt,
      normalizeIpTestCountryCode(valueAt(*document, "country_code"))};
}

// For this service "country" serves both as the shown text and as the source of the country code.
// Only the address is required; other missing fields shorten the location.
IpTestResult parseIpInfoResult(std::string_view body, std::int64_t elapsedMs) {
  using namespace detail;
  const auto document = base::tryParseJson(body);
  if (!document || !document->is_object())
    throw base::FormatError("Invalid IPinfo response");
  const std::string ip = textAt(*document, "ip");
  if (ip.empty())
    throw base::FormatError("Missing IP address");
  return IpTestResult{std::string(DefaultIpTestService::kIpInfoLabel),
                      ip,
                      joinNonEmpty({textAt(*document, "country"), textAt(*document, "region"),
                                    textAt(*document, "city"), textAt(*document, "org")},
                                   kLocationSeparator),
                      elapsedMs,
                      std::nullopt,
                      normalizeIpTestCountryCode(valueAt(*document, "country"))};
}

namespace detail {

std::string _ipTestProcessErrorSummary(std::string_view errorOutput) {
  return base::toolErrorSummary(errorOutput);
}

std::int64_t _timeoutSecondsForCurl(std::chrono::milliseconds timeout) {
  return base::toolTimeoutSeconds(timeout);
}

std::vector<std::string> curlArguments(const std::string& program, int proxyPort,
                                       std::int64_t timeoutSeconds, const std::string& url,
                                       const base::HttpHeaders& extraHeaders) {
  const std::string seconds = std::to_string(timeoutSeconds);
  // "--fail" makes curl exit with an error on HTTP statuses from 400 up, so an error page is not
  // parsed as an answer. "--silent" drops the progress meter and "--show-error" keeps the error
  // message. The connection phase and the whole run get the same limit in seconds.
  std::vector<std::string> argv = {program,
                                   "--noproxy",
                                   "",
                                   "--proxy",
                                   "http://127.0.0.1:" + std::to_string(proxyPort),
                                   "--silent",
                                   "--show-error",
                                   "--fail",
                                   "--connect-timeout",
                                   seconds,
                                   "--max-time",
                                   seconds,
                                   "--header",
                                   "Cache-Control: no-cache"};
  // Each header becomes an option and a value of its own, such as "--header" and "Accept:
  // application/json".
  for (const auto& [name, value] : extraHeaders) {
    argv.push_back("--header");
    argv.push_back(name + ": " + value);
  }
  argv.push_back(url);
  return argv;
}

} // namespace detail

namespace {

// The arguments are taken by value because a coroutine keeps its own copies while it is suspended;
// references could outlive what they refer to. The clock is only pointed to and must live until
// the query ends.
base::Task<IpTestResult> queryDirectly(std::string label, std::string url,
                                       base::HttpHeaders extraHeaders, Parser parse,
                                       std::shared_ptr<base::HttpClient> client, unsigned timeoutMs,
                                       base::Clock* clock) {
  const std::int64_t startedMs = clock->nowMs();
  std::string error;
  try {
    base::HttpRequest request;
    request.url = std::move(url);
    request.headers = {{"Cache-Control", "no-cache"}};
    request.headers.insert(request.headers.end(), extraHeaders.begin(), extraHeaders.end());
    request.timeoutMs = timeoutMs;
    const base::HttpResponse response = co_await client->send(std::move(request));
    // Measured before parsing, so a successful result reports the time of the request alone.
    const std::int64_t elapsedMs = clock->nowMs() - startedMs;
    // Thrown inside the `try`, so a status outside 200 to 299 takes the same way as a network
    // failure: 503 gives a failed result whose error is made from "HTTP 503".
    if (response.status < 200 || response.status > 299)
      throw base::Exception("HTTP " + std::to_string(response.status));
    // The parser runs inside the `try` as well, so a malformed body becomes a failed result
    // instead of leaving the coroutine.
    co_return parse(response.text(), elapsedMs);
  } catch (...) {
    error = formatRuntimeError(std::current_exception());
  }
  co_return failedResult(label, clock->nowMs() - startedMs, std::move(error));
}

// Follows the same pattern as `queryDirectly`, with a curl process in place of the HTTP client.
// The measured time therefore includes starting and ending that process.
base::Task<IpTestResult> queryThroughCurl(std::string label, std::vector<std::string> argv,
                                          Parser parse, base::Clock* clock) {
  const std::int64_t startedMs = clock->nowMs();
  std::string error;
  try {
    // curl's own limits are the only bound on the run.
    const base::ProcessResult run = co_await base::runProcess(argv);
    const std::int64_t elapsedMs = clock->nowMs() - startedMs;
    // Output is parsed only after a normal end with code 0. Partial output from a failed or killed
    // run is dropped, and the message describes how the run ended.
    if (run.exitCode == 0 && run.signal == 0)
      co_return parse(run.stdoutText, elapsedMs);
    throw base::Exception(base::toolExitMessage(argv.front(), run));
  } catch (...) {
    error = formatRuntimeError(std::current_exception());
  }
  co_return failedResult(label, clock->nowMs() - startedMs, std::move(error));
}

} // namespace

// The clock is kept by reference, so it must outlive the service and the queries started from it.
DefaultIpTestService::DefaultIpTestService(std::string curlProgram,
                                           std::chrono::milliseconds timeout,
                                           IpTestEndpoints endpoints, base::Clock& clock)
    : curlProgram_(std::move(curlProgram)), timeout_(timeout), endpoints_(std::move(endpoints)),
      clock_(clock) {}

// Built anew for each run from the configured endpoints, so direct and proxied runs ask the same
// addresses with the same extra headers and parsers.
std::vector<DefaultIpTestService::Source> DefaultIpTestService::sources() const {
  return {
      {std::string(kIpInfoLabel), endpoints_.ipInfoUrl, {}, &parseIpInfoResult},
      {std::string(kGeoIpLabel),
       endpoints_.geoIpUrl,
       {{"Accept", "application/json"}, {"User-Agent", "TOVIRA/1.0"}},
       &parseIpSbResult},
      {std::string(kCloudflareLabel), endpoints_.cloudflareUrl, {}, &parseCloudflareResult},
  };
}

// Without a port the queries go out directly; with one they go through the proxy on that port.
// This is no coroutine itself: it hands back the task of the chosen path.
base::Task<std::vector<IpTestResult>> DefaultIpTestService::queryAll(std::optional<int> proxyPort) {
  if (proxyPort)
    return queryThroughProxy(*proxyPort);
  return queryDirect();
}

base::Task<std::vector<IpTestResult>> DefaultIpTestService::queryDirect() {
  base::HttpClientOptions options;
  options.extraRootCertificates = endpoints_.extraRootCertificates;
  options.trustSystemRoots = endpoints_.trustSystemRoots;
  // One client serves all the queries of a run. Each query holds a share of it, so the client
  // exists as long as any query still uses it.
  auto client = std::make_shared<base::HttpClient>(options);
  std::vector<base::Task<IpTestResult>> queries;
  for (auto& source : sources()) {
    // `clock_` is a reference, so its address is that of the clock itself and not of a member of
    // this service.
    queries.push_back(queryDirectly(source.label, source.url, source.extraHeaders, source.parse,
                                    client, static_cast<unsigned>(timeout_.count()), &clock_));
  }
  std::vector<IpTestResult> results;
  // The queries turn their own request and parse failures into results, so this path is for what
  // the waiting itself throws. The client is closed on both ways out.
  try {
    results = co_await base::whenAll(std::move(queries));
  } catch (...) {
    client->close();
    throw;
  }
  client->close();
  co_return results;
}

base::Task<std::vector<IpTestResult>> DefaultIpTestService::queryThroughProxy(int port) {
  // Converted once, so the curl runs of one test share the same limit.
  const std::int64_t seconds = detail::_timeoutSecondsForCurl(timeout_);
  std::vector<base::Task<IpTestResult>> queries;
  for (auto& source : sources()) {
    queries.push_back(queryThroughCurl(
        source.label,
        detail::curlArguments(curlProgram_, port, seconds, source.url, source.extraHeaders),
        source.parse, &clock_));
  }
  co_return co_await base::whenAll(std::move(queries));
}

} // namespace tovira
