/*
 * Drives HttpClient, its streams and its WebSockets against servers on the loopback interface.
 * Server callbacks and client tasks run on one main loop in one thread, so a test starts a task,
 * runs the loop until the task or a counter reaches the wanted state, and then checks. Handlers
 * count the requests they see, which shows whether something was retried, sent after a failure or
 * routed through a proxy. Failures are checked twice: by exception type and by the class
 * classifyHttpFailure gives them, on which callers can base a retry.
 */
#include "base/http.h"

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include "support/loopback_server.h"
#include "support/sandbox.h"

using namespace tovira::base;

namespace {

const std::string kTlsDir = std::string(TOVIRA_SOURCE_DIR) + "/tests/support/tls/";

// Gives an empty string when the file can't be read, so a missing fixture surfaces later, where
// its text is used.
std::string readText(const std::string& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr))
    return {};
  std::string text(contents, length);
  g_free(contents);
  return text;
}

using tovira::testing::LoopbackPeer;
using tovira::testing::LoopbackServer;
using tovira::testing::ReservedPort;

// The body is copied into the message, so callers may pass temporaries that are gone before the
// response is written.
void respond(SoupServerMessage* msg, int status, const std::string& contentType,
             const std::string& body) {
  soup_server_message_set_response(msg, contentType.c_str(), SOUP_MEMORY_COPY, body.data(),
                                   body.size());
  soup_server_message_set_status(msg, status, nullptr);
}

// libsoup returns null for an absent header, from which a std::string can't be built. Absent and
// empty therefore look the same to the tests.
std::string requestHeader(SoupServerMessage* msg, const char* name) {
  const char* value =
      soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  return value ? value : "";
}

// Flattening returns a reference that must be released, so the text is copied first. For an empty
// body the data pointer may be null, hence the fallback.
std::string requestBody(SoupServerMessage* msg) {
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  GBytes* bytes = soup_message_body_flatten(body);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", size);
  g_bytes_unref(bytes);
  return text;
}

// Runs the task to its end and gives its failure (none when it succeeded).
template <class T> std::exception_ptr failureOf(const Task<T>& task) {
  // The loop runs for up to 20 seconds. A task that is still pending then is reported as a test
  // failure instead of hanging the run.
  runLoopUntil([&] { return task.done(); }, 20000);
  EXPECT_TRUE(task.done()) << "task did not end";
  return task.error();
}

// Returns the error as an E, or null when there was none or it has another type. Another
// std::exception is also reported with its text, so a wrong type can be told from a missing
// failure.
template <class E> const E* as(const std::exception_ptr& error, std::string* printed = nullptr) {
  try {
    if (error)
      std::rethrow_exception(error);
  } catch (const E& e) {
    if (printed)
      *printed = e.what();
    // The returned pointer refers to an object owned by the exception_ptr. Keeping a copy here
    // lets it outlive the caller's, until the next match for the same E on this thread replaces
    // it.
    static thread_local std::exception_ptr keep;
    keep = error;
    return &e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected failure: " << e.what();
  }
  return nullptr;
}

class HttpTest : public tovira::testing::Sandbox {};

TEST_F(HttpTest, GetAndPostRoundTripHeadersAndJsonBody) {
  LoopbackServer server;
  server.handle("/echo", [](SoupServerMessage* msg, const std::string&) {
    const std::string method = soup_server_message_get_method(msg);
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "X-Reply", "yes");
    // The request body is pasted in unquoted as a JSON value, so an empty one has to become null
    // to keep the reply valid.
    respond(msg, method == "POST" ? 201 : 200, "application/json",
            "{\"method\":\"" + method + "\",\"x\":\"" + requestHeader(msg, "X-Test") +
                "\",\"type\":\"" + requestHeader(msg, "Content-Type") + "\",\"body\":" +
                (requestBody(msg).empty() ? "null" : requestBody(msg)) + ",\"name\":\"\xc3\xa9\"}");
  });
  HttpClient client;

  HttpRequest get;
  get.url = server.url("/echo");
  get.headers = {{"X-Test", "one"}};
  HttpResponse got = runUntilComplete(client.send(get));
  EXPECT_EQ(got.status, 200);
  // The server sent "X-Reply"; header names are compared without regard to case.
  EXPECT_EQ(got.header("x-reply"), "yes");
  // A request without a body carries no Content-Type, and the reply, which names no charset, is
  // read as UTF-8 because it is JSON.
  EXPECT_EQ(got.text(),
            "{\"method\":\"GET\",\"x\":\"one\",\"type\":\"\",\"body\":null,\"name\":\"\xc3\xa9\"}");

  HttpRequest post;
  post.method = "POST";
  post.url = server.url("/echo");
  post.headers = {{"Content-Type", "application/json"}, {"X-Test", "two"}};
  post.body = R"({"email":"a@b.c","n":1})";
  HttpResponse posted = runUntilComplete(client.send(post));
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.text(), "{\"method\":\"POST\",\"x\":\"two\",\"type\":\"application/json\","
                           "\"body\":{\"email\":\"a@b.c\",\"n\":1},\"name\":\"\xc3\xa9\"}");
}

