/*
 * Checks how a proxy's YAML configuration is read for its controller address and secret, and how
 * it is rewritten so that the core can be reached only through the service's own socket and
 * secret. The same text can go two ways: parseProxyConfig takes the two values out of it, and
 * rewriteExternalController builds the core's copy from it. Further tests cover the files and
 * folders that hold this copy and the socket, from creation to the removal of leftovers. Refusals
 * are compared by their message, which errorOf extracts, so changing a message in the service
 * breaks tests here.
 */
#include "tovira-service/core_config_filter.h"
#include "tovira-service/core_controller_socket.h"
#include "tovira-service/proxy_config.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <unistd.h>
#include <variant>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "support/core_check.h"
#include "support/sandbox.h"
#include "tovira-service/messages.h"

namespace tovira::service {
namespace {

namespace fs = std::filesystem;

// Only a ServiceError becomes text; an exception of another type passes through and fails the
// test. The marker returned for success makes a missing refusal show up as an ordinary mismatch.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ServiceError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ProxyConfig, ControllerValuesNormaliseToALoopbackAddress) {
  const struct {
    const char* value;
    const char* result;
  } accepted[] = {
      {"127.0.0.1:9090", "127.0.0.1:9090"},
      {"localhost:9090", "127.0.0.1:9090"},
      {"LocalHost:9090", "127.0.0.1:9090"},
      {":9090", "127.0.0.1:9090"},
      {"[::1]:9090", "[::1]:9090"},
      {"http://127.0.0.1:19090", "127.0.0.1:19090"},
      {"http://user@localhost:9090/ui?x#y", "127.0.0.1:9090"},
      {"ws://[::1]:9090", "[::1]:9090"},
      {" 127.0.0.2:80 ", "127.0.0.2:80"},
      {"127.0.0.1:0009090", "127.0.0.1:9090"},
  };
  for (const auto& c : accepted)
    EXPECT_EQ(normalizeControllerAddr(c.value), c.result) << c.value;

