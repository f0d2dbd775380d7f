/*
 * Checks how a caught error becomes a readable sentence. The error's printed form loses its
 * leading prefixes in a fixed order, and time-outs and a failed manifest are replaced by set
 * sentences. The tests enter either with an exception pointer or with text that is already
 * printed, and both ways must agree. The last test covers an exception that carries a message
 * template and a waiting time.
 */
#include "models/runtime_error.h"

#include <chrono>
#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "models/node_latency_rejected_exception.h"

using namespace tovira;

namespace {

// Expected whenever the text names an invalid client manifest response, whatever its letter case
// and whatever follows it, such as "(502)".
constexpr const char* kManifestSentence =
    "Service configuration is temporarily unavailable. Please refresh and try again.";

// Takes the error by value under its own type, because make_exception_ptr stores the static type;
// through a base class the derived part would be cut off.
template <class E> std::string formatted(E error) {
  return formatRuntimeError(std::make_exception_ptr(std::move(error)));
}

TEST(FormatRuntimeError, StripsThePrefixesOfOurOwnErrorKinds) {
  EXPECT_EQ(formatted(base::StateError("invalid messages response")), "invalid messages response");
  EXPECT_EQ(formatted(base::Exception("Node is unavailable")), "Node is unavailable");
  EXPECT_EQ(formatted(base::ClientException("Connection closed before full header")),
            "Connection closed before full header");
  EXPECT_EQ(formatted(base::ClientException("Connection refused", /*socket=*/true)),
            "Connection refused");
  EXPECT_EQ(formatted(base::SocketException("Failed host lookup: 'api.example.com'", 11)),
            "Failed host lookup: 'api.example.com'");
  // Prefixes nest as services fold failures into their own messages.
  EXPECT_EQ(formatted(base::StateError("Exception: deep")), "deep");
  // "Bad state:" is tried before "Exception:", and each only once. The nested text above therefore
  // loses both prefixes, while this one loses only the outer one.
  EXPECT_EQ(formatted(base::Exception("Bad state: kept")), "Bad state: kept");
  EXPECT_EQ(formatted(base::StateError("")), "");
  EXPECT_EQ(formatted(base::StateError("invalid client manifest response")), kManifestSentence);
  // Kinds without a stripped prefix keep their printed form.
  EXPECT_EQ(formatted(base::FormatError("invalid routing rule")),
            "FormatException: invalid routing rule");
}

// A time-out is recognised behind a prefix and in any letter case, and its duration is not passed
// on.
TEST(FormatRuntimeError, TimeOutsReadAsRequestTimedOut) {
  EXPECT_EQ(formatted(base::TimeoutError(15000)), "Request timed out");
  EXPECT_EQ(formatRuntimeErrorText("Bad state: TimeoutException after 0:00:05.000000"),
            "Request timed out");
  EXPECT_EQ(formatRuntimeErrorText("exception: future NOT completed"), "Request timed out");
}

// Prefixes count only at the start of the trimmed text and in their exact letter case. Details
// behind them, such as the OS error, are kept.
TEST(FormatRuntimeError, TextRulesFollowTheOrderOfThePrefixes) {
  struct Case {
    const char* printed;
    const char* expected;
  } cases[] = {
      {"Bad state: Exception: message", "message"},
      {"Exception: Bad state: message", "Bad state: message"},
      {"  StateError:   message  ", "message"},
      {"ClientException with SocketException: Connection refused (OS Error: 111)",
       "Connection refused (OS Error: 111)"},
      {"SocketException: Network is unreachable", "Network is unreachable"},
      {"bad state: lower case stays", "bad state: lower case stays"},
      {"Upload failed. Exception: in the middle", "Upload failed. Exception: in the middle"},
      {"Bad state:", ""},
      {"Exception: INVALID CLIENT MANIFEST RESPONSE (502)", kManifestSentence},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRuntimeErrorText(c.printed), c.expected) << c.printed;
  }
}

TEST(FormatRuntimeError, ForeignExceptionsUseTheirText) {
  EXPECT_EQ(formatted(std::runtime_error("Exception: disk full")), "disk full");
  // An int is no std::exception and has no text to print, so fixed words stand in for it. An empty
  // pointer means no error and gives empty text.
  EXPECT_EQ(formatRuntimeError(std::make_exception_ptr(42)), "Unknown error");
  EXPECT_EQ(formatRuntimeError(std::exception_ptr()), "");
}

TEST(NodeLatencyRejectedException, PrintsTheTemplateAndRoundsTheWaitUp) {
  const NodeLatencyRejectedException rejected(NodeLatencyRejectedException::kMessageTemplate,
                                              std::chrono::milliseconds(1200));
  // The placeholder stays unfilled in what() and in the formatted text; the number comes
  // separately from retryAfterSeconds().
  EXPECT_STREQ(rejected.what(), "Testing too frequently. Please try again in {seconds} seconds.");
  EXPECT_EQ(formatRuntimeError(rejected), rejected.what());
  struct Case {
    long long ms;
    long long seconds;
  } cases[] = {{1200, 2},
               {1000, 1},
               {1, 1},
               {0, 0},
               {-500, 0},
               {59999, 60},
               {9223372036854775807LL, 9223372036854776LL}};
  // Part of a second counts as a whole one, so 1200 ms give 2, and negative waits give 0. The
  // largest value shows that rounding must not add 999 before dividing, which would overflow.
  for (const auto& c : cases) {
    EXPECT_EQ(
        NodeLatencyRejectedException("x", std::chrono::milliseconds(c.ms)).retryAfterSeconds(),
        c.seconds)
        << c.ms;
  }
}

} // namespace
