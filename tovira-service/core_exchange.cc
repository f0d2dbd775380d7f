#include "tovira-service/core_exchange.h"

#include <poll.h>

#include <coroutine>
#include <cstring>
#include <optional>

#include <gio/gunixsocketaddress.h>

#include "base/errors.h"
#include "tovira-service/gateway_server.h"
#include "tovira-service/messages.h"

namespace tovira::service {

using base::GObjectRef;

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;

// Waits until the socket is ready for `condition` (or has failed, or `cancellable` fired).
class SocketReady {
public:
  SocketReady(GSocket* socket, GIOCondition condition, GCancellable* cancellable)
      : socket_(socket), condition_(condition), cancellable_(cancellable) {}
  ~SocketReady() {
    if (source_) {
      g_source_destroy(source_);
      g_source_unref(source_);
    }
  }
  SocketReady(const SocketReady&) = delete;
  SocketReady& operator=(const SocketReady&) = delete;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    handle_ = handle;
    source_ = createSocketSource(socket_, condition_, cancellable_);
    g_source_set_callback(source_, G_SOURCE_FUNC(&SocketReady::ready), this, nullptr);
    g_source_attach(source_, nullptr);
  }
  void await_resume() const noexcept {}

private:
  static gboolean ready(GSocket*, GIOCondition, gpointer self) {
    static_cast<SocketReady*>(self)->handle_.resume();
    return G_SOURCE_REMOVE;
  }

  GSocket* socket_;
  GIOCondition condition_;
  GCancellable* cancellable_;
  GSource* source_ = nullptr;
  std::coroutine_handle<> handle_;
};

} // namespace

// A connection to the core, watched for input for as long as it is open. Attaching a source for
// a descriptor, and removing it, each wake the loop once more: a watch made for every answer
// cost a turn of the loop and three system calls per request. While the connection is kept
// unused, input means the core closed it (or sent what belongs to no request): it is marked
// broken and no longer watched.
class CoreConnection {
public:
  explicit CoreConnection(GObjectRef<GSocket> socket) : socket_(std::move(socket)) { watch(); }
  ~CoreConnection() {
    stopWatching();
    g_socket_close(socket_.get(), nullptr);
  }
  CoreConnection(const CoreConnection&) = delete;
  CoreConnection& operator=(const CoreConnection&) = delete;

  GSocket* socket() const { return socket_.get(); }
  bool broken() const { return broken_; }

  // Waits until the core has sent something (or ended the connection), or `cancellable` fired.
  class Readable {
  public:
    Readable(CoreConnection& connection, GCancellable* cancellable)
        : connection_(connection), cancellable_(cancellable) {}
    ~Readable() {
      if (connection_.waiter_ == handle_)
        connection_.waiter_ = {};
      if (child_) {
        // A parent destroyed meanwhile took its child along.
        if (!g_source_is_destroyed(parent_))
          g_source_remove_child_source(parent_, child_);
        g_source_unref(child_);
        g_source_unref(parent_);
      }
    }
    Readable(const Readable&) = delete;
    Readable& operator=(const Readable&) = delete;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
      handle_ = handle;
      // Input that came while nobody waited (an early answer while the request was still
      // being written) ended the watch: it starts again.
      if (!connection_.source_)
        connection_.watch();
      connection_.waiter_ = handle;
      // A cancellation makes the connection's source dispatch, which resumes the waiter.
      if (cancellable_) {
        child_ = g_cancellable_source_new(cancellable_);
        parent_ = g_source_ref(connection_.source_);
        g_source_add_child_source(parent_, child_);
      }
    }
    void await_resume() const noexcept {}

  private:
    CoreConnection& connection_;
    GCancellable* cancellable_;
    GSource* child_ = nullptr;
    GSource* parent_ = nullptr;
    std::coroutine_handle<> handle_;
  };

private:
  void watch() {
    source_ =
        createSocketSource(socket_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP));
    g_source_set_callback(source_, G_SOURCE_FUNC(&CoreConnection::ready), this, nullptr);
    g_source_attach(source_, nullptr);
  }

  void stopWatching() {
    if (source_) {
      g_source_destroy(source_);
      g_source_unref(source_);
      source_ = nullptr;
    }
  }

  static gboolean ready(GSocket*, GIOCondition, gpointer data) {
    auto* self = static_cast<CoreConnection*>(data);
    if (auto waiter = std::exchange(self->waiter_, {})) {
      // May end the connection (and this source with it): nothing of it is touched after.
      waiter.resume();
      return G_SOURCE_CONTINUE;
    }
    // Nobody waits: on a kept connection the core closed it or sent what belongs to no request.
    self->broken_ = true;
    self->stopWatching();
    return G_SOURCE_REMOVE;
  }

  GObjectRef<GSocket> socket_;
  GSource* source_ = nullptr;
  std::coroutine_handle<> waiter_;
  bool broken_ = false;
};