  // The message tells which check failed. Ports 0 and 70000 lie outside 1 to 65535, and 000 shows
  // that dropping leading zeros does not let zero through. A bare ::1 is reported for its colons,
  // not for a missing port, because without brackets host and port cannot be told apart.
  const struct {
    const char* value;
    const char* error;
  } refused[] = {
      {"", "external-controller is empty"},
      {"0.0.0.0:9090", "external-controller must bind to a loopback address"},
      {"example.com:9090", "external-controller must bind to a loopback address"},
      {"192.168.1.2:9090", "external-controller must bind to a loopback address"},
      {"127.0.0.1", "external-controller is missing port"},
      {"127.0.0.1:0", "external-controller port is invalid"},
      {"127.0.0.1:70000", "external-controller port is invalid"},
      {"127.0.0.1:000", "external-controller port is invalid"},
      {"127.0.0.1:", "external-controller port is invalid"},
      {"127.0.0.1:90a", "external-controller port is invalid"},
      {"::1", "external-controller address: too many colons in address"},
      {"http://127.0.0.1", "external-controller is missing port"},
      {"http://127.0.0.1:0", "external-controller port is invalid"},
      {"http://127.0.0.1:70000", "external-controller port is invalid"},
      {"http://10.0.0.1:9090", "external-controller must bind to a loopback address"},
      {"://127.0.0.1:9090", "external-controller is missing its protocol scheme"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(errorOf([&] { normalizeControllerAddr(c.value); }), c.error) << c.value;
  }
}

TEST(ProxyConfig, ReadsTheTopLevelControllerAndSecret) {
  auto config = parseProxyConfig("mode: rule\n"
                                 "external-controller: \"localhost:9090\" # the gateway\n"
                                 "secret: 'abc123'\n");
  // The file says localhost, so this also shows that parsing passes the value through the same
  // normalisation as above.
  EXPECT_EQ(config.listenAddress, "127.0.0.1:9090");
  EXPECT_EQ(config.secret, "abc123");

  // A nested entry with the same names is some proxy's business, not the controller's.
  config = parseProxyConfig("proxies:\n"
                            "  - name: a\n"
                            "    secret: nested\n"
                            "    external-controller: 0.0.0.0:1\n"
                            "secret: top\n");
  EXPECT_EQ(config.listenAddress, kDefaultListenAddress);
  EXPECT_EQ(config.secret, "top");
}

TEST(ProxyConfig, ConfigurationsThatWouldLeaveTheControllerOpenOrAmbiguousAreRefused) {
  // A missing secret, a null one and an empty string all count as no secret and end in the same
  // refusal.
  EXPECT_EQ(errorOf([] { parseProxyConfig("mode: rule\n"); }), "the controller secret is empty");
  EXPECT_EQ(errorOf([] { parseProxyConfig("secret:\n"); }), "the controller secret is empty");
  EXPECT_EQ(errorOf([] { parseProxyConfig("secret: ''\n"); }), "the controller secret is empty");
  // A repeated secret is refused even though either value could be used alone; picking one could
  // differ from what another YAML reader picks.
  EXPECT_EQ(errorOf([] { parseProxyConfig("secret: a\nsecret: b\n"); }),
            "the configuration repeats secret");
  // The secret would arrive here through an alias, without standing as a key of its own at the top
  // level.
  EXPECT_EQ(errorOf([] { parseProxyConfig("base: &b {secret: x}\n<<: *b\n"); }),
            "the configuration uses a merge key at the top level");
  EXPECT_EQ(errorOf([] { parseProxyConfig("- a\n- b\n"); }),
            "the configuration is not a YAML mapping");
  // Valid YAML that even holds a secret, but the flow form in braces is refused for the top level.
  EXPECT_EQ(errorOf([] { parseProxyConfig("{secret: x}"); }),
            "the configuration must be a block mapping");
  // The wording for broken syntax is left open; the test asks only for a ServiceError.
  EXPECT_NE(errorOf([] { parseProxyConfig("secret: [unclosed\n"); }), "(no error)");
}

// The tests use this pair as text to be written into configurations; they do not create a socket
// at the path.
const CoreController kCore{"/run/tovira/tovira-core-a1b2c3/controller.sock", "c0ffee"};

TEST(ProxyConfig, CoreCopyKeepsNoOtherControllerAndOnlyTheServicesSocketAndSecret) {
  const std::string text = "mixed-port: 20260\n"
                           "external-controller: 127.0.0.1:19090 # gateway\n"
                           "secret: \"s3cret\"\n"
                           "proxies:\n"
                           "  - name: \"a\"\n"
                           "rules:\n"
                           "  - MATCH,DIRECT";
  const std::string copy = rewriteExternalController(text, kCore);
  const YAML::Node root = YAML::Load(copy);
  std::vector<std::string> keys;
  for (const auto& entry : root)
    keys.push_back(entry.first.as<std::string>());
  // Comparing an ordered list, not a set, shows three things at once: the old address is gone, the
  // other keys keep their order, and the service's two keys stand last, with a single secret.
  EXPECT_EQ(keys, (std::vector<std::string>{"mixed-port", "proxies", "rules",
                                            "external-controller-unix", "secret"}));
  EXPECT_EQ(root["external-controller-unix"].as<std::string>(), kCore.socketPath.string());
  EXPECT_EQ(root["secret"].as<std::string>(), "c0ffee");
  EXPECT_EQ(root["rules"][0].as<std::string>(), "MATCH,DIRECT");

  // Every other way to a controller or a UI is refused, at the top or inside a proxy.
  const struct {
    std::string entry;
    std::string error;
  } refused[] = {
      {"external-controller-unix: /tmp/core.sock\n",
       "the configuration key in the document is not accepted at line 8"},
      {"\"external-controller-tls\": 0.0.0.0:9443\n",
       "the configuration key in the document is not accepted at line 8"},
      {"external-controller-pipe: \\\\.\\pipe\\core\n",
       "the configuration key in the document is not accepted at line 8"},
      {"external-ui: ui\n", "the configuration key in the document is not accepted at line 8"},
      {"external-ui-url: \"https://example.invalid/ui.zip\"\n",
       "the configuration key in the document is not accepted at line 8"},
      {"external-ui-name: dash\n",
       "the configuration key in the document is not accepted at line 8"},
      {"external-controller: 127.0.0.1:1\n", "the configuration repeats a key at line 8"},
      {"proxies2:\n  - external-controller: kept-inside\n",
       "the configuration key in the document is not accepted at line 9"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(errorOf([&] { rewriteExternalController(text + "\n" + c.entry, kCore); }), c.error);
  }
  EXPECT_EQ(errorOf([&] {
              // Inside a known list the message names the entry by index, proxies[0], and gives
              // the line of the key itself.
              rewriteExternalController("proxies:\n  - name: a\n    external-controller: inside\n",
                                        kCore);
            }),
            "the configuration key in proxies[0] is not accepted at line 3");
}

TEST(ProxyConfig, ControllerLinesComeLastFromTheServiceWithOrWithoutControllerKeys) {
  // The exact ending expected of each rewritten text: both values in double quotes and a closing
  // newline.
  const std::string tail =
      "external-controller-unix: \"" + kCore.socketPath.string() + "\"\nsecret: \"c0ffee\"\n";
  // The plain scalar rule comes back quoted, so the copy is written anew from what was read and
  // not cut out of the input. That is also why a missing final newline makes no difference.
  EXPECT_EQ(rewriteExternalController("mode: rule", kCore), "mode: \"rule\"\n" + tail);
  EXPECT_EQ(rewriteExternalController("mode: rule\n", kCore), "mode: \"rule\"\n" + tail);
  EXPECT_EQ(rewriteExternalController("external-controller: :1\nsecret: x\nmode: rule\n", kCore),
            "mode: \"rule\"\n" + tail);
  EXPECT_EQ(errorOf([] {
              rewriteExternalController("external-ui: a\nexternal-ui: b\nsecret: x\n", kCore);
            }),
            "the configuration repeats a key at line 2");
  // A second document is refused as a whole, not ignored or merged.
  EXPECT_EQ(errorOf([] { rewriteExternalController("secret: x\n---\nmode: rule\n", kCore); }),
            "the configuration holds more than one document");
  // A socket folder with characters YAML treats specially still reads back as itself.
  const CoreController odd{"/tmp/a \"b\\c: #d/controller.sock", "s"};
  // The path holds a quote, a backslash, a colon followed by a space, and a hash sign. Loading the
  // result again tests the escaping without fixing which escapes are used.
  EXPECT_EQ(YAML::Load(rewriteExternalController("mode: rule\n", odd))["external-controller-unix"]
                .as<std::string>(),
            odd.socketPath.string());
}

// The documents the application's configuration writer produces, as the service reads them.
TEST(ProxyConfig, ApplicationWrittenConfigurationsReadAndRewriteForTheCore) {
  const fs::path fixtures = fs::path(TOVIRA_SOURCE_DIR) / "tests/client/fixtures/core_config";
  // Counts the fixtures actually read, so that an empty folder fails at the end and does not pass
  // with nothing checked.
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(fixtures)) {
    if (entry.path().extension() != ".yaml") {
      continue;
    }
    ++seen;
    const std::string text = tovira::testing::readFile(entry.path());
    const auto config = parseProxyConfig(text);
    // Each fixture must keep this address and a secret of 64 characters; a new one with other
    // values fails here.
    EXPECT_EQ(config.listenAddress, "127.0.0.1:19090") << entry.path();
    EXPECT_EQ(config.secret.size(), 64u) << entry.path();
    const std::string copy = rewriteExternalController(text, kCore);
    EXPECT_EQ(YAML::Load(copy)["external-controller-unix"].as<std::string>(),
              kCore.socketPath.string());
    // In yaml-cpp a missing key gives an undefined node, which converts to false. A key present
    // with a null value would still be true, so this demands that the key itself is gone.
    EXPECT_FALSE(YAML::Load(copy)["external-controller"]);
    std::string reason;
    // Without a core on this machine only the last check is skipped; the ones above still run for
    // each fixture.
    if (tovira::testing::corePath(&reason).empty()) {
      continue;
    }
    const auto check = tovira::testing::checkWithCore(copy);
    EXPECT_EQ(check.exitStatus, 0) << entry.path() << "\n" << check.output;
  }
  EXPECT_GT(seen, 0);
}

class CoreConfigFile : public tovira::testing::Sandbox {};

TEST_F(CoreConfigFile, IsPrivateAndNamedForTheCore) {
  // The input holds nothing but a secret, which is replaced, so the file's whole content below is
  // the service's two lines.
  const auto path = writeCoreConfig("secret: x\n", kCore, root());
  EXPECT_EQ(path.parent_path(), root());
  // rfind with start position 0 can match only at the very beginning, which makes it a test for a
  // prefix.
  EXPECT_EQ(path.filename().string().rfind(".tovira-core-", 0), 0u);
  EXPECT_EQ(path.extension(), ".yaml");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(tovira::testing::readFile(path), "external-controller-unix: \"" +
                                                 kCore.socketPath.string() +
                                                 "\"\nsecret: \"c0ffee\"\n");

  // The target folder is not created on demand: a missing one is an error.
  EXPECT_THROW(writeCoreConfig("secret: x\n", kCore, root() / "missing"), ServiceError);
}

TEST_F(CoreConfigFile, ControllerSocketFolderIsNewPrivateAndGoesAwayAfterwards) {
  // Declared outside the block so that the path is still known after the sockets' destructors have
  // run.
  fs::path folder;
  std::string secret;
  {
    // Two objects under the same parent must not share a folder or a secret, so runs side by side
    // stay apart.
    CoreControllerSocket first(root());
    CoreControllerSocket second(root());
    folder = first.folder();
    EXPECT_NE(first.folder(), second.folder());
    EXPECT_NE(first.controller().secret, second.controller().secret);
    EXPECT_EQ(first.controller().secret.size(), 64u);
    EXPECT_EQ(first.controller().socketPath.parent_path(), folder);
    struct stat info {};
    // lstat examines the entry itself, so a link to a directory would not pass as a directory.
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of these may be set
    // either.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    // A plain file stands in for the socket, so the destructor has to deal with a folder that is
    // not empty.
    tovira::testing::writeFile(first.controller().socketPath, "");
  }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_THROW(CoreControllerSocket(root() / "missing"), ServiceError);
}

// What a killed run left is removed by a later one; what a live run, a run of unknown owner or
// anyone else made stays, and links are never followed.
TEST_F(CoreConfigFile, AbandonedCopiesAndControllerFoldersOfGoneRunsAreRemoved) {
  // A pid that belonged to a process that has ended and been reaped.
  const pid_t child = ::fork();
  // The child leaves by _exit, so it runs none of the exit handlers and flushes none of the
  // buffered output it inherited from the test program.
  if (child == 0)
    ::_exit(0);
  ASSERT_GT(child, 0);
  // Until it is reaped, an ended child still occupies its pid and would look like a running
  // process.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child);
  // The parent of the test process serves as a run that is still going.
  const std::string live = std::to_string(::getppid());
  const fs::path folder = root() / "core";
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  tovira::testing::writeFile(elsewhere / "target.yaml", "kept");
  // A socketFolder holds only controller.sock and may be removed; a fullFolder holds a file of
  // another name and must stay, whatever its pid says.
  enum class Kind { file, folder, socketFolder, fullFolder, link };
  // Removal needs the right name, the right kind and a pid that is gone. The name with
  // a1b2c3d4e5f6 carries no pid, so its owner is unknown and it stays. The link differs from the
  // first row in its suffix and its kind, and stays because it is a link.
  const struct {
    std::string name;
    Kind kind;
    bool removed;
  } cases[] = {
      {".tovira-core-" + gone + "-a1b2c3.yaml", Kind::file, true},
      {".tovira-core-" + live + "-a1b2c3.yaml", Kind::file, false},
      {".tovira-core-a1b2c3d4e5f6.yaml", Kind::file, false},
      {".tovira-core-" + gone + "-a1b2c3.txt", Kind::file, false},
      {".tovira-core-" + gone + "-d4e5f6.yaml", Kind::link, false},
      {"tovira-core-" + gone + "-Ab12Cd", Kind::socketFolder, true},
      {"tovira-core-" + gone + "-Ef34Gh", Kind::folder, true},
      {"tovira-core-" + gone + "-Ij56Kl", Kind::fullFolder, false},
      {"tovira-core-" + live + "-Mn78Op", Kind::socketFolder, false},
      {"toviraservice.yaml", Kind::file, false},
  };
  for (const auto& c : cases) {
    const fs::path path = folder / c.name;
    switch (c.kind) {
    case Kind::file:
      tovira::testing::writeFile(path, "x");
      break;
    case Kind::link:
      fs::create_directories(folder);
      fs::create_symlink(elsewhere / "target.yaml", path);
      break;
    case Kind::socketFolder:
      tovira::testing::writeFile(path / "controller.sock", "");
      break;
    case Kind::folder:
      fs::create_directories(path);
      break;
    case Kind::fullFolder:
      tovira::testing::writeFile(path / "other", "x");
      break;
    }
  }
  removeAbandonedCoreFiles(folder);
  // symlink_status looks at the link, not at its target, so a link that was removed by mistake is
  // noticed.
  for (const auto& c : cases)
    EXPECT_EQ(!fs::exists(fs::symlink_status(folder / c.name)), c.removed) << c.name;
  EXPECT_EQ(tovira::testing::readFile(elsewhere / "target.yaml"), "kept");
}

// The peak resident memory of a child process that runs `read` on `text`, in bytes (VmHWM
// counted from just before the read), or an error text. The child's address space is capped
// at 1 GiB so a reader that builds a tree of the whole document fails instead of taking the
// machine's memory.
std::variant<long long, std::string>
peakMemoryOf(const std::string& text, const std::function<void(const std::string&)>& read) {
  // The child sends either a number or an error text through this pipe; the parent tells them
  // apart by the first character.
  int channel[2];
  if (::pipe(channel) != 0)
    return std::string("pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // Soft and hard limit are both 1,073,741,824 bytes. An allocation beyond that throws
    // bad_alloc, which the handler below turns into an error text.
    const rlimit cap{1LL << 30, 1LL << 30};
    ::setrlimit(RLIMIT_AS, &cap);
    std::string answer;
    try {
      // The temporary stream is closed at the end of this statement, so the reset has taken effect
      // before the read begins.
      std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts from here
      read(text);
      std::ifstream status("/proc/self/status");
      for (std::string line; std::getline(status, line);) {
        // For a line such as "VmHWM:   20480 kB", stoll skips the blanks after the label and stops
        // at the unit; 20480 times 1024 gives 20971520 bytes.
        if (line.rfind("VmHWM:", 0) == 0)
          answer = std::to_string(std::stoll(line.substr(6)) * 1024);
      }
    } catch (const std::exception& e) {
      answer = std::string("the read failed: ") + e.what();
    }
    const auto written = ::write(channel[1], answer.data(), answer.size());
    ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
  }
  ::close(channel[1]);
  std::string answer;
  char buffer[256];
  // The loop ends when read reports end of file, which requires each write end to be closed: the
  // parent's own just above, and the child's when it exits.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // An empty answer means the child ended before writing anything, for example by a signal. The
  // cast is needed because isdigit is undefined for negative char values.
  if (answer.empty() || !std::isdigit(static_cast<unsigned char>(answer.front())))
    return answer.empty() ? std::string("the child died") : answer;
  return std::stoll(answer);
}

// A reload file of one long rule list, just under the 16 MiB limit, is read for its two
// top-level values and checked without costing the root service more than a few times its
// size: no tree of the document is built.
TEST(ProxyConfig, AFourteenMegabyteRuleListIsReadInLittleMemory) {
  // 14,000,000 bytes, below the limit of 16,777,216, so size alone is no ground for refusal.
  constexpr std::size_t kSize = 14 * 1000 * 1000;
  const std::string head = "mixed-port: 20260\nmode: rule\nsecret: abc\n";
  std::string accepted = head + "rules:\n";
  // Each rule line takes 36 bytes, which makes about 389,000 rules.
  while (accepted.size() < kSize)
    accepted += "  - DOMAIN-SUFFIX,example.com,PROXY\n";
  accepted += "  - MATCH,DIRECT\n";
  // One the filter refuses, in the form that is cheapest to write and dearest to read.
  std::string refused = head + "rules: [";
  // Two bytes per item give nearly seven million items, far more than the accepted file has for
  // the same size.
  while (refused.size() < kSize)
    refused += "a,";
  refused += "a]\n";

  const CoreController core{"/run/tovira/tovira-core-a1b2c3/controller.sock", "c0ffee"};
  const struct {
    const char* name;
    const std::string& text;
    bool accepted;
  } files[] = {{"accepted", accepted, true}, {"refused", refused, false}};
  for (const auto& file : files) {
    // The three readers run one after another in a single child, so the result is the highest peak
    // among them. Whatever is thrown here reaches the parent as text in place of a number.
    const auto peak = peakMemoryOf(file.text, [&](const std::string& text) {
      if (configSecret(text) != "abc")
        throw std::runtime_error("the secret was not read");
      parseProxyConfig(text);
      try {
        rewriteExternalController(text, core);
      } catch (const ServiceError& e) {
        // For the accepted file a refusal is a failure and is passed on; for the other file it is
        // the expected outcome, and the child returns normally so that its peak is still reported.
        if (file.accepted)
          throw std::runtime_error(std::string("refused: ") + e.what());
        return;
      }
      if (!file.accepted)
        throw std::runtime_error("accepted");
    });
    // The message is built only if the assertion fails, which is when the variant holds the
    // string, so this get cannot throw.
    ASSERT_TRUE(std::holds_alternative<long long>(peak))
        << file.name << ": " << std::get<std::string>(peak);
    RecordProperty(std::string(file.name) + "PeakBytes", std::to_string(std::get<long long>(peak)));
    // About seven times the size of the file. The figure covers the whole child process, not just
    // what the readers allocate.
    EXPECT_LT(std::get<long long>(peak), 100LL * 1000 * 1000) << file.name;
  }
}

// A file handed in that is not what it claims (a secrets file swapped in, say) is refused by
// where its text breaks the rules, never by repeating that text.
TEST(ProxyConfig, RefusalsNeverRepeatTheHandedInText) {
  const std::string secret = "s3cr3t-Hash_value";
  // The marker text takes each place a message might quote: a value, a key, a repeated key, a
  // host, a port, and the broken parts of an address.
  const std::string texts[] = {
      "root: " + secret + "\n",
      secret + ": x\n",
      "mode: rule\n" + secret + ": 1\n" + secret + ": 2\n",
      "external-controller: " + secret + "\n",
      "external-controller: 127.0.0.1:" + secret + "\n",
      "external-controller: \"://" + secret + "\"\n",
      "external-controller: \"[" + secret + "\"\n",
      "external-controller: \"" + secret + ":" + secret + ":1\"\n",
  };
  for (const auto& text : texts) {
    const std::string error = errorOf([&] {
      // A valid secret is added so that a missing one is not the reason for the refusal. The
      // filter on the next line runs only if parsing let the text through, so either of them may
      // be the one that refuses.
      const auto config = parseProxyConfig(text + "secret: abc\n");
      filterCoreConfig(text + "secret: abc\n");
    });
    EXPECT_NE(error, "(no error)") << text;
    EXPECT_EQ(error.find(secret), std::string::npos) << error;
  }
}

} // namespace
} // namespace tovira::service
