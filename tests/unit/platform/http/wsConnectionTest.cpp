#include "platform/http/webSocket.h"

// One WebSocket connection: messages both ways, control frames, how a read ends, whole writes.
#include "testServer.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace httpTest;

TEST_F(ServerTest, WebSocketUpgradeEchoesLargeMessagesAndAnswersPing) {
  auto got = runClient([&]() -> asio::awaitable<std::vector<std::string>> {
    // A named vector: GCC 12 cannot build an initializer_list inside a co_await expression.
    std::vector<std::pair<std::string, std::string>> headers;
    // Two cookies share a name; the "2" in the open line expected below shows that the later one
    // counts.
    headers.emplace_back("Cookie", "c=1; c=2");
    headers.emplace_back("Origin", "http://any.example");
    auto ws = co_await openWs(port(), "/ws/echo?q=a%20b", std::move(headers));
    std::vector<std::string> out;
    // The system picks the client's port, so it is noted here to build the address that the
    // server's open line must contain.
    out.push_back(std::to_string(beast::get_lowest_layer(ws).socket().local_endpoint().port()));
    std::string pong;
    // Control frames are handled while a read is in progress, so the pong reaches this callback
    // during the async_read below.
    ws.control_callback([&pong](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pong = std::string(payload);
    });
    const websocket::ping_data ping("p1");
    co_await ws.async_ping(ping, asio::use_awaitable);

    std::string big(5000, '\0');
    // 7 is odd, so the bytes run through all 256 values, zero included, before repeating; index 37
    // gives 259, which wraps to 3. A message cut at a zero byte or shifted by a few bytes would
    // differ.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    ws.binary(true);
    co_await ws.async_write(asio::buffer(big), asio::use_awaitable);
    beast::flat_buffer buf;
    co_await ws.async_read(buf, asio::use_awaitable);
    out.push_back(beast::buffers_to_string(buf.data()) == big ? "echo whole" : "echo differs");
    out.push_back(ws.got_binary() ? "binary" : "text");
    out.push_back("pong " + pong);

    // Completes once the server's close frame has come in, which is what fills ws.reason().
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    out.push_back("peer close " + std::to_string(ws.reason().code));
    co_return out;
  });
  // Must stop the test on failure, since the lines below index into the vector.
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
         // Drops the socket with no close frame, so the server has to make up the 1006 itself.
         beast::get_lowest_layer(ws).socket().close();
         co_return;
       },
       "1006|websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  for (const auto& c : cases) {
    // A row that failed may have left lines behind, which would be taken for this row's.
    inbox.Clear();
    // Returns a bool only because runClient stores the coroutine's result in an optional, which
    // cannot hold void.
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
    // A plain TCP stream is used because a WebSocket client masks its frames by itself.
    auto s = co_await connectTo(port());
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::empty_body> parser;
    auto req = makeRequest("GET", "/ws/echo", handshakeHeaders());
    co_await bhttp::async_write(s, req, asio::use_awaitable);
    co_await bhttp::async_read_header(s, buf, parser, asio::use_awaitable);
    if (parser.get().result_int() != 101) co_return "no upgrade";
    const unsigned char frame[] = {0x82, 0x01, 'x'};  // binary, final, not masked
    co_await asio::async_write(s, asio::buffer(frame), asio::use_awaitable);
    // The header read may have taken in bytes beyond the header; they are the start of the
    // server's frames and would be lost if only the socket were read.
    std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
    char chunk[64];
    for (;;) {  // the server's close frame, then the end of its side of the stream
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      rest.append(chunk, n);
    }
    co_return rest;
  });
  // 0x88 is a final close frame and 0x02 its payload length; 0x03EA is 3 * 256 + 234 = 1002.
  EXPECT_EQ(reply, std::string("\x88\x02\x03\xea", 4));  // close 1002
  EXPECT_EQ(inbox.Take().substr(0, 5), "open|");
  std::string ended = inbox.Take();
  // Close code 0 sets this end apart from the 1006 of a dropped connection.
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
      // Each writer fills its messages with its own letter, so 'c' leads to slot 2. An empty
      // message gets -1 and lands in the damaged slot.
      int w = msg.empty() ? -1 : msg[0] - 'a';
      // Frames of two writers mixed into one message would show as a wrong size or a second
      // letter.
      bool whole = msg.size() == burstBytes && w >= 0 && w < burstWriters &&
                   msg.find_first_not_of(msg[0]) == std::string::npos;
      ++perWriter[whole ? w : burstWriters];
    }
    // Ends the Read that the server's handler waits in; it then closes the connection and tries
    // its late write.
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    co_return perWriter;
  });
  ASSERT_GE(executors::IoCount(), 2u);
  std::vector<int> want(burstWriters, burstMessages);
  want.push_back(0);
  EXPECT_EQ(counts, want);
  // Being the first line in the inbox, it also shows that no writer reported a failed write or
  // found itself on the connection's thread.
  EXPECT_EQ(inbox.Take(), "after close|error");
}

