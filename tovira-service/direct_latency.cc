/*
 * Measures how long a host takes to answer an ICMP echo, over several network interfaces at once,
 * and gives the time of the first reply. measureDirectLatency starts one measureEntry per
 * interface, which turns the host into addresses through the probe's resolve step and pings them
 * in turn until one replies. The default resolve step races HTTPS queries to the DNS servers and
 * passes each raw reply through directDnsResponseBody and parseDirectDNS. One deadline and one
 * shared cancellable bound this work, and the first reply cancels what is left. Failures travel as
 * exceptions as far as measureEntry, which hands them on as values.
 */
#include "tovira-service/direct_latency.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>

#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "tovira-service/dial.h"
#include "tovira-service/icmp_latency.h"
#include "tovira-service/messages.h"

namespace tovira::service {

namespace {

using base::GObjectRef;

constexpr std::size_t kMaxEntries = 8;
constexpr std::size_t kMaxAnswerAddresses = 8;
// Applied once the transfer framing is removed. A longer body is cut to 65536 bytes, not refused,
// and a JSON object cut short that way then fails to parse.
constexpr std::size_t kMaxAnswerBody = 64 * 1024;
// Headers and chunk framing around the largest body we read.
constexpr std::size_t kMaxRawResponse = kMaxAnswerBody + 64 * 1024;
// Bounds name resolution alone, so that silent resolvers leave time for the ping: about 500 ms of
// the default 3000.
constexpr std::chrono::milliseconds kResolveLimit{2500};
constexpr std::chrono::milliseconds kDefaultTimeout{3000};
constexpr std::chrono::milliseconds kMinTimeout{100};
constexpr std::chrono::milliseconds kMaxTimeout{10000};

// Takes ownership of the error. The message belongs to the GError, so it is copied before the
// error is freed.
[[noreturn]] void throwGError(GError* error) {
  std::string text = error ? error->message : "unknown failure";
  if (error)
    g_error_free(error);
  throw ServiceError(text);
}

// The IPv4 text of an IPv4-mapped IPv6 address (::ffff:a.b.c.d), which counts as IPv4.
std::optional<std::string> mappedIpv4(GInetAddress* address) {
  if (g_inet_address_get_family(address) != G_SOCKET_FAMILY_IPV6)
    return std::nullopt;
  const guint8* bytes = g_inet_address_to_bytes(address);
  // The mapped form is ten zero bytes, two bytes of 0xff, then the four IPv4 bytes.
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0)
      return std::nullopt;
  }
  if (bytes[10] != 0xff || bytes[11] != 0xff)
    return std::nullopt;
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
  return std::string(text);
}

// An address literal as (text in the family it counts for, whether that family is IPv6).
struct LiteralAddress {
  std::string text;
  bool ipv6;
  // False for the any-address and for multicast, which name no single host; parseDirectDNS skips
  // records with such an address.
  bool usable;
};
std::optional<LiteralAddress> parseLiteral(const std::string& text) {
  auto address = GObjectRef<GInetAddress>::adopt(g_inet_address_new_from_string(text.c_str()));
  if (!address)
    return std::nullopt;
  const bool usable =
      !g_inet_address_get_is_any(address.get()) && !g_inet_address_get_is_multicast(address.get());
  // Tested before the family is read, since GLib reports a mapped address as IPv6 and it would
  // then be paired with IPv6 interfaces.
  if (auto v4 = mappedIpv4(address.get()))
    return LiteralAddress{*v4, false, usable};
  char* canonical = g_inet_address_to_string(address.get());
  LiteralAddress literal{canonical,
                         g_inet_address_get_family(address.get()) == G_SOCKET_FAMILY_IPV6, usable};
  g_free(canonical);
  return literal;
}

// Member `name` of a JSON object, matched without regard to letter case.
const nlohmann::json* memberIgnoringCase(const nlohmann::json& object, std::string_view name) {
  // The caller must have checked that this is an object, because key() throws for array elements.
  // The first match wins, and the returned pointer is valid only as long as the parsed document.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::equalsIgnoreAsciiCase(it.key(), name))
      return &it.value();
  }
  return nullptr;
}

