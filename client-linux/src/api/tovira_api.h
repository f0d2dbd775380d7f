#pragma once

// `TOVIRAApi`: the one client of the service's HTTP API. Every route reaches the service
// through `_request`: the URL on the active API host, the fixed header set, a 15 s limit with
// one quiet resend after a broken TLS handshake, at most one resend on another healthy host
// when the transport failure allows it, and the service's JSON envelope turned into its data
// or a `TOVIRAApiError`. The route operations live in one source per area beside this one.
//
// Made once by the composition root, with the shared endpoint resolver when its base is a
// production base; used by the controller until `close`.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_settings.h"
#include "api/api_transport.h"
#include "base/async.h"
#include "base/date_time.h"
#include "base/http.h"
#include "base/json.h"
#include "base/loop.h"
#include "models/account_commerce_records.h"
#include "models/client_manifest.h"
#include "models/connection_review.h"
#include "models/device_identity.h"
#include "models/node_info.h"
#include "models/routing.h"
#include "models/traffic_snapshot.h"

namespace tovira {

// Where the request pipeline meets the endpoint resolver: the active host and failover.
class ApiHostFailover {
public:
  virtual ~ApiHostFailover() = default;
  // Finishes once the stored endpoint state has been read; never fails.
  virtual base::Task<void> ensureLoaded() = 0;
  virtual std::string activeHost() const = 0;
  // A built-in API host or one the signed list names.
  virtual bool isKnownApiHost(const std::string& host) const = 0;
  // A healthy host other than `failingHost`, or none; may switch the active host.
  virtual base::Task<std::optional<std::string>> failoverFrom(std::string failingHost) = 0;
  // Every API host of the signed list (empty without one).
  virtual std::vector<std::string> signedApiHosts() const = 0;
  // Loads, then refreshes the signed list when it is due; never fails.
  virtual base::Task<void> maintain() = 0;
};

using DeviceIdentityLoader = std::function<base::Task<ClientDeviceIdentity>()>;

struct TOVIRAApiOptions {
  ApiSettings settings = builtInApiSettings();
  // The configured base; empty means the production API base.
  std::string baseUrl{};
  // The process's one resolver; used only when the base is a production base.
  ApiHostFailover* resolver = nullptr;
  // Loads the stored device identity (once per `TOVIRAApi`, on first need).
  DeviceIdentityLoader loadDeviceIdentity{};
  // Time of the request limit and the handshake pause.
  base::Clock* clock = nullptr;
};

// The counters of one usage report; `recordedAt` is sent in UTC.
struct UsageReport {
  std::string deviceId{};
  std::int64_t downloadBytes = 0;
  std::string nodeName{};
  std::string nonce{};
  base::DateTime recordedAt{};
  std::string source{};
  std::int64_t uploadBytes = 0;
};

struct ApiRequestOptions {
  std::string method = "GET";
  std::optional<std::string> token{};
  std::optional<base::Json> body{};
  // The largest body the route accepts.
  std::size_t maxBodyBytes = 4 * 1024 * 1024;
};

class TOVIRAApi {
public:
  using SendFunction = std::function<base::Task<base::HttpResponse>(std::string url)>;

  static constexpr unsigned kRequestTimeoutMs = 15000;
  static constexpr unsigned kHandshakeRetryDelayMs = 250;
  // Bodies above this size are decoded off the main loop.
  static constexpr std::size_t kOffLoopDecodeBytes = 64 * 1024;
  // The node list and the manifest grow with the account's nodes.
  static constexpr std::size_t kLargeRouteBodyBytes = 64 * 1024 * 1024;

  explicit TOVIRAApi(TOVIRAApiOptions options = {});
  TOVIRAApi(const TOVIRAApi&) = delete;
  TOVIRAApi& operator=(const TOVIRAApi&) = delete;

  // Requests in flight fail, and so does every later request of this object.
  void close();
  // Starts loading the endpoint state and a due list refresh in the background.
  void startEndpointMaintenance();

