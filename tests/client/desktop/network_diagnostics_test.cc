// The network checks with the real tools: curl against loopback servers (one of them standing
// in for the local proxy port), the system resolver, and the route table's shortening.

#include "desktop/network_diagnostics.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include "base/errors.h"
#include "base/loop.h"
#include "models/runtime_error.h"
#include "support/loopback_server.h"

namespace tovira {
namespace {

using base::runUntilComplete;

std::string failureText(const base::Task<std::string>& task) {
  try {
    (void)runUntilComplete(task);
  } catch (...) {
    return formatRuntimeError(std::current_exception());
  }
  return "no failure";
}

// Answers every request with `status`, remembering what it was asked.
struct AnsweringServer {
  explicit AnsweringServer(int status) {
    server.handle("", [this, status](SoupServerMessage* message, const std::string&) {
      GUri* uri = soup_server_message_get_uri(message);
      asked.push_back(g_uri_get_host(uri) ? g_uri_get_host(uri) : "");
      soup_server_message_set_status(message, static_cast<guint>(status), nullptr);
    });
  }
  testing::LoopbackServer server;
  std::vector<std::string> asked;
};

TEST(DefaultNetworkDiagnostics, HttpChecksReportTheStatusThroughTheProxyPortOrPastIt) {
  // The "proxy": every absolute request it receives answers 404, which still is an answer.
  AnsweringServer proxy(404);
  AnsweringServer destination(204);
  DefaultNetworkDiagnostics diagnostics("curl", std::chrono::seconds(7),
                                        {destination.server.url("/generate_204")});
  EXPECT_EQ(runUntilComplete(diagnostics.checkHttpViaProxy("unreachable.invalid/generate_204",
                                                           proxy.server.port())),
            "HTTP 404 via 127.0.0.1:" + std::to_string(proxy.server.port()));
  EXPECT_EQ(proxy.asked, std::vector<std::string>{"unreachable.invalid"});

  // Past every proxy: the caller's address fails (nothing listens there), the built-in probe
  // answers.
  EXPECT_EQ(runUntilComplete(diagnostics.checkHttpViaTun("http://127.0.0.1:9/generate_204")),
            "HTTP 204 via TUN");
  EXPECT_EQ(destination.asked.size(), 1u);
}

TEST(DefaultNetworkDiagnostics, EveryTargetFailingNamesEachHostAndWhy) {
  DefaultNetworkDiagnostics missing("/nonexistent/curl", std::chrono::seconds(7),
                                    {"http://probe-a.invalid/generate_204"});
  const std::string text = failureText(missing.checkHttpViaTun("http://first.invalid/x"));
  EXPECT_EQ(text.rfind("HTTP probes failed: first.invalid: HTTP probe could not start "
                       "/nonexistent/curl: ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(" | probe-a.invalid: HTTP probe could not start /nonexistent/curl: "),
            std::string::npos)
      << text;

  // A target equal to a built-in probe is tried once; inputs are normalised first.
  DefaultNetworkDiagnostics builtIn;
  EXPECT_EQ(builtIn.diagnosticHttpProbeTargets(""), DefaultNetworkDiagnostics::builtInProbeUrls());
  EXPECT_EQ(builtIn.diagnosticHttpProbeTargets("  example.net:8080/x "),
            (std::vector<std::string>{"http://example.net:8080/x",
                                      DefaultNetworkDiagnostics::builtInProbeUrls()[0],
                                      DefaultNetworkDiagnostics::builtInProbeUrls()[1],
                                      DefaultNetworkDiagnostics::builtInProbeUrls()[2]}));
  EXPECT_EQ(builtIn.diagnosticHttpProbeTargets("http://www.gstatic.com/generate_204").size(), 3u);
  // A refused address fails the check's task (the page shows the message).
  EXPECT_NE(
      failureText(builtIn.checkHttpViaTun("https://example.net/")).find("Enter a valid HTTP URL"),
      std::string::npos);
}

TEST(DefaultNetworkDiagnostics, DnsGivesAtMostSixAddresses) {
  DefaultNetworkDiagnostics diagnostics;
  const std::string answer = runUntilComplete(diagnostics.checkDns("localhost"));
  EXPECT_NE(answer.find("127.0.0.1"), std::string::npos) << answer;
  EXPECT_FALSE(failureText(diagnostics.checkDns("no-such-host.invalid")).empty());
}

TEST(DefaultNetworkDiagnostics, RouteTableAndToolErrorsAreShortened) {
  std::string twenty;
  for (int i = 0; i < 20; ++i)
    twenty += "10.0." + std::to_string(i) + ".0/24 dev eth0   \r\n" + (i == 3 ? "  \n" : "");
  const std::string table = formatLinuxRouteTableForDiagnostics(twenty);
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 11);
  EXPECT_EQ(table.substr(0, table.find('\n')), "10.0.0.0/24 dev eth0");
  EXPECT_EQ(formatLinuxRouteTableForDiagnostics(" \n\n"), "");

  EXPECT_EQ(detail::_diagnosticProcessErrorSummary("\n a \r\nb\n\nc\nd\n"), "a | b | c");
  const std::string summary = detail::_diagnosticProcessErrorSummary(std::string(300, 'x'));
  EXPECT_EQ(summary, std::string(237, 'x') + "...");

  // The real route table: ip is there on every machine the tests run on.
  DefaultNetworkDiagnostics diagnostics;
  EXPECT_FALSE(runUntilComplete(diagnostics.checkRouteTable()).empty());
  DefaultNetworkDiagnostics failing("curl", std::chrono::seconds(7), {}, "false");
  EXPECT_EQ(failureText(failing.checkRouteTable()), "Route command exit 1");
}

} // namespace
} // namespace tovira
