/*
 * Sends variants of one complete handshake to the echo route as ordinary HTTP requests and checks
 * the raw answer. Going through fetch instead of a WebSocket client lets a row leave out or spoil
 * a header that such a client would fill in by itself.
 */
#include "platform/http/webSocketRoute.h"

// Which handshakes are upgraded and which are answered 426.
#include "testServer.h"

namespace {

using namespace httpTest;

TEST_F(ServerTest, IncompleteHandshakesGet426) {
  // Names are compared exactly, so they must be spelled as in handshakeHeaders, or the handshake
  // stays complete.
  auto without = [](std::string_view name) {
    auto h = handshakeHeaders();
    std::erase_if(h, [&](const auto& kv) { return kv.first == name; });
    return h;
  };
  // Replaces the value of a header already in the list; it does not add one.
  auto with = [](std::string_view name, std::string value) {
    auto h = handshakeHeaders();
    for (auto& kv : h) {
      if (kv.first == name) kv.second = value;
    }
    return h;
  };
  // Rows differ from the complete handshake in one point. A proper key is 16 bytes in base64, 24
  // characters, so 40 is too long.
  struct Case {
    const char* what;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  } cases[] = {
      {"complete", "GET", handshakeHeaders(), 101},
      {"version listed among others", "GET", with("Sec-WebSocket-Version", "8, 13"), 101},
      {"token lists in other case", "GET", with("Connection", "keep-alive, Upgrade"), 101},
      {"no version", "GET", without("Sec-WebSocket-Version"), 426},
      {"wrong version", "GET", with("Sec-WebSocket-Version", "8"), 426},
      {"no key", "GET", without("Sec-WebSocket-Key"), 426},
      {"empty key", "GET", with("Sec-WebSocket-Key", ""), 426},
      {"overlong key", "GET", with("Sec-WebSocket-Key", std::string(40, 'k')), 426},
      {"no upgrade token", "GET", without("Upgrade"), 426},
      {"HEAD", "HEAD", handshakeHeaders(), 426},
  };
  for (const auto& c : cases) {
    auto res = fetch(port(), makeRequest(c.method, "/ws/echo", c.headers));
    EXPECT_EQ(res.result_int(), c.status) << c.what << ": " << res.body();
    if (c.status == 426) {
      EXPECT_EQ(res[bhttp::field::sec_websocket_version], "13") << c.what;
      EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8") << c.what;
      // An answer to HEAD carries no body to compare.
      if (std::string_view(c.method) != "HEAD") {
        EXPECT_EQ(res.body(), "Upgrade Required") << c.what;
      }
    } else {
      EXPECT_FALSE(res[bhttp::field::sec_websocket_accept].empty()) << c.what;
      // The request offers no extensions, so the server may not name one.
      EXPECT_EQ(res.count(bhttp::field::sec_websocket_extensions), 0u) << c.what;
    }
  }
}

}  // namespace
