/*
 * Drives CoreExchange against a scripted server on a Unix socket in the sandbox directory and
 * checks the answers it delivers. The server collects bytes until a whole request is in, records
 * it and writes the next scripted bytes, while the fixture's ask() starts one exchange and waits
 * for its end. Both sides share one GLib main loop, so the server gets its turn while ask() is
 * waiting. Requests and connections are recorded on the server's side, which shows reuse and
 * repeats that an answer alone would hide. The chunked decoder is tested without a socket.
 */
#include "tovira-service/core_exchange.h"

#include <gio/gunixsocketaddress.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace tovira::service {
namespace {

using base::GObjectRef;
using base::runUntilComplete;

// A stand-in for the core's controller socket that answers each request it reads with the
// next scripted bytes, word for word, and closes the connection after those that say so.
class ScriptedCore {
public:
  struct Answer {
    std::string bytes;
    bool close = false;
  };

  // The path must be free, because binding a Unix socket fails when the file exists. A new
  // GSocketService is already active, so nothing has to start it.
  ScriptedCore(const std::filesystem::path& path, std::vector<Answer> script)
      : script_(std::move(script)) {
    service_ = GObjectRef<GSocketService>::adopt(g_socket_service_new());
    auto address = GObjectRef<GSocketAddress>::adopt(g_unix_socket_address_new(path.c_str()));
    g_socket_listener_add_address(G_SOCKET_LISTENER(service_.get()), address.get(),
                                  G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr,
                                  nullptr);
    g_signal_connect(service_.get(), "incoming", G_CALLBACK(onIncoming), this);
  }
  ~ScriptedCore() {
    g_socket_service_stop(service_.get());
    for (auto& connection : connections_)
      g_io_stream_close(G_IO_STREAM(connection->stream.get()), nullptr, nullptr);
  }

  // Whole requests, head and body together, in the order they became complete across all
  // connections.
  std::vector<std::string> requests;
  int connectionsAccepted = 0;

private:
  // Held through unique_ptr because its address is the user data of a pending read and must not
  // change when connections_ grows.
  struct Connection {
    ScriptedCore* core;
    GObjectRef<GSocketConnection> stream;
    // Bytes not yet taken as a request: possibly part of one, possibly several.
    std::string input;
    char buffer[4096];
  };

  static gboolean onIncoming(GSocketService*, GSocketConnection* stream, GObject*, gpointer self) {
    auto* core = static_cast<ScriptedCore*>(self);
    ++core->connectionsAccepted;
    auto connection = std::make_unique<Connection>();
    connection->core = core;
    // The signal only lends the stream. Without a reference of our own the connection would be
    // dropped once the handler returns.
    connection->stream = GObjectRef<GSocketConnection>::share(stream);
    core->read(connection.get());
    core->connections_.push_back(std::move(connection));
    return TRUE;
  }

  // Starts a single read. The next one is started by answerComplete(), so reads on a connection
  // never overlap; end of stream or an error ends the chain.
  void read(Connection* connection) {
    g_input_stream_read_async(
        g_io_stream_get_input_stream(G_IO_STREAM(connection->stream.get())), connection->buffer,
        sizeof connection->buffer, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* connection = static_cast<Connection*>(data);
          const gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
          if (got <= 0)
            return;
          connection->input.append(connection->buffer, static_cast<std::size_t>(got));
          connection->core->answerComplete(connection);
        },
        connection);
  }

  // Answers as many whole requests as the input holds, leaves a partial one for the next call and
  // then reads on.
  void answerComplete(Connection* connection) {
    for (;;) {
      const auto end = connection->input.find("\r\n\r\n");
      if (end == std::string::npos)
        break;
      std::size_t body = 0;
      // The header counts only when it lies before the blank line, so the same words in a body are
      // ignored. Its name, colon and space take 16 characters; without it the body is taken as
      // empty.
      const auto length = connection->input.find("Content-Length: ");
      if (length != std::string::npos && length < end)
        body = std::stoul(connection->input.substr(length + 16));
      // For the PUT further down, end is 47 and body is 2, so it is answered only once 47 + 4 + 2
      // = 53 bytes are in.
      if (connection->input.size() < end + 4 + body)
        break;
      requests.push_back(connection->input.substr(0, end + 4 + body));
      connection->input.erase(0, end + 4 + body);
      // Past the end of the script the connection is closed without an answer, so one request too
      // many fails instead of hanging.
      const Answer answer = next_ < script_.size() ? script_[next_++] : Answer{"", true};
      GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection->stream.get()));
      g_output_stream_write_all(out, answer.bytes.data(), answer.bytes.size(), nullptr, nullptr,
                                nullptr);
      if (answer.close) {
        g_io_stream_close(G_IO_STREAM(connection->stream.get()), nullptr, nullptr);
        return;
      }
    }
    read(connection);
  }

  std::vector<Answer> script_;
  std::size_t next_ = 0;
  GObjectRef<GSocketService> service_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

class CoreExchangeTest : public tovira::testing::Sandbox {
protected:
  std::filesystem::path socketPath() const { return root() / "core.sock"; }

  // One exchange; the answer, or nothing when the exchange failed.
  std::optional<CoreAnswer> ask(CoreExchange& exchange, const std::string& head,
                                const std::string& body = {}) {
    std::optional<CoreAnswer> answer;
    // Tells a callback that brought null from one that was never called; both leave the answer
    // empty.
    bool delivered = false;
    auto cancellable = GObjectRef<GCancellable>::adopt(g_cancellable_new());
    runUntilComplete(exchange.exchange(head, body, cancellable.get(), [&](CoreAnswer* got) {
      delivered = true;
      if (got)
        answer = std::move(*got);
    }));
    EXPECT_TRUE(delivered);
    return answer;
  }
};