// Joins the data of a chunked body, where each chunk is a hexadecimal size line, the data and a
// CRLF. For the lines "5", "hello", "0" it reads size 5, takes "hello", steps over 5 + 2 bytes and
// stops at the zero size. A last chunk that was cut off is kept as far as it goes.
std::string decodeChunked(const std::string& raw) {
  std::string body;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const auto lineEnd = raw.find("\r\n", pos);
    if (lineEnd == std::string::npos)
      break;
    const std::string sizeText = raw.substr(pos, lineEnd - pos);
    char* end = nullptr;
    // Reading stops at the first character that is not a hex digit, so a chunk extension after a
    // semicolon is ignored. If there was no digit, end still points at the start.
    const unsigned long long size = std::strtoull(sizeText.c_str(), &end, 16);
    if (end == sizeText.c_str())
      throw ServiceError("direct DNS answer is malformed");
    if (size == 0)
      break;
    pos = lineEnd + 2;
    // The announced size can exceed what was received, so it is limited to the bytes left. One
    // chunk may overshoot the body limit; the caller trims the excess.
    const std::size_t take = std::min<std::size_t>(size, raw.size() - pos);
    body.append(raw, pos, take);
    if (body.size() > kMaxAnswerBody)
      break;
    pos += take + 2;
  }
  return body;
}

// The body of a complete HTTP/1.1 answer of a resolver; refuses redirects and other statuses.
std::string directDnsResponseBody(const std::string& raw) {
  const auto headerEnd = raw.find("\r\n\r\n");
  if (headerEnd == std::string::npos)
    throw ServiceError("direct DNS answer is malformed");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  guint status = 0;
  // The length takes in the CRLF that ends the last header line but not the blank line after it,
  // as the libsoup parser expects.
  const bool parsed = soup_headers_parse_response(raw.c_str(), static_cast<int>(headerEnd + 2),
                                                  headers, nullptr, &status, nullptr);
  const SoupEncoding encoding = soup_message_headers_get_encoding(headers);
  const goffset declared = soup_message_headers_get_content_length(headers);
  soup_message_headers_unref(headers);
  if (!parsed)
    throw ServiceError("direct DNS answer is malformed");
  if (status >= 300 && status < 400)
    throw ServiceError("direct DNS redirect rejected");
  if (status != 200)
    throw ServiceError("direct DNS HTTP " + std::to_string(status));
  std::string rest = raw.substr(headerEnd + 4);
  std::string body;
  if (encoding == SOUP_ENCODING_CHUNKED) {
    body = decodeChunked(rest);
  } else if (encoding == SOUP_ENCODING_CONTENT_LENGTH) {
    body = rest.substr(0, static_cast<std::size_t>(std::max<goffset>(declared, 0)));
  } else {
    body = std::move(rest);
  }
  if (body.size() > kMaxAnswerBody)
    body.resize(kMaxAnswerBody);
  return body;
}

} // namespace

LatencyTarget normalizeLatencyTarget(const std::string& rawHost, long long port,
                                     long long timeoutMs) {
  std::string host = base::trimAscii(rawHost);
  if (host.empty())
    throw ServiceError("host is required");
  if (host.rfind("http://", 0) == 0)
    host.erase(0, 7);
  if (host.rfind("https://", 0) == 0)
    host.erase(0, 8);
  if (host.find('/') != std::string::npos)
    throw ServiceError("host must not include a path");
  if (port < 1 || port > 65535)
    throw ServiceError("port must be between 1 and 65535");
  // Zero or less selects the default of 3000 ms. Other values end up between 100 and 10000: 50
  // gives 100 and 20000 gives 10000. The upper limit is applied to the plain number, before it
  // becomes a duration.
  std::chrono::milliseconds timeout =
      timeoutMs <= 0
          ? kDefaultTimeout
          : std::chrono::milliseconds(std::min<long long>(timeoutMs, kMaxTimeout.count()));
  timeout = std::clamp(timeout, kMinTimeout, kMaxTimeout);
  return LatencyTarget{host, static_cast<int>(port), timeout};
}

