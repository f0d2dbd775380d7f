/*
 * Checks how the service's command line is taken apart, using literal argument lists and no
 * running process. Parsing lifts the parent pid out and hands back the other arguments; the
 * remaining helpers are tested on lists that no longer hold it. Refusals arrive as ServiceError,
 * and their exact text is compared, so rewording a message breaks these tests.
 */
#include "tovira-service/runtime_args.h"

#include <gtest/gtest.h>

#include "tovira-service/messages.h"

namespace tovira::service {
namespace {

using Args = std::vector<std::string>;

TEST(RuntimeArgs, ParentPidIsTakenOutAndTheLastOneCounts) {
  // Both spellings are removed along with their values: 10 is overridden by 20, and the three
  // other arguments keep their order.
  auto parsed =
      parseRuntimeArgs({"-f", "/s/c.yaml", "--parent-pid", "10", "-x", "--parent-pid=20"});
  EXPECT_EQ(parsed.parentPid, 20);
  EXPECT_EQ(parsed.args, (Args{"-f", "/s/c.yaml", "-x"}));

  // 0 stands for "no parent given", which is why an explicit 0 is refused in the next test.
  EXPECT_EQ(parseRuntimeArgs({"-d", "/x"}).parentPid, 0);
}

TEST(RuntimeArgs, UnusableParentPidIsRefusedWithItsText) {
  const struct {
    Args args;
    const char* message;
  } cases[] = {
      {{"--parent-pid"}, "--parent-pid requires a value"},
      {{"-f", "c", "--parent-pid"}, "--parent-pid requires a value"},
      {{"--parent-pid", "0"}, "invalid --parent-pid \"0\""},
      {{"--parent-pid", "abc"}, "invalid --parent-pid \"abc\""},
      {{"--parent-pid=-5"}, "invalid --parent-pid \"-5\""},
      {{"--parent-pid="}, "invalid --parent-pid \"\""},
      {{"--parent-pid", "99999999999"}, "invalid --parent-pid \"99999999999\""},
      {{"--parent-pid", "1\n2"}, "invalid --parent-pid \"1\\n2\""},
  };
  // The quoted value is escaped, so the newline in "1\n2" comes back as a backslash and an n,
  // keeping the message on one line. 99999999999 does not fit a 32-bit pid.
  for (const auto& c : cases) {
    try {
      parseRuntimeArgs(c.args);
      ADD_FAILURE() << "accepted " << c.args.back();
    } catch (const ServiceError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Here the first option wins, unlike the parent pid: /b.yaml is chosen over /c.yaml. An empty
// result covers both a missing option and one without a value.
TEST(RuntimeArgs, ConfigPathIsTheFirstOptionThatCarriesAValue) {
  const struct {
    Args args;
    std::string path;
  } cases[] = {
      {{"-f", "/a.yaml"}, "/a.yaml"},
      {{"--config", "/b.yaml", "-f", "/c.yaml"}, "/b.yaml"},
      {{"-f=/d.yaml"}, "/d.yaml"},
      {{"--config=/e.yaml"}, "/e.yaml"},
      {{"-f="}, ""},
      {{"-d", "/x", "-f"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(findConfigPath(c.args), c.path);
}

TEST(RuntimeArgs, OnlyTheServicesOwnOptionsAreTaken) {
  // A trailing "-f" passes here although a trailing "-d" is refused below.
  for (const Args& args : std::vector<Args>{
           {},
           {"-f", "/s/c.yaml"},
           {"--config", "/s/c.yaml", "-d", "/x", "-t"},
           {"-f=/a", "--config=/b", "-d=/c", "--test", "test"},
           {"-f", "--post-up", "-d", "-t"}, // values, whatever they look like
           {"-f"},
       }) {
    EXPECT_NO_THROW(refuseUnknownArguments(args)) << ::testing::PrintToString(args);
  }
  const struct {
    Args args;
    std::string message;
  } refused[] = {
      {{"-f", "/c", "--post-up", "touch /tmp/x"}, "unknown argument \"--post-up\"; "},
      {{"-post-up=id"}, "unknown argument \"-post-up=id\"; "},
      {{"-ext-ctl", "0.0.0.0:9090"}, "unknown argument \"-ext-ctl\"; "},
      {{"-config", "bWl4ZWQtcG9ydDogMQ=="}, "unknown argument \"-config\"; "},
      {{"-t", "--icmp-latency"}, "unknown argument \"--icmp-latency\"; "},
      {{"/s/c.yaml"}, "unknown argument \"/s/c.yaml\"; "},
      {{"-f", "/c", "-d"}, "-d requires a value; "},
  };
  for (const auto& c : refused) {
    try {
      refuseUnknownArguments(c.args);
      ADD_FAILURE() << "accepted " << ::testing::PrintToString(c.args);
    } catch (const ServiceError& e) {
      // Each expected message ends in "; " because the usage text follows directly.
      EXPECT_EQ(std::string(e.what()), c.message + kUsage);
    }
  }
}

TEST(RuntimeArgs, TestModeIsAnyOfItsThreeWords) {
  EXPECT_TRUE(isTestMode({"-f", "c", "-t"}));
  EXPECT_TRUE(isTestMode({"--test"}));
  EXPECT_TRUE(isTestMode({"test", "-f", "c"}));
  // Words must match whole: neither "test.yaml" nor "--tests" counts.
  EXPECT_FALSE(isTestMode({"-f", "test.yaml", "--tests"}));
}

} // namespace
} // namespace tovira::service
