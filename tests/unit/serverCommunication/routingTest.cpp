/*
 * Tests both directions of the relay: frames from a player's voice or mobile page through
 * HandleWebMessage, and frames from a game server through HandleMinecraftMessage. World resets the
 * shared registries and fills them with one player and two servers, a handler is called directly
 * with the decoded fields, and the fakes' written lists show where the frame went. The page tests
 * also look at the pending command IDs, which must be empty again once a routed frame is done
 * with.
 */
#include "serverCommunication/web.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "FakeConnection.h"
#include "modules/cache/cache.h"
#include "modules/orvProtocol/orvProtocol.h"
#include "serverCommunication/minecraft.h"

namespace {

using serverCommunication::HandleMinecraftMessage;
using serverCommunication::HandleWebMessage;

const std::string uuid = "0123456789abcdef0123456789abcdef";

/// The pending command IDs of one page of a record.
std::vector<std::int64_t> pending(structs::WebClient& client, bool isVoice) {
  // The lambda returns by value, so the caller gets a copy that later routing does not change.
  return client.WithCmdIDs(isVoice, [](const std::vector<std::int64_t>& list) { return list; });
}

void setPending(structs::WebClient& client, bool isVoice, std::vector<std::int64_t> ids) {
  // Replaces the whole list behind the handler's back, which lets a test start with a request that
  // is still open.
  client.WithCmdIDs(isVoice, [&](std::vector<std::int64_t>& list) { list = std::move(ids); });
}

void registerServer(const std::string& name, const std::shared_ptr<FakeConnection>& conn) {
  // The registry and the test share the connection, so frames routed to the server show up in the
  // test's written list.
  cache::Registries().RegisterServer(std::make_shared<structs::MinecraftClient>(structs::MinecraftClient{name, conn}));
}

/// A player with the pages a case asks for, and both game servers registered.
struct World {
  // A page that was not asked for stays null, so tests must check before they use it.
  std::shared_ptr<FakeConnection> voice, mobile;
  std::shared_ptr<FakeConnection> proxy = std::make_shared<FakeConnection>();
  std::shared_ptr<FakeConnection> lobby = std::make_shared<FakeConnection>();
  // Not registered: handlers are handed it as the sending connection and answer on it directly.
  std::shared_ptr<FakeConnection> game = std::make_shared<FakeConnection>();  // a game server that sends
  std::shared_ptr<structs::WebClient> client;

  World(bool withVoice, bool withMobile) {
    // The registries outlive a test, so pages and servers of the previous one must go before new
    // ones are added.
    cache::Registries().Clear();
    // Kept so that tests can read and set the pending IDs of the same record the handlers use for
    // this uuid.
    client = serverCommunication::GetWebClientByUuid(uuid);
    if (withVoice) attach(voice, cache::Page::Voice);
    if (withMobile) attach(mobile, cache::Page::Mobile);
    registerServer("proxy-1", proxy);
    registerServer("lobby-1", lobby);
  }