std::string LatencyResponse::toJson() const {
  nlohmann::ordered_json json;
  json["latencyMs"] = latencyMs;
  if (!error.empty())
    json["error"] = error;
  if (!code.empty())
    json["code"] = code;
  if (!message.empty())
    json["message"] = message;
  if (retryAfterMs != 0)
    json["retryAfterMs"] = retryAfterMs;
  // Error texts may hold bytes that are not valid UTF-8. The replace handler substitutes them,
  // where the default handler would make dump throw.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

const std::vector<DirectDnsServer>& defaultDirectDnsServers() {
  static const std::vector<DirectDnsServer> servers = {
      {"8.8.8.8", "2001:4860:4860::8888", "dns.google", "/resolve"},
      {"1.1.1.1", "2606:4700:4700::1111", "cloudflare-dns.com", "/dns-query"},
  };
  return servers;
}

// Lenient about absence and strict about types: a missing or null member is passed over, while one
// of the wrong type rejects the whole answer. Records of other kinds, such as the aliases that can
// precede the addresses, are skipped.
std::vector<std::string> parseDirectDNS(const std::string& body, bool ipv6) {
  const char* invalid = "invalid direct DNS answer";
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    throw ServiceError(e.what());
  }
  if (!answer.is_object())
    throw ServiceError(invalid);
  // A missing status counts as 0, the DNS code for success. Any other code fails with its number,
  // as in "direct DNS status 3".
  long long status = 0;
  if (const auto* value = memberIgnoringCase(answer, "Status"); value && !value->is_null()) {
    if (!value->is_number_integer())
      throw ServiceError(invalid);
    status = value->get<long long>();
  }
  if (status != 0)
    throw ServiceError("direct DNS status " + std::to_string(status));

  std::vector<std::string> addresses;
  const auto* records = memberIgnoringCase(answer, "Answer");
  if (records && !records->is_null()) {
    if (!records->is_array())
      throw ServiceError(invalid);
    for (const auto& record : *records) {
      if (!record.is_object())
        throw ServiceError(invalid);
      const auto* type = memberIgnoringCase(record, "type");
      const auto* data = memberIgnoringCase(record, "data");
      if ((type && !type->is_null() && !type->is_number_integer()) ||
          (data && !data->is_null() && !data->is_string())) {
        throw ServiceError(invalid);
      }
      const long long typeValue = type && type->is_number_integer() ? type->get<long long>() : 0;
      // 28 is the DNS record type AAAA and 1 is A. A record without a type has 0 here and matches
      // neither.
      if (typeValue != (ipv6 ? 28 : 1) || !data || !data->is_string())
        continue;
      auto literal = parseLiteral(data->get<std::string>());
      // A mapped address in an AAAA record counts as IPv4 in parseLiteral, so it is dropped when
      // IPv6 is wanted.
      if (!literal || !literal->usable || literal->ipv6 != ipv6)
        continue;
      addresses.push_back(literal->text);
      if (addresses.size() == kMaxAnswerAddresses)
        break;
    }
  }
  if (addresses.empty())
    throw ServiceError("direct DNS returned no compatible address");
  return addresses;
}