TEST_F(HttpTest, BodiesAreDecodedByTheirDeclaredCharset) {
  struct Case {
    std::string contentType;
    std::string body;
    std::optional<std::string> text; // none: a FormatError
  };
  // Without a usable charset JSON is read as UTF-8 and other types as Latin-1, where byte 0xff
  // becomes U+00FF, that is c3 bf. A declared charset wins even for JSON, and an unknown name
  // falls back to Latin-1 in the text/plain row. Malformed input is an error, never replaced
  // characters: 0x82 alone is half of a Shift_JIS pair.
  const std::vector<Case> cases = {
      {"application/json", "{\"a\":\"\xc3\xa9\"}", "{\"a\":\"\xc3\xa9\"}"},
      {"Application/JSON", "\xc3\xa9", "\xc3\xa9"},
      {"application/json", "bad \xc3", std::nullopt},
      {"text/plain", "caf\xe9", "caf\xc3\xa9"},
      {"", "\xff", "\xc3\xbf"},
      {"text/html; charset=UTF-8", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"text/html; charset=\"utf-8\"", "\xe2\x82", std::nullopt},
      {"application/json; charset=iso-8859-1", "\xe9", "\xc3\xa9"},
      {"text/plain; charset=windows-1252", "\x80", "\xe2\x82\xac"},
      {"text/plain; charset=no-such-charset", "\xe9", "\xc3\xa9"},
      {"text/plain; charset=Shift_JIS", "\x82\xa0", "\xe3\x81\x82"},
      {"text/plain; charset=shift_jis", "\x82", std::nullopt},
      {"application/json", std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType + " / " + c.body);
    if (c.text) {
      EXPECT_EQ(decodeHttpBody(c.body, c.contentType), *c.text);
    } else {
      EXPECT_THROW(decodeHttpBody(c.body, c.contentType), FormatError);
    }
  }
}

TEST_F(HttpTest, StreamedLinesArriveBeforeTheServerEndsTheBody) {
  LoopbackServer server;
  // Set by the handler, so the test can add to the same response later. It must not be used before
  // the client has received the head.
  SoupServerMessage* open = nullptr;
  server.handle("/stream", [&](SoupServerMessage* msg, const std::string&) {
    soup_server_message_set_status(msg, 200, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    soup_message_headers_set_content_type(headers, "application/json", nullptr);
    // 13 bytes: the first line with its break takes 9, and 4 more begin the second line, which is
    // left incomplete on purpose.
    soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY,
                             "{\"up\":1}\n{\"do", 13);
    open = msg;
  });
  // Appends to the open response. libsoup pauses a chunked message when it runs out of chunks
  // before the body is complete, so each addition has to be followed by an unpause, or nothing
  // would be sent.
  auto more = [&](const std::string& text, bool last) {
    SoupMessageBody* body = soup_server_message_get_response_body(open);
    soup_message_body_append(body, SOUP_MEMORY_COPY, text.data(), text.size());
    // Completing the body is what ends the chunked response; without it the client would wait
    // forever for more.
    if (last)
      soup_message_body_complete(body);
    soup_server_message_unpause(open);
  };

  HttpClient client;
  HttpRequest request;
  request.url = server.url("/stream");
  HttpStream stream = runUntilComplete(client.stream(request));
  EXPECT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.header("content-type"), "application/json");
  // The server holds back the rest until the client has read the first line.
  EXPECT_EQ(runUntilComplete(stream.readLine()), "{\"up\":1}");
  // The client already holds the start of this line. The read must stay pending, not hand out the
  // fragment.
  auto second = stream.readLine();
  drainLoop();
  EXPECT_FALSE(second.done());
  // The line was split across two chunks and ends in CRLF; the reader has to join the parts and
  // remove both break characters.
  more("wn\":2}\r\n", false);
  EXPECT_EQ(runUntilComplete(second), "{\"down\":2}");
  // The end of the body also ends a line, so text without a final break is still delivered; only
  // the read after it reports the end.
  more("last without break", true);
  EXPECT_EQ(runUntilComplete(stream.readLine()), "last without break");
  EXPECT_EQ(runUntilComplete(stream.readLine()), std::nullopt);
}

