/*
 * Checks the codecs that read stored words into proxy modes, protocol scenes and home card modes,
 * and the policy that turns a node and a scene into a proxy group plan. Each codec has a default
 * for unknown words and must read back the names it writes. The policy tests then follow the group
 * from its plan to the detection of a protocol switch between two selected proxies. The last test
 * covers the error that carries both a failed change and its failed rollback.
 */
#include "models/home_node_card_mode.h"
#include "models/protocol_scene.h"
#include "models/proxy_mode.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "base/errors.h"

using namespace tovira;

namespace {

using Text = std::optional<std::string_view>;

TEST(ProxyModeCodec, ParsesStoredAndTrayWordsLeniently) {
  const struct {
    Text text;
    ProxyMode mode;
  } cases[] = {
      {std::nullopt, ProxyMode::rule}, {"", ProxyMode::rule},        {" Direct ", ProxyMode::rule},
      {"rule", ProxyMode::rule},       {"TUN", ProxyMode::tunnel},   {"tunnel", ProxyMode::tunnel},
      {"Global ", ProxyMode::global},  {"globalx", ProxyMode::rule},
  };
  // Case and outer spaces do not matter, but the whole word must match: "globalx" falls back to
  // rule, as do absent and unknown words such as "Direct".
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyModeCodec::parse(c.text), c.mode) << c.text.value_or("<none>");
  }
  // Every stored name reads back as itself.
  for (ProxyMode mode : {ProxyMode::rule, ProxyMode::global, ProxyMode::tunnel}) {
    EXPECT_EQ(ProxyModeCodec::parse(name(mode)), mode);
  }
  // The core gets no tunnel mode of its own: tunnel is passed on as "rule", so this mapping cannot
  // be read back into the original mode.
  EXPECT_EQ(ProxyModeLabel::coreMode(ProxyMode::tunnel), "rule");
  EXPECT_EQ(ProxyModeLabel::coreMode(ProxyMode::global), "global");
  EXPECT_EQ(ProxyModeLabel::coreMode(ProxyMode::rule), "rule");
}

TEST(ProtocolSceneCodec, UnknownWordsAreAutomatic) {
  EXPECT_EQ(ProtocolSceneCodec::parse("Game"), ProtocolScene::game);
  EXPECT_EQ(ProtocolSceneCodec::parse(" DEDICATED"), ProtocolScene::dedicated);
  EXPECT_EQ(ProtocolSceneCodec::parse("auto"), ProtocolScene::automatic);
  EXPECT_EQ(ProtocolSceneCodec::parse(std::nullopt), ProtocolScene::automatic);
  for (ProtocolScene scene :
       {ProtocolScene::automatic, ProtocolScene::dedicated, ProtocolScene::game}) {
    // Stored names have to survive a write and a read, or a saved scene would silently turn into
    // automatic.
    EXPECT_EQ(ProtocolSceneCodec::parse(name(scene)), scene);
  }
}

TEST(HomeNodeCardModeCodec, AcceptsOlderSpellings) {
  const struct {
    Text text;
    HomeNodeCardMode mode;
  } cases[] = {
      {"Recently_Used", HomeNodeCardMode::frequent},
      {"recent", HomeNodeCardMode::frequent},
      {"privateNodes", HomeNodeCardMode::privateNodes},
      {"private", HomeNodeCardMode::privateNodes},
      {"favourite", HomeNodeCardMode::favorite},
      {"favorites", HomeNodeCardMode::favorite},
      {"", HomeNodeCardMode::recommended},
      {"popular", HomeNodeCardMode::recommended},
  };
  for (const auto& c : cases) {
    // Every row holds a text, so the dereference is valid. Old words lead to the present mode,
    // such as "recent" to frequent, and an unknown one such as "popular" gives recommended.
    EXPECT_EQ(HomeNodeCardModeCodec::parse(c.text), c.mode) << *c.text;
  }
  for (HomeNodeCardMode mode : {HomeNodeCardMode::recommended, HomeNodeCardMode::frequent,
                                HomeNodeCardMode::favorite, HomeNodeCardMode::privateNodes}) {
    EXPECT_EQ(HomeNodeCardModeCodec::parse(name(mode)), mode);
  }
}

TEST(ProtocolScenePolicy, PlansNameTheGroupAndOrderMembersPerScene) {
  // The VLESS proxy comes first and the Hysteria2 proxy second; the plans below rely on that
  // order.
  const ProtocolScenePhysicalProxies proxies{"Tokyo 1 · VLESS", "Tokyo 1 · Hysteria2"};
  const auto automatic = ProtocolScenePolicy::plan("Tokyo 1", proxies, ProtocolScene::automatic);
  // The last part of the name marks the scene: 自动 is automatic, 专线 dedicated and 游戏 game. Each
  // scene thus gets a group name of its own for the same node.
  EXPECT_EQ(automatic.groupName(), "TOVIRA · Tokyo 1 · 自动");
  EXPECT_EQ(automatic.groupType(), ProtocolSceneGroupType::fallback);
  // Only the automatic scene lists both proxies, VLESS first. The other two hold a single member,
  // which is why their group type is select.
  EXPECT_EQ(automatic.members(),
            (std::vector<std::string>{"Tokyo 1 · VLESS", "Tokyo 1 · Hysteria2"}));

  const auto dedicated = ProtocolScenePolicy::plan("Tokyo 1", proxies, ProtocolScene::dedicated);
  EXPECT_EQ(dedicated.groupName(), "TOVIRA · Tokyo 1 · 专线");
  EXPECT_EQ(dedicated.groupType(), ProtocolSceneGroupType::select);
  EXPECT_EQ(dedicated.members(), std::vector<std::string>{"Tokyo 1 · VLESS"});

  const auto game = ProtocolScenePolicy::plan("Tokyo 1", proxies, ProtocolScene::game);
  EXPECT_EQ(game.groupName(), "TOVIRA · Tokyo 1 · 游戏");
  EXPECT_EQ(game.members(), std::vector<std::string>{"Tokyo 1 · Hysteria2"});
  EXPECT_EQ(name(game.groupType()), "select");

  // Proxy names are not checked: empty ones pass straight into the plan as two empty members, so a
  // caller has to make sure they exist beforehand.
  const auto empty = ProtocolScenePolicy::plan("Tokyo 1", {}, ProtocolScene::automatic);
  EXPECT_EQ(empty.members(), (std::vector<std::string>{"", ""}));
}