  std::string baseUrl() const;
  std::string nodeCacheScope() const;
  const std::string& guestSessionId() const { return guestSessionId_; }
  const ApiSettings& settings() const { return settings_; }

  // --- node, manifest, traffic and routing routes (tovira_api_client_routes.cc) ---

  // Every page of the node list, merged by node id in first-seen order.
  base::Task<std::vector<NodeInfo>> fetchNodes(std::string token);
  base::Task<ClientManifest> fetchManifest(std::string token);
  base::Task<TrafficSnapshot> fetchLiveTraffic(std::string token);
  base::Task<void> reportUsage(std::string token, UsageReport report);
  base::Task<PortalContent> fetchPortalContent();
  base::Task<AccountRoutingSnapshot> fetchRoutingRules(std::string token);
  base::Task<RoutingRevisionInfo> fetchRoutingRulesRevision(std::string token,
                                                            std::int64_t knownRevision);
  base::Task<AccountRoutingSnapshot> upsertRoutingRule(std::string token, std::string domain,
                                                       RoutingAction action,
                                                       std::int64_t expectedRevision);
  base::Task<AccountRoutingSnapshot> moveRoutingRule(std::string token, std::int64_t ruleId,
                                                     RoutingAction action,
                                                     std::int64_t expectedRevision);
  base::Task<AccountRoutingSnapshot> deleteRoutingRule(std::string token, std::int64_t ruleId,
                                                       std::int64_t expectedRevision);
  base::Task<AccountRoutingSnapshot>
  setRoutingDefaultAction(std::string token, RoutingAction action, std::int64_t expectedRevision);
  base::Task<RoutingDomainPreview> previewRoutingDomain(std::string token, std::string input);

  // --- commerce: plans, quotes, wallet, invite, redeem, queued plans, shop orders and
  // feedback (tovira_api_shop.cc) ---

  // Public: sent without a token.
  base::Task<std::vector<PlanInfo>> fetchPlans();
  base::Task<std::vector<PaymentMethodInfo>> fetchPaymentMethods();
  base::Task<PlanCheckoutQuote> quotePlan(std::string token, std::string planId,
                                          std::int64_t months);
  base::Task<WalletInfo> fetchWallet(std::string token);
  base::Task<InviteInfo> fetchInvite(std::string token);
  // The redeemed plan's name, possibly empty.
  base::Task<std::string> redeemCode(std::string token, std::string code);
  base::Task<void> activateQueuedSubscription(std::string token, std::int64_t queueId);
  base::Task<void> refreshSubscription(std::string token);
  base::Task<OrderInfo> createOrder(std::string token, std::string planId, std::int64_t months,
                                    std::string quoteId, std::string source);
  base::Task<OrderPaymentInfo> payOrder(std::string token, std::int64_t orderId,
                                        std::string channel,
                                        std::int64_t expectedWalletAppliedCents);
  // Orders come back as the object the service sent.
  base::Task<base::Json> fetchOrder(std::string token, std::int64_t orderId);
  // An object without an order id when nothing is pending.
  base::Task<base::Json> fetchPendingOrder(std::string token);
  base::Task<base::Json> cancelOrder(std::string token, std::int64_t orderId);
  base::Task<void> submitClientFeedback(std::string token, ClientFeedbackSubmission submission);

  static std::vector<PlanPurchaseOption> _planPurchaseOptions(const base::Json& value);
  static std::vector<std::string> _planBenefits(const base::Json& plan);
  static std::optional<PlanCheckoutQuote> _planCheckoutQuoteFromJson(const base::Json& data);
  static std::optional<InviteRecordInfo> _inviteRecordFromJson(const base::Json& value);
  static std::optional<OrderInfo> _orderFromJson(const base::Json& data);
  static std::optional<OrderPaymentInfo> _orderPaymentFromJson(const base::Json& data);
  static std::string _requiredText(std::initializer_list<const base::Json*> values,
                                   const std::string& message);
  // A money value times 10^`shift` as a whole number, rounded half away from zero, read from
  // its decimal text so no binary fraction comes between the reply and the amount (shift 2
  // turns currency units into cents, shift 0 reads cents); none when it is not a number.
  static std::optional<std::int64_t> _decimalCents(const base::Json& value, int shift);
  // The feedback request's body.
  static base::Json _feedbackBody(const ClientFeedbackSubmission& submission);

