#include "load/WsClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstring>
#include <vector>

namespace bench::load {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using Executor = asio::io_context::executor_type;
using SegmentSize = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_MAXSEG>;

/// The largest TCP segment a stuck page accepts: what an Ethernet path allows.
constexpr int stuckSegmentSize = 1400;

class Client final : public WsClient, public std::enable_shared_from_this<Client> {
 public:
  explicit Client(asio::io_context& io) : executor_(io.get_executor()), ws_(executor_), probeTimer_(executor_) {}

  void SetHandler(Handler handler) override { handler_ = std::move(handler); }

  void SetFiller(Filler filler, std::size_t capacity, std::size_t frameSize) override {
    filler_ = std::move(filler);
    ring_.assign(std::max<std::size_t>(capacity, 1), 0);
    writeBuf_.assign(std::max(frameSize, smallFrameSize), 0);
  }

  void SetStuck(int receiveBufferBytes) override { stuckReceiveBuffer_ = receiveBufferBytes; }

  asio::awaitable<bool> Open(const Address& address, std::string target, std::string cookie, wire::Bytes probe,
                             std::chrono::steady_clock::duration limit) override {
    co_return co_await asio::co_spawn(
        executor_, openOnContext(shared_from_this(), address, std::move(target), std::move(cookie), probe, limit),
        use_awaitable);
  }

  void Enqueue(std::uint32_t ticket, std::uint32_t count) override {
    asio::post(executor_, [self = shared_from_this(), ticket, count] {
      if (self->ended_) return;
      for (std::uint32_t i = 0; i < count; ++i) {
        if (self->queued_ == self->ring_.size()) {
          self->dropped_.fetch_add(count - i, std::memory_order_relaxed);
          break;
        }
        self->ring_[(self->head_ + self->queued_) % self->ring_.size()] = ticket;
        ++self->queued_;
      }
      if (!self->writing_ && self->open_) self->writeNext();
    });
  }

  void Close(bool graceful) override {
    asio::post(executor_, [self = shared_from_this(), graceful] {
      if (self->ended_) return;
      auto& socket = beast::get_lowest_layer(self->ws_).socket();
      if (graceful && self->open_) {
        self->ws_.async_close(websocket::close_code::going_away, [self](beast::error_code) {});
        return;
      }
      beast::error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      // A stuck page has no reader left to notice the end.
      if (!self->reading_) self->ended_ = true;
    });
  }

  bool Ended() const override { return ended_.load(); }
  int ServerCloseCode() const override { return serverCloseCode_.load(); }
  std::uint64_t Dropped() const override { return dropped_.load(std::memory_order_relaxed); }
  asio::io_context& Context() const override { return executor_.context(); }

 private:
  static asio::awaitable<bool> openOnContext(std::shared_ptr<Client> self, Address address, std::string target,
                                             std::string cookie, wire::Bytes probe,
                                             std::chrono::steady_clock::duration limit) {
    auto& tcp = beast::get_lowest_layer(self->ws_);
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4(address.host), address.port);
    if (self->stuckReceiveBuffer_ > 0) {
      // Before the connect, so that the window and segment size it announces hold from the
      // first segment. The segment size is a real network path's: on loopback's 64 KiB one
      // the server's kernel would let its send buffer grow past a megabyte for this page.
      beast::error_code ec;
      tcp.socket().open(endpoint.protocol(), ec);
      if (!ec) tcp.socket().set_option(asio::socket_base::receive_buffer_size(self->stuckReceiveBuffer_), ec);
      if (!ec) tcp.socket().set_option(SegmentSize(stuckSegmentSize), ec);
      if (ec) co_return self->fail();
    }
    tcp.expires_after(limit);
    auto [connectEc] = co_await tcp.async_connect(endpoint, asio::as_tuple(use_awaitable));
    if (connectEc) co_return self->fail();
    beast::error_code ignored;
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    tcp.expires_never();

