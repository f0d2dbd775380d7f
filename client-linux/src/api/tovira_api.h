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
#include "api/guest_access.h"
#include "api/guest_authorization.h"
#include "base/async.h"
#include "base/date_time.h"
#include "base/http.h"
#include "base/json.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "models/account_commerce_records.h"
#include "models/auth_state.h"
#include "models/client_manifest.h"
#include "models/connection_review.h"
#include "models/device_identity.h"
#include "models/node_info.h"
#include "models/routing.h"
#include "models/tovira_api_error.h"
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
  // --- guest access, offline data and activation telemetry ---
  // The trusted guest-signing key and proof tag, the guest identity's sources and the
  // preferences store the guest monitoring context and event markers live in (none: no
  // installation id is sent and events are not recorded).
  GuestAccessSettings guestAccess = builtInGuestAccessSettings();
  GuestIdentitySources guestIdentitySources{};
  base::Prefs* preferences = nullptr;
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
  // One GET of a public route whose answer is not the API's envelope (the ticker's messages,
  // which views fetch themselves): this client's trust and host addresses, no token, no retry,
  // the body capped like an API answer. The caller reads the status and body.
  base::Task<base::HttpResponse> getPublic(std::string url, base::HttpHeaders headers);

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

  // --- account, messages, share links, devices and release check (tovira_api_account.cc,
  // tovira_api_messages.cc, tovira_api_release.cc) ---

  static constexpr const char* kClientVersion = GuestAccessIdentity::kClientVersion;
  // `_firstText` of the values under `keys`, tried in order.
  static std::string _firstTextAt(const base::Json& object,
                                  std::initializer_list<std::string_view> keys);

  // Sign-in and registration (tovira_api_sign_in.cc): the device description carries a new
  // guest proof each time; an older service that refuses its monitoring fields gets the request
  // once more without them.
  base::Task<AuthSession> login(std::string account, std::string password, std::string code);
  base::Task<AuthSession> loginRevokingDevice(std::string account, std::string password,
                                              std::string code, std::string revokeDeviceId);
  struct RegisterInput {
    std::string code{};
    std::string email{};
    std::string invite{};
    std::string password{};
  };
  base::Task<AuthSession> registerAccount(RegisterInput input);
  base::Task<base::Json> _deviceBody(bool includeMonitoring);
  base::Task<base::Json> _loginBody(std::string account, std::string password, std::string code,
                                    bool includeMonitoring);
  // Sends through the guest compatibility rule, then reads the user with the new token.
  base::Task<AuthSession> _authenticate(std::string path,
                                        std::function<base::Task<base::Json>(bool)> buildBody);

  // The account routes. Tokens and passwords travel only in request bodies and headers: no
  // failure text or log line carries them.
  base::Task<void> sendAuthCode(std::string email, std::string purpose);
  base::Task<RegistrationEmailStatus> checkRegistrationEmail(std::string email);
  base::Task<void> resetPassword(std::string code, std::string email, std::string newPassword);
  // The renewed session's user holds only id and e-mail (`userIsPartial`).
  base::Task<AuthSession> refreshToken(std::string refreshToken);
  base::Task<void> logout(std::string accessToken);
  base::Task<void> changePassword(std::string token, std::string currentPassword,
                                  std::string newPassword);
  base::Task<void> deleteAccount(std::string token, std::string password);
  base::Task<std::string> createBrowserHandoff(std::string token, std::string targetPath);
  base::Task<UserInfo> fetchCurrentUser(std::string token);

  static base::Json accountDeletionRequestBody(const std::string& password);
  static AuthSession _authSessionFromLoginData(const base::Json& data);
  static UserInfo _userFromProfile(const base::Json& profile, const base::Json& subscription);

  base::Task<MessagesInfo> fetchMessages(std::string token);
  base::Task<void> markMessagesRead(std::string token, std::vector<std::int64_t> ids);
  base::Task<std::vector<SubscriptionLinkInfo>> fetchSubscriptionLinks(std::string token);
  base::Task<SubscriptionLinkInfo> createSubscriptionLink(std::string token, std::string alias);
  base::Task<SubscriptionLinkInfo> updateSubscriptionLink(std::string token,
                                                          SubscriptionLinkInfo link,
                                                          SubscriptionLinkUpdateInput input);
  base::Task<SubscriptionLinkInfo> regenerateSubscriptionLink(std::string token,
                                                              SubscriptionLinkInfo link);
  base::Task<SubscriptionLinkInfo>
  setSubscriptionLinkActive(std::string token, SubscriptionLinkInfo link, bool active);
  base::Task<void> deleteSubscriptionLink(std::string token, std::int64_t linkId);
  // Also renames this device on the service when its listed name differs from ours.
  base::Task<DeviceSessionsInfo> fetchDeviceSessions(std::string token);
  base::Task<void> revokeDeviceSession(std::string token, std::string deviceId,
                                       std::optional<std::int64_t> sessionId = std::nullopt);

  static std::optional<MessageInfo> _messageFromJson(const base::Json& value);
  static std::optional<SubscriptionLinkInfo>
  _subscriptionLinkFromJson(const base::Json& value, bool requireTrafficTotals = false);
  static base::Json _subscriptionAliasPayload(const std::string& alias);
  // The update body, or a format error before anything is sent.
  static base::Json _subscriptionLinkUpdateBody(const SubscriptionLinkInfo& link,
                                                const SubscriptionLinkUpdateInput& input);
  static std::optional<DeviceSessionInfo> _deviceSessionFromJson(const base::Json& value);
  // The devices that hold the account's places, from a device-limit refusal's detail.
  static std::vector<DeviceSessionInfo> activeDevices(const TOVIRAApiError& error);

  // Asks whether a newer release exists; `currentBuild` is the running build's number.
  base::Task<ReleaseUpdateInfo> checkReleaseUpdate(std::int64_t currentBuild);
  static bool _requiredBool(const base::Json& value);
  static ReleaseUpdateInfo _releaseUpdateFromJson(const base::Json& data);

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

  // --- guest access: identity, proof compatibility, authorization and events
  // (tovira_api_guest.cc) ---

  // The guest identity, loaded once per API client; a failed load stays the answer.
  base::Task<GuestAccessIdentity> _guestIdentity();
  // A fresh monitoring context; `preferences` defaults to the client's store.
  base::Task<GuestMonitoringContext> _guestMonitoringContext(base::Prefs* preferences = nullptr);
  // A 400 refusal by an older service that does not know a monitoring field.
  static bool _isLegacyGuestMonitoringRejection(const TOVIRAApiError& error);
  using GuestBodyBuilder = std::function<base::Task<base::Json>(bool includeMonitoring)>;
  // POST without a token; resent once without the monitoring fields after a legacy refusal.
  base::Task<base::Json> _requestAuthenticationWithGuestCompatibility(std::string path,
                                                                      GuestBodyBuilder buildBody);
  const GuestAccessSettings& guestAccessSettings() const { return guestAccess_; }
  static constexpr unsigned kGuestRequestTimeoutMs = 3000;
  // A verified guest grant; fails after 3 s as a whole (the late result is ignored).
  base::Task<GuestAuthorization> authorizeGuest(std::int64_t localCacheVersion);
  base::Task<GuestAuthorization> _authorizeGuestOnce(std::int64_t localCacheVersion);
  // The cached grant verified again, or none.
  base::Task<std::optional<GuestAuthorization>> loadCachedGuest();
  // Where the guest identity and the cached grant are kept (`GuestAccessCache`).
  const SecureValueStore& guestSecrets() const { return guestIdentitySources_.secrets; }
  // Queued behind every earlier event; true once the service has accepted this event type for
  // this API scope (now or before). Never fails.
  base::Task<bool> recordGuestLifecycleEvent(GuestLifecycleEventType type,
                                             GuestEventMetadata metadata = {});
  base::Task<bool> _recordGuestLifecycleEventOnce(GuestLifecycleEventType type,
                                                  GuestEventMetadata metadata);
  // "tovira.guest.monitoring.<scope tag>.<event>" (+ ".sent" / ".idempotency").
  std::string _guestEventPreferencePrefix(GuestLifecycleEventType type) const;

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

  // --- guest access ---
  GuestAccessSettings guestAccess_;
  GuestIdentitySources guestIdentitySources_;
  base::Prefs* preferences_ = nullptr;
  std::optional<base::Task<GuestAccessIdentity>> guestIdentity_;
  base::SerialChain guestEvents_;
};

} // namespace tovira
