/*
 * Takes a release from its announced address to an installed package. A download checks the
 * address and metadata, resumes or starts a part file named after the digest, verifies the
 * finished bytes and renames them to the final name. It then records the result in memory, and
 * both installing and opening the folder refuse a package that doesn't match that record.
 * Installing checks the file again, prepares recovery, runs one installer, and then either marks
 * the recovery failed or asks it to restart. Failures travel as exceptions throughout, so a step
 * is reached only when those before it succeeded.
 */
#include "update/linux_release_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <system_error>

#include <glib.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/loop.h"
#include "base/text.h"
#include "models/json_readers.h"
#include "update/privileged_package_install.h"

namespace fs = std::filesystem;

namespace tovira {

namespace {

constexpr const char* kNotVerified = "update package was not verified by this session";
constexpr const char* kNotDebian =
    "This Linux distribution is not compatible with the DEB update package";
constexpr const char* kNotValidDeb = "update package is not a valid DEB archive";
constexpr const char* kNoInstaller =
    "No supported graphical package installer or privilege helper was found";

// Being noreturn lets callers use it as the last statement of a branch or function without
// returning a value.
[[noreturn]] void fail(const std::string& message) {
  throw base::StateError(message);
}

// A download answered with a status it cannot use; the message is the status, the printed form
// names the address that answered.
class ReleaseDownloadHttpError : public base::Error {
public:
  ReleaseDownloadHttpError(int status, const std::string& uri)
      : Error("update download failed with HTTP " + std::to_string(status),
              "HttpException: update download failed with HTTP " + std::to_string(status) +
                  ", uri = " + uri) {}
};

// The path stays as sent: the file name is the last segment of the encoded path, decoded on its
// own, so an encoded "/" cannot split it.
constexpr GUriFlags kUriFlags = G_URI_FLAGS_ENCODED_PATH;

struct GUriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, GUriDeleter>;

std::string uriText(GUri* uri) {
  char* text = g_uri_to_string(uri);
  std::string result(text);
  g_free(text);
  return result;
}

// Applied to the first address and to each redirect target; the flag changes only the wording of
// the scheme error. It raises on failure and returns nothing.
void _validateOfficialHttpsUri(GUri* uri, const LinuxReleaseUpdaterOptions& options,
                               bool redirect = false) {
  std::string host = base::asciiLower(g_uri_get_host(uri) ? g_uri_get_host(uri) : "");
  // A fully qualified name may end in a dot, so "example.com." is compared as "example.com".
  if (host.ends_with('.'))
    host.pop_back();
  if (base::asciiLower(g_uri_get_scheme(uri)) != "https")
    fail(redirect ? "update download redirected to an insecure URL"
                  : "update download must use HTTPS");
  const char* userInfo = g_uri_get_userinfo(uri);
  // Without a host predicate every address is refused, so forgetting to set the option stops
  // downloads instead of opening them to any host.
  if ((userInfo && *userInfo) || host.empty() || !options.isOfficialHost ||
      !options.isOfficialHost(host))
    fail("update download host is not an official domain");
}

UriPtr _validatedDownloadUri(const std::string& url, const LinuxReleaseUpdaterOptions& options) {
  UriPtr uri(g_uri_parse(base::trimText(url).c_str(), kUriFlags, nullptr));
  if (!uri)
    fail("invalid update download URL");
  _validateOfficialHttpsUri(uri.get(), options);
  return uri;
}

// The name becomes a path inside the download folder, so it must be one plain segment. The query
// isn't part of the path and has no influence on it.
std::string _validatedDebFileName(GUri* uri) {
  std::string path = g_uri_get_path(uri);
  if (path.empty() || path == "/")
    fail("update download is missing a file name");
  const std::string segment = path.substr(path.rfind('/') + 1);
  // Decoding comes before the checks, so "a%2Fb.deb" turns into "a/b.deb" and is refused for its
  // slash. A malformed escape gives null.
  char* decoded = g_uri_unescape_string(segment.c_str(), nullptr);
  if (!decoded)
    fail("update package file name is invalid");
  const std::string name(decoded);
  g_free(decoded);
  // The longest name is 1 + 180 + 4 = 185 characters. The part file adds a dot, 64 digest
  // characters and ".part", which makes 255, the usual Linux limit for one file name.
  static const std::regex pattern(R"(^[A-Za-z0-9][A-Za-z0-9._+-]{0,180}\.deb$)", std::regex::icase);
  if (name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || !std::regex_match(name, pattern))
    fail("update package file name is invalid");
  return name;
}

struct ContentRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t total = 0;
};

// Gives none for a missing, malformed or inconsistent header. A total of "*" doesn't match the
// pattern, so an answer that hides the full size is refused as well.
std::optional<ContentRange> _parseContentRange(std::optional<std::string> header) {
  if (!header)
    return std::nullopt;
  static const std::regex pattern(R"(^bytes (\d+)-(\d+)/(\d+)$)");
  const std::string text = base::trimText(*header);
  std::smatch match;
  if (!std::regex_match(text, match, pattern))
    return std::nullopt;
  ContentRange range;
  // The pattern puts no limit on the number of digits, and stoll raises when a value doesn't fit.
  try {
    range.start = std::stoll(match[1].str());
    range.end = std::stoll(match[2].str());
    range.total = std::stoll(match[3].str());
  } catch (...) {
    return std::nullopt;
  }
  // The end is inclusive: "bytes 400-999/1000" passes, while "bytes 400-1000/1000" names a byte
  // past the last one.
  if (range.end < range.start || range.end >= range.total)
    return std::nullopt;
  return range;
}

void removeFile(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// A missing file counts as length 0, which the download reads as nothing to resume. Anything other
// than a regular file raises.
std::int64_t fileLengthNoFollow(const fs::path& path) {
  const auto status = base::statNoFollow(path);
  if (!status)
    return 0;
  if (status->type != base::PathStatus::Type::regularFile)
    throw base::FileSystemError("Not a regular file", path.string());
  return static_cast<std::int64_t>(status->size);
}

// Opens the part file for writing without following a link, owned by us and mode 600 from its
// first byte (an older file is tightened through its descriptor).
base::UniqueFd openPartFile(const fs::path& path, bool append) {
  // Append keeps the bytes a resumed download builds on; truncate starts over. O_NOFOLLOW makes
  // the open fail when the last path component is a symbolic link.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  base::UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd)
    throw base::FileSystemError("Cannot open the update download", path.string(), errno);
  // The checks look at the opened descriptor, so swapping the path afterwards can't change what
  // was examined. A file owned by another user is refused even if it could be opened.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      ::fchmod(fd.get(), 0600) != 0)
    fail("unable to secure the update package");
  return fd;
}

// One write may take only part of the bytes, so the view shrinks by what was accepted until it is
// empty. An interrupted call is repeated with the same bytes.
void writeAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      throw base::FileSystemError("Cannot write the update download", path.string(), errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The SHA-256 of a whole file, read piece by piece.
std::string fileSha256(const fs::path& path) {
  // Reading in 64 KiB pieces keeps memory use constant, whatever the package size.
  base::UniqueFd fd = base::openNoFollow(path);
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR)
        continue;
      g_checksum_free(checksum);
      throw base::FileSystemError("Cannot read the update package", path.string(), errno);
    }
    if (count == 0)
      break;
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(buffer.data()), count);
  }
  std::string digest = g_checksum_get_string(checksum);
  g_checksum_free(checksum);
  return base::asciiLower(digest);
}

