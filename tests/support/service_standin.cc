/*
 * Runs a scriptable HTTP or HTTPS server on the loopback address and answers requests from state
 * that the tests set beforehand. Each request is first recorded, then checked against the queued
 * faults, and if none matches it goes through fixed replies, added route families and the built-in
 * routes until one answers. Setters change only members that later requests read, and nothing here
 * takes a lock. Node pages are cached as finished text, while routing changes go through a
 * revision check and move the revision on. A held request skips the fault step when it is released
 * and is answered from the state of that moment.
 */
#include "support/service_standin.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace tovira::testing {

using base::GObjectRef;

namespace {

const std::string kTlsDir = std::string(TOVIRA_SOURCE_DIR) + "/tests/support/tls/";

// Loads the certificate and its key from two PEM files. A failed load marks the running test as
// failed and returns an empty reference instead of throwing. `adopt` takes over the reference the
// GLib constructor returned, so no unref is needed here.
GObjectRef<GTlsCertificate> untrustedCertificate() {
  GError* error = nullptr;
  GTlsCertificate* certificate =
      g_tls_certificate_new_from_files((kTlsDir + "untrusted-server.pem").c_str(),
                                       (kTlsDir + "untrusted-server-key.pem").c_str(), &error);
  if (!certificate) {
    ADD_FAILURE() << "untrusted certificate: " << error->message;
    g_error_free(error);
    return {};
  }
  return GObjectRef<GTlsCertificate>::adopt(certificate);
}

void setReply(SoupServerMessage* message, int status, const std::string& contentType,
              const std::string& body) {
  // SOUP_MEMORY_COPY makes libsoup keep its own copy of the bytes. Callers pass temporaries such
  // as the result of `okBody`, which are gone before the reply is written to the socket.
  soup_server_message_set_response(message, contentType.c_str(), SOUP_MEMORY_COPY, body.data(),
                                   body.size());
  soup_server_message_set_status(message, status, nullptr);
}

void setJson(SoupServerMessage* message, int status, const std::string& body) {
  setReply(message, status, "application/json", body);
}

// The query's value for `key`, if present.
std::optional<std::string> queryValue(const std::string& query, const std::string& key) {
  // Names are compared whole, so "page" does not match "page_size": in "page_size=50&page=2" the
  // first pair is cut at '=' to "page_size" and passed over, and the second gives "2". The first
  // match wins, a name without '=' gives an empty text, and values are returned as sent, without
  // percent-decoding. An empty query makes one round with an empty pair.
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos)
      end = query.size();
    const std::string pair = query.substr(start, end - start);
    const auto equals = pair.find('=');
    if (pair.substr(0, equals) == key)
      return equals == std::string::npos ? std::string() : pair.substr(equals + 1);
    start = end + 1;
  }
  return std::nullopt;
}

} // namespace

// A TCP relay in front of the server that can hang up on the next connections before a byte
// is exchanged; to a TLS client that is a handshake breaking off.
struct ServiceStandIn::Front {
  GObjectRef<GSocketService> service;
  int port = 0;
  int backendPort = 0;
  int dropRemaining = 0;
  int accepted = 0;

