#pragma once

// A loopback stand-in of the service's HTTP API for tests, benchmarks and hands-on runs.
//
// It speaks the service's JSON envelope ({"success": true, "data": ...} or {"success": false,
// "error": {"code", "message", "detail"}}) and the routes of the node list, manifest, live
// traffic, usage report, portal content, routing rules, health and the signed endpoint list,
// over HTTP or HTTPS (the test CA). Its JSON is written here, independent of the client's
// readers, so a format fault on either side shows up as a failing test.
//
// State is scripted: nodes with a page size and a pagination style (or whole scripted pages),
// the manifest, traffic rates, routing rules with a revision, the endpoint document. Faults are
// injected per path prefix for the next requests: a status with the envelope, HTML or non-JSON
// bodies, "success": false, a held reply (released by the test, or after a real delay in the
// runnable program), a connection dropped mid-body, and broken TLS handshakes at a front port.
// Every request is recorded with its method, path, headers and body.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_server.h"

namespace tovira::testing {

using StandInJson = nlohmann::ordered_json;

struct StandInRequest {
  std::string method;
  // The path with its query as sent.
  std::string target;
  // Header names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;
  bool hasHeader(const std::string& name) const { return headers.count(name) != 0; }
};

enum class StandInFault {
  status,       // the fault's status with an error envelope
  html,         // the fault's status with an HTML page
  notJson,      // status 200 with a body that is not JSON
  notObject,    // status 200 with a JSON list
  successFalse, // status 200, "success": false and an error object
  successText,  // status 200, "success": "true" (a text)
  hold,         // no reply until `releaseHeld` (or `delayMs` of real time)
  dropMidBody,  // a head promising more bytes than sent, then the connection closes
  endlessBody,  // status 200 and a chunked body that never ends
};

struct InjectedFault {
  StandInFault kind = StandInFault::status;
  int status = 500;
  // For `hold`: release after this much real time (0: only `releaseHeld`).
  unsigned delayMs = 0;
};

// How a node page tells there are more.
enum class PaginationStyle {
  none,          // no pagination keys: one page
  topLevel,      // "page", "pageSize", "totalPages", "total" at the top level
  nestedHasMore, // "pagination": {"page", "perPage", "hasMore"}
  nextPage,      // "meta": {"current_page", "next_page"}
};

// A family of routes kept in its own file (account, guest access, shop, ...), with its own
// scripted state. Families answer before the built-in routes, in the order they were added, and
// after injected faults and raw replies.
class StandInRoutes {
public:
  virtual ~StandInRoutes() = default;
  // True when the request was answered (with `ServiceStandIn::reply`).
  virtual bool answer(SoupServerMessage* message, const StandInRequest& request,
                      const std::string& path, const std::string& query) = 0;
};

class ServiceStandIn {
public:
  struct Options {
    bool https = false;
    // HTTPS with the self-signed certificate no test trusts.
    bool untrustedCertificate = false;
    // Put a relay in front that can drop connections (`dropNextConnections`).
    bool front = false;
  };

  explicit ServiceStandIn(Options options);
  ServiceStandIn() : ServiceStandIn(Options{}) {}
  ~ServiceStandIn();
  ServiceStandIn(const ServiceStandIn&) = delete;
  ServiceStandIn& operator=(const ServiceStandIn&) = delete;

  // "127.0.0.1:<port>" (the front's port when there is one).
  std::string address() const;
  int port() const;
  // "<scheme>://127.0.0.1:<port><path>".
  std::string url(const std::string& path) const;
  // url("/api/v1").
  std::string baseUrl() const { return url("/api/v1"); }

  // --- the envelope, written here ---
  static std::string okBody(const StandInJson& data);
  static std::string errorBody(const std::string& code, const std::string& message,
                               const std::string& detail = {});
  // Sets a reply's status, content type and body.
  static void reply(SoupServerMessage* message, int status, const std::string& body,
                    const std::string& contentType = "application/json");

  // A route family answers from now on (the stand-in keeps it alive).
  void addRoutes(std::shared_ptr<StandInRoutes> routes);

  // --- scripted state ---
  // The node list served with `pageSize` nodes a page; page 1 answers the bare path.
  void setNodes(std::vector<StandInJson> nodes, int pageSize, PaginationStyle style);
  // Whole node pages returned in order, whatever page is asked for; the last one repeats.
  void scriptNodePages(std::vector<StandInJson> pages);
  void setManifest(StandInJson manifest);
  void setLiveTraffic(StandInJson data);
  void setPortalContent(StandInJson data);
  // The endpoint document (served raw at /api/v1/client/endpoints and any *.json path).
  void setEndpointDocument(std::string document);
  // Extra response headers of the endpoint route ("x-tov-country").
  void setEndpointHeader(std::string name, std::string value);
  void setHealthy(bool healthy) { healthy_ = healthy; }
  // Any route: `status` with `body` as given (content type application/json).
  void setRawReply(const std::string& method, const std::string& path, int status, std::string body,
                   std::string contentType = "application/json");