void report(const LinuxReleaseProgressCallback& progress, ReleaseUpdateStatus status,
            std::int64_t received, std::int64_t total) {
  if (progress)
    progress(LinuxReleaseProgress{status, received, total});
}

// Other 3xx answers, such as 304, are not followed; the download then reports them as an unusable
// status.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

DefaultLinuxReleaseUpdater::DefaultLinuxReleaseUpdater(const LinuxReleaseProcessRunner& runner,
                                                       LinuxUpdateRecovery& recovery,
                                                       LinuxReleaseUpdaterOptions options)
    : runner_(runner), recovery_(recovery), options_(std::move(options)) {
  if (options_.downloadDirectory.empty())
    options_.downloadDirectory = defaultDownloadDirectory();
}

fs::path DefaultLinuxReleaseUpdater::defaultDownloadDirectory() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is ignored, because it would make the folder depend on the working
  // directory.
  if (cache && *cache == '/')
    return fs::path(cache) / "tovira" / "updates";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : g_get_home_dir()) / ".cache" / "tovira" / "updates";
}

// Reads the distribution's own ID and the families it names in ID_LIKE. An absent file means not
// Debian, and both downloading and installing stop on that answer.
bool DefaultLinuxReleaseUpdater::isDebianFamily() const {
  std::optional<std::string> text = base::readFileIfExists(options_.osReleasePath);
  if (!text)
    return false;
  std::string id;
  std::string idLike;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0)
      continue;
    const std::string key = base::upperText(base::trimText(line.substr(0, equals)));
    std::string value = base::lowerText(base::trimText(line.substr(equals + 1)));
    // The length check keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\'')))
      value = value.substr(1, value.size() - 2);
    if (key == "ID")
      id = value;
    else if (key == "ID_LIKE")
      idLike = value;
  }
  // ID_LIKE may list several families, so the joined text is split at spaces and compared word by
  // word: "ubuntu debian" matches, whereas a longer word that merely contains "pop" doesn't.
  std::istringstream words(id + " " + idLike);
  std::string word;
  while (words >> word) {
    for (const char* family :
         {"debian", "ubuntu", "linuxmint", "pop", "elementary", "zorin", "kali", "raspbian"}) {
      if (word == family)
        return true;
    }
  }
  return false;
}