  // Listens on port 0, so the system picks a free port and `effective` reports which one; parallel
  // test runs therefore do not collide. If listening fails, `port` stays 0 and the test is marked
  // as failed. The signal handler keeps a raw pointer to this object, so a Front must stay at one
  // address, which the owning unique_ptr provides.
  explicit Front(int backend) : backendPort(backend) {
    service = GObjectRef<GSocketService>::adopt(g_socket_service_new());
    GInetAddress* loopback = g_inet_address_new_from_string("127.0.0.1");
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GSocketAddress* effective = nullptr;
    GError* error = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service.get()), address,
                                       G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr,
                                       &effective, &error)) {
      ADD_FAILURE() << "front could not listen: " << error->message;
      g_error_free(error);
    } else {
      port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
      g_object_unref(effective);
    }
    g_object_unref(address);
    g_object_unref(loopback);
    g_signal_connect(service.get(), "incoming", G_CALLBACK(&Front::onIncoming), this);
    g_socket_service_start(service.get());
  }

  ~Front() { g_socket_service_stop(service.get()); }

  // Runs once for each client connection and either closes it at once or joins it to a new
  // connection to the real server. Dropped connections count in `accepted` too, so a test can see
  // the retries a client made. Returning TRUE tells GLib the connection has been dealt with.
  static gboolean onIncoming(GSocketService*, GSocketConnection* connection, GObject*,
                             gpointer data) {
    auto* self = static_cast<Front*>(data);
    ++self->accepted;
    if (self->dropRemaining > 0) {
      --self->dropRemaining;
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
      return TRUE;
    }
    GSocketClient* client = g_socket_client_new();
    GError* error = nullptr;
    // The connect blocks, but briefly: the kernel completes a loopback connection to a listening
    // port before the server has accepted it. A refused connection is passed on to the client as a
    // plain close.
    GSocketConnection* backend =
        g_socket_client_connect_to_host(client, "127.0.0.1", self->backendPort, nullptr, &error);
    g_object_unref(client);
    if (!backend) {
      g_error_free(error);
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
      return TRUE;
    }
    // Copies bytes in both directions without looking at them, so TLS runs end to end between
    // client and server. The two close flags end both streams when the splice finishes. The
    // running operation holds its own references, which is why `backend` can be released right
    // after the call.
    g_io_stream_splice_async(
        G_IO_STREAM(connection), G_IO_STREAM(backend),
        static_cast<GIOStreamSpliceFlags>(G_IO_STREAM_SPLICE_CLOSE_STREAM1 |
                                          G_IO_STREAM_SPLICE_CLOSE_STREAM2),
        G_PRIORITY_DEFAULT, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
          g_io_stream_splice_finish(result, nullptr);
        },
        nullptr);
    g_object_unref(backend);
    return TRUE;
  }
};

// The front needs the server's real port, so it is created last. `untrustedCertificate` has an
// effect only together with `https`; without `https` no certificate is loaded at all.
ServiceStandIn::ServiceStandIn(Options options) : https_(options.https) {
  GObjectRef<GTlsCertificate> certificate;
  if (options.https)
    certificate = options.untrustedCertificate ? untrustedCertificate() : testServerCertificate();
  server_ = std::make_unique<LoopbackServer>(
      LoopbackServerOptions{.certificate = certificate.get(), .rawPaths = true});
  server_->handle("", [this](SoupServerMessage* message, const std::string& path) {
    onRequest(message, path);
  });
  if (options.front)
    front_ = std::make_unique<Front>(server_->port());
}

ServiceStandIn::~ServiceStandIn() {
  for (guint id : timers_)
    g_source_remove(id);
  // Held replies are answered so their connections close cleanly.
  releaseHeld();
}

// With a front, clients are given the relay's port, so traffic built from `url` or `address`
// passes through it and can be dropped or counted.
int ServiceStandIn::port() const {
  return front_ ? front_->port : server_->port();
}

std::string ServiceStandIn::address() const {
  return "127.0.0.1:" + std::to_string(port());
}

std::string ServiceStandIn::url(const std::string& path) const {
  return std::string(https_ ? "https" : "http") + "://" + address() + path;
}

// StandInJson is an ordered type, so keys are written in the order given here and the same data
// gives the same bytes.
std::string ServiceStandIn::okBody(const StandInJson& data) {
  StandInJson envelope = {{"success", true}, {"data", data}};
  return envelope.dump();
}

// `detail` goes in as a text. A caller with structured detail dumps it to JSON first, so the
// client receives JSON inside a string, as in the revision conflict of `answerRouting`. An empty
// detail leaves the key out altogether.
std::string ServiceStandIn::errorBody(const std::string& code, const std::string& message,
                                      const std::string& detail) {
  StandInJson error = {{"code", code}, {"message", message}};
  if (!detail.empty())
    error["detail"] = detail;
  StandInJson envelope = {{"success", false}, {"error", error}};
  return envelope.dump();
}

// The cache must be emptied here because its key holds only page and size, not the nodes or the
// style; otherwise old pages would be served. The size is kept at 1 or more because `answerNodes`
// divides by it. Scripted pages are dropped too, since they would take precedence over the new
// nodes.
void ServiceStandIn::setNodes(std::vector<StandInJson> nodes, int pageSize, PaginationStyle style) {
  nodes_ = std::move(nodes);
  pageCache_.clear();
  pageSize_ = std::max(1, pageSize);
  style_ = style;
  scriptedPages_.clear();
}

