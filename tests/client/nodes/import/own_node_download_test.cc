// Subscriptions served from a loopback server, as a user's provider would serve them: plain
// and Base64 bodies, redirects, bodies at and past the size limit, bodies that arrive in slow
// pieces, bytes that are not UTF-8, a cancel in the middle, and servers that stop answering.
#include "nodes/import/own_node_importer.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/loop.h"
#include "models/runtime_error.h"
#include "nodes/import/own_node_import_cancellation.h"
#include "nodes/import/own_node_store.h"
#include "support/loopback_server.h"
#include "support/manual_clock.h"

namespace tovira {
namespace {

using base::runLoopUntil;
using base::runUntilComplete;
using testing::LoopbackServer;

constexpr const char* kTrojan = "trojan://pw@tr.example.com:443#Tokyo";

std::string corpus(const std::string& name) {
  std::ifstream in(std::string(TOVIRA_SOURCE_DIR) + "/tests/data/own_nodes/" + name,
                   std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The share links of the corpus: raw UTF-8 and emoji names, "%" in names, IPv6 endpoints.
const std::string kLinks = corpus("share_links.txt");

void respond(SoupServerMessage* msg, int status, const std::string& body) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, body.data(), body.size());
}

// Writes the next few bytes of the message's "rest", or ends the body when none are left; runs
// again each time a piece has gone out.
void writeNextPiece(SoupServerMessage* msg, gpointer) {
  auto* left = static_cast<std::string*>(g_object_get_data(G_OBJECT(msg), "rest"));
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (left->empty()) {
    g_signal_handlers_disconnect_by_func(msg, reinterpret_cast<gpointer>(&writeNextPiece), nullptr);
    soup_message_body_complete(body);
  } else {
    // Seven bytes at a time: pieces end inside multi-byte characters.
    const std::string piece = left->substr(0, 7);
    left->erase(0, piece.size());
    soup_message_body_append(body, SOUP_MEMORY_COPY, piece.data(), piece.size());
  }
  soup_server_message_unpause(msg);
}

// A body of exactly `size` bytes: the links, then comment lines.
std::string paddedBody(std::size_t size) {
  std::string body = kLinks;
  if (!body.ends_with('\n'))
    body += '\n';
  while (body.size() < size) {
    const std::size_t line = std::min<std::size_t>(size - body.size(), 100);
    body += line == 1 ? std::string("\n") : "#" + std::string(line - 2, 'x') + "\n";
  }
  return body;
}

struct Outcome {
  std::vector<std::string> names;
  std::string error; // the user's text of the failure; empty on success
  bool cancelled = false;
};

Outcome outcomeOf(const base::Task<OwnNodeImportState>& task) {
  Outcome outcome;
  try {
    for (const auto& node : runUntilComplete(task).nodes)
      outcome.names.push_back(node.name);
  } catch (const OwnNodeImportCancelled&) {
    outcome.cancelled = true;
  } catch (const std::exception& e) {
    outcome.error = formatRuntimeError(e);
  }
  return outcome;
}

OwnNodeImportRequest subscription(const std::string& url) {
  return {OwnNodeImportSourceType::subscription, "  " + url + "  ", ""};
}

class OwnNodeDownload : public ::testing::Test {
protected:
  OwnNodeDownload() {
    server.handle("/plain",
                  [](SoupServerMessage* msg, const std::string&) { respond(msg, 200, kLinks); });
    server.handle("/base64", [](SoupServerMessage* msg, const std::string&) {
      respond(msg, 200, base::base64Encode(kLinks) + "\n");
    });
    // A corpus file as it is.
    server.handle("/corpus/", [](SoupServerMessage* msg, const std::string& path) {
      respond(msg, 200, corpus(path.substr(8)));
    });
    // /hop/<n> redirects n more times, alternating absolute and relative locations, then
    // lands on /plain.
    server.handle("/hop/", [this](SoupServerMessage* msg, const std::string& path) {
      const int left = std::stoi(path.substr(5));
      const std::string next = left == 0 ? "/plain" : "/hop/" + std::to_string(left - 1);
      soup_server_message_set_status(msg, left % 2 ? 302 : 301, nullptr);
      soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Location",
                                   left % 2 ? server.url(next).c_str() : next.c_str());
    });
    server.handle("/to-file", [](SoupServerMessage* msg, const std::string&) {
      soup_server_message_set_status(msg, 307, nullptr);
      soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Location",
                                   "file:///etc/passwd");
    });
    server.handle("/missing", [](SoupServerMessage* msg, const std::string&) {
      respond(msg, 404, "not here");
    });
    server.handle("/exact", [](SoupServerMessage* msg, const std::string&) {
      respond(msg, 200, paddedBody(kOwnNodeMaxDownloadBytes));
    });
    server.handle("/over", [](SoupServerMessage* msg, const std::string&) {
      respond(msg, 200, paddedBody(kOwnNodeMaxDownloadBytes + 1));
    });
    server.handle("/latin1", [](SoupServerMessage* msg, const std::string&) {
      respond(msg, 200, std::string(kLinks) + "#caf\xE9\n");
    });
    // The links in pieces of a few bytes, each written only after the one before it went out.
    server.handle("/slow", [](SoupServerMessage* msg, const std::string&) {
      soup_server_message_set_status(msg, 200, nullptr);
      soup_message_headers_set_encoding(soup_server_message_get_response_headers(msg),
                                        SOUP_ENCODING_CHUNKED);
      auto* rest = new std::string(kLinks);
      g_object_set_data_full(G_OBJECT(msg), "rest", rest,
                             [](gpointer p) { delete static_cast<std::string*>(p); });
      g_signal_connect(msg, "wrote-chunk", G_CALLBACK(&writeNextPiece), nullptr);
      writeNextPiece(msg, nullptr);
    });
    // Sends the head and a first piece, then holds the body open.
    server.handle("/stall", [this](SoupServerMessage* msg, const std::string&) {
      soup_server_message_set_status(msg, 200, nullptr);
      soup_message_headers_set_encoding(soup_server_message_get_response_headers(msg),
                                        SOUP_ENCODING_CHUNKED);
      soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY,
                               kTrojan, std::strlen(kTrojan));
      g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage*, gpointer self) {
                         ++static_cast<OwnNodeDownload*>(self)->chunksWritten;
                       }),
                       this);
    });
    // Never answers.
    server.handle("/silent", [this](SoupServerMessage* msg, const std::string&) {
      ++silentRequests;
      soup_server_message_pause(msg);
    });
  }

  std::shared_ptr<OwnNodeImporter> importer(base::Clock& clock = base::loopClock()) {
    return std::make_shared<OwnNodeImporter>(std::make_shared<base::HttpClient>(), clock);
  }

  LoopbackServer server;
  int chunksWritten = 0;
  int silentRequests = 0;
};