// A probe that gave nothing arrives as none and is treated like empty output. Either missing value
// raises, so an unknown architecture never passes.
void DefaultLinuxReleaseUpdater::checkDebArchitecture(std::optional<std::string> package,
                                                      std::optional<std::string> system) {
  const std::string packageArch = base::lowerText(base::trimText(package.value_or("")));
  const std::string systemArch = base::lowerText(base::trimText(system.value_or("")));
  if (systemArch.empty())
    fail("unable to determine this system's package architecture");
  if (packageArch.empty())
    fail("unable to read the update package architecture");
  // "all" marks a package without machine code, which suits every system; otherwise the names must
  // be equal, as in "amd64" and "amd64".
  if (packageArch == "all" || packageArch == systemArch)
    return;
  fail("update package architecture " + packageArch + " does not match this system (" + systemArch +
       ")");
}

std::optional<std::string>
DefaultLinuxReleaseUpdater::releaseDownloadProxyDirective(std::optional<int> proxyPort) {
  if (!proxyPort || *proxyPort < 1 || *proxyPort > 65535)
    return std::nullopt;
  return "PROXY 127.0.0.1:" + std::to_string(*proxyPort) + "; DIRECT";
}

base::HttpClient
DefaultLinuxReleaseUpdater::releaseDownloadClient(std::optional<int> proxyPort) const {
  base::HttpClientOptions http = options_.http;
  // Any proxy carried in the base options is dropped first, so only the port given for this
  // download counts.
  http.proxyUrl.clear();
  // The local proxy first; a download still works when the core is not running.
  if (releaseDownloadProxyDirective(proxyPort)) {
    http.proxyUrl = "http://127.0.0.1:" + std::to_string(*proxyPort);
    http.proxyFallsBackToDirect = true;
  }
  return base::HttpClient(http);
}