void ServiceStandIn::scriptNodePages(std::vector<StandInJson> pages) {
  scriptedPages_ = std::move(pages);
  scriptedNext_ = 0;
}

void ServiceStandIn::setManifest(StandInJson manifest) {
  manifest_ = std::move(manifest);
}

void ServiceStandIn::setLiveTraffic(StandInJson data) {
  liveTraffic_ = std::move(data);
}

void ServiceStandIn::setPortalContent(StandInJson data) {
  portalContent_ = std::move(data);
}

void ServiceStandIn::setEndpointDocument(std::string document) {
  endpointDocument_ = std::move(document);
}

// Header names are compared without regard to case, and an earlier entry is removed first. The
// answer appends headers rather than replacing them, so a second entry would be sent twice.
void ServiceStandIn::setEndpointHeader(std::string name, std::string value) {
  std::erase_if(endpointHeaders_, [&](const auto& header) {
    return g_ascii_strcasecmp(header.first.c_str(), name.c_str()) == 0;
  });
  endpointHeaders_.emplace_back(std::move(name), std::move(value));
}

// The key is the exact method and the path without its query. A second call for the same pair
// replaces the first, and the reply stays in force for later requests until then.
void ServiceStandIn::setRawReply(const std::string& method, const std::string& path, int status,
                                 std::string body, std::string contentType) {
  rawReplies_[{method, path}] = {status, std::move(body), std::move(contentType)};
}

// Faults queue up, and the oldest one with a matching prefix is used first. Two calls for "/api",
// the first with `times` 2 and the second with 1, give the first fault twice and then the second
// once.
void ServiceStandIn::failNext(const std::string& prefix, InjectedFault fault, int times) {
  faults_.push_back({prefix, fault, times});
}

void ServiceStandIn::dropNextConnections(int count) {
  if (!front_) {
    ADD_FAILURE() << "dropping connections needs a stand-in with a front";
    return;
  }
  front_->dropRemaining += count;
}

int ServiceStandIn::frontConnections() const {
  return front_ ? front_->accepted : 0;
}

std::vector<StandInRequest> ServiceStandIn::requestsTo(const std::string& prefix) const {
  std::vector<StandInRequest> out;
  for (const auto& request : requests_) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path.starts_with(prefix))
      out.push_back(request);
  }
  return out;
}

void ServiceStandIn::reply(SoupServerMessage* message, int status, const std::string& body,
                           const std::string& contentType) {
  setReply(message, status, contentType, body);
}

void ServiceStandIn::addRoutes(std::shared_ptr<StandInRoutes> routes) {
  families_.push_back(std::move(routes));
}

// Replays the held requests in the order they arrived. The list is moved out first, so the loop
// works on its own copy while `held_` is already empty. Calling `answer` directly means the
// request is not recorded again and cannot meet another fault. Each message was paused when it was
// held, so it has to be unpaused once its reply is set.
void ServiceStandIn::releaseHeld() {
  auto held = std::move(held_);
  held_.clear();
  for (auto& entry : held) {
    const auto& request = entry.request;
    const auto questionMark = request.target.find('?');
    answer(entry.message.get(), request, request.target.substr(0, questionMark),
           questionMark == std::string::npos ? "" : request.target.substr(questionMark + 1));
    soup_server_message_unpause(entry.message.get());
  }
}

void ServiceStandIn::onRequest(SoupServerMessage* message, const std::string& path) {
  StandInRequest request;
  request.method = soup_server_message_get_method(message);
  GUri* uri = soup_server_message_get_uri(message);
  const char* query = g_uri_get_query(uri);
  request.target = path + (query ? std::string("?") + query : "");
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(message));
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    gchar* lower = g_ascii_strdown(name, -1);
    // A header name that occurs more than once keeps its last value.
    request.headers[lower] = value;
    g_free(lower);
  }
  SoupMessageBody* body = soup_server_message_get_request_body(message);
  if (body && body->length > 0) {
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    request.body.assign(data, size);
    g_bytes_unref(bytes);
  }
  // Recording comes before the fault check, so requests that get a fault, or are still held, also
  // show up in `requests`.
  requests_.push_back(request);

  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (path.starts_with(it->prefix)) {
      // The fault is copied because erasing the entry would destroy it before it is used. The
      // erase also invalidates the iterator, which is harmless only because the function returns
      // right after. With `times` 2, the count goes to 1 and the entry stays, then to 0 and it is
      // removed.
      const InjectedFault fault = it->fault;
      if (--it->remaining <= 0)
        faults_.erase(it);
      answerFault(message, fault, request);
      return;
    }
  }
  answer(message, request, path, query ? query : "");
}

