#pragma once

// Whole request-and-answer exchanges with the core's controller over its Unix socket, on
// connections kept open between requests. The application polls the core every second while
// connected; a general HTTP client's per-request machinery (message objects, a queue run, a
// round of the loop per step) cost more than the core's own work, so the answers that end are
// fetched here, written and read straight on the socket. Owned by `CoreForwarder`.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libsoup/soup.h>

#include "base/async.h"

namespace tovira::service {

// The core's answer, read whole.
struct CoreAnswer {
  unsigned status = 0;
  std::string reason;
  std::unique_ptr<SoupMessageHeaders, decltype(&soup_message_headers_unref)> headers{
      nullptr, soup_message_headers_unref};
  std::string body;
};

// The parts of an HTTP/1.1 answer body sent in chunks, taken apart as the bytes arrive.
class ChunkedBody {
public:
  enum class State { More, Done, Invalid };
  // Takes what `input` holds from `offset` on, moving `offset` past what it used; the decoded
  // body grows in `body`. `Invalid` for anything that is not chunked encoding or when the body
  // would grow past `limit`.
  State take(const std::string& input, std::size_t& offset, std::string& body, std::size_t limit);

private:
  enum class Step { Size, Data, DataEnd, Trailer };
  Step step_ = Step::Size;
  std::size_t remaining_ = 0;
};

class CoreConnection;

class CoreExchange {
public:
  // The largest answer read whole; a larger one fails the exchange.
  static constexpr std::size_t kMaxAnswer = 32 * 1024 * 1024;
  // Open connections kept for the next requests.
  static constexpr std::size_t kMaxIdle = 8;

  explicit CoreExchange(std::filesystem::path socketPath);
  ~CoreExchange();
  CoreExchange(const CoreExchange&) = delete;
  CoreExchange& operator=(const CoreExchange&) = delete;

  // Called once with the core's whole answer, or with null when the core cannot be reached,
  // closes the connection early, or answers with something that is not HTTP/1.1; never when
  // `cancellable` fires first. Called straight from the read that completed the answer, so
  // passing it on costs no further round of the loop.
  using Deliver = std::function<void(CoreAnswer*)>;

  // Sends `head` (request line and headers, ending in an empty line) and `body`, reads the
  // whole answer and hands it to `deliver`. A kept connection the core has meanwhile closed is
  // replaced by a new one once.
  base::Task<void> exchange(std::string head, std::string body, GCancellable* cancellable,
                            Deliver deliver);

  // Closes the kept connections.
  void closeIdle();

private:
  std::unique_ptr<CoreConnection> takeIdle();
  std::unique_ptr<CoreConnection> connect();

  std::filesystem::path socketPath_;
  std::vector<std::unique_ptr<CoreConnection>> idle_;
};

} // namespace tovira::service
