// The release package's download and proof against a loopback HTTPS server: redirects, resumed
// downloads, the size and name limits, wrong digests and headers, servers that stop answering
// (on the manual clock), and the architecture check through the real dpkg and dpkg-deb; then
// the installation's choice of installer up to the privileged call.

#include "update/linux_release_updater.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/errors.h"
#include "base/loop.h"
#include "base/process.h"
#include "models/runtime_error.h"
#include "support/loopback_server.h"
#include "support/manual_clock.h"
#include "support/sandbox.h"
#include "update/privileged_package_install.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using base::runUntilComplete;
using testing::LoopbackServer;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string rather than an
// exception, so a missing file shows up as a failed comparison in the calling test.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Drives the event loop until the child process has ended, so callers can use the exit code and
// output on the next line. argv is taken by value because it is moved into the task.
base::ProcessResult run(std::vector<std::string> argv) {
  return runUntilComplete(base::runProcess(std::move(argv)));
}

// A small package built with dpkg-deb for `architecture`, once per architecture and program.
std::string smallPackage(const std::string& architecture) {
  // Lives as long as the test process, so SetUp, which asks for the "all" package before each
  // test, runs dpkg-deb for it once. The bytes are also the same for every test, and so are their
  // digest and size.
  static std::map<std::string, std::string> built;
  if (auto found = built.find(architecture); found != built.end())
    return found->second;
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char pattern[] = "/tmp/tovira-small-deb-XXXXXX";
  const fs::path work = ::mkdtemp(pattern);
  fs::create_directories(work / "root/DEBIAN");
  fs::create_directories(work / "root/usr/share/doc/tovira-test");
  // The stream is a temporary that closes at the end of the statement, so the control file is
  // fully on disk before dpkg-deb reads it. The same holds for the README below.
  std::ofstream(work / "root/DEBIAN/control")
      << "Package: tovira-test\nVersion: 1.0\nArchitecture: " << architecture
      << "\nMaintainer: Tests <tests@tovira.test>\nDescription: a package the tests download\n";
  std::ofstream(work / "root/usr/share/doc/tovira-test/README") << std::string(3000, 'x') << "\n";
  // -Znone stores the 3,001 bytes of the README uncompressed, which keeps the package longer than
  // the 1,000 bytes /stall/ sends and the 100-byte part files. --root-owner-group records root as
  // the owner whichever user runs the tests.
  const auto result = run({"dpkg-deb", "--root-owner-group", "-Znone", "-b",
                           (work / "root").string(), (work / "package.deb").string()});
  // A failed build only marks the test as failed and does not stop it. The text that fileText then
  // returns, possibly empty, is cached like a good one.
  EXPECT_TRUE(result.succeeded()) << result.stderrText;
  built[architecture] = fileText(work / "package.deb");
  fs::remove_all(work);
  return built[architecture];
}