std::vector<std::string> namesImportedFrom(const std::string& text) {
  OwnNodeImporter importer(std::make_shared<base::HttpClient>());
  return outcomeOf(importer.importRequest({OwnNodeImportSourceType::configuration, text, ""},
                                          std::make_shared<OwnNodeImportCancellation>()))
      .names;
}

TEST_F(OwnNodeDownload, SubscriptionsAreReadOrRefusedWithTheUsersMessage) {
  // A download gives what the same text gives when pasted.
  const std::vector<std::string> links = namesImportedFrom(kLinks);
  ASSERT_GE(links.size(), 10u);
  struct Case {
    std::string path;
    std::vector<std::string> names;
    std::string error;
  };
  std::vector<Case> cases = {
      {"/plain", links, ""},
      {"/base64", links, ""},
      {"/slow", links, ""},
      {"/hop/4", links, ""}, // five redirects: the most a subscription may take
      {"/hop/5", {}, "Subscription download failed: Redirect limit exceeded"},
      {"/to-file", {}, "Subscription download failed: Redirect leaves HTTP and HTTPS"},
      {"/missing", {}, "Subscription request failed with HTTP 404"},
      {"/exact", links, ""},
      {"/over", {}, "Subscription is larger than 2 MB"},
      {"/latin1", {}, "Subscription is not valid UTF-8"},
  };
  for (const std::string file :
       {"subscription_base64.txt", "subscription_base64_twice.txt", "subscription_base64url.txt",
        "subscription_crlf_bom.txt", "clash.yaml", "v2ray.json", "wireguard.conf"}) {
    const auto names = namesImportedFrom(corpus(file));
    EXPECT_FALSE(names.empty()) << file;
    cases.push_back({"/corpus/" + file, names, ""});
  }
  auto subject = importer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto outcome = outcomeOf(subject->importRequest(
        subscription(server.url(c.path)), std::make_shared<OwnNodeImportCancellation>()));
    EXPECT_EQ(outcome.names, c.names);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_FALSE(outcome.cancelled);
  }
}

