#include "servers/web/socketHub.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "FakeConnection.h"
#include "modules/cache/cache.h"
#include "modules/orvProtocol/orvProtocol.h"
#include "modules/util/util.h"
#include "servers/web/admission.h"
#include "StderrCapture.h"

namespace {

using servers::Register;
using servers::Unregister;
using servers::web::PutToHub;

const std::string uuid = "0123456789abcdef0123456789abcdef";

/// A player whose stored session digests belong to the tokens "voice-token" and "mobile-token".
structs::WebClientDb player() {
  return {uuid, util::DigestSecret("voice-token"), util::DigestSecret("mobile-token")};
}

// The token goes into the second map, the cookies; the query stays empty.
std::shared_ptr<FakeConnection> page(const std::string& token) {
  return std::make_shared<FakeConnection>(std::map<std::string, std::string>{},
                                          std::map<std::string, std::string>{{"token", token}});
}

class WebHub : public ::testing::Test {
 protected:
  // The hub counts each page's connections by token: the caps as servers.web has them by default,
  // started once a process (a repeated run calls this again).
  static void SetUpTestSuite() {
    static std::once_flag started;
    std::call_once(started, [] { servers::web::StartAdmission(serverConfig::WebServer{}); });
  }
  void SetUp() override {
    cache::Registries().Clear();
    cache::Registries().RegisterServer(std::make_shared<structs::MinecraftClient>(structs::MinecraftClient{"proxy-1", proxy}));
  }
  std::shared_ptr<FakeConnection> proxy = std::make_shared<FakeConnection>();
};

// Empty when no record holds the connection, which is how the tests see that a page was not
// attached.
std::optional<cache::Page> roleOf(const std::shared_ptr<FakeConnection>& conn) {
  auto holder = cache::Registries().FindByConn(conn.get());
  return holder ? std::optional(holder->page) : std::nullopt;
}

TEST_F(WebHub, RegisterAttachesByTheTokenTheCookieCarries) {
  struct Case {
    const char* token;
    errors::Error lookupErr;
    std::optional<cache::Page> role;
  } cases[] = {
      {"voice-token", {}, cache::Page::Voice},
      {"mobile-token", {}, cache::Page::Mobile},
      {"stale-token", {}, std::nullopt},  // the document no longer holds it
      {"voice-token", errors::Error("mongo: no documents in result"), std::nullopt},
  };
  for (const auto& c : cases) {
    // Both pages share one uuid, so each case starts without the record that the one before it
    // left.
    cache::Registries().Clear();
    auto conn = page(c.token);
    // A failed lookup comes with an empty document, so even the valid "voice-token" of the last
    // case attaches nothing.
    PutToHub(Register{conn, c.lookupErr ? structs::WebClientDb{} : player(), c.lookupErr});
    EXPECT_EQ(roleOf(conn), c.role) << c.token;
  }
}

TEST_F(WebHub, FramesOfAnAttachedPageAreRoutedInOrderAndOthersAreDropped) {
  auto voice = page("voice-token"), mobile = page("mobile-token"), stranger = page("voice-token");
  PutToHub(Register{voice, player(), {}});
  PutToHub(Register{mobile, player(), {}});

  // Voice to mobile arrives as a reply (16), in the order sent.
  PutToHub(structs::SocketBroadcastData{voice, std::string("\x0a\x01\x03\x10\x00" "a", 6)});
  // The explicit length 6 keeps the zero byte, where a plain C string would end. The literal is
  // split before the letter because the letter is also a hex digit and would be read as part of
  // the \x00 escape.
  PutToHub(structs::SocketBroadcastData{voice, std::string("\x0a\x02\x03\x10\x00" "b", 6)});
  // Too short to be a frame, and a frame from a connection that no record holds.
  PutToHub(structs::SocketBroadcastData{voice, std::string("\x0a\x01", 2)});
  // The stranger carries a valid token but was never registered, so the frame is judged by its
  // connection and not by its cookie.
  PutToHub(structs::SocketBroadcastData{stranger, std::string("\x0a\x01\x03\x10\x00" "c", 6)});

  ASSERT_EQ(mobile->written.size(), 2u);
  // The second byte of each frame sent, 1 and then 2, comes back as the second argument here,
  // which shows the order was kept.
  EXPECT_EQ(mobile->written[0], orvProtocol::SendMessageToClient(16, 1, 16, "a"));
  EXPECT_EQ(mobile->written[1], orvProtocol::SendMessageToClient(16, 2, 16, "b"));
  EXPECT_TRUE(voice->written.empty());
  EXPECT_TRUE(stranger->written.empty());
}

TEST_F(WebHub, UnregisterDetachesTellsTheProxyAndDropsTheEmptyRecord) {
  auto voice = page("voice-token"), mobile = page("mobile-token");
  PutToHub(Register{voice, player(), {}});
  PutToHub(Register{mobile, player(), {}});

  PutToHub(Unregister{voice});
  ASSERT_EQ(proxy->written.size(), 1u);
  // The last field is "2" here, with the mobile page still attached, and "1" below, where the
  // record becomes empty.
  EXPECT_EQ(proxy->written[0], orvProtocol::SendMessageToJava(10, 1, 2, uuid, 15, "2"));
  EXPECT_FALSE(roleOf(voice));
  EXPECT_EQ(roleOf(mobile), cache::Page::Mobile);

  PutToHub(Unregister{mobile});
  ASSERT_EQ(proxy->written.size(), 2u);
  EXPECT_EQ(proxy->written[1], orvProtocol::SendMessageToJava(10, 1, 2, uuid, 15, "1"));
  // The record outlives the first page's leaving and goes with the last one; its size is read
  // under the registries' lock.
  EXPECT_EQ(cache::Registries().WithLock([](const auto& maps) { return maps.webClients.size(); }), 0u);

  // A connection that no record holds sends no notice.
  PutToHub(Unregister{page("voice-token")});
  EXPECT_EQ(proxy->written.size(), 2u);
}

TEST_F(WebHub, AFaultInOneItemEndsThatConnectionWithAnErrorLine) {
  auto faulty = page("voice-token");
  // Registering reads the token cookie, so this makes the Register item itself throw inside the
  // hub.
  faulty->throwOnCookie = true;
  StderrCapture capture;
  PutToHub(Register{faulty, player(), {}});
  const std::string log = capture.Stop();
  EXPECT_NE(log.find("level=error msg=\"hub: cookie fault\" t=web"), std::string::npos) << log;
  EXPECT_EQ(faulty->closed, 1);

  // The hub goes on with the next item.
  auto voice = page("voice-token");
  PutToHub(Register{voice, player(), {}});
  EXPECT_EQ(roleOf(voice), cache::Page::Voice);
}

}  // namespace