TEST_F(HttpTest, RequestTimesOutAgainstAServerThatNeverAnswers) {
  LoopbackServer server;
  int seen = 0;
  server.handle("/silent", [&](SoupServerMessage* msg, const std::string&) {
    ++seen;
    // Nothing unpauses the message, so no response ever leaves the server.
    soup_server_message_pause(msg);
  });
  HttpClientOptions options;
  options.requestTimeoutMs = 300;
  HttpClient client(options);
  HttpRequest request;
  request.url = server.url("/silent");
  auto error = failureOf(client.send(request));
  // The type and the class are separate promises: code that catches TimeoutError and code that
  // switches on the class must both see a timeout.
  EXPECT_TRUE(as<TimeoutError>(error));
  EXPECT_EQ(classifyHttpFailure(error), HttpFailure::timeout);
  // A silent retry after the timeout would have raised this to 2.
  EXPECT_EQ(seen, 1);

  // A request's own limit overrides the client's; a stream's covers the wait for its head.
  request.timeoutMs = 100;
  EXPECT_EQ(classifyHttpFailure(failureOf(client.stream(request))), HttpFailure::timeout);
}

TEST_F(HttpTest, ConnectTimeoutIsASocketFailure) {
  // Accepts connections and never says a word, so the TLS handshake never completes.
  LoopbackPeer peer;
  HttpClientOptions options;
  // The TCP connection itself succeeds at once, so this limit can only strike if it also covers
  // the TLS handshake.
  options.connectTimeoutMs = 300;
  HttpClient client(options);
  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";
  std::string printed;
  auto error = failureOf(client.send(request));
  const auto* failure = as<ClientException>(error, &printed);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->socketFailure());
  EXPECT_NE(printed.find("timed out"), std::string::npos) << printed;
  // Although it is a time limit, it counts as a socket failure, unlike the limit on the whole
  // request, which is classed as timeout.
  EXPECT_EQ(classifyHttpFailure(error), HttpFailure::socket);
  // The peer did accept the connection, so the limit expired during the handshake and not while
  // connecting, and no second attempt followed.
  EXPECT_EQ(peer.accepted(), 1);
}

TEST_F(HttpTest, CallerAbortFailsWithCancelledError) {
  LoopbackServer server;
  int seen = 0;
  server.handle("/silent", [&](SoupServerMessage* msg, const std::string&) {
    ++seen;
    soup_server_message_pause(msg);
  });
  HttpClient client;
  HttpRequest request;
  request.url = server.url("/silent");

  // The test owns this reference and releases it at the end, after both requests that use it have
  // finished.
  GCancellable* cancellable = g_cancellable_new();
  request.cancellable = cancellable;
  auto pending = client.send(request);
  // Waiting until the server has seen the request makes the cancellation hit one in flight, not
  // one still being set up.
  ASSERT_TRUE(runLoopUntil([&] { return seen == 1; }));
  g_cancellable_cancel(cancellable);
  auto error = failureOf(pending);
  EXPECT_TRUE(as<CancelledError>(error));
  EXPECT_EQ(classifyHttpFailure(error), HttpFailure::aborted);
  // Already cancelled: fails at once, and nothing reaches the server.
  EXPECT_EQ(classifyHttpFailure(failureOf(client.send(request))), HttpFailure::aborted);
  // Still the count from the first request: the second, started with the cancelled object, did not
  // arrive.
  EXPECT_EQ(seen, 1);
  g_object_unref(cancellable);
}

TEST_F(HttpTest, AbortingAStreamFailsTheWaitingRead) {
  LoopbackServer server;
  server.handle("/stream", [&](SoupServerMessage* msg, const std::string&) {
    soup_server_message_set_status(msg, 200, nullptr);
    soup_message_headers_set_encoding(soup_server_message_get_response_headers(msg),
                                      SOUP_ENCODING_CHUNKED);
    // One full line is sent and the body stays open, so the next read has nothing to return and
    // must wait.
    soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY,
                             "first\n", 6);
  });
  HttpClient client;
  GCancellable* cancellable = g_cancellable_new();
  HttpRequest request;
  request.url = server.url("/stream");
  request.cancellable = cancellable;
  HttpStream stream = runUntilComplete(client.stream(request));
  EXPECT_EQ(runUntilComplete(stream.readLine()), "first");
  auto waiting = stream.readLine();
  // Lets the read get under way first, so the cancellation has to wake a waiting operation rather
  // than stop one from starting.
  drainLoop();
  g_cancellable_cancel(cancellable);
  EXPECT_EQ(classifyHttpFailure(failureOf(waiting)), HttpFailure::aborted);
  g_object_unref(cancellable);
}