void ServiceStandIn::answerFault(SoupServerMessage* message, const InjectedFault& fault,
                                 const StandInRequest& request) {
  switch (fault.kind) {
  case StandInFault::status:
    setJson(message, fault.status,
            errorBody("SERVICE_" + std::to_string(fault.status), "Service unavailable"));
    return;
  case StandInFault::html:
    setReply(message, fault.status, "text/html",
             "<!DOCTYPE html><html><body><h1>" + std::to_string(fault.status) +
                 "</h1></body></html>");
    return;
  case StandInFault::notJson:
    // The body is labelled as JSON although it is not, so the client has to notice it by parsing
    // and not by the content type.
    setJson(message, 200, "upstream said: ok");
    return;
  case StandInFault::notObject:
    setJson(message, 200, "[1,2,3]");
    return;
  case StandInFault::successFalse:
    setJson(message, 200, errorBody("NODE_FORBIDDEN", "Not allowed"));
    return;
  case StandInFault::successText:
    setJson(message, 200, R"({"success":"true","data":{}})");
    return;
  case StandInFault::hold: {
    // Pausing keeps libsoup from sending a reply when the handler returns. The held entry takes
    // its own reference to the message and a copy of the request, because the request is a local
    // variable of `onRequest`.
    soup_server_message_pause(message);
    held_.push_back({GObjectRef<SoupServerMessage>::share(message), request});
    if (fault.delayMs > 0) {
      // When the timer fires it releases every held reply, not just the one that started it, so
      // the shortest delay decides for all. It fires once and carries a raw pointer to this
      // object.
      timers_.push_back(g_timeout_add(
          fault.delayMs,
          [](gpointer data) {
            static_cast<ServiceStandIn*>(data)->releaseHeld();
            return G_SOURCE_REMOVE;
          },
          this));
    }
    return;
  }
  case StandInFault::endlessBody: {
    // Each chunk written asks for the next, for as long as the client reads.
    static const std::string chunk(64 * 1024, ' ');
    soup_message_headers_set_encoding(soup_server_message_get_response_headers(message),
                                      SOUP_ENCODING_CHUNKED);
    soup_message_headers_set_content_type(soup_server_message_get_response_headers(message),
                                          "application/json", nullptr);
    soup_server_message_set_status(message, 200, nullptr);
    SoupMessageBody* body = soup_server_message_get_response_body(message);
    soup_message_body_append(body, SOUP_MEMORY_STATIC, "{\"pad\":\"", 8);
    // Writing a chunk triggers this handler, which appends 64 KiB more and unpauses the message so
    // that libsoup goes on writing. The body is never marked complete.
    g_signal_connect(message, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* written, gpointer) {
                       soup_message_body_append(soup_server_message_get_response_body(written),
                                                SOUP_MEMORY_STATIC, chunk.data(), chunk.size());
                       soup_server_message_unpause(written);
                     }),
                     nullptr);
    return;
  }
  case StandInFault::dropMidBody: {
    // Taking the connection away from libsoup hands the raw stream to this code, so the reply can
    // be cut short by hand. The head promises 4096 bytes, only 27 follow, and then the stream
    // closes. The stream is owned here and must be released.
    GIOStream* stream = soup_server_message_steal_connection(message);
    const std::string partial = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                "Content-Length: 4096\r\n\r\n{\"success\":true,\"data\":{\"gr";
    g_output_stream_write_all(g_io_stream_get_output_stream(stream), partial.data(), partial.size(),
                              nullptr, nullptr, nullptr);
    g_io_stream_close(stream, nullptr, nullptr);
    g_object_unref(stream);
    return;
  }
  }
}