    // No idle limit on reads: Beast re-arms its timer on every message when one is set,
    // which costs more than the frame itself. A stalled server is caught by the run's watchdog.
    self->ws_.set_option(websocket::stream_base::timeout{limit, websocket::stream_base::none(), false});
    self->ws_.set_option(websocket::stream_base::decorator([cookie](websocket::request_type& req) {
      if (!cookie.empty()) req.set(beast::http::field::cookie, "token=" + cookie);
    }));
    self->ws_.binary(true);
    auto [handshakeEc] = co_await self->ws_.async_handshake(address.Text(), target, asio::as_tuple(use_awaitable));
    if (handshakeEc) co_return self->fail();

    self->reading_ = true;
    asio::co_spawn(self->executor_, readLoop(self), asio::detached);
    if (!probe.empty()) {
      const std::size_t probeSize = std::min(probe.size(), self->writeBuf_.size());
      std::memcpy(self->writeBuf_.data(), probe.data(), probeSize);
      self->writing_ = true;
      auto [writeEc, n] = co_await self->ws_.async_write(asio::buffer(self->writeBuf_.data(), probeSize),
                                                         asio::as_tuple(use_awaitable));
      self->writing_ = false;
      if (writeEc) co_return self->fail();
      if (!self->probed_ && !self->ended_) {
        self->probeTimer_.expires_after(limit);
        co_await self->probeTimer_.async_wait(asio::as_tuple(use_awaitable));
      }
      if (!self->probed_) co_return self->fail();
    }
    self->open_ = true;
    if (self->queued_ != 0 && !self->writing_) self->writeNext();
    co_return true;
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<Client> self) {
    for (;;) {
      auto [ec, n] = co_await self->ws_.async_read(self->readBuf_, asio::as_tuple(use_awaitable));
      if (ec) {
        // Only the server's close frame ends a read as closed: when this side closes first,
        // Beast ends the read as aborted, and a reset is an error of the socket.
        if (ec == websocket::error::closed) self->serverCloseCode_ = self->ws_.reason().code;
        break;
      }
      auto data = self->readBuf_.cdata();
      wire::Bytes message(static_cast<const std::uint8_t*>(data.data()), data.size());
      // Both answer forms (to a page, and a game frame) carry the status at 0 and the ID's low byte at 1.
      if (!self->probed_ && message.size() >= 2 && message[0] == wire::statusReply && message[1] == probeCmdID) {
        self->probed_ = true;
        self->probeTimer_.cancel();
        if (self->stuckReceiveBuffer_ > 0) {
          // From here on nothing reads this socket; the connection stays open.
          self->reading_ = false;
          co_return;
        }
      } else if (self->handler_) {
        self->handler_(message);
      }
      self->readBuf_.consume(self->readBuf_.size());
    }
    self->reading_ = false;
    self->ended_ = true;
    self->open_ = false;
    self->probeTimer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(self->ws_).socket().close(ignored);
  }

  bool fail() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    ended_ = true;
    return false;
  }

  void writeNext() {
    if (queued_ == 0 || !open_) {
      writing_ = false;
      return;
    }
    const std::uint32_t ticket = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --queued_;
    const std::size_t size = filler_(ticket, writeBuf_.data());
    writing_ = true;
    ws_.async_write(asio::buffer(writeBuf_.data(), size), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->writing_ = false;
        return;
      }
      self->writeNext();
    });
  }

  Executor executor_;  ///< of a context that one thread runs: the client needs no strand
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer probeTimer_;
  beast::flat_buffer readBuf_;
  std::vector<std::uint8_t> writeBuf_ = std::vector<std::uint8_t>(smallFrameSize, 0);
  Handler handler_;
  Filler filler_;
  std::vector<std::uint32_t> ring_ = std::vector<std::uint32_t>(1, 0);
  std::size_t head_ = 0;
  std::size_t queued_ = 0;
  bool writing_ = false;
  bool open_ = false;
  bool probed_ = false;
  bool reading_ = false;
  int stuckReceiveBuffer_ = 0;  ///< > 0: a stuck page
  std::atomic<bool> ended_{false};
  std::atomic<int> serverCloseCode_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace

std::shared_ptr<WsClient> MakeWsClient(asio::io_context& io) { return std::make_shared<Client>(io); }

}  // namespace bench::load