TEST_F(HttpTest, ClosingTheClientFailsRequestsInFlightAndLaterOnes) {
  LoopbackServer server;
  int seen = 0;
  server.handle("/silent", [&](SoupServerMessage* msg, const std::string&) {
    // The counter tells the test when the request is in flight; closing earlier would not exercise
    // that case.
    ++seen;
    soup_server_message_pause(msg);
  });
  server.handle("/stream", [&](SoupServerMessage* msg, const std::string&) {
    soup_server_message_set_status(msg, 200, nullptr);
    soup_message_headers_set_encoding(soup_server_message_get_response_headers(msg),
                                      SOUP_ENCODING_CHUNKED);
    // A single byte without a line break, which is why the test uses read() and not readLine().
    soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, "x", 1);
  });
  HttpClient client;
  HttpRequest silent;
  silent.url = server.url("/silent");
  HttpRequest streamed;
  streamed.url = server.url("/stream");
  HttpStream stream = runUntilComplete(client.stream(streamed));
  EXPECT_EQ(runUntilComplete(stream.read()), "x");
  // At the time of the close two operations are pending, one waiting for more of a body and one
  // for a response head; both have to be woken.
  auto reading = stream.read();
  auto pending = client.send(silent);
  ASSERT_TRUE(runLoopUntil([&] { return seen == 1; }));

  client.close();
  EXPECT_TRUE(client.isClosed());
  // The braces are evaluated from left to right, after close(): first the two pending operations,
  // then a new request on the closed client.
  for (const auto& error :
       {failureOf(pending), failureOf(reading), failureOf(client.send(silent))}) {
    std::string printed;
    EXPECT_TRUE(as<ClientException>(error, &printed));
    // Closing counts as a client failure, not as aborted, which is kept for the caller's own
    // cancellable.
    EXPECT_EQ(classifyHttpFailure(error), HttpFailure::client) << printed;
  }
  // Only the request from before the close arrived; the later one was refused without contacting
  // the server.
  EXPECT_EQ(seen, 1);
}

TEST_F(HttpTest, ConnectionRefusedIsASocketFailureWithTheOsCode) {
  ReservedPort closed;
  HttpClient client;
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
  std::string printed;
  auto error = failureOf(client.send(request));
  const auto* failure = as<ClientException>(error, &printed);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->socketFailure());
  // The system's own code survives the trip through the network libraries, so callers can tell a
  // refused connection from other socket failures.
  EXPECT_EQ(failure->osError(), ECONNREFUSED);
  // rfind with position 0 tests only the start of the text, so this checks the prefix.
  EXPECT_EQ(printed.rfind("ClientException with SocketException: ", 0), 0u) << printed;
  EXPECT_NE(std::string(printed).find("refused"), std::string::npos) << printed;
  EXPECT_EQ(classifyHttpFailure(error), HttpFailure::socket);
}

TEST_F(HttpTest, TrustComesFromTheStoreAndAddedRootsOnly) {
  // Declared before the server, which is given the bare pointer, so the certificate is destroyed
  // after it.
  auto certificate = tovira::testing::testServerCertificate();
  LoopbackServer secure({.certificate = certificate.get()});
  secure.handle("/", [](SoupServerMessage* msg, const std::string&) {
    respond(msg, 200, "text/plain", "secure");
  });
  HttpRequest request;
  request.url = secure.url("/");

  // The test CA is in no system store: the certificate is refused, which is not a handshake
  // failure worth retrying.
  HttpClient plain;
  auto refused = failureOf(plain.send(request));
  EXPECT_TRUE(as<TlsException>(refused));
  EXPECT_EQ(classifyHttpFailure(refused), HttpFailure::tls);

  HttpClientOptions options;
  // The only change from the refused client is this root; the same server and certificate are then
  // accepted.
  options.extraRootCertificates = {readText(kTlsDir + "test-ca.pem")};
  HttpClient trusting(options);
  EXPECT_EQ(runUntilComplete(trusting.send(request)).text(), "secure");

  // Peers that break the handshake off: it is worth a retry, unlike a refused certificate.
  for (const std::string reply : {"", "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n"}) {
    // The second reply is plain HTTP where the client expects a TLS record, as from a port that
    // doesn't speak TLS.
    LoopbackPeer peer(reply);
    HttpRequest broken;
    broken.url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";
    // Sent with the client that accepts the test CA, so a missing root can't be the cause of the
    // failure.
    auto handshake = failureOf(trusting.send(broken));
    EXPECT_TRUE(as<HandshakeException>(handshake)) << reply;
    EXPECT_EQ(classifyHttpFailure(handshake), HttpFailure::tlsHandshake) << reply;
  }

  // Text that is no PEM certificate is refused in the constructor, before any request could run
  // with fewer roots than asked for. The options are filled by position, so a new or moved field
  // in HttpClientOptions changes what these values mean.
  EXPECT_THROW(HttpClient(HttpClientOptions{0, 0, "", true, {"not a certificate"}, {}, {}, false}),
               ArgumentError);
}