std::string systemArchitecture() {
  // dpkg ends its answer with a newline. It has to go because the result is used as the
  // Architecture field of a built package and inside an expected error message.
  std::string text = run({"/usr/bin/dpkg", "--print-architecture"}).stdoutText;
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

void respond(SoupServerMessage* message, int status, const std::string& body) {
  // A null reason phrase lets libsoup supply the standard one for the status.
  soup_server_message_set_status(message, static_cast<guint>(status), nullptr);
  // SOUP_MEMORY_COPY is needed because body may be a temporary, such as the substring servePackage
  // passes for a range, and libsoup sends it only after the handler has returned.
  soup_server_message_set_response(message, "application/vnd.debian.binary-package",
                                   SOUP_MEMORY_COPY, body.data(), body.size());
}

// Replaces instead of appending, so the response carries a single value for the name even if one
// was set before.
void setHeader(SoupServerMessage* message, const char* name, const std::string& value) {
  soup_message_headers_replace(soup_server_message_get_response_headers(message), name,
                               value.c_str());
}

std::string requestHeader(SoupServerMessage* message, const char* name) {
  const char* value =
      soup_message_headers_get_one(soup_server_message_get_request_headers(message), name);
  // libsoup returns null for a header the client did not send. It becomes "" here, so a request
  // without Range is recorded as an empty entry in ranges, which the tests compare against.
  return value ? value : "";
}

// Records what the updater asked to start; answers probes with the real programs.
class RecordingRunner : public LinuxReleaseProcessRunner {
public:
  // Paths that count as installed. Only this list is consulted, so the programs on the test
  // machine do not affect which installer or opener is chosen.
  std::vector<std::string> present;
  // Exit code reported for waited launches; detached ones report no result.
  int status = 0;
  // Mutable because launch is const in the interface. Each entry is the program, its arguments and
  // a final "(waited)" or "(detached)" mark, so one comparison also covers how the program was
  // started.
  mutable std::vector<std::vector<std::string>> launched;

  bool executableExists(const std::string& path) const override {
    return std::find(present.begin(), present.end(), path) != present.end();
  }
  // Starts nothing. The task is already complete when it is returned, with an empty optional for a
  // detached call and with status and no error output for a waited one.
  base::Task<std::optional<LinuxReleaseRunResult>>
  launch(std::string program, std::vector<std::string> arguments, bool wait) const override {
    std::vector<std::string> call{program};
    call.insert(call.end(), arguments.begin(), arguments.end());
    call.push_back(wait ? "(waited)" : "(detached)");
    launched.push_back(call);
    if (!wait)
      return base::completedTask(std::optional<LinuxReleaseRunResult>());
    return base::completedTask(
        std::optional<LinuxReleaseRunResult>(LinuxReleaseRunResult{status, {}}));
  }
  // Goes to the native runner whatever present holds, which is how the downloads in these tests
  // pass through the real dpkg and dpkg-deb even when no installer is on offer.
  base::Task<std::optional<std::string>>
  captureOutput(std::string program, std::vector<std::string> arguments) const override {
    return native.captureOutput(std::move(program), std::move(arguments));
  }
  NativeLinuxReleaseProcessRunner native;
};

// Logs the recovery steps in call order, so a test can check both that an installation was
// prepared first and that it ended in exactly one of restart or failed. None of the steps does
// anything else.
class CountingRecovery : public LinuxUpdateRecovery {
public:
  std::vector<std::string> calls;
  base::Task<void> prepare(ReleaseUpdateInfo release) override {
    calls.push_back("prepare " + release.version);
    return base::completedTask();
  }
  base::Task<void> restart() override {
    calls.push_back("restart");
    return base::completedTask();
  }
  base::Task<void> failed() override {
    calls.push_back("failed");
    return base::completedTask();
  }
};

// Fixture with an HTTPS loopback server, a private os-release file and a cache folder inside the
// sandbox. The handlers record what arrives in requests, ranges and accepts, and read body and
// mode at request time, so a test can change the server's behaviour between two downloads.
class ReleaseDownload : public testing::Sandbox {
protected:
  void SetUp() override {
    testing::Sandbox::SetUp();
    package = smallPackage("all");
    osRelease = root() / "os-release";
    std::ofstream(osRelease) << "NAME=\"Debian GNU/Linux\"\nID=debian\n";
    // Has to match the folder the updater derives from the cache home, because tests plant part
    // files and links here before the updater runs.
    downloads = cacheHome() / "tovira" / "updates";
    server.handle("/pkg/", [this](SoupServerMessage* message, const std::string& path) {
      servePackage(message, path);
    });
    // /hop/<n>/<name>: n more redirects (relative and absolute in turn), then the package.
    server.handle("/hop/", [this](SoupServerMessage* message, const std::string& path) {
      requests.push_back(path);
      const std::string rest = path.substr(5);
      // For /hop/4/tovira.deb, rest is "4/tovira.deb", left is 4 and name is "tovira.deb". The
      // next address is /hop/3/tovira.deb, and /hop/0/ leads to /pkg/, so a start at n gives n + 1
      // redirects before the package.
      const int left = std::stoi(rest.substr(0, rest.find('/')));
      const std::string name = rest.substr(rest.find('/') + 1);
      const std::string next =
          left == 0 ? "/pkg/" + name : "/hop/" + std::to_string(left - 1) + "/" + name;
      // Odd counts answer 302 with an absolute address and even ones 307 with a relative one, so a
      // chain of two or more hops exercises both forms.
      soup_server_message_set_status(message, left % 2 ? 302 : 307, nullptr);
      setHeader(message, "Location", left % 2 ? server.url(next) : next);
    });
    server.handle("/to/", [this](SoupServerMessage* message, const std::string& path) {
      requests.push_back(path);
      soup_server_message_set_status(message, 301, nullptr);
      // Takes the word between "/to/" and the last slash: for /to/http/tovira.deb the last slash
      // is at index 8, so 4 characters from index 4 give "http". Any word other than the two
      // below, such as "nowhere", yields a 301 with no Location header.
      const std::string where = path.substr(4, path.rfind('/') - 4);
      if (where == "http")
        setHeader(message, "Location",
                  "http://127.0.0.1:" + std::to_string(server.port()) + "/pkg/tovira.deb");
      else if (where == "foreign")
        setHeader(message, "Location", "https://downloads.elsewhere.test/tovira.deb");
    });
    // Never answers.
    server.handle("/silent/", [this](SoupServerMessage* message, const std::string& path) {
      requests.push_back(path);
      // Pausing keeps the connection open with no status line sent, so the client can end the wait
      // only by its own timeout.
      soup_server_message_pause(message);
    });
    // The head and the first 1,000 bytes, then nothing more.
    server.handle("/stall/", [this](SoupServerMessage* message, const std::string& path) {
      requests.push_back(path);
      soup_server_message_set_status(message, 200, nullptr);
      // Chunked encoding lets the head and a first piece go out without a declared length. The
      // body is never marked complete, so the client goes on waiting for more.
      soup_message_headers_set_encoding(soup_server_message_get_response_headers(message),
                                        SOUP_ENCODING_CHUNKED);
      soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_COPY,
                               package.data(), 1000);
    });
  }

  // Serves `body` (the package unless a test set one) with byte ranges, in one of the modes
  // the test chose: "ignore-range" answers 200 to a Range request, "wrong-range" names another
  // range, "chunked" sends no length, "wrong-length" declares one byte too many.
  void servePackage(SoupServerMessage* message, const std::string& path) {
    // Recorded before the mode is looked at, so the three lists get one entry for each request
    // that reaches this handler, refused downloads included.
    requests.push_back(path);
    ranges.push_back(requestHeader(message, "Range"));
    accepts.push_back(requestHeader(message, "Accept") + " | " +
                      requestHeader(message, "Accept-Encoding"));
    // An empty body means the standard package, so a test cannot use this handler to serve an
    // empty file.
    const std::string& payload = body.empty() ? package : body;
    const std::string range = requestHeader(message, "Range");
    // Range requests are settled before the other modes are considered. "chunked" and
    // "wrong-length" therefore take effect only when the client asks for the whole file, that is,
    // when no part file is there to resume.
    if (!range.empty() && mode != "ignore-range") {
      // Skips the 6 characters of "bytes=". For "bytes=100-" stoul reads 100 and stops at the
      // dash.
      const std::size_t from = std::stoul(range.substr(6));
      respond(message, 206, payload.substr(from));
      // In "wrong-range" mode the body still begins at from and only the header claims 0, so the
      // header alone has to make the updater refuse the answer.
      setHeader(message, "Content-Range",
                "bytes " + std::to_string(mode == "wrong-range" ? 0 : from) + "-" +
                    std::to_string(payload.size() - 1) + "/" + std::to_string(payload.size()));
      return;
    }
    // Without a Content-Length the updater cannot judge the size from the headers and has to count
    // the bytes as they arrive, which is what the too long and too short bodies need.
    if (mode == "chunked") {
      soup_server_message_set_status(message, 200, nullptr);
      soup_message_headers_set_encoding(soup_server_message_get_response_headers(message),
                                        SOUP_ENCODING_CHUNKED);
      SoupMessageBody* out = soup_server_message_get_response_body(message);
      soup_message_body_append(out, SOUP_MEMORY_COPY, payload.data(), payload.size());
      soup_message_body_complete(out);
      return;
    }
    respond(message, 200, payload);
    if (mode == "wrong-length")
      soup_message_headers_set_content_length(soup_server_message_get_response_headers(message),
                                              static_cast<goffset>(payload.size() + 1));
  }

  // The digest and size are computed from the given bytes, so the release is consistent with a
  // server that sends them. Tests overwrite single fields afterwards to break one check at a time.
  ReleaseUpdateInfo release(const std::string& path, const std::string& bytes) const {
    ReleaseUpdateInfo info;
    info.hasUpdate = true;
    info.version = "1.4.0";
    info.build = 2026120101;
    info.downloadUrl = server.url(path);
    info.sha256 = base::sha256Hex(bytes);
    info.fileSize = static_cast<std::int64_t>(bytes.size());
    info.updateLevel = "recommended";
    return info;
  }
  ReleaseUpdateInfo release(const std::string& path) const { return release(path, package); }

  // Builds a new updater around the fixture's runner and recovery, which tests go on changing and
  // reading after this call. Only the timeout test passes a clock.
  std::unique_ptr<DefaultLinuxReleaseUpdater> updater(base::Clock* clock = nullptr) {
    base::HttpClientOptions http;
    // With the system roots off, the test authority alone vouches for the loopback server's
    // certificate, and the result does not depend on the certificates installed on the machine.
    http.trustSystemRoots = false;
    http.extraRootCertificates = {
        fileText(fs::path(TOVIRA_SOURCE_DIR) / "tests/support/tls/test-ca.pem")};
    return std::make_unique<DefaultLinuxReleaseUpdater>(
        runner, recovery,
        LinuxReleaseUpdaterOptions{
            .isOfficialHost = [](std::string_view host) { return host == "127.0.0.1"; },
            .osReleasePath = osRelease,
            .http = http,
            .clock = clock,
        });
  }

  // The user's text of the download's failure; empty on success.
  std::string failureOf(DefaultLinuxReleaseUpdater& updater, const ReleaseUpdateInfo& info) {
    try {
      runUntilComplete(updater.downloadAndVerify(
          info, [this](LinuxReleaseProgress p) { progress.push_back(p); }, std::nullopt));
      return "";
    } catch (const std::exception& error) {
      return formatRuntimeError(error);
    }
  }
  // Uses a new updater for each call, so only files on disk, such as a part file, carry over from
  // one attempt to the next.
  std::string failureOf(const ReleaseUpdateInfo& info) { return failureOf(*updater(), info); }

  // Repeats the updater's own naming, for example tovira.deb.<digest>.part. Because the digest is
  // part of the name, releases with different contents never share a part file.
  fs::path partFile(const ReleaseUpdateInfo& info, const std::string& name = "tovira.deb") const {
    return downloads / (name + "." + info.sha256 + ".part");
  }

  // Declared before server, which is built from its raw pointer. Members are destroyed in reverse
  // order, so the certificate outlives the server.
  base::GObjectRef<GTlsCertificate> certificate = testing::testServerCertificate();
  LoopbackServer server{{.certificate = certificate.get()}};
  std::string package;
  std::string body;
  std::string mode;
  fs::path osRelease;
  fs::path downloads;
  std::vector<std::string> requests;
  std::vector<std::string> ranges;
  std::vector<std::string> accepts;
  std::vector<LinuxReleaseProgress> progress;
  RecordingRunner runner;
  CountingRecovery recovery;
};

