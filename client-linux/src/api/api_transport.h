#pragma once

// The HTTP client of the API and the one rule for resending a request on another API host:
// GET and HEAD after any transport failure, other methods only when the request surely never
// left the client.

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "api/api_settings.h"
#include "base/http.h"

namespace tovira {

enum class ApiTransportFailure {
  none,       // not a transport failure, or one that must not move the call
  beforeSend, // the request certainly never reached the service
  ambiguous,  // the request may have reached the service
};

// "ApiTransportFailure.beforeSend" and so on.
std::string toString(ApiTransportFailure failure);

ApiTransportFailure classifyApiTransportFailure(std::exception_ptr error);
bool mayRetryApiCallAfterFailover(std::string_view method, ApiTransportFailure failure);

// A client that never uses a proxy, gives up making a connection after 15 s and trusts the
// system's roots, ISRG Root X1 and X2, and the settings' extra roots.
std::shared_ptr<base::HttpClient> createTOVIRAHttpClient(const ApiSettings& settings);

// A response larger than its route allows; not a transport failure, so never resent.
class ApiResponseTooLargeError : public base::StateError {
public:
  explicit ApiResponseTooLargeError(std::size_t limit)
      : base::StateError("API response exceeds " + std::to_string(limit) + " bytes") {}
};

// Sends `request` and reads at most `maxBodyBytes` of the body. With `truncate` the rest is
// dropped unread (the caller checks the size itself); otherwise a longer body fails with
// `ApiResponseTooLargeError`. The connection of a cut-off body is dropped, never drained.
base::Task<base::HttpResponse> sendWithBodyCap(std::shared_ptr<base::HttpClient> client,
                                               base::HttpRequest request, std::size_t maxBodyBytes,
                                               bool truncate = false);

} // namespace tovira
