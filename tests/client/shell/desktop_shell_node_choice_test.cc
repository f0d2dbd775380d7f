/*
 * Checks how the desktop shell picks a node from stored text and keeps favourites, recent uses and
 * the card mode. Two tests call static resolvers and decoders of DesktopShellState on literal node
 * lists and JSON text, so they need neither a controller nor the loop. The NodePreferences tests
 * start a controller over a preferences file inside the sandbox and run its asynchronous steps to
 * their end one after another. They then compare the controller's fields with what a second Prefs
 * object reads from the file, and with the toast ids that a recording view collected.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "shell/desktop_shell_state.h"
#include "support/sandbox.h"

using namespace tovira;

namespace {

NodeInfo node(std::string id, std::int64_t latency = 0, bool available = true) {
  NodeInfo n;
  // Has to come before the move below, which leaves id without a usable value.
  n.name = "Name " + id;
  n.id = std::move(id);
  n.latencyMs = latency;
  n.available = available;
  return n;
}

std::vector<std::string> ids(const std::vector<NodeInfo>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes)
    out.push_back(n.id);
  return out;
}

TEST(NodeChoice, StoredSelectionsResolveByIdNameOrNumberedPosition) {
  // "c" is the unavailable node, so both its id and its position must resolve to nothing.
  const std::vector<NodeInfo> nodes = {node("a"), node("b"), node("c", 0, false)};
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> resolved;
  };
  // A number means 300 plus the one-based position: "302" is position 2, so "b", while "300" and
  // "304" fall outside the three nodes. Surrounding blanks are trimmed, blank text counts as
  // nothing stored, and "30x" is no number.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"  ", std::nullopt},
      {" b ", "b"},
      {"Name a", "a"},
      {"302", "b"},
      {"301", "a"},
      {"300", std::nullopt},
      {"303", std::nullopt}, // unavailable
      {"304", std::nullopt},
      {"c", std::nullopt},
      {"30x", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DesktopShellState::_resolveStoredNodeId(nodes, c.stored), c.resolved)
        << c.stored.value_or("<none>");

  // Without a stored match: the fastest measured node, else the first available one.
  const std::vector<NodeInfo> measured = {node("x", 0, false), node("y", 0),  node("z", 80),
                                          node("w", 40),       node("v", 40), node("u", -1)};
  // "w" and "v" tie at 40 and the earlier one wins. The 0 of "y" and the -1 of "u" count as
  // unmeasured; taken as latencies they would beat 40.
  EXPECT_EQ(DesktopShellState::_resolveSelectedNodeId(measured, "gone"), "w");
  EXPECT_EQ(DesktopShellState::_resolveSelectedNodeId({node("x", 0, false), node("y")}, {}), "y");
  EXPECT_EQ(DesktopShellState::_resolveSelectedNodeId({node("x", 0, false)}, {}), std::nullopt);
}

TEST(NodeChoice, StoredListsAreReadLeniently) {
  // Trimming makes " a " a duplicate of "a"; the blank, the number and the null are skipped. That
  // leaves six ids, and the limit of five cuts off "f".
  EXPECT_EQ(DesktopShellState::_decodeFavoriteNodeIds(
                R"([" a ", "a", "", 7, null, "b", "c", "d", "e", "f"])"),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  for (const char* bad : {"", "  ", "{}", "not json", "\"a\""})
    EXPECT_TRUE(DesktopShellState::_decodeFavoriteNodeIds(std::string(bad)).empty()) << bad;

  // Two entries of one node keep the later one; id-less entries vanish; newest first; 12 kept.
  std::string text = R"([{"nodeId":"a","lastUsedAt":"2026-01-01T00:00:00Z","useCount":9},)"
                     R"({"node_id":" a ","lastUsedAt":"2026-03-01T00:00:00Z","use_count":"2"},)"
                     R"({"lastUsedAt":"2026-05-01T00:00:00Z"}, 5, {"nodeId":"b"})";
  // Adds n0 to n13, dated 1 to 14 January 2025. With "a" and "b" that makes 16 distinct nodes, so
  // the cut at 12 keeps "a" and n13 down to n3. The padding keeps days at two digits: i = 8 gives
  // "09", i = 9 gives "10".
  for (int i = 0; i < 14; ++i)
    text += R"(,{"nodeId":"n)" + std::to_string(i) + R"(","lastUsedAt":"2025-01-)" +
            (i < 9 ? "0" : "") + std::to_string(i + 1) + R"(T00:00:00Z"})";
  text += "]";
  const auto usages = DesktopShellState::_decodeRecentNodeUsages(text);
  ASSERT_EQ(usages.size(), 12u);
  EXPECT_EQ(usages[0].nodeId, "a");
  // The count comes from the later entry alone, where it is the string "2"; it is not added to the
  // earlier 9.
  EXPECT_EQ(usages[0].useCount, 2);
  EXPECT_EQ(usages[1].nodeId, "n13");
  // "b" has no time: it sorts last and falls off the end.
  for (const auto& usage : usages)
    EXPECT_NE(usage.nodeId, "b");
  EXPECT_EQ(RecentNodeUsage::fromJson(base::parseJson(usages[0].toJson().dump())), usages[0]);
}

class NodePreferences : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    tovira::testing::Sandbox::SetUp();
    prefs = std::make_unique<base::Prefs>(path());
    state = std::make_unique<DesktopShellState>(DesktopShellInputs{
        .rootView = root,
        .prefs = prefs.get(),
    });
    state->startUp();
  }
  std::filesystem::path path() const { return configHome() / "tovira" / "preferences.json"; }
  // Flushes the live object first, then reads through a fresh one, so the answer comes from the
  // file and not from memory. A missing key reads as an empty string.
  std::string storedAfterReopen(const char* key) {
    prefs->flush();
    return base::Prefs(path()).getString(key).value_or("");
  }

  struct Toasts : ShellView {
    std::vector<std::string> ids;
    void showToast(const std::string&, const std::string& id, const std::string&) override {
      ids.push_back(id);
    }
  };
  std::shared_ptr<Toasts> root = std::make_shared<Toasts>();
  // Declared before the controller, which is given a raw pointer to it: members are destroyed in
  // reverse order, so the controller goes first.
  std::unique_ptr<base::Prefs> prefs;
  std::unique_ptr<DesktopShellState> state;
};

TEST_F(NodePreferences, FavouritesHoldFiveAndRemovingWorksWhenFull) {
  for (const char* id : {"a", " b ", "c", "d", "e"})
    base::runUntilComplete(state->_toggleFavoriteNode(id));
  base::runUntilComplete(state->_toggleFavoriteNode("f"));
  EXPECT_EQ(root->ids, std::vector<std::string>{"Favorite node limit reached"});
  EXPECT_EQ(state->_favoriteNodeIds, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  // The limit applies to adding only; an id already in the list is removed even when five are
  // held.
  base::runUntilComplete(state->_toggleFavoriteNode("c"));
  EXPECT_EQ(storedAfterReopen("tovira.favorite_nodes"), R"(["a","b","d","e"])");

  // The favourite nodes keep unavailable ones; the frequent nodes skip them.
  state->_nodes = {node("a", 0, false), node("b"), node("e")};
  EXPECT_EQ(ids(state->_favoriteNodes()), (std::vector<std::string>{"a", "b", "e"}));
  // "b" has both the most uses and the latest one, so it comes before "e". "a" is recorded as
  // available here, but the node in _nodes is not, and that one decides.
  for (const char* id : {"a", "b", "e", "b"})
    state->_recentNodeUsages = state->_recordedNodeUsagesFor(node(id));
  EXPECT_EQ(ids(state->_frequentNodes()), (std::vector<std::string>{"b", "e"}));
}

TEST_F(NodePreferences, ARefusedFavouriteWriteKeepsTheOldListAndSaysSo) {
  base::runUntilComplete(state->_toggleFavoriteNode("a"));
  // Make the preferences folder unwritable from now on: a file where the document goes.
  std::filesystem::remove(path());
  // A directory now occupies the path of preferences.json, so the next write cannot put the
  // document there.
  std::filesystem::create_directories(path());
  base::runUntilComplete(state->_toggleFavoriteNode("b"));
  EXPECT_EQ(state->_favoriteNodeIds, std::vector<std::string>{"a"});
  EXPECT_EQ(root->ids.back(), "Favorite update failed");
  EXPECT_EQ(state->_logs.front().message,
            "Favorite update failed: favorite node preference write was rejected");
}

TEST_F(NodePreferences, UsesAndCardModeAreStored) {
  base::runUntilComplete(state->_recordNodeUsage(node("a")));
  base::runUntilComplete(state->_recordNodeUsage(node("a")));
  base::runUntilComplete(state->_recordNodeUsage(node("off", 0, false)));
  ASSERT_EQ(state->_recentNodeUsages.size(), 1u);
  EXPECT_EQ(state->_recentNodeUsages[0].useCount, 2);
  const auto stored =
      DesktopShellState::_decodeRecentNodeUsages(storedAfterReopen("tovira.recent_nodes"));
  EXPECT_EQ(stored, state->_recentNodeUsages);

  base::runUntilComplete(state->_setHomeNodeCardMode(HomeNodeCardMode::favorite));
  EXPECT_EQ(storedAfterReopen("tovira.home_node_card_mode"), "favorite");
  // Changed behind the controller's back: choosing the mode it already has must write nothing, so
  // the sentinel survives.
  prefs->setString("tovira.home_node_card_mode", "sentinel").done();
  base::runUntilComplete(state->_setHomeNodeCardMode(HomeNodeCardMode::favorite));
  EXPECT_EQ(storedAfterReopen("tovira.home_node_card_mode"), "sentinel");
}

} // namespace