TEST_F(HttpTest, TrustStoreHoldsBothIsrgRoots) {
  auto database = createTrustDatabase(false);
  for (const std::string* pem : {&isrgRootX1Pem(), &isrgRootX2Pem()}) {
    // The length -1 tells GLib that the PEM text ends at its zero byte.
    GTlsCertificate* root = g_tls_certificate_new_from_pem(pem->c_str(), -1, nullptr);
    ASSERT_NE(root, nullptr);
    // A root verifies against the store only when the store holds it as an anchor.
    const GTlsCertificateFlags flags = g_tls_database_verify_chain(
        database.get(), root, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, nullptr, nullptr,
        G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
    // Only the unknown-CA bit is looked at. Other flags, such as one about dates, say nothing
    // about whether the store holds the root.
    EXPECT_EQ(flags & G_TLS_CERTIFICATE_UNKNOWN_CA, 0);
    g_object_unref(root);
  }
  // The counter-check: a CA that was not added must raise the flag, or the loop above would also
  // pass with a database that accepts everything.
  GTlsCertificate* stranger =
      g_tls_certificate_new_from_pem(readText(kTlsDir + "test-ca.pem").c_str(), -1, nullptr);
  const GTlsCertificateFlags flags = g_tls_database_verify_chain(
      database.get(), stranger, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, nullptr, nullptr,
      G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
  EXPECT_NE(flags & G_TLS_CERTIFICATE_UNKNOWN_CA, 0);
  g_object_unref(stranger);
}

TEST_F(HttpTest, RequestsGoDirectWhileTheDesktopProxyPointsElsewhere) {
  // The desktop's proxy resolver reads the GNOME settings; make it the one GIO picks, and keep
  // the settings away from any real desktop.
  setEnv("XDG_CURRENT_DESKTOP", "GNOME");
  setEnv("GIO_USE_PROXY_RESOLVER", "gnome");
  // A keyfile backend chosen by the environment is kept. Otherwise the settings live only in
  // memory, so the changes below are not stored in a user's desktop settings.
  const char* backend = std::getenv("GSETTINGS_BACKEND");
  if (!backend || std::string(backend) != "keyfile")
    setEnv("GSETTINGS_BACKEND", "memory");
  // Looked up first because g_settings_new aborts the whole process when the schema is missing,
  // while this way the test is merely skipped.
  GSettingsSchema* schema = g_settings_schema_source_lookup(g_settings_schema_source_get_default(),
                                                            "org.gnome.system.proxy", TRUE);
  if (!schema)
    GTEST_SKIP() << "the GNOME proxy settings schema is not installed";
  g_settings_schema_unref(schema);

  LoopbackServer direct;
  int directHits = 0;
  direct.handle("/", [&](SoupServerMessage* msg, const std::string&) {
    ++directHits;
    respond(msg, 200, "text/plain", "direct");
  });
  LoopbackServer proxy;
  int proxyHits = 0;
  proxy.handle("/", [&](SoupServerMessage* msg, const std::string&) {
    ++proxyHits;
    // The different status and text make it plain which server answered.
    respond(msg, 502, "text/plain", "via proxy");
  });

  // The keyfile backend does not make its own folder.
  g_mkdir_with_parents((std::string(g_get_user_config_dir()) + "/glib-2.0/settings").c_str(), 0700);
  GSettings* settings = g_settings_new("org.gnome.system.proxy");
  // An empty list ended by null. By default the schema exempts loopback addresses from the proxy,
  // and then the request below would go direct whatever the mode.
  const char* none[] = {nullptr};
  g_settings_set_strv(settings, "ignore-hosts", none);
  GSettings* http = g_settings_get_child(settings, "http");
  g_settings_set_string(http, "host", "127.0.0.1");
  g_settings_set_int(http, "port", proxy.port());
  g_settings_set_string(settings, "mode", "manual");
  // Settings may be written in the background; this waits until the changes have been handed to
  // the backend.
  g_settings_sync();

  // The desktop's setting is live: GIO's default resolver, and so a default session, follow
  // it. (GIO fixes its default resolver at first use; ctest runs each test in a process of
  // its own, where that happens only now.)
  gchar** proxies = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), direct.url("/").c_str(),
                                            nullptr, nullptr);
  const std::string desktopChoice = proxies && proxies[0] ? proxies[0] : "";
  g_strfreev(proxies);
  // An earlier use of GIO in the same process has fixed another resolver. The test could then
  // prove nothing, so it is skipped rather than failed.
  if (desktopChoice == "direct://") {
    GTEST_SKIP() << "GIO chose its proxy resolver before this test set the desktop up; run "
                    "this test in a process of its own";
  }
  ASSERT_EQ(desktopChoice, "http://127.0.0.1:" + std::to_string(proxy.port()));
  // The coroutine reads its captures through the lambda object, so the lambda is a named variable
  // that outlives the task. Calling a temporary one and running the task later would leave it
  // dangling.
  auto viaDesktop = [&]() -> Task<void> {
    auto session = GObjectRef<SoupSession>::adopt(soup_session_new());
    auto message = GObjectRef<SoupMessage>::adopt(soup_message_new("GET", direct.url("/").c_str()));
    // Session and message are held by the coroutine, so they stay alive while the transfer is
    // awaited.
    auto result = co_await gioAsync([&](GAsyncReadyCallback ready, gpointer data) {
      soup_session_send_and_read_async(session.get(), message.get(), G_PRIORITY_DEFAULT, nullptr,
                                       ready, data);
    });
    // The result is fetched only to complete the call and release the reply; the hit counters
    // below show where the request went.
    GBytes* reply = soup_session_send_and_read_finish(session.get(), result.get(), nullptr);
    if (reply)
      g_bytes_unref(reply);
  };
  runUntilComplete(viaDesktop());
  // Proves that a default session really obeys the setting. Without this, a direct request from
  // HttpClient would show nothing.
  EXPECT_EQ(proxyHits, 1);
  EXPECT_EQ(directHits, 0);

  HttpClient client;
  HttpRequest request;
  request.url = direct.url("/");
  HttpResponse response = runUntilComplete(client.send(request));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.text(), "direct");
  // The same URL now reaches the server itself, and the proxy's count stays at 1.
  EXPECT_EQ(directHits, 1);
  EXPECT_EQ(proxyHits, 1);

  // A caller that names a proxy gets it.
  HttpClientOptions options;
  options.proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  HttpClient proxied(options);
  EXPECT_EQ(runUntilComplete(proxied.send(request)).status, 502);
  EXPECT_EQ(proxyHits, 2);
  EXPECT_EQ(directHits, 1);

  // Puts the mode back to its default, in case the backend keeps the values beyond this test.
  g_settings_reset(settings, "mode");
  g_settings_sync();
  g_object_unref(http);
  g_object_unref(settings);
}