// The first match answers, so the order matters: a raw reply can override a family's route or a
// built-in one, and a family can override a built-in one. A known path with the wrong method falls
// through to the 404 at the end, except for health and the endpoint document, which ignore the
// method.
void ServiceStandIn::answer(SoupServerMessage* message, const StandInRequest& request,
                            const std::string& path, const std::string& query) {
  const std::string& method = request.method;
  const std::string& body = request.body;
  if (auto raw = rawReplies_.find({method, path}); raw != rawReplies_.end()) {
    setReply(message, raw->second.status, raw->second.contentType, raw->second.body);
    return;
  }
  for (const auto& family : families_)
    if (family->answer(message, request, path, query))
      return;
  if (path == "/health") {
    setReply(message, healthy_ ? 200 : 503, "text/plain", healthy_ ? "ok" : "down");
    return;
  }
  if (path == "/api/v1/client/endpoints" || path.ends_with(".json")) {
    // The extra headers go out only on the endpoint route, not on the other .json paths, and they
    // are sent with the 404 as well.
    if (path == "/api/v1/client/endpoints") {
      for (const auto& [name, value] : endpointHeaders_) {
        soup_message_headers_append(soup_server_message_get_response_headers(message), name.c_str(),
                                    value.c_str());
      }
    }
    if (endpointDocument_.empty()) {
      setReply(message, 404, "text/plain", "no list");
    } else {
      setJson(message, 200, endpointDocument_);
    }
    return;
  }
  if (path == "/api/v1/client/nodes" && method == "GET") {
    answerNodes(message, query);
    return;
  }
  if (path == "/api/v1/client/manifest" && method == "GET") {
    if (manifest_) {
      setJson(message, 200, okBody(*manifest_));
    } else {
      setJson(message, 404, errorBody("NOT_FOUND", "No manifest"));
    }
    return;
  }
  if (path == "/api/v1/client/live-traffic" && method == "GET") {
    setJson(message, 200, okBody(liveTraffic_));
    return;
  }
  if (path == "/api/v1/client/usage/report" && method == "POST") {
    // The parse is told not to throw, so a malformed report is stored as a discarded JSON value
    // and still gets a normal reply. Tests inspect it through `usageReports`.
    usageReports_.push_back(StandInJson::parse(body, nullptr, false));
    setJson(message, 200, okBody({{"accepted", true}}));
    return;
  }
  if (path == "/api/v1/portal-content" && method == "GET") {
    setJson(message, 200, okBody(portalContent_));
    return;
  }
  if (path.starts_with("/api/v1/me/routing-rules")) {
    answerRouting(message, method, path.substr(std::string("/api/v1/me/routing-rules").size()),
                  body);
    return;
  }
  setJson(message, 404, errorBody("NOT_FOUND", "No route " + method + " " + path));
}

void ServiceStandIn::answerNodes(SoupServerMessage* message, const std::string& query) {
  if (!scriptedPages_.empty()) {
    // The index stops at the last page: with three pages, successive requests get 0, 1, 2, 2 and
    // so on. The query is not read in this mode.
    const std::size_t index = std::min(scriptedNext_, scriptedPages_.size() - 1);
    ++scriptedNext_;
    setJson(message, 200, okBody(scriptedPages_[index]));
    return;
  }
  const int total = static_cast<int>(nodes_.size());
  int page = 1;
  int size = pageSize_;
  if (auto value = queryValue(query, "page"))
    page = std::max(1, std::atoi(value->c_str()));
  if (auto value = queryValue(query, "page_size"))
    size = std::max(1, std::atoi(value->c_str()));
  // Without pagination keys a client cannot know of further pages, so the size becomes the whole
  // list, whatever the query asked for. The lower limit of 1 keeps the division below valid for an
  // empty list.
  if (style_ == PaginationStyle::none)
    size = std::max(1, total);
  if (auto cached = pageCache_.find({page, size}); cached != pageCache_.end()) {
    setJson(message, 200, cached->second);
    return;
  }
  // Rounds up: 250 nodes at 100 a page give (250 + 99) / 100 = 3 pages. Page 3 then covers indexes
  // 200 to 249, and page 4 starts at 300 and gets an empty list. An empty node list gives 0 pages.
  const int totalPages = (total + size - 1) / size;
  StandInJson list = StandInJson::array();
  for (int i = (page - 1) * size; i < std::min(total, page * size); ++i)
    list.push_back(nodes_[i]);
  StandInJson data = {{"groups", StandInJson::array({{{"groupName", "All"}, {"nodes", list}}})}};
  switch (style_) {
  case PaginationStyle::none:
    break;
  case PaginationStyle::topLevel:
    data["page"] = page;
    data["pageSize"] = size;
    data["totalPages"] = totalPages;
    data["total"] = total;
    break;
  case PaginationStyle::nestedHasMore:
    data["pagination"] = {{"page", page}, {"perPage", size}, {"hasMore", page < totalPages}};
    break;
  case PaginationStyle::nextPage:
    // The current page is written as a text and the size as a number, so a reader has to accept
    // both. The last page has a null "next_page" instead of leaving the key out.
    data["meta"] = {{"current_page", std::to_string(page)},
                    {"per_page", size},
                    {"next_page", page < totalPages ? StandInJson(page + 1) : StandInJson()}};
    break;
  }
  const std::string& body = pageCache_[{page, size}] = okBody(data);
  setJson(message, 200, body);
}