// The lines the server reports next, sorted: for those whose order is not the point.
std::vector<std::string> takeSorted(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
  std::vector<std::string> lines;
  // A line that does not come is stored as "<timed out>", so the result has n entries in any case.
  for (std::size_t i = 0; i < n; ++i) lines.push_back(inbox.Take(limit));
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(ServerTest, WritePastTheQueueBoundFailsAndClosesTheConnection) {
  // 3 messages of 16 KiB (and 4 bytes of header each) fit in 64 KiB, the 4th does not.
  std::vector<std::string> lines;
  // In bytes, 3 * 16388 = 49164 is within 65536 and 4 * 16388 = 65552 is not. The handler's
  // counter goes up after the failing write too, so "write 4" means the fourth.
  const int received = runClient([&]() -> asio::awaitable<int> {
    auto ws = co_await openWs(port(), "/ws/fill");
    // Blocks the only thread that runs this client, so nothing is read until the server has
    // reported the failure.
    lines = takeSorted(3);  // not reading meanwhile
    int messages = 0;
    // More rounds than messages were queued, so the loop ends by the read's error and not by its
    // bound.
    for (int i = 0; i < 10; ++i) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      ++messages;
    }
    co_return messages;
  });
  const std::vector<std::string> want = {"limit|QueueFull|outgoing queue over 65536 bytes", "then|ConnectionClosed",
                                         "write 4 failed|QueueFull"};
  EXPECT_EQ(lines, want);
  EXPECT_EQ(received, 0) << "what was queued must go with the connection";
  EXPECT_EQ(inbox.Take(), "read ended");
  EXPECT_EQ(inbox.Take(300ms), "<timed out>") << "OnLimit is told once";
}

TEST_F(ServerTest, PeerThatReadsNothingIsClosedAfterTheWriteStall) {
  // The limit is raised to 20 s because the Take inside may wait for 15 s alone.
  runClient(
      [&]() -> asio::awaitable<bool> {
        auto ws = co_await openWs(port(), "/ws/stall");
        // Not reading: the kernel's buffers fill, then the connection's queue stops moving.
        EXPECT_EQ(inbox.Take(15000ms), "limit|Stalled|no write progress for 300 ms");
        co_return true;
      },
      20000ms);
  // The handler's next write finds the connection closed. QueueFull here would mean that the 32
  // MiB bound was reached before the stall was noticed.
  EXPECT_EQ(inbox.Take(), "stopped|ConnectionClosed");
  EXPECT_EQ(inbox.Take(), "read ended");
  EXPECT_EQ(inbox.Take(300ms), "<timed out>") << "OnLimit is told once";
}