// "Use the proxy, else go direct": a proxy that answers is used, one nobody listens on is
// passed over for a direct connection.
TEST_F(HttpTest, AProxyWithDirectFallbackIsUsedWhileItListensAndPassedOverWhenNot) {
  LoopbackServer direct;
  int directHits = 0;
  direct.handle("/", [&](SoupServerMessage* msg, const std::string&) {
    ++directHits;
    respond(msg, 200, "text/plain", "direct");
  });
  int closedPort = 0;
  {
    // The server is destroyed at the end of this block, which leaves a port number that was valid
    // a moment ago and has no listener now.
    LoopbackServer gone;
    closedPort = gone.port();
  }
  auto proxy = std::make_unique<LoopbackServer>();
  int proxyHits = 0;
  proxy->handle("/", [&](SoupServerMessage* msg, const std::string&) {
    ++proxyHits;
    respond(msg, 502, "text/plain", "via proxy");
  });
  HttpRequest request;
  request.url = direct.url("/");

  HttpClientOptions options;
  options.proxyFallsBackToDirect = true;
  options.proxyUrl = "http://127.0.0.1:" + std::to_string(proxy->port());
  // The temporary client lives until the end of the full expression, which includes running the
  // loop, so it outlasts its own request. The 502 is the proxy's answer: an error status still
  // counts as answering and doesn't trigger the fallback.
  EXPECT_EQ(runUntilComplete(HttpClient(options).send(request)).status, 502);
  EXPECT_EQ(proxyHits, 1);
  EXPECT_EQ(directHits, 0);

  // Each change of the options needs a new client, since the options are given at construction.
  options.proxyUrl = "http://127.0.0.1:" + std::to_string(closedPort);
  HttpResponse response = runUntilComplete(HttpClient(options).send(request));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.text(), "direct");
  EXPECT_EQ(directHits, 1);

  // Without the fallback, a proxy nobody listens on fails the request.
  options.proxyFallsBackToDirect = false;
  // Only the failure matters here, so its type is left open; the unchanged count on the next line
  // shows that no direct attempt was made.
  EXPECT_THROW(runUntilComplete(HttpClient(options).send(request)), std::exception);
  EXPECT_EQ(directHits, 1);
}

