#include "load/WsClient.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "load/IoPool.h"
#include "load/sync.h"

namespace bench::load {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using asio::use_awaitable;

/// How the test server ends its one connection, once it has answered the probe.
enum class ServerEnd {
  closeFrame,      ///< sends a close frame with the case's code
  reset,           ///< resets the socket: no close frame
  awaitPeerClose,  ///< reads until the client closes (Beast answers its close frame)
};

/// A WebSocket server on 127.0.0.1 (a free port) for one connection: it answers the
/// client's probe, reads `framesBeforeEnd` more messages and then ends as told.
class OneConnectionServer {
 public:
  OneConnectionServer(ServerEnd end, websocket::close_code code, int framesBeforeEnd)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    asio::co_spawn(io_, serve(end, code, framesBeforeEnd), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OneConnectionServer() {
    io_.stop();
    thread_.join();
  }
  Address address() const { return Address{"127.0.0.1", acceptor_.local_endpoint().port()}; }
  int framesRead() const { return framesRead_.load(); }
  /// The first four bytes of each message read after the probe, in order.
  std::vector<std::uint32_t> firstWords() {
    std::lock_guard lock(mu_);
    return firstWords_;
  }

 private:
  asio::awaitable<void> serve(ServerEnd end, websocket::close_code code, int framesBeforeEnd) {
    auto [acceptEc, socket] = co_await acceptor_.async_accept(asio::as_tuple(use_awaitable));
    if (acceptEc) co_return;
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    ws.binary(true);
    beast::flat_buffer buffer;
    if (std::get<0>(co_await ws.async_accept(asio::as_tuple(use_awaitable)))) co_return;
    if (std::get<0>(co_await ws.async_read(buffer, asio::as_tuple(use_awaitable)))) co_return;
    const std::array<std::uint8_t, 2> answer{wire::statusReply, WsClient::probeCmdID};
    if (std::get<0>(co_await ws.async_write(asio::buffer(answer), asio::as_tuple(use_awaitable)))) co_return;
    for (int i = 0; i < framesBeforeEnd || end == ServerEnd::awaitPeerClose; ++i) {
      buffer.clear();
      if (std::get<0>(co_await ws.async_read(buffer, asio::as_tuple(use_awaitable)))) co_return;
      if (buffer.size() >= 4) {
        std::uint32_t first;
        std::memcpy(&first, buffer.data().data(), 4);
        std::lock_guard lock(mu_);
        firstWords_.push_back(first);
      }
      ++framesRead_;
    }
    if (end == ServerEnd::closeFrame) {
      co_await ws.async_close(code, asio::as_tuple(use_awaitable));
    } else {
      auto& raw = beast::get_lowest_layer(ws).socket();
      beast::error_code ignored;
      raw.set_option(asio::socket_base::linger(true, 0), ignored);
      raw.close(ignored);
    }
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::atomic<int> framesRead_{0};
  std::mutex mu_;
  std::vector<std::uint32_t> firstWords_;
  std::thread thread_;
};

constexpr auto limit = std::chrono::seconds(5);
constexpr std::size_t floodFrameSize = 16384;

bool endsWithin(const WsClient& client, std::chrono::steady_clock::duration within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!client.Ended() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return client.Ended();
}

// What tells the stuck scenario that the server cut a flooding page: its close frame,
// which neither a reset nor the answer to the client's own close may pass for.
TEST(WsClient, ServerCloseCodeIsTheServersCloseFrameOnly) {
  const struct {
    const char* what;
    ServerEnd end;
    websocket::close_code code;
    int flood;           ///< frames the client queues (16 KiB each) before the server ends
    bool clientCloses;   ///< the client sends its close frame (1001) first
    int expectedCode;
  } cases[] = {
      {"a close frame after the probe", ServerEnd::closeFrame, websocket::close_code::policy_error, 0, false, 1008},
      {"a close frame amid the page's flood", ServerEnd::closeFrame, websocket::close_code::policy_error, 64, false,
       1008},
      {"a normal close frame", ServerEnd::closeFrame, websocket::close_code::normal, 0, false, 1000},
      {"a reset amid the flood", ServerEnd::reset, websocket::close_code::none, 64, false, 0},
      {"the client's own close answered", ServerEnd::awaitPeerClose, websocket::close_code::none, 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server ends after reading a few of the flood's frames, with more still coming.
    OneConnectionServer server(c.end, c.code, c.flood / 8);
    IoPool io(1);
    auto client = MakeWsClient(io.Next());
    std::vector<std::uint8_t> frame(floodFrameSize, 'x');
    client->SetFiller([&frame](std::uint32_t, std::uint8_t* out) {
      std::memcpy(out, frame.data(), frame.size());
      return frame.size();
    }, static_cast<std::size_t>(std::max(c.flood, 1)), floodFrameSize);
    const std::array<std::uint8_t, 2> probe{wire::statusRequest, WsClient::probeCmdID};
    ASSERT_TRUE(RunOnIo(io.Shared(), client->Open(server.address(), "/ws", "", probe, limit)));
    if (c.flood > 0) client->Enqueue(0, static_cast<std::uint32_t>(c.flood));
    if (c.clientCloses) client->Close(true);
    ASSERT_TRUE(endsWithin(*client, limit));
    EXPECT_EQ(client->ServerCloseCode(), c.expectedCode);
    EXPECT_GE(server.framesRead(), c.flood / 8);
    // A connection that has ended takes no more frames: none counts as dropped for a full backlog.
    client->Enqueue(0, 100);
    RunOnIo(io.Shared(), Pause(std::chrono::milliseconds(20)));
    EXPECT_EQ(client->Dropped(), 0u);
  }
}

// Tickets that other threads queue (every page answering the one game server) gather while the
// connection's thread is busy: each goes out once, in the order its thread queued it, none lost.
TEST(WsClient, TicketsFromOtherThreadsGoOutOnceInTheirThreadsOrder) {
  constexpr std::uint32_t threads = 4, perThread = 300;
  OneConnectionServer server(ServerEnd::closeFrame, websocket::close_code::normal, threads * perThread);
  IoPool io(1);
  auto client = MakeWsClient(io.Next());
  client->SetFiller([](std::uint32_t ticket, std::uint8_t* out) {
    std::memcpy(out, &ticket, sizeof ticket);
    return sizeof ticket;
  }, threads * perThread);
  const std::array<std::uint8_t, 2> probe{wire::statusRequest, WsClient::probeCmdID};
  ASSERT_TRUE(RunOnIo(io.Shared(), client->Open(server.address(), "/ws", "", probe, limit)));
  std::vector<std::thread> senders;
  for (std::uint32_t t = 0; t < threads; ++t)
    senders.emplace_back([&client, t] {
      for (std::uint32_t i = 0; i < perThread; ++i) client->Enqueue(t * 1000 + i);
    });
  for (auto& s : senders) s.join();
  ASSERT_TRUE(endsWithin(*client, limit));
  const auto words = server.firstWords();
  ASSERT_EQ(words.size(), threads * perThread);
  std::map<std::uint32_t, std::uint32_t> next;  // thread -> the index it is to send next
  for (std::uint32_t w : words) {
    ASSERT_EQ(w % 1000, next[w / 1000]) << "thread " << w / 1000;
    ++next[w / 1000];
  }
  EXPECT_EQ(client->Dropped(), 0u);
}

}  // namespace
}  // namespace bench::load