// Checks the first 72 bytes: 8 of archive magic, a 60-byte member header and the 4-byte format
// version. This tells a DEB from, say, an error page; it doesn't vouch for the content, which is
// the digest's task.
void DefaultLinuxReleaseUpdater::_verifyDebPackage(const fs::path& file) {
  base::UniqueFd fd = base::openNoFollow(file);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    throw base::FileSystemError("Cannot examine the update package", file.string(), errno);
  const std::int64_t length = st.st_size;
  if (length < 1)
    fail("update package is empty");
  std::string head(72, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the head is full or the file
  // ends.
  while (got < head.size()) {
    const ssize_t count = ::read(fd.get(), head.data() + got, head.size() - got);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      break;
    got += static_cast<std::size_t>(count);
  }
  if (got < 72 || head.compare(0, 8, "!<arch>\n") != 0)
    fail(kNotValidDeb);
  const std::string member = head.substr(8, 60);
  // The name field is 16 bytes padded with spaces, and some archivers end the name with a slash;
  // both forms reduce to the same name.
  std::string name = base::trimText(member.substr(0, 16));
  if (name.ends_with('/'))
    name.pop_back();
  if (name != "debian-binary")
    fail(kNotValidDeb);
  // The size is a decimal field at offset 48 of the member header. The member's data starts at 8 +
  // 60 = 68, so size 4 needs a file of at least 72 bytes.
  const std::optional<std::int64_t> size = detail::parseIntText(member.substr(48, 10));
  if (!size || *size < 4 || *size + 68 > length)
    fail(kNotValidDeb);
  // These two bytes close every ar member header.
  if (member[58] != '`' || member[59] != '\n')
    fail(kNotValidDeb);
  if (head.compare(68, 4, "2.0\n") != 0)
    fail(kNotValidDeb);
}

base::Task<void> DefaultLinuxReleaseUpdater::_verifyDebArchitecture(fs::path file) const {
  std::vector<std::string> systemArguments{std::string("--print-architecture")};
  const std::optional<std::string> system =
      co_await runner_.captureOutput(std::string("/usr/bin/dpkg"), std::move(systemArguments));
  // The absolute path begins with a slash, so dpkg-deb can't take it for an option.
  std::vector<std::string> packageArguments{std::string("--field"), fs::absolute(file).string(),
                                            std::string("Architecture")};
  const std::optional<std::string> package =
      co_await runner_.captureOutput(std::string("/usr/bin/dpkg-deb"), std::move(packageArguments));
  checkDebArchitecture(package, system);
}

base::Task<VerifiedLinuxReleasePackage>
DefaultLinuxReleaseUpdater::downloadAndVerify(ReleaseUpdateInfo release,
                                              LinuxReleaseProgressCallback progress,
                                              std::optional<int> proxyPort) {
  // The platform, address, name, digest and size are all checked before anything is written or
  // requested.
  if (!isDebianFamily())
    fail(kNotDebian);
  UriPtr address = _validatedDownloadUri(release.downloadUrl, options_);
  const std::string name = _validatedDebFileName(address.get());
  // Lower case here gives one spelling for the part file's name and for the comparison with the
  // computed digest.
  const std::string digest = base::asciiLower(base::trimText(release.sha256));
  static const std::regex digestPattern("^[a-fA-F0-9]{64}$");
  if (!std::regex_match(digest, digestPattern))
    fail("Linux update is missing a valid SHA-256 checksum");
  const std::int64_t size = release.fileSize;
  if (size <= 0 || size > kMaxPackageSize)
    fail("Linux update has an invalid file size");

  const fs::path directory = fs::absolute(options_.downloadDirectory);
  // This looks at the folder itself without following it, and must come before the call that
  // creates or tightens it, which would otherwise act on a link's target.
  if (const auto status = base::statNoFollow(directory);
      status && status->type == base::PathStatus::Type::symlink)
    fail("update directory must not be a symbolic link");
  try {
    base::ensurePrivateDirectory(directory);
  } catch (const base::Error&) {
    fail("unable to secure the update directory");
  }
  const fs::path finalPath = directory / name;
  // The digest in the name ties partial bytes to one release. Two releases sharing a file name
  // therefore can't resume each other's download.
  const fs::path partPath = fs::path(finalPath.string() + "." + digest + ".part");

  // With a size of 1000, a part of 400 bytes resumes, one of 1000 skips the request and goes
  // straight to verification, and one of 1200 is discarded.
  std::int64_t resumePoint = fileLengthNoFollow(partPath);
  if (resumePoint > size) {
    removeFile(partPath);
    resumePoint = 0;
  }
  base::HttpClient client = releaseDownloadClient(proxyPort);
  base::Clock& clock = options_.clock ? *options_.clock : base::loopClock();
  report(progress, ReleaseUpdateStatus::downloading, resumePoint, size);
  std::int64_t count = resumePoint;
  try {
    if (resumePoint < size) {
      // The request, following at most five redirects, each checked before it is followed.
      base::HttpStream response;
      // Attempts run from 0 to 5, so up to six requests are sent; a redirect in answer to the
      // sixth raises.
      for (int attempt = 0;; ++attempt) {
        _validateOfficialHttpsUri(address.get(), options_, attempt > 0);
        base::HttpRequest request;
        request.url = uriText(address.get());
        // Identity asks for the bytes unencoded, because the range offsets, the size and the
        // digest all refer to the package file itself.
        request.headers = {{"Accept", "application/vnd.debian.binary-package"},
                           {"Accept-Encoding", "identity"}};
        if (resumePoint > 0)
          request.headers.emplace_back("Range", "bytes=" + std::to_string(resumePoint) + "-");
        // The client must hand redirects back, or it would contact the next host before the
        // address check here.
        request.followRedirects = false;
        response = co_await base::withTimeout(client.stream(request), kResponseTimeoutMs, clock);
        if (!isRedirect(response.status()))
          break;
        // Drains the redirect's body before the next request. The time limit applies to each read,
        // not to the whole body.
        while (co_await base::withTimeout(response.read(), kBodyGapTimeoutMs, clock)) {
        }
        if (attempt == kMaxRedirects)
          fail("update download exceeded the redirect limit");
        const std::string location = base::trimText(response.header("location").value_or(""));
        if (location.empty())
          fail("update download redirect is missing a location");
        // A location may be relative, so it is resolved against the address that answered, not
        // against the first one.
        UriPtr next(g_uri_parse_relative(address.get(), location.c_str(), kUriFlags, nullptr));
        if (!next)
          fail("invalid update download URL");
        _validateOfficialHttpsUri(next.get(), options_, true);
        address = std::move(next);
      }

      bool append = false;
      // Resuming 400 of 1000 bytes needs a range that starts at 400 with a total of 1000.
      // Appending at any other offset would corrupt the file, so the part is removed and the next
      // try starts afresh.
      if (resumePoint > 0 && response.status() == 206) {
        const auto range = _parseContentRange(response.header("content-range"));
        if (!range || range->start != resumePoint || range->total != size) {
          removeFile(partPath);
          fail("update download returned an invalid byte range");
        }
        append = true;
      } else if (response.status() != 200) {
        // The part file stays in place here, so a passing server error doesn't cost the bytes
        // already received. A 206 that was not asked for ends here too.
        throw ReleaseDownloadHttpError(response.status(), uriText(address.get()));
      } else if (resumePoint > 0) {
        // Status 200 means the server ignored the range and sends the whole package, so the old
        // bytes and both counters are reset.
        removeFile(partPath);
        resumePoint = 0;
        count = 0;
      }
      // The header is optional and covers only this answer: after resuming at 400 of 1000 it must
      // say 600. Without it, the running count still catches a wrong length.
      if (const auto length = response.header("content-length")) {
        const std::optional<std::int64_t> declared = detail::parseIntText(*length);
        if (!declared || *declared != size - resumePoint) {
          removeFile(partPath);
          fail("update download size does not match release metadata");
        }
      }
      base::UniqueFd part = openPartFile(partPath, append);
      for (;;) {
        std::optional<std::string> piece =
            co_await base::withTimeout(response.read(), kBodyGapTimeoutMs, clock);
        if (!piece)
          break;
        count += static_cast<std::int64_t>(piece->size());
        // Checked before the write, so the part file never grows past the announced size.
        if (count > size || count > kMaxPackageSize)
          fail("update download exceeded the expected size");
        writeAll(part.get(), *piece, partPath);
        report(progress, ReleaseUpdateStatus::downloading, count, size);
      }
    }
  } catch (...) {
    // The part file is kept when a read fails or times out, and the next call resumes from its
    // length.
    client.close();
    throw;
  }
  client.close();
  // A body that ended early is reported but not removed, so it can be resumed.
  if (count == 0 || count != size)
    fail("update download is incomplete");
  // Mode 600 through the descriptor of the file itself, never a path handed to chmod.
  openPartFile(partPath, true);
  report(progress, ReleaseUpdateStatus::verifying, count, size);
  try {
    // The header check reads only 72 bytes, so it runs before hashing the whole file. A file
    // failing either test is removed, since resuming it could never succeed.
    _verifyDebPackage(partPath);
  } catch (...) {
    removeFile(partPath);
    throw;
  }
  // The digest is taken from the file on disk, so it also covers bytes kept from an earlier
  // attempt.
  if (fileSha256(partPath) != digest) {
    removeFile(partPath);
    fail("update SHA-256 checksum does not match");
  }
  // A failure here leaves the complete part file, so another try repeats the checks without
  // downloading again.
  co_await _verifyDebArchitecture(partPath);
  // The final name appears only after every check has passed. Both paths share one folder, so the
  // rename copies no data.
  removeFile(finalPath);
  fs::rename(partPath, finalPath);
  VerifiedLinuxReleasePackage package{fs::absolute(finalPath).string(), digest, count};
  // Set last, because this record is what later lets the package be installed or its folder be
  // opened.
  verified_ = package;
  co_return package;
}

std::optional<std::string>
DefaultLinuxReleaseUpdater::_firstExecutable(std::initializer_list<const char*> paths) const {
  for (const char* path : paths) {
    if (runner_.executableExists(path))
      return std::string(path);
  }
  return std::nullopt;
}

// Repeats the checks at installation time, because the file may have changed on disk since the
// download. Size and digest must match both the release and the recorded package, so a record from
// one release can't be installed under another.
base::Task<void>
DefaultLinuxReleaseUpdater::_verifyPackageMetadata(fs::path file, ReleaseUpdateInfo release,
                                                   VerifiedLinuxReleasePackage package) const {
  const auto status = base::statNoFollow(file);
  if (!status || status->type != base::PathStatus::Type::regularFile)
    fail("verified update is missing");
  const auto length = static_cast<std::int64_t>(status->size);
  if (length <= 0 || length != release.fileSize || length != package.size)
    fail("verified update size changed before installation");
  _verifyDebPackage(file);
  const std::string digest = fileSha256(file);
  if (digest != base::asciiLower(base::trimText(release.sha256)) || digest != package.sha256)
    fail("verified update checksum changed before installation");
  co_await _verifyDebArchitecture(file);
}

base::Task<void> DefaultLinuxReleaseUpdater::install(ReleaseUpdateInfo release,
                                                     VerifiedLinuxReleasePackage package) {
  // The whole record must match, not just the path, so a package is refused unless it is the one
  // last verified by this object.
  if (!verified_ || *verified_ != package || !fs::path(package.path).is_absolute())
    fail(kNotVerified);
  if (!isDebianFamily())
    fail(kNotDebian);
  // Must come before the recovery is prepared, so that a changed file fails without leaving a
  // transaction to undo.
  co_await _verifyPackageMetadata(package.path, release, package);
  co_await recovery_.prepare(release);
  // C++ doesn't allow co_await inside a catch handler, so the exception is held and the recovery
  // is marked after the handler has ended.
  std::exception_ptr failure;
  try {
    co_await _runInstaller(package);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      base::Task<void> marking = recovery_.failed();
      co_await marking;
    } catch (...) {
      // The installer's failure is the one to report; the script cancels an unmarked
      // transaction once this client ends with the old version installed.
    }
    std::rethrow_exception(failure);
  }
  // _scheduleRestartVerification
  co_await recovery_.restart();
}