  // Routing rules: the account's revision, default action and rules. A change whose
  // "expectedRevision" is not the current revision gets 409 with the code
  // "ROUTING_REVISION_CONFLICT".
  std::int64_t routingRevision() const { return routingRevision_; }
  void setRoutingRevision(std::int64_t revision) { routingRevision_ = revision; }
  // A rule changed by another device of the account: the rule is added and the revision moves
  // on. `action` is "PROXY" or "DIRECT".
  void addRoutingRule(const std::string& domain, const std::string& action) {
    rules_.push_back({nextRuleId_++, domain, action});
    ++routingRevision_;
  }

  // --- faults ---
  // The next `times` requests whose path starts with `prefix` get the fault.
  void failNext(const std::string& prefix, InjectedFault fault, int times = 1);
  // Replies held by `hold` faults are answered now, normally.
  void releaseHeld();
  std::size_t heldCount() const { return held_.size(); }
  // With `front`: the next `count` connections are accepted and closed at once (a TLS
  // handshake that breaks off).
  void dropNextConnections(int count);
  // Connections the front has accepted.
  int frontConnections() const;

  // --- what was asked ---
  const std::vector<StandInRequest>& requests() const { return requests_; }
  // Requests whose path (without query) starts with `prefix`.
  std::vector<StandInRequest> requestsTo(const std::string& prefix) const;
  const std::vector<StandInJson>& usageReports() const { return usageReports_; }
  void clearRequests() { requests_.clear(); }

private:
  struct Front;
  void onRequest(SoupServerMessage* message, const std::string& path);
  void answer(SoupServerMessage* message, const StandInRequest& request, const std::string& path,
              const std::string& query);
  void answerFault(SoupServerMessage* message, const InjectedFault& fault,
                   const StandInRequest& request);
  void answerNodes(SoupServerMessage* message, const std::string& query);
  void answerRouting(SoupServerMessage* message, const std::string& method, const std::string& path,
                     const std::string& body);
  StandInJson routingSnapshot() const;

  std::unique_ptr<LoopbackServer> server_;
  std::unique_ptr<Front> front_;
  bool https_ = false;
  std::vector<StandInRequest> requests_;
  struct PendingFault {
    std::string prefix;
    InjectedFault fault;
    int remaining;
  };
  std::vector<PendingFault> faults_;
  struct Held {
    base::GObjectRef<SoupServerMessage> message;
    StandInRequest request;
  };
  std::deque<Held> held_;
  std::vector<guint> timers_;

  std::vector<StandInJson> nodes_;
  // Pages already written, by page and size: a client's speed, not the stand-in's, is measured.
  std::map<std::pair<int, int>, std::string> pageCache_;
  int pageSize_ = 100;
  PaginationStyle style_ = PaginationStyle::none;
  std::vector<StandInJson> scriptedPages_;
  std::size_t scriptedNext_ = 0;
  std::optional<StandInJson> manifest_;
  StandInJson liveTraffic_ = {{"linkDownBytesPerSec", 0}, {"linkUpBytesPerSec", 0}};
  StandInJson portalContent_ = {{"announcement", nullptr}};
  std::string endpointDocument_;
  std::vector<std::pair<std::string, std::string>> endpointHeaders_;
  bool healthy_ = true;
  struct RawReply {
    int status;
    std::string body;
    std::string contentType;
  };
  std::map<std::pair<std::string, std::string>, RawReply> rawReplies_;
  std::vector<StandInJson> usageReports_;
  std::vector<std::shared_ptr<StandInRoutes>> families_;

  std::int64_t routingRevision_ = 1;
  std::string routingDefault_ = "PROXY";
  struct Rule {
    std::int64_t id;
    std::string domain;
    std::string action;
  };
  std::vector<Rule> rules_;
  std::int64_t nextRuleId_ = 1;
};

// A realistic node object of the service, number `i` (mixed spellings, endpoint objects, tags).
StandInJson standInNode(int i);
// A manifest of `nodes` nodes, each with a VLESS/REALITY and a Hysteria2 variant.
StandInJson standInManifest(int nodes);

} // namespace tovira::testing
