/*
 * Feeds single frames to HandleMinecraftMessage as if a game server had sent them, and compares
 * the bytes recorded by fake connections with the exact frame wanted. Each test builds a World
 * first, which clears the shared registries and registers the proxy and the lobby, so no state
 * carries over from the test before. The table covers routing by destination; the tests after it
 * cover the record a frame leaves behind and the notices sent through SendMessageToServer.
 */
#include "serverCommunication/minecraft.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "routingWorld.h"

namespace {

using namespace routingTest;
using serverCommunication::HandleMinecraftMessage;

enum class To { None, Sender, Voice, Mobile, Proxy, Lobby };

/// One frame from a game server ("the sender") and the one frame it must cause, if any: every
/// other connection gets nothing.
struct GameCase {
  const char* name;
  bool voiceConnected, mobileConnected;
  // Passed to the handler as they stand. The cmdID values above 255 show which routes keep the
  // whole number and which cut it to a byte.
  int status, cmdID, dest, cmdNumber;
  To to;
  std::optional<std::string> expected;  // the exact frame; none when nothing is sent
};

// Listings and failure messages name the case rather than dump its bytes.
void PrintTo(const GameCase& c, std::ostream* os) { *os << c.name; }

class GameRouting : public ::testing::TestWithParam<GameCase> {};

TEST_P(GameRouting, SendsTheExpectedFrame) {
  const GameCase& c = GetParam();
  World w(c.voiceConnected, c.mobileConnected);
  HandleMinecraftMessage(w.game, c.status, c.cmdID, c.dest, uuid, c.cmdNumber, "abc");
  std::map<To, std::shared_ptr<FakeConnection>> conns{{To::Sender, w.game}, {To::Proxy, w.proxy}, {To::Lobby, w.lobby}};
  // An absent page has a null pointer, so it must stay out of the map that the loop dereferences.
  if (w.voice) conns[To::Voice] = w.voice;
  if (w.mobile) conns[To::Mobile] = w.mobile;
  for (auto& [to, conn] : conns) {
    // To::None is never a key in the map, so a case without an expected frame requires every
    // connection to be silent.
    if (c.expected && to == c.to) {
      // Has to be an ASSERT: with nothing written, reading element 0 below would be out of bounds.
      ASSERT_EQ(conn->written.size(), 1u) << c.name;
      EXPECT_EQ(conn->written[0], *c.expected) << c.name;
    } else {
      EXPECT_TRUE(conn->written.empty()) << c.name << ": unexpected frame to " << static_cast<int>(to);
    }
  }
}

// A page gets only the low byte of cmdID: 300 is 0x12C, so 0x2C, or 44, arrives. Frames to game
// servers keep all of it, as 70000 and 0x04030201 show.
INSTANTIATE_TEST_SUITE_P(
    Table, GameRouting,
    ::testing::Values(
        GameCase{"request 10 with the mobile page here", false, true, 11, 70000, 1, 10, To::Sender,
                 game(16, 70000, 0, 10, "1")},
        GameCase{"request 10 with no page here", false, false, 11, 70000, 1, 10, To::Sender,
                 game(16, 70000, 0, 10, "0")},
        GameCase{"notice 10 gets nothing", false, true, 10, 70000, 1, 10, To::None, std::nullopt},
        GameCase{"unknown command answers default", false, false, 11, 5, 1, 99, To::Sender,
                 game(16, 5, 0, 99, "default")},
        GameCase{"to the mobile page with the low cmdID byte", true, true, 11, 300, 3, 4242, To::Mobile,
                 web(11, 44, 4242, "abc")},
        GameCase{"to an absent voice page bounces with 14", false, true, 11, 0x04030201, 2, 4242, To::Sender,
                 orvProtocol::SendMessageToJava(14, 0x04030201, 2, uuid, 4242, "abc")},
        GameCase{"to the proxy unchanged", true, true, 7, 123456, 10, 4242, To::Proxy,
                 orvProtocol::SendMessageToJava(7, 123456, 10, uuid, 4242, "abc")},
        GameCase{"to 0 is ignored", true, true, 11, 1, 0, 1, To::None, std::nullopt},
        GameCase{"to the lobby is ignored", true, true, 11, 1, 11, 1, To::None, std::nullopt},
        GameCase{"to 200 is ignored", true, true, 11, 1, 200, 1, To::None, std::nullopt}),
    [](const auto& info) {
      std::string n = info.param.name;
      // gtest accepts only letters, digits and underscores here, and names must stay unique after
      // the replacement: "to 0 is ignored" becomes "to_0_is_ignored".
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(GameRoutingRecords, NoticeToBackendStillLeavesARecord) {
  World w(false, false);
  const std::string other = "ffffffffffffffffffffffffffffffff";
  HandleMinecraftMessage(w.game, 10, 5, 1, other, 10, "");
  EXPECT_TRUE(w.game->written.empty());
  // World made a record for uuid only, so this one can come only from handling the notice.
  EXPECT_EQ(cache::Registries().WithLock([&](const auto& maps) { return maps.webClients.count(other); }), 1u);
}

// The first argument picks the server, 10 the proxy and 3 the lobby; the page shows only in the
// last field, "2" for voice and "1" for mobile.
TEST(GameRoutingRecords, DisconnectionNoticeGoesToProxyOrLobby) {
  World w(false, false);
  serverCommunication::SendMessageToServer(10, uuid, cache::Page::Voice);
  serverCommunication::SendMessageToServer(3, uuid, cache::Page::Mobile);
  ASSERT_EQ(w.proxy->written.size(), 1u);
  EXPECT_EQ(w.proxy->written[0], orvProtocol::SendMessageToJava(10, 1, 2, uuid, 15, "2"));
  ASSERT_EQ(w.lobby->written.size(), 1u);
  EXPECT_EQ(w.lobby->written[0], orvProtocol::SendMessageToJava(10, 1, 2, uuid, 15, "1"));
}

}  // namespace
