// The health target the user types: trimmed, given "http://" when it names no scheme, and taken
// only as a plain-HTTP address with a host.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "models/client_settings.h"
#include "models/diagnostic_http_url.h"

using namespace tovira;

namespace {

struct Case {
  std::string input;
  // None: refused with "Enter a valid HTTP URL".
  std::optional<std::string> url;
  // Without port, path or IPv6 brackets and with its letter case kept; empty where the input is
  // refused.
  std::string host;
};

TEST(DiagnosticHttpUrl, NormalisesWhatTheUserTypedOrRefusesIt) {
  const std::string builtIn = ClientSettings::kDefaultHealthProbeUrl;
  // Blank input selects the built-in target and is no error. The scheme is matched without regard
  // to case, but accepted text keeps its spelling. Whitespace inside the address is refused in the
  // host and in the path alike.
  const std::vector<Case> cases = {
      {"", builtIn, "cp.cloudflare.com"},
      {" \t ", builtIn, "cp.cloudflare.com"},
      {"probe.example.net", "http://probe.example.net", "probe.example.net"},
      {"  probe.example.net:8080/204?x=1 ", "http://probe.example.net:8080/204?x=1",
       "probe.example.net"},
      {"HTTP://Probe.Example.net/ok", "HTTP://Probe.Example.net/ok", "Probe.Example.net"},
      {"http://[::1]:9/", "http://[::1]:9/", "::1"},
      {"http://10.0.0.1", "http://10.0.0.1", "10.0.0.1"},
      {"https://probe.example.net", std::nullopt, ""},
      {"ftp://probe.example.net", std::nullopt, ""},
      {"http://", std::nullopt, ""},
      {"http:///path", std::nullopt, ""},
      {"http://exa mple.net", std::nullopt, ""},
      {"probe.example.net/a\tb", std::nullopt, ""},
      {"://probe.example.net", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.input + "]");
    if (!c.url) {
      try {
        (void)diagnosticHttpUrlFromInput(c.input);
        // Reached only if nothing was thrown. It records the failure without leaving the test, so
        // the host check and the later cases still run.
        ADD_FAILURE() << "accepted";
      } catch (const base::FormatError& error) {
        EXPECT_EQ(error.message(), "Enter a valid HTTP URL");
      }
      // The host function does not throw for the same refused text; it answers with an empty
      // string.
      EXPECT_EQ(diagnosticHttpUrlHost(c.input), "");
      continue;
    }
    const std::string url = diagnosticHttpUrlFromInput(c.input);
    EXPECT_EQ(url, *c.url);
    // The host is taken from the normalised URL, so blank input yields the built-in host.
    EXPECT_EQ(diagnosticHttpUrlHost(url), c.host);
  }
}

} // namespace