// A write with a half share is refused once it would take what its sender has queued past half
// the queue's 64 KiB; what others queued does not count against it. The connection stays open
// with what it had, writes of the whole share still fit beside it, and a queue that several
// senders filled together drops the frame that would pass its bound without closing anyone.
TEST_F(ServerTest, HalfShareWritePastHalfTheBoundIsRefusedAndTheConnectionStays) {
  struct Case {
    const char* plan;
    const char* results;
    std::vector<std::pair<char, std::size_t>> received;  // fill byte and KiB of each message
  } cases[] = {
      // The backend's own 20 KiB do not count against the sender's half.
      {"W20 H17 W1", "ok ok ok", {{'a', 20}, {'b', 17}, {'c', 1}}},
      {"H31 H1", "ok OverShare", {{'a', 31}}},  // 31 KiB and its header leave less than 1 KiB of the half
      {"W40 H1 W20", "ok ok ok", {{'a', 40}, {'b', 1}, {'c', 20}}},
      {"H16 H15", "ok ok", {{'a', 16}, {'b', 15}}},
      // Each sender has a half of its own: one that sent much is refused, not the other.
      {"H31 G31 W1", "ok ok ok", {{'a', 31}, {'b', 31}, {'c', 1}}},
      {"H31 G1 H1 G2", "ok ok OverShare ok", {{'a', 31}, {'b', 1}, {'d', 2}}},
      // Both within their halves, but the queue is full: the frame is dropped, nobody closed.
      {"W40 H20 G20", "ok ok QueueFull", {{'a', 40}, {'b', 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    inbox.Clear();
    std::string target = "/ws/share?w=";
    for (const char* p = c.plan; *p; ++p) target += *p == ' ' ? std::string("%20") : std::string(1, *p);
    auto got = runClient([&]() -> asio::awaitable<std::vector<std::pair<char, std::size_t>>> {
      auto ws = co_await openWs(port(), target);
      std::vector<std::pair<char, std::size_t>> out;
      for (std::size_t i = 0; i < c.received.size(); ++i) {
        beast::flat_buffer buf;
        co_await ws.async_read(buf, asio::use_awaitable);
        const std::string msg = beast::buffers_to_string(buf.data());
        const bool uniform = !msg.empty() && msg.find_first_not_of(msg[0]) == std::string::npos;
        out.emplace_back(uniform ? msg[0] : '?', msg.size() / 1024);
      }
      // Still open: the echo answers.
      ws.binary(true);
      co_await ws.async_write(asio::buffer(std::string("still open")), asio::use_awaitable);
      beast::flat_buffer buf;
      co_await ws.async_read(buf, asio::use_awaitable);
      out.emplace_back(beast::buffers_to_string(buf.data()) == "still open" ? 'e' : '?', 0);
      co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
      co_return out;
    });
    auto want = c.received;
    want.emplace_back('e', 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(inbox.Take(), std::string("share|") + c.results);
    EXPECT_EQ(inbox.Take().substr(0, 5), "open|");
    EXPECT_EQ(inbox.Take(), "1000|websocket: close 1000 (normal)");
    EXPECT_EQ(inbox.Take(200ms), "<timed out>") << "a refused share is no limit of the connection";
  }
}

}  // namespace

namespace {

using namespace httpTest;

// Many messages that reach the server together are read back to back (their completions
// chained on the connection's thread): each comes whole and in its place, a fragmented one and a
// ping among them included.
TEST_F(ServerTest, MessagesThatArriveTogetherAreReadInOrder) {
  constexpr int messages = 300;
  auto got = runClient([&]() -> asio::awaitable<std::vector<std::string>> {
    auto ws = co_await openWs(port(), "/ws/echo");
    ws.binary(true);
    int pongs = 0;
    ws.control_callback([&pongs](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs;
    });
    std::vector<std::string> sent;
    for (int i = 0; i < messages; ++i) {
      std::string m = std::to_string(i) + ":" + std::string(static_cast<std::size_t>(i * 37 % 700), 'a' + i % 26);
      if (i == messages / 2) {
        // One message in three fragments, and a ping between the first two.
        co_await ws.async_write_some(false, asio::buffer(m.substr(0, 3)), asio::use_awaitable);
        co_await ws.async_ping(websocket::ping_data("mid"), asio::use_awaitable);
        co_await ws.async_write_some(false, asio::buffer(m.substr(3, 5)), asio::use_awaitable);
        co_await ws.async_write_some(true, asio::buffer(m.substr(8)), asio::use_awaitable);
      } else {
        co_await ws.async_write(asio::buffer(m), asio::use_awaitable);
      }
      sent.push_back(std::move(m));
    }
    std::vector<std::string> out;
    for (int i = 0; i < messages; ++i) {
      beast::flat_buffer buf;
      co_await ws.async_read(buf, asio::use_awaitable);
      out.push_back(beast::buffers_to_string(buf.data()) == sent[static_cast<std::size_t>(i)] ? "same" : "differs at " + std::to_string(i));
    }
    out.push_back("pongs " + std::to_string(pongs));
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    co_return out;
  });
  ASSERT_EQ(got.size(), static_cast<std::size_t>(messages) + 1);
  EXPECT_EQ(std::count(got.begin(), got.end() - 1, "same"), messages) << *std::find_if(got.begin(), got.end(), [](const std::string& s) { return s != "same"; });
  EXPECT_EQ(got.back(), "pongs 1");
}

// A route may ask for another I/O context than the one that accepted the connection: the
// connection then runs there for its whole life, and says so.
TEST_F(ServerTest, ConnectionRunsOnTheContextItsRouteAskedFor) {
  for (std::size_t io = 0; io < executors::IoCount(); ++io) {
    SCOPED_TRACE("io " + std::to_string(io));
    auto echoed = runClient([&]() -> asio::awaitable<std::string> {
      auto ws = co_await openWs(port(), "/ws/on?io=" + std::to_string(io));
      ws.binary(true);
      co_await ws.async_write(asio::buffer(std::string("after the move")), asio::use_awaitable);
      beast::flat_buffer buf;
      co_await ws.async_read(buf, asio::use_awaitable);
      co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
      co_return beast::buffers_to_string(buf.data());
    });
    EXPECT_EQ(echoed, "after the move");
    EXPECT_EQ(inbox.Take(), "on|" + std::to_string(io) + "|home");
    EXPECT_EQ(inbox.Take().substr(0, 5), "open|");
    EXPECT_EQ(inbox.Take().substr(0, 5), "1000|");  // this connection's end, before the next one's lines
  }
}

}  // namespace