StandInJson ServiceStandIn::routingSnapshot() const {
  StandInJson rules = StandInJson::array();
  for (const auto& rule : rules_) {
    rules.push_back({{"id", rule.id},
                     {"domain", rule.domain},
                     {"displayDomain", rule.domain},
                     {"action", rule.action},
                     {"createdAt", "2026-03-01T08:00:00Z"}});
  }
  return {{"revision", routingRevision_},
          {"preferences", {{"defaultAction", routingDefault_}}},
          {"rules", rules}};
}

// Serves the two reads and the normalizing call first, since they change nothing and need no
// revision. Everything after that must name the current revision, and each accepted change raises
// it by one and returns the full new snapshot.
void ServiceStandIn::answerRouting(SoupServerMessage* message, const std::string& method,
                                   const std::string& rest, const std::string& body) {
  if (method == "GET" && rest.empty()) {
    setJson(message, 200, okBody(routingSnapshot()));
    return;
  }
  if (method == "GET" && rest == "/revision") {
    GUri* uri = soup_server_message_get_uri(message);
    const char* query = g_uri_get_query(uri);
    const auto known = queryValue(query ? query : "", "knownRevision");
    // Tests for a difference, not for a lower number, so a revision set backwards by a test also
    // counts as changed. A request without "knownRevision" is told it has changed.
    const bool changed = !known || std::atoll(known->c_str()) != routingRevision_;
    setJson(message, 200, okBody({{"revision", routingRevision_}, {"changed", changed}}));
    return;
  }
  const StandInJson request = StandInJson::parse(body, nullptr, false);
  if (method == "POST" && rest == "/normalize") {
    std::string input = request.value("input", "");
    std::transform(input.begin(), input.end(), input.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (input.starts_with("https://"))
      input = input.substr(8);
    input = input.substr(0, input.find('/'));
    setJson(message, 200, okBody({{"domain", input}, {"displayDomain", input}}));
    return;
  }
  // A body that did not parse is a discarded value and not an object, so it ends here with 400, as
  // does a revision sent as a text.
  if (!request.is_object() || !request.contains("expectedRevision") ||
      !request["expectedRevision"].is_number_integer()) {
    setJson(message, 400, errorBody("INVALID_REQUEST", "expectedRevision is required"));
    return;
  }
  if (request["expectedRevision"].get<std::int64_t>() != routingRevision_) {
    setJson(message, 409,
            errorBody("ROUTING_REVISION_CONFLICT", "Routing rules changed elsewhere",
                      StandInJson({{"revision", routingRevision_}}).dump()));
    return;
  }
  // The result says whether the path has the prefix, not whether the id exists. Text that is not a
  // number gives 0, which matches no rule because ids start at 1.
  auto ruleIdIn = [&](const std::string& prefix) -> std::optional<std::int64_t> {
    if (!rest.starts_with(prefix))
      return std::nullopt;
    return std::atoll(rest.substr(prefix.size()).c_str());
  };
  if (method == "POST" && rest == "/rules") {
    rules_.push_back({nextRuleId_++, request.value("domain", ""), request.value("action", "")});
  } else if (method == "PATCH" && ruleIdIn("/rules/")) {
    const auto id = *ruleIdIn("/rules/");
    // An id that matches no rule leaves the list as it is, and the request still counts as a
    // change. A missing "action" keeps the rule's present one.
    for (auto& rule : rules_) {
      if (rule.id == id)
        rule.action = request.value("action", rule.action);
    }
  } else if (method == "DELETE" && ruleIdIn("/rules/")) {
    const auto id = *ruleIdIn("/rules/");
    std::erase_if(rules_, [&](const Rule& rule) { return rule.id == id; });
  } else if (method == "PUT" && rest == "/preferences") {
    routingDefault_ = request.value("action", routingDefault_);
  } else {
    setJson(message, 404, errorBody("NOT_FOUND", "No route " + method));
    return;
  }
  // Reached only by accepted changes, since the refusals above have returned. The snapshot is
  // taken after the step, so its revision is the one to send with the next change: a change sent
  // with 4 comes back with 5.
  ++routingRevision_;
  setJson(message, 200, okBody(routingSnapshot()));
}

StandInJson standInNode(int i) {
  const std::string n = std::to_string(i);
  StandInJson node = {
      {"id", "node-" + n},
      {"name", "Node " + n},
      {"country", i % 3 == 0 ? "Japan" : "Singapore"},
      {"countryCode", i % 3 == 0 ? "jp" : "sg"},
      {"city", i % 2 == 0 ? "Tokyo" : "Singapore"},
      {"tier", i % 5 == 0 ? "vip" : "standard"},
      {"latency_ms", 40 + i % 200},
      {"status", i % 17 == 0 ? "maintenance" : "online"},
      {"load", (i * 7) % 100},
      {"tags", "fast, stable"},
      {"routeCategories", {"streaming", "general"}},
  };
  // Even numbers give the address as an object with the port as a text, odd ones as a single
  // "host:port" text, so a list of two or more nodes exercises both forms.
  if (i % 2 == 0) {
    node["endpoint"] = {{"host", "203.0.113." + std::to_string(i % 250 + 1)},
                        {"port", std::to_string(8000 + i % 1000)}};
  } else {
    node["server"] = "node-" + n + ".nodes.example.net:443";
  }
  return node;
}

// Ids and names follow the same pattern as `standInNode`, so a node list and a manifest built for
// the same numbers refer to the same nodes. One variant has its port as a number and the other as
// a text. A count of 0 gives empty lists in an otherwise complete manifest.
StandInJson standInManifest(int count) {
  StandInJson nodes = StandInJson::array();
  StandInJson names = StandInJson::array();
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    const std::string host = "node-" + n + ".nodes.example.net";
    nodes.push_back({
        {"id", "node-" + n},
        {"name", "Node " + n},
        {"type", "vless"},
        {"server", host},
        {"port", 443},
        {"auth", {{"uuid", "6f1c2d9e-8a1b-4c3d-9e2f-1a2b3c4d5e6f"}}},
        {"protocols",
         {{{"id", "node-" + n + "-vless"},
           {"type", "vless"},
           {"server", host},
           {"port", 443},
           {"auth", {{"uuid", "6f1c2d9e-8a1b-4c3d-9e2f-1a2b3c4d5e6f"}}},
           {"flow", "xtls-rprx-vision"},
           {"security", "reality"},
           {"servername", "www.example.com"},
           {"reality",
            {{"public_key", "Vx3mQ9yJ2kPbZ7rT1nW5sL8aC4dF6gH0jK2lM4nP6qR"},
             {"short_id", "6ba85179e30d4fc2"}}}},
          {{"id", "node-" + n + "-hysteria2"},
           {"type", "hysteria2"},
           {"server", host},
           {"port", "8443"},
           {"auth", {{"password", "p-" + n}}},
           {"sni", host}}}},
    });
    // The proxy group refers to nodes by name, so this text must stay equal to the node's "name"
    // above.
    names.push_back("Node " + n);
  }
  return {
      {"version", 3},
      {"defaults", {{"mixedPort", 7890}, {"mode", "rule"}, {"logLevel", "info"}}},
      {"nodes", nodes},
      {"proxyGroups", {{{"name", "Auto"}, {"type", "url-test"}, {"proxies", names}}}},
      {"subscription", {{"status", "active"}, {"expiresAt", "2027-01-01T00:00:00Z"}}},
  };
}

} // namespace tovira::testing