constexpr const char* kGet = "GET /configs HTTP/1.1\r\nHost: localhost\r\n\r\n";

TEST(ChunkedBody, DecodesHoweverTheBytesArriveAndRefusesWhatIsNotChunked) {
  // Chunks of 5, 1 and hex B = 11 bytes make a body of 17. The extension after the size and the
  // trailer line must leave no trace in it.
  const std::string wire = "5\r\nhello\r\n1;ext=1\r\n \r\nB\r\nfrom the co\r\n0\r\nX-T: 1\r\n\r\n";
  for (std::size_t split = 0; split <= wire.size(); ++split) {
    ChunkedBody chunked;
    std::string input = wire.substr(0, split);
    std::string body;
    std::size_t offset = 0;
    auto state = chunked.take(input, offset, body, 1024);
    ASSERT_NE(state, ChunkedBody::State::Invalid) << split;
    input += wire.substr(split);
    // The decoder and the offset carry on where the first part stopped. When the first part was
    // the whole wire it is already done and is not called again.
    if (state == ChunkedBody::State::More)
      state = chunked.take(input, offset, body, 1024);
    EXPECT_EQ(state, ChunkedBody::State::Done) << split;
    EXPECT_EQ(body, "hello from the co") << split;
    // The trailer and its blank line count as consumed too.
    EXPECT_EQ(offset, wire.size()) << split;
  }
  const struct {
    const char* wire;
    std::size_t limit;
  } refused[] = {
      {"z\r\nhello\r\n0\r\n\r\n", 1024},         // not a size
      {"5\r\nhelloXX0\r\n\r\n", 1024},           // no line end after the data
      {"\r\nhello\r\n0\r\n\r\n", 1024},          // an empty size
      {"123456789\r\nhello\r\n0\r\n\r\n", 1024}, // a size beyond any answer
      {"6\r\nhello!\r\n0\r\n\r\n", 5},           // past the limit
  };
  for (const auto& c : refused) {
    ChunkedBody chunked;
    std::string body;
    std::size_t offset = 0;
    // The refusal has to come from a single call; More would leave a caller waiting on a broken
    // answer.
    EXPECT_EQ(chunked.take(c.wire, offset, body, c.limit), ChunkedBody::State::Invalid) << c.wire;
  }
}

TEST_F(CoreExchangeTest, AnswersOfEveryFramingArriveWhole) {
  // Only the last case closes the connection. The 204 has no length either, so it can complete
  // only if its status is taken to mean that no body follows.
  const struct {
    const char* bytes;
    bool close;
    unsigned status;
    const char* body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello", false, 200, "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       false, 200, "abcde"},
      {"HTTP/1.1 204 No Content\r\nVary: Origin\r\n\r\n", false, 204, ""},
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false, 401, ""},
      // No length: the answer ends with the connection.
      {"HTTP/1.1 200 OK\r\n\r\nuntil the end", true, 200, "until the end"},
  };
  for (const auto& c : cases) {
    ScriptedCore core(socketPath(), {{c.bytes, c.close}});
    CoreExchange exchange(socketPath());
    auto answer = ask(exchange, kGet);
    ASSERT_TRUE(answer) << c.bytes;
    EXPECT_EQ(answer->status, c.status) << c.bytes;
    EXPECT_EQ(answer->body, c.body) << c.bytes;
    ASSERT_EQ(core.requests.size(), 1u);
    EXPECT_EQ(core.requests[0], kGet);
    // The socket file outlives the service, and the next case binds to the same path.
    std::filesystem::remove(socketPath());
  }
}

TEST_F(CoreExchangeTest, ConnectionsAreKeptAndOneTheCoreClosedIsReplacedOnce) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // The core closes the first connection after its answer without saying so.
  ScriptedCore core(socketPath(), {{ok, true}, {ok, false}, {ok, false}, {ok, false}});
  CoreExchange exchange(socketPath());
  ASSERT_TRUE(ask(exchange, kGet));
  // The kept connection is gone: the request goes again on a new one.
  ASSERT_TRUE(ask(exchange, "PUT /proxies/GLOBAL HTTP/1.1\r\nContent-Length: 2\r\n\r\n", "{}"));
  // One connection for the first request, one for the repeat.
  EXPECT_EQ(core.connectionsAccepted, 2);
  // That one is kept and used again.
  ASSERT_TRUE(ask(exchange, kGet));
  ASSERT_TRUE(ask(exchange, kGet));
  EXPECT_EQ(core.connectionsAccepted, 2);
  // Four calls, four recorded requests: the attempt on the closed connection used up no scripted
  // answer.
  ASSERT_EQ(core.requests.size(), 4u);
  EXPECT_EQ(core.requests[1], "PUT /proxies/GLOBAL HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
}

TEST_F(CoreExchangeTest, BrokenOrMissingAnswersGiveNone) {
  const std::string cases[] = {
      "",                                                            // closed without an answer
      "not http at all\r\n\r\n",                                     // not an answer
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",          // cut short
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", // broken chunks
      "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n",      // too large
  };
  for (const auto& bytes : cases) {
    // The bytes are scripted twice so that an exchange that tries again meets the same broken
    // answer.
    ScriptedCore core(socketPath(), {{bytes, true}, {bytes, true}});
    CoreExchange exchange(socketPath());
    EXPECT_FALSE(ask(exchange, kGet)) << bytes;
    std::filesystem::remove(socketPath());
  }
  // Nobody listens.
  CoreExchange exchange(root() / "nobody.sock");
  // ask() also expects the callback to run, so a failed connect must deliver null and not silence.
  EXPECT_FALSE(ask(exchange, kGet));
}

} // namespace
} // namespace tovira::service
