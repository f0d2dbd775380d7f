// An imported own node is a node like the service's: imported from a subscription on loopback,
// it is selectable, the controller connects through it over the runtime controller, the
// privileged service and the real core, and a request through the mixed port reaches the
// destination through the node core it names. Removing the nodes while connected through one of
// them ends that connection first.

#include <glib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "client/shell/real_runtime_world.h"

namespace tovira {
namespace {

std::string base64(const std::string& text) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string result(encoded);
  g_free(encoded);
  return result;
}

class OwnNodeRuntime : public tovira::testing::RealRuntimeWorld {
protected:
  OwnNodeRuntime() : RealRuntimeWorld(DesktopProxy::recorded) {}
};

TEST_F(OwnNodeRuntime, AnImportedNodeIsSelectableAndConnectable) {
  // The keyring is the test session's: the nodes are kept under a user of this test's own.
  const std::string userId = "own-node-runtime-" + std::to_string(::getpid());
  account->profile["id"] = userId;
  const std::string link = "ss://" + base64("aes-128-gcm:node-secret") +
                           "@127.0.0.1:" + std::to_string(nodePort.port()) + "#Mine";
  destination->handle("/subscription", [link](SoupServerMessage* message, const std::string&) {
    const std::string body = base64(link + "\n");
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, body.data(),
                                     body.size());
  });
  startShell();
  const int imported = base::runUntilComplete(
      state->_importOwnNodes({.sourceType = OwnNodeImportSourceType::subscription,
                              .source = destination->url("/subscription"),
                              .displayName = "Loopback"}));
  ASSERT_EQ(imported, 1) << allLogs();
  ASSERT_EQ(state->_nodes.size(), 2u);
  const NodeInfo own = state->_nodes.back();
  EXPECT_TRUE(own.isOwnNode);
  EXPECT_EQ(own.name, "Own · Mine");

  state->_selectedNodeId = own.id;
  base::runUntilComplete(state->_toggleConnection(rootView));
  ASSERT_TRUE(state->_connected) << allLogs();
  ASSERT_TRUE(state->_selectedNode());
  EXPECT_EQ(state->_selectedNode()->id, own.id);
  EXPECT_EQ(fetchThrough(), "through the node");

  // Removing the nodes while connected through one of them stops that connection first.
  base::runUntilComplete(state->_clearOwnNodes());
  EXPECT_FALSE(state->_connected) << allLogs();
  EXPECT_FALSE(runtime->running());
  EXPECT_EQ(state->_nodes.size(), 1u);
  EXPECT_EQ(state->_selectedNodeId, "local");
  EXPECT_TRUE(state->_ownNodeState.isEmpty());
}

} // namespace
} // namespace tovira