  void attach(std::shared_ptr<FakeConnection>& conn, cache::Page page) {
    // Assigned through the reference, so the World member and the registry hold the same fake.
    conn = std::make_shared<FakeConnection>();
    cache::Registries().Attach(uuid, conn, page);
  }
};

// ----- page frames -----

enum class To { None, Sender, Voice, Mobile, Proxy, Lobby };

// One page frame and its outcome. The sending page is connected in each case; otherPageConnected
// decides about the second one. To::Voice and To::Mobile mean the page that did not send, so a
// case naming one of them needs otherPageConnected.
struct WebCase {
  const char* name;
  bool fromVoice;
  bool otherPageConnected;
  int status, dest;
  To to;
  std::optional<std::string> expected;  // the exact frame; none when nothing is sent
};

// Listings and failure messages name the case rather than dump its bytes.
void PrintTo(const WebCase& c, std::ostream* os) { *os << c.name; }

// Expected frames come from orvProtocol's own encoders, so the tests pin the values in a frame and
// not its byte layout.
std::string web(int status, int cmdID, int cmdNumber, std::string_view args) {
  return orvProtocol::SendMessageToClient(status, cmdID, cmdNumber, args);
}
std::string game(int status, int cmdID, int dest, int cmdNumber, std::string_view args) {
  return orvProtocol::SendMessageToJava(status, cmdID, dest, uuid, cmdNumber, args);
}

class WebRouting : public ::testing::TestWithParam<WebCase> {};

TEST_P(WebRouting, SendsTheExpectedFrame) {
  const WebCase& c = GetParam();
  // The first argument is voice, the second mobile: a mobile sender with no other page gives
  // World(false, true).
  World w(c.fromVoice || c.otherPageConnected, !c.fromVoice || c.otherPageConnected);
  auto sender = c.fromVoice ? w.voice : w.mobile;
  HandleWebMessage(c.fromVoice, sender, uuid, c.status, 9, c.dest, 777, "hi");

  // Each connection must appear once, under one key: the sender is listed as Sender and not again
  // as Voice or Mobile.
  std::map<To, std::shared_ptr<FakeConnection>> conns{
      {To::Sender, sender}, {To::Proxy, w.proxy}, {To::Lobby, w.lobby}};
  if (w.voice && w.voice != sender) conns[To::Voice] = w.voice;
  if (w.mobile && w.mobile != sender) conns[To::Mobile] = w.mobile;
  for (auto& [to, conn] : conns) {
    // Connections other than the expected one must stay silent, so a frame that is delivered twice
    // or echoed to the sender fails too.
    if (c.expected && to == c.to) {
      ASSERT_EQ(conn->written.size(), 1u) << c.name;
      EXPECT_EQ(conn->written[0], *c.expected) << c.name;
    } else {
      EXPECT_TRUE(conn->written.empty()) << c.name << ": unexpected frame to " << static_cast<int>(to);
    }
  }
  // Whatever the route, no command ID stays pending afterwards.
  EXPECT_TRUE(pending(*w.client, true).empty());
  // Both lists are checked, since an ID left on either page would make a later request with that
  // ID look like a duplicate.
  EXPECT_TRUE(pending(*w.client, false).empty());
}

// Status 11 is a request, 10 a notice, 16 a reply and 14 means unreachable. Between pages the
// status is rewritten: mobile's 11 reaches voice as 10, and voice's 10 reaches mobile as 16.
// Frames for the proxy (10) and the lobby (11) keep their status and ID. The two pages differ for
// an unknown destination such as 99: mobile is told 14, voice gets nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, WebRouting,
    ::testing::Values(
        WebCase{"mobile to voice is a notice", false, true, 11, 2, To::Voice, web(10, 9, 777, "hi")},
        WebCase{"mobile to absent voice", false, false, 11, 2, To::Sender, web(10, 5456, 777, "")},
        WebCase{"voice to mobile is a reply", true, true, 10, 3, To::Mobile, web(16, 9, 777, "hi")},
        WebCase{"voice to absent mobile", true, false, 11, 3, To::Sender, web(10, 58299, 777, "")},
        WebCase{"mobile to backend request", false, false, 11, 1, To::Sender, web(16, 9, 777, "mdefault")},
        WebCase{"mobile to backend notice gets nothing", false, false, 10, 1, To::None, std::nullopt},
        WebCase{"voice to backend request", true, false, 11, 1, To::Sender, web(16, 9, 777, "vdefault")},
        WebCase{"mobile to itself is unreachable", false, true, 11, 3, To::Sender, web(14, 9, 777, "")},
        WebCase{"mobile to 0 is unreachable", false, false, 10, 0, To::Sender, web(14, 9, 777, "")},
        WebCase{"mobile to 99 is unreachable", false, false, 11, 99, To::Sender, web(14, 9, 777, "")},
        WebCase{"voice to 99 is not handled", true, true, 11, 99, To::None, std::nullopt},
        WebCase{"voice to proxy", true, false, 11, 10, To::Proxy, game(11, 9, 10, 777, "hi")},
        WebCase{"mobile to lobby", false, false, 10, 11, To::Lobby, game(10, 9, 11, 777, "hi")}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, and must differ after the
      // replacement: "voice to proxy" becomes "voice_to_proxy".
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(WebRouting, DuplicateRequestIsBusyAndLeavesTheFirstPending) {
  World w(true, false);
  // Set by hand, because a request routed by the handler has cleared its ID again by the time the
  // call returns.
  setPending(*w.client, true, {9});
  HandleWebMessage(true, w.voice, uuid, 11, 9, 3, 777, "hi");
  ASSERT_EQ(w.voice->written.size(), 1u);
  // Status 12 is the only answer, although mobile is absent too: the duplicate is caught before
  // the destination matters.
  EXPECT_EQ(w.voice->written[0], web(12, 9, 777, ""));
  EXPECT_EQ(pending(*w.client, true), std::vector<std::int64_t>{9});
}

TEST(WebRouting, RequestFromUnattachedConnectionIsUnreachable) {
  World w(false, false);
  auto stranger = std::make_shared<FakeConnection>();
  HandleWebMessage(true, stranger, uuid, 11, 300, 3, 777, "hi");
  ASSERT_EQ(stranger->written.size(), 1u);
  // The ID in the answer is the low byte of 300, which is 44.
  EXPECT_EQ(stranger->written[0], web(14, 44, 777, ""));
}

TEST(WebRouting, MissingGameServerDropsTheFrameAndClearsThePendingID) {
  World w(true, false);
  cache::Registries().UnregisterServer(w.lobby);
  HandleWebMessage(true, w.voice, uuid, 11, 9, 11, 777, "hi");
  // A missing server is not reported to the page, unlike an unreachable destination, which is
  // answered with 14.
  EXPECT_TRUE(w.voice->written.empty());
  EXPECT_TRUE(w.lobby->written.empty());
  EXPECT_TRUE(pending(*w.client, true).empty());
}

TEST(WebRouting, FailedWriteStillClearsThePendingID) {
  World w(true, true);
  // The page is still registered, so routing finds it and the error comes from the write itself.
  w.mobile->failWrites = true;
  HandleWebMessage(true, w.voice, uuid, 11, 9, 3, 777, "hi");
  EXPECT_TRUE(pending(*w.client, true).empty());
}

// ----- game frames -----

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
    // Destination 1 with command 10 asks whether the mobile page is connected; the answer is "1"
    // or "0".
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
  // The answer repeats the command number 99 and goes to destination 0.
  EXPECT_EQ(w.game->written[0], game(16, 5, 0, 99, "default"));
}

TEST(GameRouting, NoticeToBackendStillLeavesARecord) {
  World w(false, false);
  const std::string other = "ffffffffffffffffffffffffffffffff";
  HandleMinecraftMessage(w.game, 10, 5, 1, other, 10, "");
  EXPECT_TRUE(w.game->written.empty());
  // The lookup runs inside WithLock because the maps are shared state; World itself creates a
  // record for uuid only.
  EXPECT_EQ(cache::Registries().WithLock([&](const auto& maps) { return maps.webClients.count(other); }), 1u);
}

TEST(GameRouting, DeliversToPagesWithTheLowCmdIDByte) {
  World w(true, true);
  HandleMinecraftMessage(w.game, 11, 300, 3, uuid, 4242, "abc");
  ASSERT_EQ(w.mobile->written.size(), 1u);
  // The page gets the ID cut to one byte, 300 - 256 = 44, while status, command and arguments
  // stay.
  EXPECT_EQ(w.mobile->written[0], web(11, 44, 4242, "abc"));
  EXPECT_TRUE(w.voice->written.empty());
  EXPECT_TRUE(w.game->written.empty());
}

TEST(GameRouting, BouncesWithStatus14WhenThePageIsAway) {
  World w(false, true);
  HandleMinecraftMessage(w.game, 11, 0x04030201, 2, uuid, 4242, "abc");
  ASSERT_EQ(w.game->written.size(), 1u);
  // Going back to a game server the ID keeps its full width, unlike in a page's frame.
  EXPECT_EQ(w.game->written[0], orvProtocol::SendMessageToJava(14, 0x04030201, 2, uuid, 4242, "abc"));
}

TEST(GameRouting, RelaysToTheProxyUnchangedAndIgnoresOtherDestinations) {
  World w(true, true);
  HandleMinecraftMessage(w.game, 7, 123456, 10, uuid, 4242, "abc");
  ASSERT_EQ(w.proxy->written.size(), 1u);
  EXPECT_EQ(w.proxy->written[0], orvProtocol::SendMessageToJava(7, 123456, 10, uuid, 4242, "abc"));
  // These destinations are dropped without a bounce, so the sender's list must stay empty as well.
  for (int dest : {0, 11, 200}) HandleMinecraftMessage(w.game, 11, 1, dest, uuid, 1, "");
  EXPECT_TRUE(w.game->written.empty());
  EXPECT_TRUE(w.lobby->written.empty());
  EXPECT_EQ(w.proxy->written.size(), 1u);
}

TEST(GameRouting, DisconnectionNoticeGoesToProxyOrLobby) {
  World w(false, false);
  serverCommunication::SendMessageToServer(10, uuid, "2");
  // 3 selects the lobby here, whereas in a routed frame 3 is the mobile page.
  serverCommunication::SendMessageToServer(3, uuid, "1");
  ASSERT_EQ(w.proxy->written.size(), 1u);
  EXPECT_EQ(w.proxy->written[0], orvProtocol::SendMessageToJava(10, 1, 2, uuid, 15, "2"));
  ASSERT_EQ(w.lobby->written.size(), 1u);
  EXPECT_EQ(w.lobby->written[0], orvProtocol::SendMessageToJava(10, 1, 2, uuid, 15, "1"));
}

}  // namespace