TEST_F(HttpTest, WebSocketEchoesAndCloses) {
  LoopbackServer server;
  std::string authorization;
  server.handleWebSocket("/ws", [&](SoupServerMessage* msg, SoupWebsocketConnection* connection) {
    authorization = requestHeader(msg, "Authorization");
    // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK needs. That
    // works only without captures, so the callback takes the socket from its argument.
    g_signal_connect(
        connection, "message",
        G_CALLBACK(+[](SoupWebsocketConnection* socket, gint type, GBytes* message, gpointer) {
          gsize size = 0;
          const auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
          // The message is compared by its length, because its data need not end in a zero byte.
          if (type == SOUP_WEBSOCKET_DATA_TEXT && std::string(data, size) == "bye") {
            soup_websocket_connection_close(socket, 1001, "going");
            return;
          }
          // The type is passed on unchanged, so text returns as text and binary as binary, which
          // the checks on the binary flag depend on.
          soup_websocket_connection_send_message(socket, static_cast<SoupWebsocketDataType>(type),
                                                 message);
        }),
        nullptr);
  });

  HttpClient client;
  HttpRequest request;
  request.url = server.webSocketUrl("/ws");
  request.headers = {{"Authorization", "Bearer secret"}};
  WebSocket socket = runUntilComplete(client.connectWebSocket(request));
  // The header travels with the upgrade request, so the server can decide on access before any
  // message is exchanged.
  EXPECT_EQ(authorization, "Bearer secret");
  EXPECT_TRUE(socket.isOpen());

  socket.sendText("{\"payload\":\"héllo\"}");
  // The explicit length is needed because the data starts with a zero byte, which would make an
  // ordinary literal look empty.
  socket.sendBinary(std::string("\x00\x01\xff", 3));
  auto text = runUntilComplete(socket.receive());
  ASSERT_TRUE(text);
  // Both messages were sent before the first receive, so this also checks that replies are queued
  // and handed out in order.
  EXPECT_FALSE(text->binary);
  EXPECT_EQ(text->data, "{\"payload\":\"héllo\"}");
  auto binary = runUntilComplete(socket.receive());
  ASSERT_TRUE(binary);
  EXPECT_TRUE(binary->binary);
  EXPECT_EQ(binary->data, std::string("\x00\x01\xff", 3));

  // The server closes with its own code: receive ends quietly and reports the code.
  socket.sendText("bye");
  // A close by the peer is an end and not an error, so a loop over receive() can stop on the empty
  // value.
  EXPECT_EQ(runUntilComplete(socket.receive()), std::nullopt);
  EXPECT_EQ(socket.closeCode(), 1001);
  EXPECT_FALSE(socket.isOpen());
  // Sending on a closed socket throws at once, so a message is not lost without notice.
  EXPECT_THROW(socket.sendText("late"), StateError);

  // A client-side close waits for the closing handshake.
  WebSocket second = runUntilComplete(client.connectWebSocket(request));
  runUntilComplete(second.close(1001));
  EXPECT_FALSE(second.isOpen());
  // After the client's own close, receive() returns the empty value as well instead of waiting for
  // messages that can't come.
  EXPECT_EQ(runUntilComplete(second.receive()), std::nullopt);
}

TEST_F(HttpTest, WebSocketToAPlainPageIsAClientFailure) {
  LoopbackServer server;
  server.handle("/", [](SoupServerMessage* msg, const std::string&) {
    respond(msg, 200, "text/plain", "no upgrade here");
  });
  HttpClient client;
  HttpRequest request;
  request.url = server.webSocketUrl("/");
  // The server was reached and answered 200 where a WebSocket needs 101, so this is no socket
  // failure; the refused port below is one.
  EXPECT_EQ(classifyHttpFailure(failureOf(client.connectWebSocket(request))), HttpFailure::client);
  ReservedPort closed;
  request.url = "ws://127.0.0.1:" + std::to_string(closed.port()) + "/";
  EXPECT_EQ(classifyHttpFailure(failureOf(client.connectWebSocket(request))), HttpFailure::socket);
}