namespace {

void throwIfCancelled(GCancellable* cancellable) {
  if (g_cancellable_is_cancelled(cancellable))
    throw base::CancelledError();
}

bool parseSize(std::string_view line, std::size_t& size) {
  const auto end = line.find_first_of("; \t");
  const std::string_view digits = line.substr(0, end);
  if (digits.empty() || digits.size() > 8)
    return false;
  size = 0;
  for (char c : digits) {
    if (!g_ascii_isxdigit(c))
      return false;
    size = size * 16 + static_cast<std::size_t>(g_ascii_xdigit_value(c));
  }
  return true;
}

} // namespace

ChunkedBody::State ChunkedBody::take(const std::string& input, std::size_t& offset,
                                     std::string& body, std::size_t limit) {
  for (;;) {
    switch (step_) {
    case Step::Size: {
      const auto end = input.find("\r\n", offset);
      if (end == std::string::npos)
        return input.size() - offset > 1024 ? State::Invalid : State::More;
      std::size_t size = 0;
      if (!parseSize(std::string_view(input).substr(offset, end - offset), size))
        return State::Invalid;
      offset = end + 2;
      if (size == 0) {
        step_ = Step::Trailer;
      } else {
        if (body.size() + size > limit)
          return State::Invalid;
        remaining_ = size;
        step_ = Step::Data;
      }
      break;
    }
    case Step::Data: {
      const std::size_t available = std::min(remaining_, input.size() - offset);
      body.append(input, offset, available);
      offset += available;
      remaining_ -= available;
      if (remaining_ > 0)
        return State::More;
      step_ = Step::DataEnd;
      break;
    }
    case Step::DataEnd:
      if (input.size() - offset < 2)
        return State::More;
      if (input.compare(offset, 2, "\r\n") != 0)
        return State::Invalid;
      offset += 2;
      step_ = Step::Size;
      break;
    case Step::Trailer: {
      // Trailer lines up to an empty one; the core sends none, any are dropped.
      const auto end = input.find("\r\n", offset);
      if (end == std::string::npos)
        return input.size() - offset > kMaxHead ? State::Invalid : State::More;
      const bool last = end == offset;
      offset = end + 2;
      if (last)
        return State::Done;
      break;
    }
    }
  }
}

CoreExchange::CoreExchange(std::filesystem::path socketPath) : socketPath_(std::move(socketPath)) {}

CoreExchange::~CoreExchange() {
  closeIdle();
}

void CoreExchange::closeIdle() {
  idle_.clear();
}

std::unique_ptr<CoreConnection> CoreExchange::takeIdle() {
  while (!idle_.empty()) {
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    // A kept connection has nothing to read: anything there (the core closing it, or bytes
    // that belong to no request) makes it unusable, also when the loop has not seen it yet.
    pollfd waiting{g_socket_get_fd(connection->socket()), POLLIN, 0};
    if (!connection->broken() && ::poll(&waiting, 1, 0) == 0)
      return connection;
  }
  return {};
}

std::unique_ptr<CoreConnection> CoreExchange::connect() {
  GError* error = nullptr;
  auto socket = GObjectRef<GSocket>::adopt(
      g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &error));
  auto address = GObjectRef<GSocketAddress>::adopt(g_unix_socket_address_new(socketPath_.c_str()));
  if (socket) {
    // Never waits in the loop: a core whose queue of connections is full is not ready.
    g_socket_set_blocking(socket.get(), FALSE);
    if (!g_socket_connect(socket.get(), address.get(), nullptr, &error))
      socket = {};
  }
  if (!socket) {
    const std::string text = error ? error->message : "cannot connect";
    g_clear_error(&error);
    throw ServiceError("the core's controller cannot be reached: " + text);
  }
  return std::make_unique<CoreConnection>(std::move(socket));
}

