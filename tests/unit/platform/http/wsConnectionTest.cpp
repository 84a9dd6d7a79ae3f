#include "platform/http/webSocket.h"

// One WebSocket connection: messages both ways, control frames, how a read ends, whole writes.
#include "testServer.h"

namespace {

using namespace httpTest;

TEST_F(ServerTest, WebSocketUpgradeEchoesLargeMessagesAndAnswersPing) {
  auto got = runClient([&]() -> asio::awaitable<std::vector<std::string>> {
    // A named vector: GCC 12 cannot build an initializer_list inside a co_await expression.
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("Cookie", "c=1; c=2");
    headers.emplace_back("Origin", "http://any.example");
    auto ws = co_await openWs(port(), "/ws/echo?q=a%20b", std::move(headers));
    std::vector<std::string> out;
    out.push_back(std::to_string(beast::get_lowest_layer(ws).socket().local_endpoint().port()));
    std::string pong;
    ws.control_callback([&pong](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pong = std::string(payload);
    });
    const websocket::ping_data ping("p1");
    co_await ws.async_ping(ping, asio::use_awaitable);

    std::string big(5000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    ws.binary(true);
    co_await ws.async_write(asio::buffer(big), asio::use_awaitable);
    beast::flat_buffer buf;
    co_await ws.async_read(buf, asio::use_awaitable);
    out.push_back(beast::buffers_to_string(buf.data()) == big ? "echo whole" : "echo differs");
    out.push_back(ws.got_binary() ? "binary" : "text");
    out.push_back("pong " + pong);

    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    out.push_back("peer close " + std::to_string(ws.reason().code));
    co_return out;
  });
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1], "echo whole");
  EXPECT_EQ(got[2], "binary");
  EXPECT_EQ(got[3], "pong p1");
  EXPECT_EQ(got[4], "peer close 1000");
  EXPECT_EQ(inbox.Take(), "open|127.0.0.1:" + got[0] + "|2|a b");
  EXPECT_EQ(inbox.Take(), "1000|websocket: close 1000 (normal)");
}

TEST_F(ServerTest, ReadReportsHowThePeerEnded) {
  struct Case {
    const char* what;
    std::function<asio::awaitable<void>(WsClient&)> end;
    const char* want;
  } cases[] = {
      {"close 1000",
       [](WsClient& ws) { return ws.async_close(websocket::close_code::normal, asio::use_awaitable); },
       "1000|websocket: close 1000 (normal)"},
      {"close without code",
       [](WsClient& ws) { return ws.async_close(websocket::close_reason{}, asio::use_awaitable); },
       "1005|websocket: close 1005 (no status)"},
      {"TCP drop",
       [](WsClient& ws) -> asio::awaitable<void> {
         beast::get_lowest_layer(ws).socket().close();
         co_return;
       },
       "1006|websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  for (const auto& c : cases) {
    inbox.Clear();
    runClient([&]() -> asio::awaitable<bool> {
      auto ws = co_await openWs(port(), "/ws/echo");
      co_await c.end(ws);
      co_return true;
    });
    EXPECT_EQ(inbox.Take().substr(0, 5), "open|") << c.what;
    EXPECT_EQ(inbox.Take(), c.want) << c.what;
  }
}

TEST_F(ServerTest, UnmaskedFrameIsAProtocolViolation) {
  auto reply = runClient([&]() -> asio::awaitable<std::string> {
    auto s = co_await connectTo(port());
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::empty_body> parser;
    auto req = makeRequest("GET", "/ws/echo", handshakeHeaders());
    co_await bhttp::async_write(s, req, asio::use_awaitable);
    co_await bhttp::async_read_header(s, buf, parser, asio::use_awaitable);
    if (parser.get().result_int() != 101) co_return "no upgrade";
    const unsigned char frame[] = {0x82, 0x01, 'x'};  // binary, final, not masked
    co_await asio::async_write(s, asio::buffer(frame), asio::use_awaitable);
    std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
    char chunk[64];
    for (;;) {  // the server's close frame, then the end of its side of the stream
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      rest.append(chunk, n);
    }
    co_return rest;
  });
  EXPECT_EQ(reply, std::string("\x88\x02\x03\xea", 4));  // close 1002
  EXPECT_EQ(inbox.Take().substr(0, 5), "open|");
  std::string ended = inbox.Take();
  EXPECT_EQ(ended.substr(0, 2), "0|") << ended;
}

TEST_F(ServerTest, ConcurrentWritesArriveWhole) {
  auto counts = runClient([&]() -> asio::awaitable<std::vector<int>> {
    auto ws = co_await openWs(port(), "/ws/burst");
    std::vector<int> perWriter(burstWriters + 1, 0);  // the last slot counts damaged messages
    for (int i = 0; i < burstWriters * burstMessages; ++i) {
      beast::flat_buffer buf;
      co_await ws.async_read(buf, asio::use_awaitable);
      std::string msg = beast::buffers_to_string(buf.data());
      int w = msg.empty() ? -1 : msg[0] - 'a';
      bool whole = msg.size() == burstBytes && w >= 0 && w < burstWriters &&
                   msg.find_first_not_of(msg[0]) == std::string::npos;
      ++perWriter[whole ? w : burstWriters];
    }
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    co_return perWriter;
  });
  std::vector<int> want(burstWriters, burstMessages);
  want.push_back(0);
  EXPECT_EQ(counts, want);
  EXPECT_EQ(inbox.Take(), "after close|error");
}

}  // namespace
