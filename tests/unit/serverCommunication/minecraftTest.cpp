#include "serverCommunication/minecraft.h"

#include <gtest/gtest.h>

#include <optional>

#include "routingWorld.h"

namespace {

using namespace routingTest;
using serverCommunication::HandleMinecraftMessage;

TEST(GameRouting, WebConnectedAnswersOnlyRequests) {
  struct Case {
    bool mobileConnected;
    int status;
    std::optional<std::string> reply;
  } cases[] = {
      {true, 11, game(16, 70000, 0, 10, "1")},
      {false, 11, game(16, 70000, 0, 10, "0")},
      {true, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    World w(false, c.mobileConnected);
    HandleMinecraftMessage(w.game, c.status, 70000, 1, uuid, 10, "x");
    if (c.reply) {
      ASSERT_EQ(w.game->written.size(), 1u);
      EXPECT_EQ(w.game->written[0], *c.reply);
    } else {
      EXPECT_TRUE(w.game->written.empty());
    }
  }
}

TEST(GameRouting, UnknownCommandAnswersDefault) {
  World w(false, false);
  HandleMinecraftMessage(w.game, 11, 5, 1, uuid, 99, "");
  ASSERT_EQ(w.game->written.size(), 1u);
  EXPECT_EQ(w.game->written[0], game(16, 5, 0, 99, "default"));
}

TEST(GameRouting, NoticeToBackendStillLeavesARecord) {
  World w(false, false);
  const std::string other = "ffffffffffffffffffffffffffffffff";
  HandleMinecraftMessage(w.game, 10, 5, 1, other, 10, "");
  EXPECT_TRUE(w.game->written.empty());
  EXPECT_EQ(cache::Registries().WithLock([&](const auto& maps) { return maps.webClients.count(other); }), 1u);
}

TEST(GameRouting, DeliversToPagesWithTheLowCmdIDByte) {
  World w(true, true);
  HandleMinecraftMessage(w.game, 11, 300, 3, uuid, 4242, "abc");
  ASSERT_EQ(w.mobile->written.size(), 1u);
  EXPECT_EQ(w.mobile->written[0], web(11, 44, 4242, "abc"));
  EXPECT_TRUE(w.voice->written.empty());
  EXPECT_TRUE(w.game->written.empty());
}

TEST(GameRouting, BouncesWithStatus14WhenThePageIsAway) {
  World w(false, true);
  HandleMinecraftMessage(w.game, 11, 0x04030201, 2, uuid, 4242, "abc");
  ASSERT_EQ(w.game->written.size(), 1u);
  EXPECT_EQ(w.game->written[0], orvProtocol::SendMessageToJava(14, 0x04030201, 2, uuid, 4242, "abc"));
}

TEST(GameRouting, RelaysToTheProxyUnchangedAndIgnoresOtherDestinations) {
  World w(true, true);
  HandleMinecraftMessage(w.game, 7, 123456, 10, uuid, 4242, "abc");
  ASSERT_EQ(w.proxy->written.size(), 1u);
  EXPECT_EQ(w.proxy->written[0], orvProtocol::SendMessageToJava(7, 123456, 10, uuid, 4242, "abc"));
  for (int dest : {0, 11, 200}) HandleMinecraftMessage(w.game, 11, 1, dest, uuid, 1, "");
  EXPECT_TRUE(w.game->written.empty());
  EXPECT_TRUE(w.lobby->written.empty());
  EXPECT_EQ(w.proxy->written.size(), 1u);
}

TEST(GameRouting, DisconnectionNoticeGoesToProxyOrLobby) {
  World w(false, false);
  serverCommunication::SendMessageToServer(10, uuid, cache::Page::Voice);
  serverCommunication::SendMessageToServer(3, uuid, cache::Page::Mobile);
  ASSERT_EQ(w.proxy->written.size(), 1u);
  EXPECT_EQ(w.proxy->written[0], orvProtocol::SendMessageToJava(10, 1, 2, uuid, 15, "2"));
  ASSERT_EQ(w.lobby->written.size(), 1u);
  EXPECT_EQ(w.lobby->written[0], orvProtocol::SendMessageToJava(10, 1, 2, uuid, 15, "1"));
}

}  // namespace