TEST_F(HttpTest, MalformedRequestsAreRefusedBeforeAnythingIsSent) {
  HttpClient client;
  // Filled by position as method, URL, headers, body, timeout and cancellable. The third row
  // matters most: a line break inside a header value would start a second header on the wire.
  // Nothing needs to listen on port 1, since an ArgumentError instead of a connection error shows
  // that the check came first.
  const std::vector<HttpRequest> requests = {
      {"GET", "not a url", {}, std::nullopt, 0, nullptr},
      {"GET", "ftp://127.0.0.1/", {}, std::nullopt, 0, nullptr},
      {"GET", "http://127.0.0.1:1/", {{"X-Bad", "a\r\nInjected: yes"}}, std::nullopt, 0, nullptr},
      {"GET", "http://127.0.0.1:1/", {{"Bad Name", "v"}}, std::nullopt, 0, nullptr},
      {"", "http://127.0.0.1:1/", {}, std::nullopt, 0, nullptr},
  };
  for (const auto& request : requests) {
    auto error = failureOf(client.send(request));
    EXPECT_TRUE(as<ArgumentError>(error)) << request.url;
  }
  // An unusable proxy address is refused in the constructor, so it can't turn into requests that
  // go direct without notice.
  EXPECT_THROW(HttpClient(HttpClientOptions{0, 0, "not a proxy", true, {}, {}, {}, false}),
               ArgumentError);
}

} // namespace

namespace {

// A WebSocket endpoint that sends `count` numbered messages of `size` bytes as soon as a client
// is in, then closes.
void floodOnOpen(LoopbackServer& server, int count, std::size_t size) {
  // The numbers are captured by value because the handler runs long after this function has
  // returned.
  server.handleWebSocket("/flood", [count, size](SoupServerMessage*, SoupWebsocketConnection* ws) {
    for (int i = 0; i < count; ++i) {
      std::string text = std::to_string(i);
      // Pads with spaces to the wanted size. The larger of both sizes is taken, so a long number
      // is never cut, and std::stoi later stops at the spaces.
      text.resize(std::max(size, text.size()), ' ');
      soup_websocket_connection_send_text(ws, text.c_str());
    }
    // The close is queued behind the messages, so the client sees it only after the last one has
    // arrived.
    soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  });
}

TEST_F(HttpTest, WebSocketFloodingAnIdleReaderKeepsOnlyTheNewestMessages) {
  struct Case {
    std::optional<WebSocketLimits> limits; // none: the defaults
    int flood;
    std::size_t size;
    int kept;
  };
  // A queue stops at whichever bound it meets first. 40 messages of 128 KiB make 5 MiB, of which
  // 32 fit into 4 MiB. With a limit of 1000 bytes, ten of 100 bytes fill it exactly and are kept.
  // In the fifth row one message alone exceeds the 50 bytes, yet the newest is never dropped.
  const std::vector<Case> cases = {
      {std::nullopt, 1005, 8, 1000},               // the default count bound
      {std::nullopt, 40, 128 * 1024, 32},          // the default 4 MiB bound
      {WebSocketLimits{10, 1 << 20}, 100, 10, 10}, // count
      {WebSocketLimits{1000, 1000}, 100, 100, 10}, // bytes
      {WebSocketLimits{1000, 50}, 5, 100, 1},      // the newest stays, however large
      {WebSocketLimits{10, 1 << 20}, 10, 10, 10},  // at the limit, nothing is dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.flood) + " x " + std::to_string(c.size));
    // A new server and client for each case, so the drop counter starts at zero.
    LoopbackServer server;
    floodOnOpen(server, c.flood, c.size);
    HttpClient client;
    HttpRequest request;
    request.url = server.webSocketUrl("/flood");
    WebSocket socket = runUntilComplete(c.limits ? client.connectWebSocket(request, {}, *c.limits)
                                                 : client.connectWebSocket(request));
    // The close follows the last message, so once closed, everything has arrived unread.
    ASSERT_TRUE(runLoopUntil([&] { return !socket.isOpen(); }, 20000));
    // Dropped and kept messages must add up to the flood: 1005 sent and 1000 kept leave 5 dropped.
    EXPECT_EQ(socket.droppedMessages(), static_cast<std::size_t>(c.flood - c.kept));
    std::vector<int> received;
    // Queued messages can still be read after the socket has closed; the empty value comes only
    // when the queue is used up.
    while (auto message = runUntilComplete(socket.receive()))
      received.push_back(std::stoi(message->data));
    // Stops the test on a wrong count, since the loop below indexes the vector up to the expected
    // number.
    ASSERT_EQ(received.size(), static_cast<std::size_t>(c.kept));
    // The oldest go first and the order is kept: with 100 sent and 10 kept, the numbers must run
    // from 90 to 99.
    for (int i = 0; i < c.kept; ++i)
      EXPECT_EQ(received[i], c.flood - c.kept + i);
  }
}

} // namespace
