/*
 * Answers which service hosts are in use and turns that into browser links. ApiEndpoints asks the
 * resolver when it has one and otherwise answers from the settings or with an empty list.
 * TOVIRALinks takes its site address from there on each call through _webBaseUrl, so a failover
 * changes the next link built. The open methods first build a URI, then hand it to the launcher
 * or, for payment pages, to the payment page opener when one was given. Text from outside is
 * validated before anything is launched.
 */
#include "api/api_endpoints.h"

#include <algorithm>

#include <glib.h>

#include "api/api_endpoint_resolver.h"
#include "api/api_hosts.h"
#include "base/errors.h"
#include "base/process.h"
#include "base/text.h"

namespace tovira {

namespace {

constexpr std::size_t kHandoffTicketLength = 43;

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Callers append paths that begin with "/", so a slash left here would give "//downloads".
std::string withoutTrailingSlash(std::string url) {
  if (!url.empty() && url.back() == '/')
    url.pop_back();
  return url;
}

// `base` resolved against a reference ("/downloads?view=versions").
std::optional<std::string> resolveAgainst(const std::string& base, const std::string& reference) {
  // G_URI_FLAGS_ENCODED keeps percent escapes as written; without it GLib decodes them and the
  // printed URL could differ from the input. The returned string belongs to this function and is
  // released with g_free after copying.
  gchar* resolved =
      g_uri_resolve_relative(base.c_str(), reference.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!resolved)
    return std::nullopt;
  std::string out = resolved;
  g_free(resolved);
  return out;
}

// Gives a task that already carries the error, for methods that are not coroutines and so would
// otherwise throw at the call instead of at the await.
base::Task<void> failed(std::exception_ptr error) {
  base::Completion<void> done;
  done.fail(std::move(error));
  return done.task();
}

} // namespace

// The resolver is held as a plain pointer and never deleted here, so it has to outlive this object
// and its copies, including the one inside TOVIRALinks.
ApiEndpoints::ApiEndpoints(ApiSettings settings, const ApiEndpointResolver* resolver)
    : settings_(std::move(settings)), resolver_(resolver) {}

std::string ApiEndpoints::activeApiHost() const {
  return resolver_ ? resolver_->activeHost() : normalizeEndpointHost(settings_.productionApiHost());
}

std::vector<std::string> ApiEndpoints::candidateApiHosts() const {
  return resolver_ ? resolver_->candidateHosts() : settings_.builtInApiHosts();
}

std::vector<std::string> ApiEndpoints::signedApiHosts() const {
  return resolver_ ? resolver_->signedApiHosts() : std::vector<std::string>{};
}

std::vector<std::string> ApiEndpoints::signedWebsiteHosts() const {
  return resolver_ ? resolver_->signedWebsiteHosts() : std::vector<std::string>{};
}

std::vector<std::string> ApiEndpoints::effectiveWebsiteHosts() const {
  return resolver_ ? resolver_->effectiveWebsiteHosts() : std::vector<std::string>{};
}

// No extra hosts are passed, so the base is compared with the built-in API hosts alone; hosts from
// the signed list do not influence the answer.
bool ApiEndpoints::failoverAllowed() const {
  return isProductionApiBaseUrl(settings_.productionApiBase(), settings_);
}

std::string ApiEndpoints::websiteBaseUrl() const {
  const std::string active = activeApiHost();
  const std::vector<std::string> signedWebsites = signedWebsiteHosts();
  if (active.starts_with("api.")) {
    const std::string domain = active.substr(4);
    const auto& domains = settings_.serviceDomains;
    if (std::find(domains.begin(), domains.end(), domain) != domains.end() ||
        contains(signedWebsites, "www." + domain)) {
      return "https://www." + domain;
    }
  }
  if (const auto effective = effectiveWebsiteHosts(); !effective.empty())
    return "https://" + effective.front();
  if (!signedWebsites.empty())
    return "https://" + signedWebsites.front();
  return settings_.builtInWebsite();
}

bool ApiEndpoints::isOfficialDownloadHost(std::string_view raw) const {
  const std::string host = normalizeEndpointHost(raw);
  if (host.empty())
    return false;
  if (toviraBuiltInFamilyOf(host, settings_))
    return true;
  return contains(signedApiHosts(), host) || contains(signedWebsiteHosts(), host);
}

std::optional<std::string> toviraBuiltInFamilyOf(std::string_view raw,
                                                 const ApiSettings& settings) {
  const std::string host = normalizeEndpointHost(raw);
  if (host.empty())
    return std::nullopt;
  for (const auto& domain : settings.serviceDomains) {
    // The added dot makes the suffix match stop at a label boundary: "cdn.tovira.example" belongs
    // to "tovira.example", while "nottovira.example" does not.
    if (host == domain || host.ends_with("." + domain))
      return domain;
  }
  return std::nullopt;
}

TOVIRALinks::TOVIRALinks(ApiEndpoints endpoints, Launcher launcher,
                         PaymentPageOpener paymentPageOpener)
    : endpoints_(std::move(endpoints)), launcher_(std::move(launcher)),
      paymentPageOpener_(std::move(paymentPageOpener)) {
  // An empty std::function throws when called, so the default is filled in here and _openUri can
  // call launcher_ without a check. An empty paymentPageOpener_ is kept, since openPaymentPage
  // tests for it.
  if (!launcher_) {
    launcher_ = [](const std::string& url) { base::startDetached({"xdg-open", url}); };
  }
}

std::string TOVIRALinks::_webBaseUrl() const {
  if (endpoints_.failoverAllowed())
    return withoutTrailingSlash(endpoints_.websiteBaseUrl());
  return withoutTrailingSlash(endpoints_.settings().builtInWebsite());
}

std::string TOVIRALinks::downloadCenterUri() const {
  return _webBaseUrl() + "/downloads";
}

std::string TOVIRALinks::websiteUri() const {
  return _webBaseUrl();
}

std::string TOVIRALinks::releaseNotesUri() const {
  return resolveAgainst(websiteUri(), "/downloads?view=versions")
      .value_or(_webBaseUrl() + "/downloads?view=versions");
}

std::string TOVIRALinks::privacyPolicyUri() const {
  return _webBaseUrl() + "/privacy/";
}

std::string TOVIRALinks::accountDeletionInfoUri() const {
  return _webBaseUrl() + "/delete-account/";
}

std::string TOVIRALinks::browserHandoffUri(std::string_view raw) const {
  const std::string ticket = base::trimText(raw);
  // g_ascii_isalnum ignores the locale, so non-ASCII letters are refused. The accepted characters
  // need no escaping, which is why the ticket can be appended to the URL as it is; "=" padding is
  // refused.
  const bool valid = ticket.size() == kHandoffTicketLength &&
                     std::all_of(ticket.begin(), ticket.end(),
                                 [](char c) { return g_ascii_isalnum(c) || c == '_' || c == '-'; });
  if (!valid)
    throw base::StateError("invalid browser handoff ticket");
  // Browsers do not send the part after "#" in HTTP requests, so the ticket must stay behind it.
  return _webBaseUrl() + "/app/#/auth/handoff?ticket=" + ticket;
}

std::string TOVIRALinks::webUriFromUrl(std::string_view raw) const {
  const std::string text = base::trimText(raw);
  const bool hasScheme = g_uri_peek_scheme(text.c_str()) != nullptr;
  if (!hasScheme && text.starts_with('/')) {
    if (auto resolved = resolveAgainst(_webBaseUrl(), text))
      return *resolved;
    throw base::StateError("invalid web url");
  }
  // Parses absolute URLs only, so a text such as "downloads", with neither a scheme nor a leading
  // slash, is rejected here.
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri)
    throw base::StateError("invalid web url");
  const std::string scheme = base::asciiLower(g_uri_get_scheme(uri));
  const char* host = g_uri_get_host(uri);
  // The host pointer belongs to uri, so this test must be finished before g_uri_unref. The throw
  // waits until after the release so that a rejected URL does not leak.
  const bool usable =
      (scheme == "http" || scheme == "https") && host && !base::trimView(host).empty();
  gchar* printed = g_uri_to_string(uri);
  std::string out = printed;
  g_free(printed);
  g_uri_unref(uri);
  if (!usable)
    throw base::StateError("invalid web url");
  return out;
}