TEST_F(OwnNodeDownload, TheStateNamesTheTrimmedUrl) {
  const std::string url = server.url("/plain");
  const auto state = runUntilComplete(
      importer()->importRequest(subscription(url), std::make_shared<OwnNodeImportCancellation>()));
  EXPECT_EQ(state.sourceType, OwnNodeImportSourceType::subscription);
  EXPECT_EQ(state.source, url);
  EXPECT_EQ(state.name, url);
  EXPECT_TRUE(state.canRefresh());
}

TEST_F(OwnNodeDownload, OnlyHttpAndHttpsUrlsAreDownloaded) {
  for (const std::string url :
       {"ftp://127.0.0.1/list", "file:///etc/passwd", "not a url", "127.0.0.1:80/list"}) {
    SCOPED_TRACE(url);
    const auto outcome = outcomeOf(importer()->importRequest(
        subscription(url), std::make_shared<OwnNodeImportCancellation>()));
    EXPECT_EQ(outcome.error, "Subscription URL must use HTTP or HTTPS");
  }
}

TEST_F(OwnNodeDownload, CancellingMidDownloadIsACancelNeverAFailure) {
  auto cancellation = std::make_shared<OwnNodeImportCancellation>();
  auto task = importer()->importRequest(subscription(server.url("/stall")), cancellation);
  ASSERT_TRUE(runLoopUntil([&] { return chunksWritten > 0; }));
  cancellation->cancel();
  EXPECT_TRUE(outcomeOf(task).cancelled);

  // Cancelled while the server has not answered at all.
  cancellation = std::make_shared<OwnNodeImportCancellation>();
  task = importer()->importRequest(subscription(server.url("/silent")), cancellation);
  ASSERT_TRUE(runLoopUntil([&] { return silentRequests == 1; }));
  cancellation->cancel();
  EXPECT_TRUE(outcomeOf(task).cancelled);

  // Cancelled before it starts: nothing reaches the server.
  task = importer()->importRequest(subscription(server.url("/silent")), cancellation);
  EXPECT_TRUE(outcomeOf(task).cancelled);
  EXPECT_EQ(silentRequests, 1);
}

TEST_F(OwnNodeDownload, AServerThatStopsAnsweringTimesOut) {
  testing::ManualClock clock;
  // No response head within 15 s.
  auto task = importer(clock)->importRequest(subscription(server.url("/silent")),
                                             std::make_shared<OwnNodeImportCancellation>());
  ASSERT_TRUE(runLoopUntil([&] { return silentRequests == 1; }));
  clock.advance(14999);
  base::drainLoop();
  EXPECT_FALSE(task.done());
  clock.advance(1);
  auto outcome = outcomeOf(task);
  EXPECT_EQ(outcome.error, "Request timed out");

  // A head, a first piece, then nothing for 15 s.
  task = importer(clock)->importRequest(subscription(server.url("/stall")),
                                        std::make_shared<OwnNodeImportCancellation>());
  ASSERT_TRUE(runLoopUntil([&] { return chunksWritten > 0; }));
  // Let the client take in what has arrived, so the wait is for the next piece.
  base::drainLoop();
  clock.advance(15000);
  outcome = outcomeOf(task);
  EXPECT_EQ(outcome.error, "Request timed out");
  try {
    runUntilComplete(task);
  } catch (const OwnNodeImportException& e) {
    EXPECT_TRUE(std::string(e.message()).starts_with("Subscription download failed: "))
        << e.message();
  }
}

} // namespace
} // namespace tovira