// Strings and structs are taken by value because the coroutine can still be running when the
// caller's variables are gone. Each awaited step is given the scope's cancellable, so a
// cancellation or the deadline ends whichever step is pending.
base::Task<std::vector<std::string>> queryDirectDNS(Deadline deadline, DirectInterface entry,
                                                    std::string host, DirectDnsServer server,
                                                    GCancellable* cancellable) {
  CancelScope scope(cancellable, deadline);
  const std::string& serverAddress = entry.ipv6 ? server.ipv6 : server.ipv4;
  // Stays null until a call fails, and the first failure leaves the coroutine, so no GLib call
  // starts with an error already set.
  GError* error = nullptr;
  // Fails an awaited step, naming a time-out as such.
  auto fail = [&scope](GError* stepError) {
    if (scope.timedOut()) {
      g_clear_error(&stepError);
      throw ServiceError("direct DNS query timed out");
    }
    throwGError(stepError);
  };

  auto socket = GObjectRef<GSocket>::adopt(
      g_socket_new(entry.ipv6 ? G_SOCKET_FAMILY_IPV6 : G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM,
                   G_SOCKET_PROTOCOL_TCP, &error));
  if (!socket)
    throwGError(error);
  // Has to come before connecting, since the first packets of the connection already need the
  // interface choice.
  controlForInterface(g_socket_get_fd(socket.get()), entry.index);
  auto local = GObjectRef<GSocketAddress>::adopt(
      g_inet_socket_address_new_from_string(entry.address.c_str(), 0));
  auto remote = GObjectRef<GSocketAddress>::adopt(
      g_inet_socket_address_new_from_string(serverAddress.c_str(), server.port));
  if (!local || !remote)
    throw ServiceError("direct DNS address is invalid");
  if (!g_socket_bind(socket.get(), local.get(), FALSE, &error))
    throwGError(error);

  auto connection = GObjectRef<GSocketConnection>::adopt(
      g_socket_connection_factory_create_connection(socket.get()));
  auto connected = co_await base::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
    g_socket_connection_connect_async(connection.get(), remote.get(), scope.get(), callback, data);
  });
  if (!g_socket_connection_connect_finish(connection.get(), connected.get(), &error))
    fail(error);

  GObjectRef<GIOStream> stream = GObjectRef<GIOStream>::share(G_IO_STREAM(connection.get()));
  if (server.tls) {
    // Connected to the address literal; the certificate must still name the resolver's host.
    auto identity = GObjectRef<GSocketConnectable>::adopt(
        g_network_address_new(server.tlsHost.c_str(), static_cast<guint16>(server.port)));
    auto tls = GObjectRef<GIOStream>::adopt(
        g_tls_client_connection_new(stream.get(), identity.get(), &error));
    if (!tls)
      throwGError(error);
    // Many servers close without a TLS closing message. With this off, that reads as the normal
    // end of data which the read loop waits for, not as an error.
    g_tls_connection_set_require_close_notify(G_TLS_CONNECTION(tls.get()), FALSE);
    auto handshaken = co_await base::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
      g_tls_connection_handshake_async(G_TLS_CONNECTION(tls.get()), G_PRIORITY_DEFAULT, scope.get(),
                                       callback, data);
    });
    if (!g_tls_connection_handshake_finish(G_TLS_CONNECTION(tls.get()), handshaken.get(), &error)) {
      fail(error);
    }
    stream = tls;
  }

  // Reserved characters are percent-encoded, so "a&b" becomes "a%26b" and cannot add a query
  // parameter.
  char* escapedHost = g_uri_escape_string(host.c_str(), nullptr, FALSE);
  // Asking the server to close matters: the loop below reads to the end of the stream, and a
  // connection kept open would hold it until the deadline. Host names the port only when it is not
  // 443.
  std::string request = "GET " + server.path + "?name=" + escapedHost +
                        "&type=" + (entry.ipv6 ? "AAAA" : "A") + " HTTP/1.1\r\n" +
                        "Host: " + server.tlsHost +
                        (server.port == 443 ? std::string() : ":" + std::to_string(server.port)) +
                        "\r\nAccept: application/dns-json\r\nConnection: close\r\n\r\n";
  g_free(escapedHost);
  auto written = co_await base::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
    g_output_stream_write_all_async(g_io_stream_get_output_stream(stream.get()), request.data(),
                                    request.size(), G_PRIORITY_DEFAULT, scope.get(), callback,
                                    data);
  });
  if (!g_output_stream_write_all_finish(g_io_stream_get_output_stream(stream.get()), written.get(),
                                        nullptr, &error)) {
    fail(error);
  }

  std::string raw;
  // The size is tested before each read, so raw can pass the limit by up to one read of 16384
  // bytes. Reaching the limit ends the reading without an error; otherwise an empty block marks
  // the end of the stream.
  while (raw.size() <= kMaxRawResponse) {
    auto read = co_await base::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
      g_input_stream_read_bytes_async(g_io_stream_get_input_stream(stream.get()), 16384,
                                      G_PRIORITY_DEFAULT, scope.get(), callback, data);
    });
    GBytes* bytes = g_input_stream_read_bytes_finish(g_io_stream_get_input_stream(stream.get()),
                                                     read.get(), &error);
    if (!bytes)
      fail(error);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    raw.append(data, size);
    g_bytes_unref(bytes);
    if (size == 0)
      break;
  }
  g_io_stream_close(stream.get(), nullptr, nullptr);
  co_return parseDirectDNS(directDnsResponseBody(raw), entry.ipv6);
}

