#pragma once

// `ApiEndpoints`: which API host is active, which hosts the service has named, where its website
// is, and whether a host belongs to the service (the release updater downloads only from
// official hosts). `TOVIRALinks`: pages of that website opened in the user's browser, always on
// the website that belongs to the API host in use.
//
// Both read the process's one endpoint resolver when there is one and fall back to the built-in
// settings otherwise; neither keeps state of its own. The composition root makes them with the
// resolver it made; the controller and the release updater use them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_settings.h"
#include "base/async.h"

namespace tovira {

class ApiEndpointResolver;

class ApiEndpoints {
public:
  // `resolver` may be null (no production API client yet).
  ApiEndpoints(ApiSettings settings, const ApiEndpointResolver* resolver);

  std::string activeApiHost() const;
  std::vector<std::string> candidateApiHosts() const;
  std::vector<std::string> signedApiHosts() const;
  std::vector<std::string> signedWebsiteHosts() const;
  std::vector<std::string> effectiveWebsiteHosts() const;
  bool failoverAllowed() const;
  // The website that belongs to the active API host.
  std::string websiteBaseUrl() const;
  // A host of a built-in domain family (any subdomain), or one the signed list names exactly.
  bool isOfficialDownloadHost(std::string_view host) const;
  const ApiSettings& settings() const { return settings_; }

private:
  ApiSettings settings_;
  const ApiEndpointResolver* resolver_;
};

// The built-in service domain that `host` is or lies under; none otherwise.
std::optional<std::string> toviraBuiltInFamilyOf(std::string_view host,
                                                 const ApiSettings& settings);

class TOVIRALinks {
public:
  // Starts the browser on a URL; "xdg-open" detached by default.
  using Launcher = std::function<void(const std::string& url)>;
  // Shows a payment page; the composition root binds it to the runner's payment window.
  // Without one, payment pages open in the browser like other links.
  using PaymentPageOpener = std::function<base::Task<void>(std::string url)>;

  explicit TOVIRALinks(ApiEndpoints endpoints, Launcher launcher = {},
                       PaymentPageOpener paymentPageOpener = {});

  base::Task<void> openDownloadCenter();
  base::Task<void> openReleaseNotes();
  base::Task<void> openPrivacyPolicy();
  base::Task<void> openAccountDeletionInfo();
  base::Task<void> openBrowserHandoff(std::string ticket);
  // Opens `paymentPageUri(url)`; fails with its error before anything is opened.
  base::Task<void> openPaymentPage(std::string url);

  std::string downloadCenterUri() const;
  std::string websiteUri() const;
  std::string releaseNotesUri() const;
  std::string privacyPolicyUri() const;
  std::string accountDeletionInfoUri() const;
  // Fails with "invalid browser handoff ticket" unless the trimmed ticket is 43 URL-safe
  // Base64 characters; the ticket travels in the URL's fragment.
  std::string browserHandoffUri(std::string_view ticket) const;
  // A website path ("/downloads") on the website, or an http(s) URL with a host unchanged;
  // anything else fails with "invalid web url".
  std::string webUriFromUrl(std::string_view text) const;
  // `webUriFromUrl`, kept only over https and without user information in the URL (a page
  // that could be read or rewritten on the way, or that carries credentials, is never shown);
  // anything else fails with "Payment unavailable".
  std::string paymentPageUri(std::string_view text) const;

private:
  std::string _webBaseUrl() const;
  base::Task<void> _openUri(std::string url);

  ApiEndpoints endpoints_;
  Launcher launcher_;
  PaymentPageOpener paymentPageOpener_;
};

} // namespace tovira
