// The HTTP client as the fuzz build sees it: the readers never download, and the importer's
// download code that refers to the client is linked but never reached. The real client stays
// out of this build (clang 14 cannot compile its lambdas, which capture structured bindings);
// reaching any of these is a fault, so each stops the program.

#include <cstdlib>

#include "base/http.h"

namespace tovira::base {

std::optional<std::string> findHeader(const HttpHeaders&, std::string_view) {
  std::abort();
}
int HttpStream::status() const {
  std::abort();
}
const HttpHeaders& HttpStream::headers() const {
  std::abort();
}
Task<std::optional<std::string>> HttpStream::read() {
  std::abort();
}
void HttpStream::close() {
  std::abort();
}
Task<HttpStream> HttpClient::stream(HttpRequest) {
  std::abort();
}

} // namespace tovira::base