base::Task<void> DefaultLinuxReleaseUpdater::_runInstaller(VerifiedLinuxReleasePackage package) {
  // pkexec ends with 126 when the user dismisses the dialog and 127 when authorization can't be
  // obtained. Other codes are shown as they are; an installer ended by signal 15 appears as -15.
  auto installerFailed = [](const LinuxReleaseRunResult& result) {
    if (result.exitCode == 126 || result.exitCode == 127)
      fail("update installation authorization was cancelled");
    fail("update installer exited with code " + std::to_string(result.exitCode));
  };
  struct Graphical {
    const char* program;
    std::vector<std::string> arguments;
  };
  // Tried in this order. The package path goes after the listed arguments, so for gnome-software
  // it becomes the value of the option.
  const Graphical graphical[] = {
      {"/usr/bin/gpk-install-local-file", {}},
      {"/usr/bin/gdebi-gtk", {}},
      {"/usr/bin/gnome-software", {"--local-filename"}},
  };
  for (const Graphical& installer : graphical) {
    // Only a missing installer moves on to the next. Once one has started, its result is final, so
    // a cancelled installation isn't offered again by another program.
    if (!runner_.executableExists(installer.program))
      continue;
    std::vector<std::string> arguments = installer.arguments;
    arguments.push_back(package.path);
    const auto result = co_await runner_.launch(installer.program, arguments, true);
    if (!result || !result->succeeded())
      installerFailed(result.value_or(LinuxReleaseRunResult{-1, {}}));
    co_return;
  }
  if (runner_.executableExists(kPkexecPath)) {
    // Reached only when none of the graphical installers exists. apt-get comes first because it
    // can also fetch dependencies, which dpkg can't.
    if (const auto tool = _firstExecutable({"/usr/bin/apt-get", "/usr/bin/dpkg"})) {
      // The package manager sees only the root side's own copy, checked against the digest.
      const char* mode = tool->ends_with("apt-get") ? "apt-get" : "dpkg";
      const auto result = co_await runner_.launch(
          kPkexecPath, privilegedPackageInstallArguments(mode, package.path, package.sha256), true);
      if (!result || !result->succeeded())
        installerFailed(result.value_or(LinuxReleaseRunResult{-1, {}}));
      co_return;
    }
  }
  // A file opener only shows the package to whatever the desktop associates with it; it
  // installs nothing, so it is never reported as an installation.
  fail(kNoInstaller);
}

base::Task<void>
DefaultLinuxReleaseUpdater::openDownloadDirectory(VerifiedLinuxReleasePackage package) {
  // Only the path is compared here, since nothing is installed and just the folder is shown.
  if (!verified_ || verified_->path != package.path)
    fail(kNotVerified);
  const auto opener = _firstExecutable({"/usr/bin/xdg-open", "/bin/xdg-open"});
  if (!opener)
    fail("No file manager launcher was found");
  // The folder is passed, not the package, so the desktop opens a file manager and no installer.
  // The launch is detached and its outcome isn't awaited.
  std::vector<std::string> arguments{fs::path(package.path).parent_path().string()};
  (void)co_await runner_.launch(*opener, std::move(arguments), false);
}

} // namespace tovira