std::string TOVIRALinks::paymentPageUri(std::string_view text) const {
  const std::string url = webUriFromUrl(text);
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  // The scheme is lowered before comparing because "HTTPS" is equally valid. A null uri makes the
  // whole test false, so the getters are not reached with it.
  const bool plain = uri && base::asciiLower(g_uri_get_scheme(uri)) == "https" &&
                     g_uri_get_userinfo(uri) == nullptr;
  if (uri)
    g_uri_unref(uri);
  if (!plain)
    throw base::StateError("Payment unavailable");
  return url;
}

// The URL is taken by value so that the coroutine frame owns it however long the task waits; this
// object must also live until the body has run, because it reads launcher_.
base::Task<void> TOVIRALinks::_openUri(std::string url) {
  launcher_(url);
  co_return;
}

base::Task<void> TOVIRALinks::openDownloadCenter() {
  return _openUri(downloadCenterUri());
}

base::Task<void> TOVIRALinks::openReleaseNotes() {
  return _openUri(releaseNotesUri());
}

base::Task<void> TOVIRALinks::openPrivacyPolicy() {
  return _openUri(privacyPolicyUri());
}

base::Task<void> TOVIRALinks::openAccountDeletionInfo() {
  return _openUri(accountDeletionInfoUri());
}

base::Task<void> TOVIRALinks::openBrowserHandoff(std::string ticket) {
  // This is not a coroutine, so an invalid ticket would throw straight at the caller; the catch
  // moves that error into the returned task, as the coroutine openPaymentPage does by itself.
  try {
    return _openUri(browserHandoffUri(ticket));
  } catch (...) {
    return failed(std::current_exception());
  }
}

base::Task<void> TOVIRALinks::openPaymentPage(std::string url) {
  const std::string page = paymentPageUri(url);
  if (!paymentPageOpener_) {
    base::Task<void> opening = _openUri(page);
    co_await std::move(opening);
    co_return;
  }
  base::Task<void> opening = paymentPageOpener_(page);
  co_await std::move(opening);
}

} // namespace tovira