TEST(ProtocolScenePlan, EqualityAndHashFollowNameTypeAndMemberOrder) {
  const ProtocolScenePhysicalProxies proxies{"a · VLESS", "a · Hysteria2"};
  const auto one = ProtocolScenePolicy::plan("a", proxies, ProtocolScene::automatic);
  const auto two = ProtocolScenePolicy::plan("a", proxies, ProtocolScene::automatic);
  // Same name and type as `one`, with only the members in the other order.
  const ProtocolScenePlan swapped(one.groupName(), one.groupType(), {"a · Hysteria2", "a · VLESS"});
  const ProtocolScenePlan otherType(one.groupName(), ProtocolSceneGroupType::select, one.members());
  EXPECT_EQ(one, two);
  // Equal plans must share a hash, or an unordered set could keep both as separate entries.
  EXPECT_EQ(std::hash<ProtocolScenePlan>{}(one), std::hash<ProtocolScenePlan>{}(two));
  EXPECT_NE(one, swapped);
  EXPECT_NE(one, otherType);
  const std::unordered_set<ProtocolScenePlan> set{one, two, swapped, otherType};
  // Four plans go in, but `one` and `two` are equal, so three remain.
  EXPECT_EQ(set.size(), 3u);
}

TEST(ProtocolScenePolicy, TellsPhysicalProtocolsAndTransitions) {
  using P = PhysicalProxyProtocol;
  // The name contains both protocol words and Hysteria2 wins, so a test for VLESS must not be
  // allowed to decide first.
  EXPECT_EQ(ProtocolScenePolicy::physicalProtocolForProxyName("x-VLESS-HYSTERIA2"), P::hysteria2);
  EXPECT_EQ(ProtocolScenePolicy::physicalProtocolForProxyName("Tokyo · VLESS"), P::vlessReality);
  EXPECT_EQ(ProtocolScenePolicy::physicalProtocolForProxyName("trojan"), std::nullopt);

  const struct {
    const char* previous;
    const char* current;
    std::optional<ProtocolSceneTransition> transition;
  } cases[] = {
      {"Tokyo · VLESS", "Tokyo-hysteria2", ProtocolSceneTransition{P::vlessReality, P::hysteria2}},
      {"Tokyo-hysteria2", "Tokyo · VLESS", ProtocolSceneTransition{P::hysteria2, P::vlessReality}},
      {"", "Tokyo-hysteria2", std::nullopt},
      {"a-vless", "b-vless", std::nullopt},
      {"x", "y-hysteria2", std::nullopt},
      {"a-vless", "a-vless", std::nullopt},
      {"a-vless", "direct", std::nullopt},
  };
  // A transition needs a known protocol on both sides and a difference between them. "a-vless" to
  // "b-vless" changes the node but not the protocol, and "direct" names no protocol, so neither
  // counts.
  for (const auto& c : cases) {
    EXPECT_EQ(ProtocolScenePolicy::transition(c.previous, c.current), c.transition)
        << c.previous << " -> " << c.current;
  }
}

TEST(ProtocolScenePolicy, MonitoringBaselineStartsFromVless) {
  EXPECT_EQ(ProtocolScenePolicy::automaticMonitoringBaseline(" Tokyo 1 "), "Tokyo 1 · VLESS");
  // A blank node name gives an empty baseline, which names no protocol and so cannot start a
  // transition.
  EXPECT_EQ(ProtocolScenePolicy::automaticMonitoringBaseline("   "), "");
  // The baseline followed by a Hysteria2 selection is a switch away from VLESS.
  EXPECT_EQ(ProtocolScenePolicy::transition(
                ProtocolScenePolicy::automaticMonitoringBaseline("Tokyo"), "Tokyo · Hysteria2"),
            (ProtocolSceneTransition{PhysicalProxyProtocol::vlessReality,
                                     PhysicalProxyProtocol::hysteria2}));
}

TEST(ProtocolSceneRollbackException, PrintsBothFailures) {
  // Both failures travel as exception pointers of unrelated types. The message must therefore cope
  // with each: the StateError prints with its "Bad state: " prefix, the standard exception with
  // its bare text.
  const ProtocolSceneRollbackException error(
      std::make_exception_ptr(base::StateError("core refused")),
      std::make_exception_ptr(std::runtime_error("service gone")));
  EXPECT_STREQ(
      error.what(),
      "Protocol scene change failed: Bad state: core refused; rollback failed: service gone");
  // The original exception keeps its type, so a handler can rethrow it and react to the actual
  // cause.
  EXPECT_THROW(std::rethrow_exception(error.changeError()), base::StateError);
  // Seen through the base class the message must be the same full text, so handlers that know only
  // `base::Error` still report both failures.
  const base::Error& asBase = error;
  EXPECT_EQ(asBase.message(), error.what());
}

} // namespace
