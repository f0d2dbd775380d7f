#pragma once

// Small HTTP helpers for tests that talk to servers on loopback: plain requests, streamed
// bodies, raw bytes on a socket (for request lines no client library would send) and
// WebSockets. Every helper is a task on the GLib loop.

#include <map>
#include <string>
#include <vector>

#include <libsoup/soup.h>

#include "base/async.h"

namespace tovira::testing {

struct HttpReply {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  std::string header(const std::string& name) const;
};

// A session that never uses a proxy.
base::GObjectRef<SoupSession> loopbackSession();
// A session whose every connection goes to the Unix socket at `path`, whatever host a URL names.
base::GObjectRef<SoupSession> unixSocketSession(const std::string& path);

// Sends one request and reads the whole answer. A transport failure gives status 0 and the
// failure's text as body.
base::Task<HttpReply> httpRequest(SoupSession* session, std::string method, std::string url,
                                  std::string body = {},
                                  std::map<std::string, std::string> headers = {});

// An answer read line by line as it arrives.
class HttpStream {
public:
  static base::Task<std::shared_ptr<HttpStream>> open(SoupSession* session, std::string url,
                                                      std::map<std::string, std::string> headers);
  unsigned status() const;
  // The next line of the body; empty at its end.
  base::Task<std::string> nextLine();
  void close();

private:
  base::GObjectRef<SoupMessage> message_;
  base::GObjectRef<GInputStream> stream_;
  std::string buffer_;
};

// Connects to 127.0.0.1:`port`, writes `request` as it stands and reads until the server
// closes the connection.
base::Task<std::string> rawHttpExchange(int port, std::string request);
// The same on the Unix socket at `path`.
base::Task<std::string> rawSocketExchange(std::string path, std::string request);

// Opens a WebSocket; fails with the handshake's failure.
base::Task<base::GObjectRef<SoupWebsocketConnection>>
openWebSocket(SoupSession* session, std::string url, std::map<std::string, std::string> headers);

// Appends every message `socket` receives, as text, to `messages`, which must live as long as
// the loop may still deliver them.
void collectMessages(SoupWebsocketConnection* socket, std::vector<std::string>* messages);

} // namespace tovira::testing