base::Task<void> CoreExchange::exchange(std::string head, std::string body,
                                        GCancellable* cancellable, Deliver deliver) {
  const std::string request = head + body;
  std::optional<CoreAnswer> result;
  try {
    for (int attempt = 0; !result; ++attempt) {
      throwIfCancelled(cancellable);
      auto connection = attempt == 0 ? takeIdle() : nullptr;
      const bool reused = static_cast<bool>(connection);
      if (!connection)
        connection = connect();
      GSocket* raw = connection->socket();
      // The connection closes on every way out except a clean, reusable end, where it is kept.

      GError* error = nullptr;
      std::size_t sent = 0;
      bool closed = false;
      while (sent < request.size()) {
        const gssize wrote =
            g_socket_send(raw, request.data() + sent, request.size() - sent, nullptr, &error);
        if (wrote >= 0) {
          sent += static_cast<std::size_t>(wrote);
          continue;
        }
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
          g_clear_error(&error);
          co_await SocketReady(raw, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP),
                               cancellable);
          throwIfCancelled(cancellable);
          continue;
        }
        g_clear_error(&error);
        closed = true;
        break;
      }

      std::string input;
      std::size_t headEnd = std::string::npos;
      CoreAnswer answer;
      answer.headers.reset(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
      SoupEncoding encoding = SOUP_ENCODING_NONE;
      goffset length = 0;
      std::size_t offset = 0;
      ChunkedBody chunked;
      bool complete = false;
      bool reusable = false;
      char buffer[kReadSize];
      while (!closed && !complete) {
        const gssize got = g_socket_receive(raw, buffer, sizeof buffer, nullptr, &error);
        if (got < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
          g_clear_error(&error);
          co_await CoreConnection::Readable(*connection, cancellable);
          throwIfCancelled(cancellable);
          continue;
        }
        g_clear_error(&error);
        if (got <= 0) {
          // An answer whose end is the end of the connection is whole now; any other is cut.
          if (headEnd != std::string::npos && encoding == SOUP_ENCODING_EOF && got == 0) {
            complete = true;
            break;
          }
          if (headEnd == std::string::npos && input.empty()) {
            closed = true;
            break;
          }
          throw ServiceError("the core closed the connection in the middle of an answer");
        }
        input.append(buffer, static_cast<std::size_t>(got));

        if (headEnd == std::string::npos) {
          headEnd = input.find("\r\n\r\n");
          if (headEnd == std::string::npos) {
            if (input.size() > kMaxHead)
              throw ServiceError("the core's answer has too long a header");
            continue;
          }
          SoupHTTPVersion version = SOUP_HTTP_1_0;
          char* reason = nullptr;
          if (!soup_headers_parse_response(input.data(), static_cast<int>(headEnd + 4),
                                           answer.headers.get(), &version, &answer.status,
                                           &reason) ||
              answer.status < 200) {
            g_free(reason);
            throw ServiceError("the core's answer is not HTTP");
          }
          answer.reason = reason ? reason : "";
          g_free(reason);
          offset = headEnd + 4;
          reusable = version == SOUP_HTTP_1_1 && !soup_message_headers_header_contains(
                                                     answer.headers.get(), "Connection", "close");
          if (answer.status == SOUP_STATUS_NO_CONTENT ||
              answer.status == SOUP_STATUS_NOT_MODIFIED) {
            encoding = SOUP_ENCODING_NONE;
          } else {
            encoding = soup_message_headers_get_encoding(answer.headers.get());
          }
          if (encoding == SOUP_ENCODING_CONTENT_LENGTH) {
            length = soup_message_headers_get_content_length(answer.headers.get());
            if (length < 0 || static_cast<std::size_t>(length) > kMaxAnswer)
              throw ServiceError("the core's answer is too large");
            answer.body.reserve(static_cast<std::size_t>(length));
          } else if (encoding == SOUP_ENCODING_EOF) {
            reusable = false;
          } else if (encoding != SOUP_ENCODING_NONE && encoding != SOUP_ENCODING_CHUNKED) {
            throw ServiceError("the core's answer has an unknown length");
          }
        }

        switch (encoding) {
        case SOUP_ENCODING_NONE:
          complete = true;
          break;
        case SOUP_ENCODING_CONTENT_LENGTH: {
          const std::size_t wanted = static_cast<std::size_t>(length) - answer.body.size();
          const std::size_t taken = std::min(wanted, input.size() - offset);
          answer.body.append(input, offset, taken);
          offset += taken;
          complete = answer.body.size() == static_cast<std::size_t>(length);
          break;
        }
        case SOUP_ENCODING_CHUNKED:
          switch (chunked.take(input, offset, answer.body, kMaxAnswer)) {
          case ChunkedBody::State::Done:
            complete = true;
            break;
          case ChunkedBody::State::Invalid:
            throw ServiceError("the core's answer has a broken body");
          case ChunkedBody::State::More:
            break;
          }
          break;
        default:
          answer.body.append(input, offset, std::string::npos);
          offset = input.size();
          if (answer.body.size() > kMaxAnswer)
            throw ServiceError("the core's answer is too large");
          break;
        }
        // What is used is dropped, so the buffer holds only what is still to be read.
        input.erase(0, offset);
        headEnd = 0;
        offset = 0;
      }

      if (closed) {
        // A kept connection the core closed meanwhile: once more on a new one. A new
        // connection closed at once is a core that is not serving.
        if (reused && attempt == 0)
          continue;
        throw ServiceError("the core closed the connection without answering");
      }
      if (reusable && input.empty() && idle_.size() < kMaxIdle)
        idle_.push_back(std::move(connection));
      result = std::move(answer);
    }
  } catch (const base::CancelledError&) {
    co_return;
  } catch (const std::exception&) {
    result.reset();
  }
  if (g_cancellable_is_cancelled(cancellable))
    co_return;
  deliver(result ? &*result : nullptr);
}

} // namespace tovira::service