TEST_F(ReleaseDownload, AVerifiedPackageLandsInThePrivateCacheFolder) {
  auto subject = updater();
  const ReleaseUpdateInfo info = release("/pkg/tovira_1.4.0_all.deb");
  const auto size = static_cast<std::int64_t>(package.size());
  const VerifiedLinuxReleasePackage verified = runUntilComplete(subject->downloadAndVerify(
      info, [this](LinuxReleaseProgress p) { progress.push_back(p); }, std::nullopt));
  const fs::path final = downloads / "tovira_1.4.0_all.deb";
  EXPECT_EQ(verified, (VerifiedLinuxReleasePackage{final.string(), info.sha256, size}));
  // The updater remembers the package it verified. The installation tests depend on this, since
  // install compares its argument with that record.
  EXPECT_EQ(subject->verifiedPackage(), verified);
  EXPECT_EQ(fileText(final), package);
  EXPECT_FALSE(fs::exists(partFile(info, "tovira_1.4.0_all.deb")));
  struct stat st {};
  ASSERT_EQ(::stat(downloads.c_str(), &st), 0);
  // The mask removes the file type bits and keeps the permission, setuid, setgid and sticky bits,
  // so an unexpected special bit would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(final.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(accepts.size(), 1u);
  // "identity" asks for the bytes without content encoding, so what is counted and hashed is the
  // package itself.
  EXPECT_EQ(accepts[0], "application/vnd.debian.binary-package | identity");
  EXPECT_EQ(ranges, std::vector<std::string>{""});
  // An ASSERT, because the checks below index from both ends of the list: a first report at 0
  // bytes, a last download report at the full size, then the verifying report.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), (LinuxReleaseProgress{ReleaseUpdateStatus::downloading, 0, size}));
  EXPECT_EQ(progress[progress.size() - 2],
            (LinuxReleaseProgress{ReleaseUpdateStatus::downloading, size, size}));
  EXPECT_EQ(progress.back(), (LinuxReleaseProgress{ReleaseUpdateStatus::verifying, size, size}));
}