base::Task<std::vector<std::string>> resolveDirectLatency(Deadline deadline, DirectInterface entry,
                                                          std::string host,
                                                          GCancellable* cancellable,
                                                          std::vector<DirectDnsServer> servers) {
  if (auto literal = parseLiteral(host)) {
    if (literal->ipv6 != entry.ipv6)
      throw ServiceError("incompatible address family");
    co_return std::vector<std::string>{literal->text};
  }
  if (servers.empty())
    throw ServiceError("no direct DNS resolver");

  // The earlier limit wins: with 1000 ms left the queries get 1000 ms, with 10000 ms left they get
  // 2500.
  const Deadline limit = std::min(deadline, Clock::now() + kResolveLimit);
  CancelScope scope(cancellable, limit);
  struct Race {
    base::Completion<std::vector<std::string>> answer;
    std::size_t pending = 0;
  };
  // Shared with the callbacks, because a losing query can finish after this coroutine has
  // returned.
  auto race = std::make_shared<Race>();
  // Set in full before the first query starts, so an early failure cannot bring the count to zero
  // while others are still to be started. One success settles the race, so a failing resolver goes
  // unnoticed when another answers.
  race->pending = servers.size();
  for (const auto& server : servers) {
    auto query = queryDirectDNS(limit, entry, host, server, scope.get());
    auto state = query.state();
    query.onComplete([race, state] {
      if (race->answer.isCompleted())
        return;
      if (!state->error()) {
        race->answer.complete(state->value());
      } else if (--race->pending == 0) {
        // Both failed: the failure that arrived last is the answer.
        race->answer.fail(state->error());
      }
    });
  }
  auto addresses = co_await race->answer.task();
  // The other query is no longer wanted.
  scope.cancel();
  co_return addresses;
}

// The ping default is set here and not in the class like the other two, which keeps the header
// free of icmp_latency.h.
DirectLatencyProbe::DirectLatencyProbe()
    : ping([](Deadline deadline, std::string interfaceName, std::string address, bool ipv6,
              GCancellable* cancellable) {
        return pingDirect(deadline, std::move(interfaceName), std::move(address), ipv6,
                          cancellable);
      }) {}

namespace {

// The address and family of a loopback address literal ("127.0.0.1", "::1", "[::1]"); none
// for anything else, names included.
std::optional<std::pair<std::string, bool>> loopbackLiteral(const std::string& host) {
  // GLib parses addresses without brackets, so they are removed first.
  std::string literal = host;
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
    literal = literal.substr(1, literal.size() - 2);
  auto address = GObjectRef<GInetAddress>::adopt(g_inet_address_new_from_string(literal.c_str()));
  if (!address || !g_inet_address_get_is_loopback(address.get()))
    return std::nullopt;
  gchar* text = g_inet_address_to_string(address.get());
  std::pair<std::string, bool> result{text, g_inet_address_get_family(address.get()) ==
                                                G_SOCKET_FAMILY_IPV6};
  g_free(text);
  return result;
}

// Outcome for one interface. Zero without an error means that no reply came and nothing failed,
// for example when the deadline passed before the first ping.
struct EntryResult {
  int milliseconds = 0;
  std::exception_ptr error;
};

// Returns failures of resolving and pinging inside the result. measureDirectLatency depends on
// this, as it reads the task's value without looking at its error. The cancellable is held by its
// own reference for as long as the work runs.
base::Task<EntryResult> measureEntry(Deadline deadline, DirectInterface entry, std::string host,
                                     DirectLatencyProbe probe,
                                     GObjectRef<GCancellable> cancellable) {
  EntryResult result;
  std::vector<std::string> addresses;
  try {
    addresses = co_await probe.resolve(deadline, entry, host, cancellable.get());
  } catch (...) {
    result.error = std::current_exception();
    co_return result;
  }
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // Read anew for each address, so unused time passes to those left. With 3000 ms and three
    // addresses the first gets 1000 ms; if it fails at once the second gets nearly 1500, and if it
    // uses up its share, 1000.
    const Deadline now = Clock::now();
    if (now >= deadline || g_cancellable_is_cancelled(cancellable.get()))
      break;
    // Each address left gets an equal share of the time that remains.
    const auto share = (deadline - now) / static_cast<long>(addresses.size() - i);
    try {
      result.milliseconds =
          co_await probe.ping(now + share, entry.name, addresses[i], entry.ipv6, cancellable.get());
      // Forgets the failure of an earlier address, which would make the caller treat this reply as
      // a failure.
      result.error = nullptr;
      co_return result;
    } catch (...) {
      result.milliseconds = 0;
      result.error = std::current_exception();
    }
  }
  co_return result;
}

} // namespace

