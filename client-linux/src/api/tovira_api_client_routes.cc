// The manifest, live traffic, usage report, portal content and routing-rule routes.

#include <algorithm>

#include "api/tovira_api.h"
#include "base/worker.h"
#include "models/json_readers.h"

namespace tovira {

using base::Json;
using base::Task;
using detail::valueAt;
using detail::valueAtFirst;

namespace {

constexpr const char* kInvalidManifest = "invalid client manifest response";
constexpr const char* kInvalidLiveTraffic = "invalid live traffic response";

// Manifests this large are validated and read off the main loop.
constexpr std::size_t kOffLoopManifestNodes = 200;

// Validation has to come first, because the move hands the contents of data to the manifest. The
// function works only on its argument, which lets fetchManifest run it on either the main loop or
// a worker.
ClientManifest readManifest(Json data) {
  TOVIRAApi::_validateClientManifestPayload(data);
  return ClientManifest::fromJson(std::move(data));
}

} // namespace

// Checks the least a manifest needs before ClientManifest reads it. Each check made here reports
// the same error text, so callers cannot tell from the message which part was wrong.
void TOVIRAApi::_validateClientManifestPayload(const Json& data) {
  if (!data.is_object())
    throw base::StateError(kInvalidManifest);
  const Json& defaults = valueAt(data, "defaults");
  const Json& nodes = valueAt(data, "nodes");
  // The presence of the key decides, not its value: "proxyGroups": null still hides proxy_groups
  // and is then refused by the array test below.
  const Json& groups =
      data.contains("proxyGroups") ? valueAt(data, "proxyGroups") : valueAt(data, "proxy_groups");
  if (!defaults.is_object() || !nodes.is_array() || !groups.is_array())
    throw base::StateError(kInvalidManifest);
  const Json& mixedPort = valueAtFirst(defaults, {"mixedPort", "mixed_port"});
  // The port must be positive: 7890 passes, 0 and -1 do not.
  if (_requiredInt(mixedPort, kInvalidManifest) <= 0)
    throw base::StateError(kInvalidManifest);
  const Json& subscription = valueAt(data, "subscription");
  const Json none;
  const bool subscriptionObject = subscription.is_object();
  const std::string accessMessage =
      _firstText({&valueAt(data, "accessMessage"), &valueAt(data, "access_message"),
                  subscriptionObject ? &valueAt(subscription, "accessMessage") : &none,
                  subscriptionObject ? &valueAt(subscription, "access_message") : &none});
  // An access message excuses a manifest without usable nodes, so "nodes": [] passes when a
  // message is there to show. Without one, at least one entry must be readable. The search stops
  // at the first such entry, so broken entries beside it do not fail the manifest.
  if (accessMessage.empty()) {
    const bool anyNode = std::any_of(nodes.begin(), nodes.end(), [](const Json& node) {
      return ManifestNode::fromJson(node).has_value();
    });
    if (!anyNode)
      throw base::StateError(kInvalidManifest);
  }
  // This check stands outside the access message exception: a manifest with a message still needs
  // one readable group.
  const bool anyGroup = std::any_of(groups.begin(), groups.end(), [](const Json& group) {
    return ManifestProxyGroup::fromJson(group).has_value();
  });
  if (!anyGroup)
    throw base::StateError(kInvalidManifest);
}

Task<ClientManifest> TOVIRAApi::fetchManifest(std::string token) {
  Task<Json> reply =
      _request("/client/manifest", {.token = token, .maxBodyBytes = kLargeRouteBodyBytes});
  Json data = co_await std::move(reply);
  // The validator repeats this test, but the choice of thread below already looks inside data and
  // needs an object.
  if (!data.is_object())
    throw base::StateError(kInvalidManifest);
  const Json& nodes = valueAt(data, "nodes");
  // 199 nodes are read right here and 200 go to the worker. A value that is not an array also
  // takes this branch, where the validator throws. The nodes reference points into data, so it
  // must not be used after either move.
  if (!nodes.is_array() || nodes.size() < kOffLoopManifestNodes)
    co_return readManifest(std::move(data));
  // The lambda owns the reply, so nothing is shared with the loop while it is parsed. It is
  // mutable because it moves that reply out, which also means it can be run only once.
  std::function<ClientManifest()> read = [data = std::move(data)]() mutable {
    return readManifest(std::move(data));
  };
  Task<ClientManifest> manifest = base::runOnWorker<ClientManifest>(std::move(read));
  co_return co_await std::move(manifest);
}

Task<TrafficSnapshot> TOVIRAApi::fetchLiveTraffic(std::string token) {
  Task<Json> reply = _request("/client/live-traffic", {.token = token});
  Json data = co_await std::move(reply);
  if (!data.is_object())
    throw base::StateError(kInvalidLiveTraffic);
  TrafficSnapshot snapshot;
  // The names run from the most specific to the shortest, and the same order is kept for upload so
  // that both directions are read alike.
  snapshot.down = _requiredInt64({&valueAt(data, "linkDownBytesPerSec"),
                                  &valueAt(data, "link_down_bytes_per_sec"), &valueAt(data, "down"),
                                  &valueAt(data, "download")},
                                 kInvalidLiveTraffic);
  snapshot.up =
      _requiredInt64({&valueAt(data, "linkUpBytesPerSec"), &valueAt(data, "link_up_bytes_per_sec"),
                      &valueAt(data, "up"), &valueAt(data, "upload")},
                     kInvalidLiveTraffic);
  co_return snapshot;
}

Task<void> TOVIRAApi::reportUsage(std::string token, UsageReport report) {
  std::string deviceId = detail::trimText(report.deviceId);
  if (deviceId.empty()) {
    // The device id is taken from the report, then from the token, then from the stored identity.
    // Only the last step suspends, so it is reached only when the others give nothing. The view
    // borrows from token, which the coroutine frame keeps alive.
    const std::optional<std::string_view> tokenView(token);
    if (auto claim = ClientDeviceIdentity::tokenDeviceId(tokenView))
      deviceId = *claim;
    else
      deviceId = (co_await _deviceIdentity()).deviceId;
  }
  // Negative counts become 0 before the sum, so the total always matches the two parts sent: -5 up
  // and 100 down are reported as 0, 100 and 100.
  const std::int64_t upload = std::max<std::int64_t>(0, report.uploadBytes);
  const std::int64_t download = std::max<std::int64_t>(0, report.downloadBytes);
  Json body = {
      {"node_name", report.nodeName},
      {"source", report.source},
      {"device_id", deviceId},
      {"upload_bytes", upload},
      {"download_bytes", download},
      {"total_bytes", upload + download},
      {"recorded_at", report.recordedAt.toUtc().toIso8601String()},
  };
  const std::string nonce = detail::trimText(report.nonce);
  // A blank nonce leaves the key out altogether instead of sending an empty string.
  if (!nonce.empty())
    body["nonce"] = nonce;
  Task<Json> sent =
      _request("/client/usage/report", {.method = "POST", .token = token, .body = std::move(body)});
  co_await std::move(sent);
}

// The one route in this group that sends no token, so it can be called before sign-in.
Task<PortalContent> TOVIRAApi::fetchPortalContent() {
  Task<Json> reply = _request("/portal-content");
  Json data = co_await std::move(reply);
  co_return PortalContent::fromJson(data);
}

Task<AccountRoutingSnapshot> TOVIRAApi::fetchRoutingRules(std::string token) {
  Task<Json> reply = _request("/me/routing-rules", {.token = token});
  Json data = co_await std::move(reply);
  co_return AccountRoutingSnapshot::fromJson(data);
}

Task<RoutingRevisionInfo> TOVIRAApi::fetchRoutingRulesRevision(std::string token,
                                                               std::int64_t knownRevision) {
  // The revision is an integer, so it can be joined to the query without escaping: 12 gives
  // "?knownRevision=12".
  const std::string path =
      "/me/routing-rules/revision?knownRevision=" + std::to_string(knownRevision);
  Task<Json> reply = _request(path, {.token = token});
  Json data = co_await std::move(reply);
  co_return RoutingRevisionInfo::fromJson(data);
}

// Like the other three edits below, this sends the revision the caller's change is based on and
// returns a fresh snapshot, which should replace the caller's copy so that the next edit carries a
// current revision. The domain is sent as given; previewRoutingDomain is the call that has it
// normalized.
Task<AccountRoutingSnapshot> TOVIRAApi::upsertRoutingRule(std::string token, std::string domain,
                                                          RoutingAction action,
                                                          std::int64_t expectedRevision) {
  Json body = {
      {"domain", domain}, {"action", action.apiValue()}, {"expectedRevision", expectedRevision}};
  Task<Json> reply = _request("/me/routing-rules/rules",
                              {.method = "POST", .token = token, .body = std::move(body)});
  Json data = co_await std::move(reply);
  co_return AccountRoutingSnapshot::fromJson(data);
}

// The rule is named by its id in the path and only its action is sent, so this call cannot change
// the domain.
Task<AccountRoutingSnapshot> TOVIRAApi::moveRoutingRule(std::string token, std::int64_t ruleId,
                                                        RoutingAction action,
                                                        std::int64_t expectedRevision) {
  Json body = {{"action", action.apiValue()}, {"expectedRevision", expectedRevision}};
  const std::string path = "/me/routing-rules/rules/" + std::to_string(ruleId);
  Task<Json> reply = _request(path, {.method = "PATCH", .token = token, .body = std::move(body)});
  Json data = co_await std::move(reply);
  co_return AccountRoutingSnapshot::fromJson(data);
}

Task<AccountRoutingSnapshot> TOVIRAApi::deleteRoutingRule(std::string token, std::int64_t ruleId,
                                                          std::int64_t expectedRevision) {
  // The revision travels in the body even for DELETE, so the body must not be dropped as
  // redundant.
  Json body = {{"expectedRevision", expectedRevision}};
  const std::string path = "/me/routing-rules/rules/" + std::to_string(ruleId);
  Task<Json> reply = _request(path, {.method = "DELETE", .token = token, .body = std::move(body)});
  Json data = co_await std::move(reply);
  co_return AccountRoutingSnapshot::fromJson(data);
}

Task<AccountRoutingSnapshot> TOVIRAApi::setRoutingDefaultAction(std::string token,
                                                                RoutingAction action,
                                                                std::int64_t expectedRevision) {
  // Applies to the account's default and not to a single rule, hence no rule id or domain.
  Json body = {{"action", action.apiValue()}, {"expectedRevision", expectedRevision}};
  Task<Json> reply = _request("/me/routing-rules/preferences",
                              {.method = "PUT", .token = token, .body = std::move(body)});
  Json data = co_await std::move(reply);
  co_return AccountRoutingSnapshot::fromJson(data);
}

// Sends the raw input and carries no expectedRevision, unlike the edits above, so it can be called
// without holding a snapshot.
Task<RoutingDomainPreview> TOVIRAApi::previewRoutingDomain(std::string token, std::string input) {
  Json body = {{"input", input}};
  Task<Json> reply = _request("/me/routing-rules/normalize",
                              {.method = "POST", .token = token, .body = std::move(body)});
  Json data = co_await std::move(reply);
  co_return RoutingDomainPreview::fromJson(data);
}

} // namespace tovira