  // --- strict readers of the route code (api_readers.cc); each raises a state error with
  // `message` ---

  static std::int64_t _requiredInt(const base::Json& value, const std::string& message);
  // Candidates: null pointers and JSON null stand for absent values.
  static std::int64_t _requiredInt64(std::initializer_list<const base::Json*> candidates,
                                     const std::string& message);
  static double _requiredDouble(const base::Json& value, const std::string& message);
  static std::optional<double> _nullableDouble(std::initializer_list<const base::Json*> candidates);
  static std::int64_t _firstInt64(std::initializer_list<const base::Json*> candidates);

  // --- the node list's readers (tovira_api_nodes.cc) ---

  static std::int64_t _clientNodesInt(const base::Json& page,
                                      std::initializer_list<std::string_view> keys);
  static std::optional<bool> _clientNodesBool(const base::Json& page,
                                              std::initializer_list<std::string_view> keys);
  static bool _clientNodesPageHasMore(const base::Json& page, std::int64_t current,
                                      std::int64_t size, std::int64_t count);
  static std::vector<NodeInfo> _parseClientNodesPage(const base::Json& page);
  static NodeInfo _nodeInfo(const base::Json& node, const base::Json& group);
  static std::string _nodeServer(const base::Json& node);
  static std::int64_t _nodePort(const base::Json& node);
  static std::string _nodeTier(const base::Json& node);
  static std::vector<std::string> _nodeTags(const base::Json& node);
  static std::int64_t _nodeLoadPercent(const base::Json& node);
  static bool _nodeAvailable(const base::Json& node, const std::string& status);
  static std::string _endpointHost(std::string_view text);
  static std::int64_t _endpointPort(std::string_view text);
  static void _validateClientManifestPayload(const base::Json& data);

  // --- the pipeline (library-internal; the route sources and tests use it) ---

  std::string _uri(const std::string& path) const;
  std::string _apiRootUri(const std::vector<std::pair<std::string, std::string>>& query) const;
  base::Task<base::HttpHeaders> _headers(std::optional<std::string> token = std::nullopt);
  base::Task<base::Json> _request(std::string path, ApiRequestOptions options = {});
  base::Task<base::HttpResponse> _withEndpointFailover(std::string url, std::string method,
                                                       SendFunction send);
  base::Task<base::HttpResponse>
  _retryApiHandshakeOnce(std::function<base::Task<base::HttpResponse>()> action);
  static base::Json _decodeApiEnvelope(std::string_view text);
  static std::string _firstText(std::initializer_list<const base::Json*> values,
                                std::string fallback = {});
  base::Task<ClientDeviceIdentity> _deviceIdentity();

private:
  base::Task<base::HttpResponse> sendOnce(std::string url, std::string method,
                                          base::HttpHeaders headers,
                                          std::optional<std::string> body,
                                          std::size_t maxBodyBytes);
  base::Task<base::HttpResponse> sendLimited(std::string url, std::string method,
                                             base::HttpHeaders headers,
                                             std::optional<std::string> body,
                                             std::size_t maxBodyBytes);
  static base::Task<base::Json> decodeEnvelopeOf(base::HttpResponse response);

  ApiSettings settings_;
  std::shared_ptr<base::HttpClient> client_;
  DeviceIdentityLoader loadDeviceIdentity_;
  std::optional<base::Task<ClientDeviceIdentity>> deviceIdentity_;
  std::string guestSessionId_;
  std::string configuredBase_;
  ApiHostFailover* resolver_ = nullptr;
  base::Clock* clock_;
};

} // namespace tovira