base::Task<int> measureDirectLatency(LatencyTarget target, DirectLatencyProbe probe) {
  const Deadline deadline = Clock::now() + target.timeout;
  // A node on this machine answers over loopback only: bound to a physical interface its echo
  // would never come back.
  if (const auto loopback = loopbackLiteral(target.host))
    co_return co_await probe.ping(deadline, std::string(), loopback->first, loopback->second,
                                  nullptr);
  std::vector<DirectInterface> entries = probe.interfaces();
  if (entries.empty())
    throw ServiceError("no direct network interface found");
  if (entries.size() > kMaxEntries)
    entries.resize(kMaxEntries);

  struct Collector {
    base::Completion<int> answer;
    std::size_t pending = 0;
    std::exception_ptr lastError;
    GObjectRef<GCancellable> cancellable = GObjectRef<GCancellable>::adopt(g_cancellable_new());
    base::OneShotTimer deadlineTimer;
  };
  auto collector = std::make_shared<Collector>();
  collector->pending = entries.size();
  // The timer's callback holds the cancellable and not the collector. The collector owns the
  // timer, so holding it there would form a reference cycle.
  auto cancellable = collector->cancellable;
  collector->deadlineTimer.start(static_cast<unsigned>(millisecondsUntil(deadline)),
                                 [cancellable] { g_cancellable_cancel(cancellable.get()); });

  for (auto& entry : entries) {
    auto task = measureEntry(deadline, entry, target.host, probe, cancellable);
    auto state = task.state();
    // Runs once for each interface. If one of two entries fails and the other ends with 0 ms and
    // no error, the later callback brings pending to 0 and the stored failure becomes the outcome,
    // whichever came first.
    task.onComplete([collector, state] {
      if (collector->answer.isCompleted())
        return;
      const EntryResult& result = state->value();
      if (!result.error && result.milliseconds > 0) {
        // Settled before cancelling, because cancelling makes the other entries end too; their
        // callbacks then find the answer complete and return.
        collector->answer.complete(result.milliseconds);
        collector->deadlineTimer.cancel();
        // The answer is known: stop every other resolution and ping.
        g_cancellable_cancel(collector->cancellable.get());
        return;
      }
      if (result.error)
        collector->lastError = result.error;
      if (--collector->pending == 0) {
        collector->deadlineTimer.cancel();
        if (collector->lastError) {
          collector->answer.fail(collector->lastError);
        } else {
          collector->answer.fail(ServiceError("no direct ICMP reply"));
        }
      }
    });
  }
  co_return co_await collector->answer.task();
}

std::optional<long long> parseWholeNumber(std::string_view text) {
  const bool hasSign = !text.empty() && (text.front() == '+' || text.front() == '-');
  const std::string_view digits = hasSign ? text.substr(1) : text;
  // from_chars accepts a minus but no plus, so the plus is removed and "+5" gives 5. The digits
  // were taken after one sign, so "+-5" is refused.
  if (hasSign && text.front() == '+')
    text.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

int runLatencyCLI(const std::vector<std::string>& args) {
  if (args.size() != 3)
    return 2;
  const auto timeoutMs = parseWholeNumber(args[2]);
  if (!timeoutMs)
    return 2;

  LatencyTarget target;
  try {
    // Port 1 only satisfies the range check; the measurement does not read the port.
    target = normalizeLatencyTarget(args[1], 1, *timeoutMs);
  } catch (const ServiceError&) {
    return 2;
  }
  LatencyResponse response;
  try {
    auto measurement = measureDirectLatency(target);
    response.latencyMs = base::runUntilComplete(measurement);
  } catch (...) {
    // A failed measurement still prints its line and gives 0, so the caller has to look at the
    // error member, not the exit code.
    response.latencyMs = 0;
    response.error = errorText(std::current_exception());
  }
  const std::string line = response.toJson();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

} // namespace tovira::service