TEST_F(ReleaseDownload, AddressesNamesDigestsAndSizesAreCheckedBeforeAnyRequest) {
  // With ".deb" these names have 185 and 186 characters. The part file adds a dot, 64 hex digits
  // and ".part", 70 more, so 185 becomes 255, the longest file name usual on Linux file systems,
  // and 186 would not fit.
  const std::string name181 = std::string(181, 'a') + ".deb";
  const std::string name182 = std::string(182, 'a') + ".deb";
  struct Case {
    std::string url;
    std::string sha256;
    std::int64_t size;
    std::string error;
  };
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  const std::string digest = base::sha256Hex(package);
  const auto size = static_cast<std::int64_t>(package.size());
  // Each row breaks one field and keeps the others valid, so the message can come only from the
  // check under test. The last size, 536870913, is one byte more than 512 MiB.
  const std::vector<Case> cases = {
      {"http://127.0.0.1/pkg/tovira.deb", digest, size, "update download must use HTTPS"},
      {"https://downloads.elsewhere.test/tovira.deb", digest, size,
       "update download host is not an official domain"},
      {"https://user@127.0.0.1/pkg/tovira.deb", digest, size,
       "update download host is not an official domain"},
      {"not a url", digest, size, "invalid update download URL"},
      {base, digest, size, "update download is missing a file name"},
      {base + "/pkg/", digest, size, "update package file name is invalid"},
      {base + "/pkg/" + name182, digest, size, "update package file name is invalid"},
      {base + "/pkg/a%2Fb.deb", digest, size, "update package file name is invalid"},
      {base + "/pkg/.deb", digest, size, "update package file name is invalid"},
      {base + "/pkg/tovira.rpm", digest, size, "update package file name is invalid"},
      {base + "/pkg/tovira.deb", "abc", size, "Linux update is missing a valid SHA-256 checksum"},
      {base + "/pkg/tovira.deb", "", size, "Linux update is missing a valid SHA-256 checksum"},
      {base + "/pkg/tovira.deb", digest, 0, "Linux update has an invalid file size"},
      {base + "/pkg/tovira.deb", digest, 536870913, "Linux update has an invalid file size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ReleaseUpdateInfo info = release("/pkg/tovira.deb");
    info.downloadUrl = c.url;
    info.sha256 = c.sha256;
    info.fileSize = c.size;
    EXPECT_EQ(failureOf(info), c.error);
  }
  // Must come before the accepted downloads below, which do reach the server.
  EXPECT_TRUE(requests.empty());
  // The longest name, an upper-case extension and a digest in capitals are all accepted.
  for (const std::string& name : {name181, std::string("TOVIRA.DEB")}) {
    ReleaseUpdateInfo info = release("/pkg/" + name);
    // Adds surrounding spaces as well as capitals, so the digest has to be trimmed and compared
    // without regard to case.
    info.sha256 = " " + base::asciiUpper(info.sha256) + " ";
    EXPECT_EQ(failureOf(info), "") << name;
  }
  // Changes os-release for the rest of the test, so this check comes last: any download after it
  // would be refused for the distribution.
  std::ofstream(osRelease, std::ios::trunc) << "ID=fedora\nID_LIKE=\"rhel centos\"\n";
  EXPECT_EQ(failureOf(release("/pkg/tovira.deb")),
            "This Linux distribution is not compatible with the DEB update package");
}

TEST_F(ReleaseDownload, TheDebianFamilyIsReadFromOsRelease) {
  struct Case {
    const char* text;
    bool debian;
  };
  // Covers both quote styles, mixed case and a match found only through ID_LIKE. With two ID lines
  // the later one counts, so debian followed by arch is not Debian, and a line with no key is
  // ignored.
  const Case cases[] = {
      {"ID=debian\n", true},      {"ID=\"ubuntu\"\n", true},
      {"ID='LinuxMint'\n", true}, {"ID=neon\nID_LIKE=\"ubuntu debian\"\n", true},
      {"ID=fedora\n", false},     {"ID=debian\nID=arch\n", false},
      {"=debian\n", false},       {"", false},
  };
  // One updater serves all the rows, so the file has to be read again on each call; an answer
  // remembered from the first row would fail the later ones.
  auto subject = updater();
  for (const Case& c : cases) {
    std::ofstream(osRelease, std::ios::trunc) << c.text;
    EXPECT_EQ(subject->isDebianFamily(), c.debian) << c.text;
  }
  fs::remove(osRelease);
  EXPECT_FALSE(subject->isDebianFamily());
}

TEST_F(ReleaseDownload, FiveRedirectsAreFollowedEachCheckedAndTheSixthFails) {
  EXPECT_EQ(failureOf(release("/hop/4/tovira.deb")), "");
  // Hops 4, 3, 2, 1 and 0 and then the package make six requests for five redirects.
  EXPECT_EQ(requests.size(), 6u);
  requests.clear();
  EXPECT_EQ(failureOf(release("/hop/5/tovira.deb")), "update download exceeded the redirect limit");
  // Also six, but all of them are hops: the answer to /hop/0/ is the sixth redirect, and it is
  // refused before /pkg/ is asked for.
  EXPECT_EQ(requests.size(), 6u);
  EXPECT_EQ(failureOf(release("/to/http/tovira.deb")),
            "update download redirected to an insecure URL");
  EXPECT_EQ(failureOf(release("/to/foreign/tovira.deb")),
            "update download host is not an official domain");
  EXPECT_EQ(failureOf(release("/to/nowhere/tovira.deb")),
            "update download redirect is missing a location");
}

TEST_F(ReleaseDownload, APartFileIsResumedWithARange) {
  const ReleaseUpdateInfo info = release("/pkg/tovira.deb");
  fs::create_directories(downloads);
  std::ofstream(partFile(info), std::ios::binary) << package.substr(0, 100);
  EXPECT_EQ(failureOf(info), "");
  EXPECT_EQ(ranges, std::vector<std::string>{"bytes=100-"});
  EXPECT_EQ(fileText(downloads / "tovira.deb"), package);
  // Progress starts at the 100 bytes already on disk, not at 0, so a resumed download does not
  // appear to start over.
  EXPECT_EQ(progress.front().bytesReceived, 100);

  // A range that starts elsewhere: the part file goes, the next attempt starts from 0.
  ranges.clear();
  mode = "wrong-range";
  std::ofstream(partFile(info), std::ios::binary) << package.substr(0, 100);
  EXPECT_EQ(failureOf(info), "update download returned an invalid byte range");
  EXPECT_FALSE(fs::exists(partFile(info)));

  // A server that ignores the range: the whole body again, from 0.
  mode = "ignore-range";
  std::ofstream(partFile(info), std::ios::binary) << package.substr(0, 100);
  EXPECT_EQ(failureOf(info), "");
  // Equality with the package shows that the 100 old bytes were discarded; appending the full body
  // to them would leave a file 100 bytes too long.
  EXPECT_EQ(fileText(downloads / "tovira.deb"), package);

  // A part file longer than the package is dropped; one holding it whole asks nothing.
  mode.clear();
  ranges.clear();
  std::ofstream(partFile(info), std::ios::binary) << package << "extra";
  EXPECT_EQ(failureOf(info), "");
  // A single request without a Range. The finished tovira.deb left by the earlier downloads does
  // not spare it; only a complete part file does, as the next step shows.
  EXPECT_EQ(ranges, std::vector<std::string>{""});
  requests.clear();
  std::ofstream(partFile(info), std::ios::binary) << package;
  EXPECT_EQ(failureOf(info), "");
  EXPECT_TRUE(requests.empty());
}

TEST_F(ReleaseDownload, BodiesOfAnotherSizeAreRefused) {
  // The release keeps describing the original package throughout, while mode and body change what
  // the server sends.
  ReleaseUpdateInfo info = release("/pkg/tovira.deb");
  mode = "wrong-length";
  EXPECT_EQ(failureOf(info), "update download size does not match release metadata");
  mode = "chunked";
  body = package + "more";
  EXPECT_EQ(failureOf(info), "update download exceeded the expected size");
  EXPECT_LE(fs::file_size(partFile(info)), package.size()) << "nothing past the size is written";
  // Without this the next attempt would start from the leftover part and either send a Range or,
  // with a full-size part, ask for nothing. The short chunked body would then not be served.
  fs::remove(partFile(info));
  body = package.substr(0, package.size() - 10);
  EXPECT_EQ(failureOf(info), "update download is incomplete");
  EXPECT_TRUE(fs::exists(partFile(info))) << "kept for the next attempt";
}

TEST_F(ReleaseDownload, WrongDigestsHeadersAndArchitecturesAreRefused) {
  ReleaseUpdateInfo info = release("/pkg/tovira.deb");
  info.sha256 = base::sha256Hex(std::string("another package"));
  EXPECT_EQ(failureOf(info), "update SHA-256 checksum does not match");
  // partFile uses the wrong digest from info, the same name the updater used. The part is dropped
  // after a mismatch, since resuming it could never reach the expected digest.
  EXPECT_FALSE(fs::exists(partFile(info)));

  struct Case {
    std::string bytes;
    std::string error;
  };
  std::string slashed = package;
  // An ar archive starts with 8 bytes of magic, followed by a member header whose name field is
  // padded with spaces. "debian-binary" takes 13 characters, so index 21 is the first padding
  // space.
  slashed.replace(8 + 13, 1, "/"); // "debian-binary/" as some archivers write it
  std::string wrongVersion = package;
  // The first member's content follows the 8-byte magic and a 60-byte header, so the format
  // version occupies bytes 68 to 71. The 71-byte case below therefore ends one byte before that
  // member is complete.
  wrongVersion.replace(68, 4, "3.0\n");
  const std::vector<Case> cases = {
      {std::string(100, 'x'), "update package is not a valid DEB archive"},
      {package.substr(0, 71), "update package is not a valid DEB archive"},
      {wrongVersion, "update package is not a valid DEB archive"},
      {slashed, ""},
  };
  for (const Case& c : cases) {
    body = c.bytes;
    // Size and digest are taken from the altered bytes, so those checks pass and only the archive
    // check can refuse the file.
    const ReleaseUpdateInfo other = release("/pkg/tovira.deb", c.bytes);
    EXPECT_EQ(failureOf(other), c.error);
    if (!c.error.empty()) {
      EXPECT_FALSE(fs::exists(partFile(other)));
    }
  }

  // The real dpkg and dpkg-deb: a package for another architecture stays as a part file.
  const std::string system = systemArchitecture();
  // Picks whichever of the two names differs from this system. dpkg-deb only packs files, so it
  // can build a package for an architecture the machine cannot run.
  const std::string foreign = system == "arm64" ? "amd64" : "arm64";
  body = smallPackage(foreign);
  const ReleaseUpdateInfo other = release("/pkg/tovira.deb", body);
  EXPECT_EQ(failureOf(other), "update package architecture " + foreign +
                                  " does not match this system (" + system + ")");
  // Unlike a bad digest or a broken archive, where the part is deleted, the contents here are
  // exactly what the release promised, and the part stays.
  EXPECT_TRUE(fs::exists(partFile(other)));
  body = smallPackage(system);
  EXPECT_EQ(failureOf(release("/pkg/tovira.deb", body)), "");
}

TEST_F(ReleaseDownload, ArchitecturesAreComparedTrimmedAndWithoutCase) {
  struct Case {
    std::optional<std::string> package;
    std::optional<std::string> system;
    std::string error;
  };
  // Either side can be missing, as when its probe gives no output, and each side has its own
  // message. A package architecture of only spaces is empty once trimmed and counts as unreadable.
  const std::vector<Case> cases = {
      {"all", "arm64", ""},
      {" AMD64\n", "amd64\n", ""},
      {"amd64", "arm64", "update package architecture amd64 does not match this system (arm64)"},
      {"amd64", std::nullopt, "unable to determine this system's package architecture"},
      {std::nullopt, "amd64", "unable to read the update package architecture"},
      {" ", "amd64", "unable to read the update package architecture"},
  };
  for (const Case& c : cases) {
    std::string error;
    try {
      DefaultLinuxReleaseUpdater::checkDebArchitecture(c.package, c.system);
    } catch (const std::exception& e) {
      error = formatRuntimeError(e);
    }
    EXPECT_EQ(error, c.error) << c.package.value_or("(none)");
  }
  EXPECT_EQ(DefaultLinuxReleaseUpdater::releaseDownloadProxyDirective(7890),
            "PROXY 127.0.0.1:7890; DIRECT");
  // 0 and 70000 lie outside the valid TCP ports 1 to 65535 and are treated like an absent port:
  // there is no directive at all.
  for (std::optional<int> port :
       {std::optional<int>(0), std::optional<int>(70000), std::optional<int>()})
    EXPECT_EQ(DefaultLinuxReleaseUpdater::releaseDownloadProxyDirective(port), std::nullopt);
}

// The local proxy is tried first and passed over when nothing listens there (the core is not
// running), so a download still arrives.
TEST_F(ReleaseDownload, ADownloadWhoseProxyIsNotRunningGoesDirect) {
  int closedPort = 0;
  {
    // The address leaves sin_port at 0, so bind makes the kernel pick a free port and getsockname
    // reads it back. The socket never listens and is closed before the download, so a connection
    // to that port is refused.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    closedPort = ntohs(address.sin_port);
    ::close(probe);
  }
  auto subject = updater();
  const ReleaseUpdateInfo info = release("/pkg/tovira_1.4.0_all.deb");
  // The port is passed as the local proxy. The file can arrive only if the updater goes on to
  // DIRECT after the proxy connection fails.
  const VerifiedLinuxReleasePackage verified =
      runUntilComplete(subject->downloadAndVerify(info, {}, closedPort));
  EXPECT_EQ(fileText(verified.path), package);
}

TEST_F(ReleaseDownload, ASilentServerFailsAfterThirtySecondsOnTheClock) {
  testing::ManualClock clock;
  auto subject = updater(&clock);
  const ReleaseUpdateInfo info = release("/silent/tovira.deb");
  auto task = subject->downloadAndVerify(info, {}, std::nullopt);
  // Waits until the server holds the request, so the clock moves while the updater is waiting for
  // an answer and not while it is still connecting.
  ASSERT_TRUE(base::runLoopUntil([&] { return !requests.empty(); }));
  clock.advance(29999);
  // Gives anything already due the chance to run, so that "not done" one millisecond before the
  // limit means the timeout has not fired, not merely that it has not been processed.
  base::drainLoop();
  EXPECT_FALSE(task.done());
  clock.advance(1);
  ASSERT_TRUE(base::runLoopUntil([&] { return task.done(); }));
  EXPECT_EQ(formatRuntimeError(task.error()), "Request timed out");

  // A body that stops: 30 s without a piece ends it, and what arrived stays for a resume.
  requests.clear();
  const ReleaseUpdateInfo stalled = release("/stall/tovira.deb");
  std::vector<LinuxReleaseProgress> reports;
  auto second = subject->downloadAndVerify(
      stalled, [&](LinuxReleaseProgress p) { reports.push_back(p); }, std::nullopt);
  // All 1,000 bytes have to be reported before the clock moves; otherwise a late piece could
  // arrive in the middle of the measured wait.
  ASSERT_TRUE(
      base::runLoopUntil([&] { return !reports.empty() && reports.back().bytesReceived == 1000; }));
  clock.advance(29999);
  base::drainLoop();
  EXPECT_FALSE(second.done());
  clock.advance(1);
  ASSERT_TRUE(base::runLoopUntil([&] { return second.done(); }));
  EXPECT_EQ(formatRuntimeError(second.error()), "Request timed out");
  EXPECT_EQ(fileText(partFile(stalled)), package.substr(0, 1000));
}

TEST_F(ReleaseDownload, TheDownloadFolderIsPrivateAndNeverALink) {
  fs::create_directories(downloads.parent_path());
  fs::create_directories(root() / "elsewhere");
  fs::create_directory_symlink(root() / "elsewhere", downloads);
  EXPECT_EQ(failureOf(release("/pkg/tovira.deb")), "update directory must not be a symbolic link");
  EXPECT_TRUE(requests.empty());
  // Removes only the link, not the folder it points to. A real folder with wider permissions then
  // takes its place, and the updater is expected to narrow it to 0700 rather than refuse it.
  fs::remove(downloads);
  fs::create_directory(downloads);
  fs::permissions(downloads, fs::perms(0755));
  EXPECT_EQ(failureOf(release("/pkg/tovira.deb")), "");
  EXPECT_EQ(static_cast<unsigned>(fs::status(downloads).permissions()), 0700u);
}

class ReleaseInstall : public ReleaseDownload {
protected:
  void SetUp() override {
    // Has to run first: release needs the package bytes that the base SetUp fills in.
    ReleaseDownload::SetUp();
    info = release("/pkg/tovira.deb");
  }
  // Installation tests have to go through this with the same updater they install with, because
  // install accepts only a package that this very object has verified.
  VerifiedLinuxReleasePackage download(DefaultLinuxReleaseUpdater& subject) {
    return runUntilComplete(subject.downloadAndVerify(info, {}, std::nullopt));
  }
  std::string installFailure(DefaultLinuxReleaseUpdater& subject,
                             const VerifiedLinuxReleasePackage& verified) {
    try {
      runUntilComplete(subject.install(info, verified));
      return "";
    } catch (const std::exception& error) {
      return formatRuntimeError(error);
    }
  }
  ReleaseUpdateInfo info;
};

TEST_F(ReleaseInstall, OnlyThePackageVerifiedInThisRunUnchangedIsHandedOn) {
  auto subject = updater();
  // An installer is on offer from the start, so the refusals below cannot be caused by the lack of
  // one.
  runner.present = {"/usr/bin/gdebi-gtk"};
  EXPECT_EQ(installFailure(*subject, {"/tmp/tovira.deb", info.sha256, info.fileSize}),
            "update package was not verified by this session");
  const VerifiedLinuxReleasePackage verified = download(*subject);
  // Three copies, each altered in one field, show that size, digest and path are all compared with
  // the remembered package.
  std::vector<VerifiedLinuxReleasePackage> others(3, verified);
  others[0].size += 1;
  others[1].sha256 = base::sha256Hex(std::string("other"));
  others[2].path = "tovira.deb";
  for (const auto& other : others)
    EXPECT_EQ(installFailure(*subject, other), "update package was not verified by this session");
  // The file changed on disk after its check: refused before any transaction opens.
  std::string changed = package;
  // Flips one bit of the last byte and keeps the length, so the size check passes and the digest
  // has to catch it. The next step adds a byte, which alters both, and the size message shows that
  // size is checked first.
  changed[package.size() - 1] ^= 1;
  std::ofstream(verified.path, std::ios::binary | std::ios::trunc) << changed;
  EXPECT_EQ(installFailure(*subject, verified),
            "verified update checksum changed before installation");
  std::ofstream(verified.path, std::ios::binary | std::ios::trunc) << package << "x";
  EXPECT_EQ(installFailure(*subject, verified), "verified update size changed before installation");
  fs::remove(verified.path);
  EXPECT_EQ(installFailure(*subject, verified), "verified update is missing");
  // Not even "prepare" was logged, so these refusals come before the recovery is involved and
  // before an installer starts.
  EXPECT_TRUE(recovery.calls.empty());
  EXPECT_TRUE(runner.launched.empty());
  // openDownloadDirectory also accepts only this run's package.
  EXPECT_THROW(runUntilComplete(subject->openDownloadDirectory({"/tmp/x.deb", "", 1})),
               base::StateError);
}

TEST_F(ReleaseInstall, TheFirstInstallerTheDesktopOffersRunsInsideTheTransaction) {
  struct Case {
    std::vector<std::string> present;
    int status;
    std::vector<std::string> call; // the package path and digest are filled in
    std::string error;
  };
  // Read together, the rows give the order of choice: gdebi-gtk, then gnome-software, then pkexec
  // with apt-get, then pkexec with dpkg. The second row shows that a failed installer is not
  // followed by the next one. For sh -c, the word after the script becomes $0, so mode, path and
  // digest arrive as $1 to $3. pkexec exits with 126 when the user dismisses the authorization
  // dialog.
  const std::vector<Case> cases = {
      {{"/usr/bin/gdebi-gtk", "/usr/bin/gnome-software", "/usr/bin/pkexec", "/usr/bin/apt-get"},
       0,
       {"/usr/bin/gdebi-gtk", "PACKAGE", "(waited)"},
       ""},
      {{"/usr/bin/gdebi-gtk", "/usr/bin/pkexec", "/usr/bin/apt-get"},
       1,
       {"/usr/bin/gdebi-gtk", "PACKAGE", "(waited)"},
       "update installer exited with code 1"},
      {{"/usr/bin/gnome-software"},
       0,
       {"/usr/bin/gnome-software", "--local-filename", "PACKAGE", "(waited)"},
       ""},
      {{"/usr/bin/pkexec", "/usr/bin/apt-get", "/usr/bin/dpkg", "/usr/bin/xdg-open"},
       0,
       {"/usr/bin/pkexec", "/bin/sh", "-c", "SCRIPT", "tovira-install", "apt-get", "PACKAGE",
        "DIGEST", "(waited)"},
       ""},
      {{"/usr/bin/pkexec", "/usr/bin/dpkg"},
       126,
       {"/usr/bin/pkexec", "/bin/sh", "-c", "SCRIPT", "tovira-install", "dpkg", "PACKAGE", "DIGEST",
        "(waited)"},
       "update installation authorization was cancelled"},
      // A file opener installs nothing: the package is never handed to it as an installation.
      {{"/usr/bin/xdg-open", "/usr/bin/apt-get"},
       0,
       {},
       "No supported graphical package installer or privilege helper was found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.present.front());
    auto subject = updater();
    // Downloaded again for each row, since every row has a new updater that has verified nothing
    // yet.
    const VerifiedLinuxReleasePackage verified = download(*subject);
    runner.present = c.present;
    runner.status = c.status;
    runner.launched.clear();
    recovery.calls.clear();
    EXPECT_EQ(installFailure(*subject, verified), c.error);
    std::vector<std::vector<std::string>> expected;
    if (!c.call.empty()) {
      std::vector<std::string> call = c.call;
      for (auto& argument : call) {
        if (argument == "PACKAGE")
          argument = verified.path;
        else if (argument == "DIGEST")
          argument = verified.sha256;
        else if (argument == "SCRIPT")
          argument = kPrivilegedPackageInstallScript;
      }
      expected.push_back(call);
    }
    // For the row with an empty call, expected stays empty, so nothing at all may have been
    // launched.
    EXPECT_EQ(runner.launched, expected);
    // The transaction is opened before an installer is looked for, so even the row without a
    // usable one logs "prepare" and then "failed".
    EXPECT_EQ(recovery.calls,
              (std::vector<std::string>{"prepare 1.4.0", c.error.empty() ? "restart" : "failed"}));
  }
}

TEST_F(ReleaseInstall, TheDownloadFolderIsShownWithoutWaiting) {
  auto subject = updater();
  const VerifiedLinuxReleasePackage verified = download(*subject);
  runner.present = {};
  // With no opener present the call throws and launches nothing, which is why the list checked at
  // the end holds a single entry.
  EXPECT_THROW(runUntilComplete(subject->openDownloadDirectory(verified)), base::StateError);
  runner.present = {"/bin/xdg-open"};
  runUntilComplete(subject->openDownloadDirectory(verified));
  // The opener receives the folder and not the package path, so the desktop shows the file instead
  // of opening it.
  EXPECT_EQ(runner.launched, (std::vector<std::vector<std::string>>{
                                 {"/bin/xdg-open", downloads.string(), "(detached)"}}));
}

// The root side of a package-manager installation, run here as it runs under pkexec: it refuses
// anything but a package whose copy in its own folder has the verified digest, before dpkg or
// apt-get sees it.
TEST(PrivilegedPackageInstall, TheRootStepInstallsOnlyACopyWithTheVerifiedDigest) {
  char pattern[] = "/tmp/tovira-root-step-XXXXXX";
  const fs::path work = ::mkdtemp(pattern);
  const fs::path deb = work / "tovira.deb";
  std::ofstream(deb) << "not the package";
  // A well-formed digest of other text. No row can match the file, so no row gets as far as an
  // installation, and each shows which check stops it first.
  const std::string wrong = base::sha256Hex(std::string("the package"));
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string error;
  };
  // Status 2 is a malformed argument and 3 a digest mismatch. "rollback" gets 3 like "dpkg", so it
  // is a known mode, while "purge" is not. The digest must be 64 lower-case hex digits: one digit
  // fewer or capitals are refused.
  const std::vector<Case> cases = {
      {{"dpkg", deb.string(), wrong}, 3, "the update package changed before installation"},
      {{"rollback", deb.string(), wrong}, 3, "the update package changed before installation"},
      {{"purge", deb.string(), wrong}, 2, "unknown installation mode"},
      {{"dpkg", deb.string(), wrong.substr(1)}, 2, "invalid package digest"},
      {{"dpkg", deb.string(), base::asciiUpper(wrong)}, 2, "invalid package digest"},
      {{"dpkg", "tovira.deb", wrong}, 2, "the package path must be absolute"},
      {{"dpkg", deb.string() + "; touch " + (work / "ran").string(), wrong},
       2,
       "the package path must be absolute"},
  };
  for (const Case& c : cases) {
    const auto result =
        run(privilegedPackageInstallArguments(c.arguments[0], c.arguments[1], c.arguments[2]));
    EXPECT_EQ(result.exitCode, c.status) << c.arguments[0];
    EXPECT_NE(result.stderrText.find(c.error), std::string::npos) << result.stderrText;
  }
  // The shell text in the last row's path was never executed; had it been, the touch command would
  // have created this file.
  EXPECT_FALSE(fs::exists(work / "ran"));
  fs::remove_all(work);
}

TEST(NativeLinuxReleaseProcessRunner, RunsWaitedCapturesAndCutsErrorOutput) {
  NativeLinuxReleaseProcessRunner runner;
  EXPECT_TRUE(runner.executableExists("/bin/sh"));
  EXPECT_FALSE(runner.executableExists("/nonexistent/program"));
  // tr turns 20,000 zero bytes into the letter e on stderr. The result keeps 16,384 of them and
  // still reports exit code 3, so long error output is shortened without losing the status.
  auto result = runUntilComplete(runner.launch(
      "/bin/sh", {"-c", "head -c 20000 /dev/zero | tr '\\0' e >&2; echo out; exit 3"}, true));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exitCode, 3);
  EXPECT_EQ(result->errorOutput, std::string(16384, 'e'));
  // C3 opens a two-byte UTF-8 sequence whose second byte is absent, as can happen when output is
  // cut at a fixed length. It becomes U+FFFD, so the text stays valid UTF-8.
  EXPECT_EQ(NativeLinuxReleaseProcessRunner::_errorOutput("caf\xC3"), "caf\xEF\xBF\xBD");
  // The trailing newline is kept; checkDebArchitecture trims it from the architecture probes.
  EXPECT_EQ(runUntilComplete(runner.captureOutput("/bin/echo", {"amd64"})), "amd64\n");
  EXPECT_EQ(runUntilComplete(runner.captureOutput("/bin/false", {})), std::nullopt);
  EXPECT_EQ(runUntilComplete(runner.captureOutput("/nonexistent/program", {})), std::nullopt);
  // A program that cannot be started is an exception for launch, while captureOutput above turns
  // the same failure into an empty result.
  EXPECT_THROW(runUntilComplete(runner.launch("/nonexistent/program", {}, true)), base::Error);

  // A probe past 15 s gives nothing, on the manual clock.
  testing::ManualClock clock;
  NativeLinuxReleaseProcessRunner timed(&clock);
  // Sleeps far longer than the limit, so the probe can finish in this test only by its timeout on
  // the manual clock.
  auto probe = timed.captureOutput("/bin/sleep", {"600"});
  base::drainLoop();
  clock.advance(14999);
  base::drainLoop();
  EXPECT_FALSE(probe.done());
  clock.advance(1);
  EXPECT_EQ(runUntilComplete(probe), std::nullopt);
}

} // namespace
} // namespace tovira
