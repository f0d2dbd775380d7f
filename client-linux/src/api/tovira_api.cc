/*
 * Turns one route call into one JSON value or one exception. A call first fixes its URL, headers
 * and encoded body, then passes through three nested layers: host failover outermost, then a time
 * limit with one handshake resend, then the single HTTP exchange. Only afterwards is the reply's
 * envelope decoded and its status judged, so an error status returned as a response never moves a
 * call to another host. The active host comes from the shared resolver when there is one,
 * otherwise from the configured base, and the device identity is loaded once and shared by later
 * calls.
 */
#include "api/tovira_api.h"

#include "api/api_hosts.h"
#include "base/crypto.h"
#include "base/worker.h"
#include "models/json_readers.h"
#include "models/tovira_api_error.h"

namespace tovira {

using base::HttpHeaders;
using base::HttpResponse;
using base::Json;
using base::Task;

namespace {

bool isSuccessStatus(int status) {
  return std::to_string(status).starts_with('2');
}

// The text form of an error field, trimmed; the fallback when it is missing.
std::string errorField(const Json& error, std::string_view key, const std::string& fallback) {
  const Json& value = detail::valueAt(error, key);
  if (value.is_null())
    return fallback;
  return detail::trimText(value.is_string() ? value.get_ref<const std::string&>()
                                            : detail::jsonText(value));
}

} // namespace

// The settings are moved into the member first, so the later initializers must read settings_ and
// not options.settings. The resolver, clock and preferences are plain pointers that this object
// does not own; they have to outlive it.
TOVIRAApi::TOVIRAApi(TOVIRAApiOptions options)
    : settings_(std::move(options.settings)), client_(createTOVIRAHttpClient(settings_)),
      loadDeviceIdentity_(std::move(options.loadDeviceIdentity)),
      guestSessionId_("gss_" + base::uuidV4()),
      configuredBase_(options.baseUrl.empty() ? settings_.productionApiBase()
                                              : std::move(options.baseUrl)),
      clock_(options.clock ? options.clock : &base::loopClock()),
      guestAccess_(std::move(options.guestAccess)),
      guestIdentitySources_(std::move(options.guestIdentitySources)),
      preferences_(options.preferences) {
  // With any other base the resolver stays null, which pins every call to the configured host:
  // baseUrl, maintenance and failover all test this pointer.
  if (isProductionApiBaseUrl(configuredBase_, settings_))
    resolver_ = options.resolver;
}

void TOVIRAApi::close() {
  client_->close();
}

void TOVIRAApi::startEndpointMaintenance() {
  if (resolver_)
    base::detach(resolver_->maintain(), "API endpoint maintenance");
}

std::string TOVIRAApi::baseUrl() const {
  if (resolver_)
    return apiBaseUrlForHost(resolver_->activeHost());
  return configuredBase_;
}

Task<HttpResponse> TOVIRAApi::getPublic(std::string url, HttpHeaders headers) {
  // Going straight to sendOnce skips the handshake resend, the failover and the envelope decoding.
  // The body cap is the default of ApiRequestOptions, 4 MiB.
  return sendOnce(std::move(url), "GET", std::move(headers), std::nullopt,
                  ApiRequestOptions{}.maxBodyBytes);
}

std::string TOVIRAApi::nodeCacheScope() const {
  // Starts from the configured base, not from baseUrl(), whose host can change with a failover
  // while the program runs.
  std::string base = configuredBase_;
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return normalizeApiPersistenceScope(
      base, settings_, resolver_ ? resolver_->signedApiHosts() : std::vector<std::string>{});
}

// The path must begin with "/": one trailing slash of the base is dropped, so a base ending in
// "/v1/" and the path "/nodes" join as "/v1/nodes".
std::string TOVIRAApi::_uri(const std::string& path) const {
  std::string base = baseUrl();
  if (!base.empty() && base.back() == '/')
    base.pop_back();
  return base + path;
}

std::string
TOVIRAApi::_apiRootUri(const std::vector<std::pair<std::string, std::string>>& query) const {
  std::string base = baseUrl();
  if (!base.empty() && base.back() == '/')
    base.pop_back();
  // G_URI_FLAGS_ENCODED leaves existing percent escapes as they are, here and in the build below,
  // so nothing is escaped twice.
  GUri* uri = g_uri_parse(base.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri)
    throw base::FormatError("invalid API base URL: " + base);
  std::string path = g_uri_get_path(uri);
  // The release check sits beside the versioned API, so the version segment is cut: "/api/v1"
  // becomes "/api" and then "/api/releases/check-update". A base whose path is only "/v1", or has
  // no path, falls back to "/api".
  if (path.ends_with("/v1/"))
    path.resize(path.size() - 4);
  else if (path.ends_with("/v1"))
    path.resize(path.size() - 3);
  if (path.empty())
    path = "/api";
  if (path.back() == '/')
    path.pop_back();
  path += "/releases/check-update";
  std::string queryText;
  for (const auto& [key, value] : query) {
    // Everything outside the unreserved characters is escaped, so an "&" or "=" inside a value
    // cannot split the query. GLib allocates both strings, which are freed after they are copied.
    gchar* k = g_uri_escape_string(key.c_str(), nullptr, FALSE);
    gchar* v = g_uri_escape_string(value.c_str(), nullptr, FALSE);
    queryText += (queryText.empty() ? "" : "&") + std::string(k) + "=" + v;
    g_free(k);
    g_free(v);
  }
  GUri* built = g_uri_build(G_URI_FLAGS_ENCODED, g_uri_get_scheme(uri), g_uri_get_userinfo(uri),
                            g_uri_get_host(uri), g_uri_get_port(uri), path.c_str(),
                            query.empty() ? nullptr : queryText.c_str(), nullptr);
  gchar* text = g_uri_to_string(built);
  std::string out = text;
  g_free(text);
  g_uri_unref(built);
  g_uri_unref(uri);
  return out;
}

Task<ClientDeviceIdentity> TOVIRAApi::_deviceIdentity() {
  // The task itself is stored, not its result, so calls that arrive while the first load is still
  // running join it and the loader runs at most once. A missing loader is stored as a failed task
  // in the same way.
  if (!deviceIdentity_) {
    deviceIdentity_ = loadDeviceIdentity_ ? loadDeviceIdentity_()
                                          : base::failedTask<ClientDeviceIdentity>(base::StateError(
                                                "device identity is not available"));
  }
  // Awaits a copy, because awaiting consumes its operand and the stored task must remain for later
  // callers.
  Task<ClientDeviceIdentity> identity = *deviceIdentity_;
  co_return co_await std::move(identity);
}

Task<HttpHeaders> TOVIRAApi::_headers(std::optional<std::string> token) {
  HttpHeaders headers{{"Content-Type", "application/json"}};
  if (token && !token->empty())
    headers.emplace_back("Authorization", "Bearer " + *token);
  std::optional<std::string_view> tokenView;
  // The view points into the token parameter, which the coroutine frame keeps alive.
  if (token)
    tokenView = *token;
  // The device named by the token wins over the stored identity; the identity is loaded only when
  // the token names none or there is no token.
  std::optional<std::string> deviceId = ClientDeviceIdentity::tokenDeviceId(tokenView);
  if (!deviceId)
    deviceId = (co_await _deviceIdentity()).deviceId;
  headers.emplace_back("X-Device-ID", *deviceId);
  co_return headers;
}

Json TOVIRAApi::_decodeApiEnvelope(std::string_view text) {
  Json decoded;
  try {
    decoded = base::parseJson(text);
  } catch (const base::FormatError& error) {
    // The decoder quotes the last bytes it read, which may be part of a token in a reply cut
    // short; the failure's text reaches logs and the screen, so the quote is left out.
    std::string message = error.message();
    if (auto quote = message.find("; last read:"); quote != std::string::npos)
      message.resize(quote);
    throw base::FormatError(message);
  }
  // Callers look up members by name without checking again, so arrays and bare values are refused
  // here.
  if (!decoded.is_object())
    throw base::StateError("invalid API response");
  return decoded;
}

std::string TOVIRAApi::_firstText(std::initializer_list<const Json*> values, std::string fallback) {
  return detail::_firstNonEmpty(values, std::move(fallback));
}

Task<HttpResponse> TOVIRAApi::sendOnce(std::string url, std::string method, HttpHeaders headers,
                                       std::optional<std::string> body, std::size_t maxBodyBytes) {
  base::HttpRequest request;
  request.url = settings_.connectUrl(url);
  request.headers = std::move(headers);
  // The verb by exact comparison; anything unknown is a GET with headers only.
  if (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE") {
    request.method = method;
    request.body = std::move(body);
  } else {
    request.method = "GET";
  }
  return sendWithBodyCap(client_, std::move(request), maxBodyBytes);
}

Task<HttpResponse> TOVIRAApi::sendLimited(std::string url, std::string method, HttpHeaders headers,
                                          std::optional<std::string> body,
                                          std::size_t maxBodyBytes) {
  // Captures copies, since the attempt may run twice and each run needs the whole request.
  auto attempt = [this, url, method, headers, body, maxBodyBytes] {
    return sendOnce(url, method, headers, body, maxBodyBytes);
  };
  // One limit spans both attempts and the pause between them. If the first handshake breaks after
  // 14900 ms, the 250 ms pause would end at 15150 ms, so the 15000 ms limit expires before the
  // resend.
  return base::withTimeout(_retryApiHandshakeOnce(attempt), kRequestTimeoutMs, *clock_);
}

// Only a broken handshake is repeated. It fails before the HTTP request is sent, so even a POST
// cannot be carried out twice by this resend. A second failure goes to the caller.
Task<HttpResponse> TOVIRAApi::_retryApiHandshakeOnce(std::function<Task<HttpResponse>()> action) {
  try {
    co_return co_await action();
  } catch (const base::HandshakeException&) {
    // A handshake that broke off often goes through a moment later; handled below, since a
    // wait cannot happen inside the handler.
  }
  co_await base::sleep(kHandshakeRetryDelayMs, *clock_);
  co_return co_await action();
}

Task<HttpResponse> TOVIRAApi::_withEndpointFailover(std::string url, std::string method,
                                                    SendFunction send) {
  if (!resolver_) {
    Task<HttpResponse> only = send(url);
    co_return co_await std::move(only);
  }
  // The URL was built before the stored endpoint state was necessarily read, so its host may be
  // outdated. It is replaced once the state is loaded, and only if it is a known API host.
  co_await resolver_->ensureLoaded();
  if (resolver_->isKnownApiHost(urlHost(url)))
    url = replaceUrlHost(url, resolver_->activeHost());
  std::exception_ptr failure;
  try {
    Task<HttpResponse> first = send(url);
    co_return co_await std::move(first);
  } catch (...) {
    // The failure is kept for use after the handler, because a coroutine cannot await inside a
    // catch block.
    failure = std::current_exception();
  }
  const ApiTransportFailure kind = classifyApiTransportFailure(failure);
  if (kind == ApiTransportFailure::none)
    std::rethrow_exception(failure);
  const std::string failingHost = urlHost(url);
  // Runs even for a call that may not be resent, since it may switch the active host and so help
  // later calls.
  Task<std::optional<std::string>> probing = resolver_->failoverFrom(failingHost);
  const std::optional<std::string> other = co_await std::move(probing);
  if (other && mayRetryApiCallAfterFailover(method, kind)) {
    const std::string otherUrl = replaceUrlHost(url, *other);
    Task<HttpResponse> second = send(otherUrl);
    co_return co_await std::move(second);
  }
  // Without a permitted resend the caller gets the first failure, not one about the search for
  // another host.
  std::rethrow_exception(failure);
}

Task<Json> TOVIRAApi::decodeEnvelopeOf(HttpResponse response) {
  std::string contentType = response.header("Content-Type").value_or("");
  // A body of exactly 65536 bytes is still decoded here; one byte more goes to a worker, so that a
  // long parse does not hold up the main loop.
  if (response.body.size() <= kOffLoopDecodeBytes)
    co_return _decodeApiEnvelope(base::decodeHttpBody(response.body, contentType));
  // Named locals, not temporaries inside the awaited expression: GCC 12 destroys such
  // temporaries of a coroutine twice.
  std::function<Json()> decode = [body = std::move(response.body),
                                  contentType = std::move(contentType)] {
    return _decodeApiEnvelope(base::decodeHttpBody(body, contentType));
  };
  Task<Json> decoded = base::runOnWorker<Json>(std::move(decode));
  co_return co_await std::move(decoded);
}

Task<Json> TOVIRAApi::_request(std::string path, ApiRequestOptions options) {
  const std::string url = _uri(path);
  // Calls are made in statements of their own and then awaited: GCC 12 destroys temporaries
  // of an awaited expression's arguments twice.
  Task<HttpHeaders> headerTask = _headers(options.token);
  HttpHeaders headers = co_await std::move(headerTask);
  std::optional<std::string> body;
  if (options.body)
    body = base::encodeJson(*options.body);
  const std::string method = options.method;
  const std::size_t maxBodyBytes = options.maxBodyBytes;
  // Each host tried gets its own sendLimited call, so the time limit starts afresh after a
  // failover.
  SendFunction send = [this, method, headers, body, maxBodyBytes](std::string target) {
    return sendLimited(std::move(target), method, headers, body, maxBodyBytes);
  };
  Task<HttpResponse> sending = _withEndpointFailover(url, method, std::move(send));
  HttpResponse response = co_await std::move(sending);
  // Read now, because the response is moved into the decoder below.
  const int status = response.status;
  const std::string statusText = std::to_string(status);

  std::optional<Json> envelope;
  std::exception_ptr decodeFailure;
  try {
    Task<Json> decoding = decodeEnvelopeOf(std::move(response));
    envelope = co_await std::move(decoding);
  } catch (...) {
    decodeFailure = std::current_exception();
  }
  if (decodeFailure) {
    // An unreadable body matters only on success. With an error status, such as a 502 carrying an
    // HTML page, the status is the useful fact and becomes the error "HTTP 502".
    if (status >= 200 && status <= 299)
      std::rethrow_exception(decodeFailure);
    throw TOVIRAApiError(statusText, "HTTP " + statusText, "", status);
  }

  const Json& success = detail::valueAt(*envelope, "success");
  // Both the status and a boolean true are required: a 200 reply with "success": false, or with
  // the number 1, ends as an error. Missing data yields JSON null, which suits routes that return
  // nothing.
  if (isSuccessStatus(status) && success.is_boolean() && success.get<bool>()) {
    auto data = envelope->find("data");
    co_return data == envelope->end() ? Json() : std::move(*data);
  }
  const Json& error = detail::valueAt(*envelope, "error");
  if (error.is_object()) {
    throw TOVIRAApiError(errorField(error, "code", statusText),
                         errorField(error, "message", statusText), errorField(error, "detail", ""),
                         status);
  }
  // Stands in for absent members and must live until the throw below has read it through the
  // pointers.
  const Json missing;
  const Json* message = envelope->contains("message") ? &(*envelope)["message"] : &missing;
  const Json* detailValue = envelope->contains("detail") ? &(*envelope)["detail"] : &missing;
  // Reached when "error" is not an object. A 403 reply with "error": "denied" gives code "403" and
  // message "denied"; "message" is tried next, then the status text.
  throw TOVIRAApiError(statusText, _firstText({&error, message}, statusText),
                       _firstText({detailValue}), status);
}

} // namespace tovira
