/*
 * Sends requests with a limit on the body size and decides whether a failed call may be repeated
 * on another host. classifyApiTransportFailure sorts an exception by whether the request can have
 * reached the server, and mayRetryApiCallAfterFailover combines that with the HTTP method. The
 * central rule is that a call which may change data is not repeated when the first attempt might
 * have arrived.
 */
#include "api/api_transport.h"

#include <array>

#include "base/text.h"

namespace tovira {

namespace {

constexpr unsigned kConnectTimeoutMs = 15000;

// Texts of socket failures that mean the request never left: the name did not resolve or no
// connection was made.
constexpr std::array<std::string_view, 10> kBeforeSendTexts = {
    "failed host lookup",
    "no address associated",
    "nodename nor servname",
    "name or service not known",
    "temporary failure in name resolution",
    "no such host",
    "connection refused",
    "network is unreachable",
    "no route to host",
    "host is unreachable",
};
// Refused, network unreachable, host unreachable (macOS, Linux, Windows), and Windows' host
// not found / no data.
constexpr std::array<int, 11> kBeforeSendCodes = {61, 111, 10061, 51,    101,  10051,
                                                  65, 113, 10065, 11001, 11004};

ApiTransportFailure classifySocketFailure(const std::string& message, int osError) {
  // The table is in lower case and matched as a substring, so new entries must be lower case too.
  // Text or code is enough by itself: an unfamiliar message with code 111 is still beforeSend,
  // while a connection reset matches neither and stays ambiguous.
  const std::string lower = base::lowerText(message);
  for (auto text : kBeforeSendTexts) {
    if (lower.find(text) != std::string::npos)
      return ApiTransportFailure::beforeSend;
  }
  for (int code : kBeforeSendCodes) {
    if (osError == code)
      return ApiTransportFailure::beforeSend;
  }
  return ApiTransportFailure::ambiguous;
}

} // namespace

std::string toString(ApiTransportFailure failure) {
  switch (failure) {
  case ApiTransportFailure::none:
    return "ApiTransportFailure.none";
  case ApiTransportFailure::beforeSend:
    return "ApiTransportFailure.beforeSend";
  case ApiTransportFailure::ambiguous:
    return "ApiTransportFailure.ambiguous";
  }
  return "ApiTransportFailure.none";
}

ApiTransportFailure classifyApiTransportFailure(std::exception_ptr error) {
  if (!error)
    return ApiTransportFailure::none;
  try {
    std::rethrow_exception(error);
  } catch (const base::CancelledError&) {
    // A cancelled call maps to none, which mayRetryApiCallAfterFailover refuses, so cancelling
    // does not start another attempt.
    return ApiTransportFailure::none;
  } catch (const base::TlsException&) {
    // The handshake comes before the HTTP request, so a TLS failure is treated as nothing sent.
    return ApiTransportFailure::beforeSend;
  } catch (const base::ClientException& e) {
    if (e.socketFailure())
      return classifySocketFailure(e.message(), e.osError());
    return ApiTransportFailure::ambiguous;
  } catch (const base::SocketException& e) {
    return classifySocketFailure(e.message(), e.osError());
  } catch (const base::TimeoutError&) {
    // The server may have acted on the request before the time ran out.
    return ApiTransportFailure::ambiguous;
  } catch (...) {
    return ApiTransportFailure::none;
  }
}

bool mayRetryApiCallAfterFailover(std::string_view method, ApiTransportFailure failure) {
  if (failure == ApiTransportFailure::none)
    return false;
  const std::string upper = base::asciiUpper(method);
  // Reads may be repeated even after an ambiguous failure. A POST is repeated after a refused
  // connection but not after a timeout; other methods follow the same rule as POST.
  if (upper == "GET" || upper == "HEAD")
    return true;
  return failure == ApiTransportFailure::beforeSend;
}

std::shared_ptr<base::HttpClient> createTOVIRAHttpClient(const ApiSettings& settings) {
  base::HttpClientOptions options;
  options.connectTimeoutMs = kConnectTimeoutMs;
  options.trustSystemRoots = settings.trustSystemRoots;
  options.extraRootCertificates = settings.extraRootCertificates;
  return std::make_shared<base::HttpClient>(std::move(options));
}

base::Task<base::HttpResponse> sendWithBodyCap(std::shared_ptr<base::HttpClient> client,
                                               base::HttpRequest request, std::size_t maxBodyBytes,
                                               bool truncate) {
  // The client and request are by-value parameters, so the coroutine frame keeps the client alive
  // while the stream is being read.
  base::Task<base::HttpStream> opening = client->stream(std::move(request));
  base::HttpStream stream = co_await std::move(opening);
  base::HttpResponse response;
  response.status = stream.status();
  response.reason = stream.reason();
  response.headers = stream.headers();
  if (auto length = response.header("Content-Length")) {
    // Room for the whole body at once when the server says how long it is and it fits.
    const auto declared = std::strtoull(length->c_str(), nullptr, 10);
    // The declared length is checked against the cap before reserving, so a huge header value
    // cannot cause a huge allocation. Text that is not a number parses as 0 and is skipped.
    if (declared > 0 && declared <= maxBodyBytes)
      response.body.reserve(declared);
  }
  while (auto chunk = co_await stream.read()) {
    // Checked before appending, so the body never exceeds the cap and the subtraction below cannot
    // wrap. With a cap of 10, 8 bytes held and a chunk of 5, the stream is closed and either the
    // call throws or 2 more bytes are kept. A body of exactly 10 passes. Nothing in the response
    // marks it as cut.
    if (response.body.size() + chunk->size() > maxBodyBytes) {
      stream.close();
      if (!truncate)
        throw ApiResponseTooLargeError(maxBodyBytes);
      response.body.append(*chunk, 0, maxBodyBytes - response.body.size());
      break;
    }
    response.body += *chunk;
  }
  co_return response;
}

} // namespace tovira
