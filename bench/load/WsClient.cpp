#include "load/WsClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace bench::load {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::use_awaitable;
using Executor = asio::io_context::executor_type;
using SegmentSize = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_MAXSEG>;

/// The largest TCP segment a stuck page accepts: what an Ethernet path allows.
constexpr int stuckSegmentSize = 1400;

/// What one read asks of the socket: many of the bench's frames at once.
constexpr std::size_t readChunk = 64 * 1024;
/// Frames gathered into one write stop growing the batch past this (a stuck pair's large
/// frames would otherwise build one write of the whole backlog).
constexpr std::size_t writeBatchBytes = 64 * 1024;
/// A client frame's header: 2 bytes, a 64-bit length at most, and the masking key.
constexpr std::size_t maxClientHeader = 14;

constexpr std::uint8_t opBinary = 0x2;
constexpr std::uint8_t opClose = 0x8;
constexpr std::uint8_t opPing = 0x9;
constexpr std::uint8_t opPong = 0xA;
constexpr std::uint16_t closeGoingAway = 1001;

/// Writes a client frame's header for `payloadSize` bytes at `out` and returns its size.
/// The masking key is zero, so the payload goes out as it stands: a server must unmask
/// every client frame, and no server can tell one key from another, so the load pays
/// nothing for masking while the server pays what it pays for any client.
std::size_t putClientHeader(std::uint8_t* out, std::uint8_t opcode, std::size_t payloadSize) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>(0x80 | opcode);
  if (payloadSize < 126) {
    out[n++] = static_cast<std::uint8_t>(0x80 | payloadSize);
  } else if (payloadSize <= 0xffff) {
    out[n++] = 0x80 | 126;
    out[n++] = static_cast<std::uint8_t>(payloadSize >> 8);
    out[n++] = static_cast<std::uint8_t>(payloadSize);
  } else {
    out[n++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<std::uint8_t>(payloadSize >> shift);
  }
  std::memset(out + n, 0, 4);
  return n + 4;
}

/// A frame's header, read from the start of the read buffer.
struct FrameHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::size_t keyAt = 0;       ///< where the masking key starts, when masked
  std::size_t headerSize = 0;  ///< with the key
  std::uint64_t payloadSize = 0;
};

/// The header at the start of [`data`, `data + size`); none while it is not whole.
std::optional<FrameHeader> parseHeader(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return std::nullopt;
  FrameHeader h;
  h.fin = (data[0] & 0x80) != 0;
  h.opcode = data[0] & 0x0f;
  h.masked = (data[1] & 0x80) != 0;
  h.payloadSize = data[1] & 0x7f;
  std::size_t lengthBytes = 0;
  if (h.payloadSize == 126) lengthBytes = 2;
  if (h.payloadSize == 127) lengthBytes = 8;
  if (size < 2 + lengthBytes) return std::nullopt;
  if (lengthBytes > 0) {
    h.payloadSize = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) h.payloadSize = (h.payloadSize << 8) | data[2 + i];
  }
  h.keyAt = 2 + lengthBytes;
  h.headerSize = h.keyAt + (h.masked ? 4 : 0);
  return h;
}

/// One whole frame at the start of the read buffer.
struct ParsedFrame {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::size_t size = 0;  ///< header and payload
  std::uint8_t* payload = nullptr;
  std::size_t payloadSize = 0;
};

/// Parses the frame at the start of [`data`, `data + size`): false while it is not whole.
/// A masked frame (no server sends one) is unmasked in place.
bool parseFrame(std::uint8_t* data, std::size_t size, ParsedFrame& frame) {
  const auto h = parseHeader(data, size);
  if (!h || size < h->headerSize || size - h->headerSize < h->payloadSize) return false;
  frame.fin = h->fin;
  frame.opcode = h->opcode;
  frame.payload = data + h->headerSize;
  frame.payloadSize = static_cast<std::size_t>(h->payloadSize);
  frame.size = h->headerSize + frame.payloadSize;
  if (h->masked)
    for (std::size_t i = 0; i < frame.payloadSize; ++i) frame.payload[i] ^= data[h->keyAt + (i & 3)];
  return true;
}

/// The size of a frame whose header is whole at `data` (for growing the buffer), or 0.
std::size_t frameSizeOf(const std::uint8_t* data, std::size_t size) {
  const auto h = parseHeader(data, size);
  return h ? h->headerSize + static_cast<std::size_t>(h->payloadSize) : 0;
}

/// The client speaks WebSocket itself on the raw socket rather than through Beast's
/// stream: the load must cost far less than the server it measures, or it measures
/// itself. A read takes every frame that has arrived; a write takes every frame queued
/// since the last one, in one send.
class Client final : public WsClient, public std::enable_shared_from_this<Client> {
 public:
  explicit Client(asio::io_context& io) : executor_(io.get_executor()), tcp_(executor_), probeTimer_(executor_) {}

  void SetHandler(Handler handler) override { handler_ = std::move(handler); }

  void SetFiller(Filler filler, std::size_t capacity, std::size_t frameSize) override {
    filler_ = std::move(filler);
    ring_.assign(std::max<std::size_t>(capacity, 1), 0);
    frameSize_ = std::max(frameSize, smallFrameSize);
  }

  void SetStuck(int receiveBufferBytes) override { stuckReceiveBuffer_ = receiveBufferBytes; }

  asio::awaitable<bool> Open(const Address& address, std::string target, std::string cookie, wire::Bytes probe,
                             std::chrono::steady_clock::duration limit) override {
    co_return co_await asio::co_spawn(
        executor_, openOnContext(shared_from_this(), address, std::move(target), std::move(cookie), probe, limit),
        use_awaitable);
  }

  void Enqueue(std::uint32_t ticket, std::uint32_t count) override {
    // From the connection's own thread (a page answering its pair's frame) the ticket is
    // queued in place: no post per frame.
    if (executor_.running_in_this_thread()) {
      enqueueHere(ticket, count);
      return;
    }
    // From other threads (every page's answer to the one game server), tickets gather in the
    // inbox, and one post takes all that came before it runs: the sending thread is woken and
    // runs a handler per burst, not per frame.
    {
      std::lock_guard lock(inboxMu_);
      inbox_.emplace_back(ticket, count);
      if (inboxPosted_) return;
      inboxPosted_ = true;
    }
    asio::post(executor_, [self = shared_from_this()] { self->takeInbox(); });
  }

  void Close(bool graceful) override {
    asio::post(executor_, [self = shared_from_this(), graceful] {
      if (self->ended_) return;
      if (graceful && self->open_ && !self->closeSent_) {
        // The server answers with its own close frame, which ends the reader.
        self->queueClose(closeGoingAway);
        return;
      }
      self->reset();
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
    auto& socket = self->tcp_.socket();
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4(address.host), address.port);
    if (self->stuckReceiveBuffer_ > 0) {
      // Before the connect, so that the window and segment size it announces hold from the
      // first segment. The segment size is a real network path's: on loopback's 64 KiB one
      // the server's kernel would let its send buffer grow past a megabyte for this page.
      beast::error_code ec;
      socket.open(endpoint.protocol(), ec);
      if (!ec) socket.set_option(asio::socket_base::receive_buffer_size(self->stuckReceiveBuffer_), ec);
      if (!ec) socket.set_option(SegmentSize(stuckSegmentSize), ec);
      if (ec) co_return self->fail();
    }
    self->tcp_.expires_after(limit);
    auto [connectEc] = co_await self->tcp_.async_connect(endpoint, asio::as_tuple(use_awaitable));
    if (connectEc) co_return self->fail();
    beast::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    if (!co_await self->handshake(address, target, cookie)) co_return self->fail();
    self->tcp_.expires_never();

    self->reading_ = true;
    self->readNext();
    if (!probe.empty()) {
      self->queueFrame(opBinary, probe);
      if (!self->probed_ && !self->ended_) {
        self->probeTimer_.expires_after(limit);
        co_await self->probeTimer_.async_wait(asio::as_tuple(use_awaitable));
      }
      if (!self->probed_) co_return self->fail();
    }
    self->open_ = true;
    self->writeNext();
    co_return true;
  }

  /// The opening handshake of a client, on the tcp stream whose deadline bounds it. What
  /// the server sends after its answer stays in the read buffer for the reader.
  asio::awaitable<bool> handshake(const Address& address, const std::string& target, const std::string& cookie) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + address.Text() +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!cookie.empty()) request += "Cookie: token=" + cookie + "\r\n";
    request += "\r\n";
    auto [writeEc, written] = co_await asio::async_write(tcp_, asio::buffer(request), asio::as_tuple(use_awaitable));
    if (writeEc) co_return false;
    std::string answer;
    auto [readEc, headerSize] =
        co_await asio::async_read_until(tcp_, asio::dynamic_buffer(answer), "\r\n\r\n", asio::as_tuple(use_awaitable));
    if (readEc) co_return false;
    const std::string_view status(answer.data(), std::min<std::size_t>(answer.size(), 12));
    if (status != "HTTP/1.1 101") co_return false;
    const std::size_t rest = answer.size() - headerSize;
    readBuf_.resize(std::max(readChunk, rest));
    std::memcpy(readBuf_.data(), answer.data() + headerSize, rest);
    readHave_ = rest;
    co_return true;
  }

  void readNext() {
    if (readBuf_.size() - readHave_ < readChunk / 4) readBuf_.resize(readHave_ + readChunk);
    tcp_.socket().async_read_some(asio::buffer(readBuf_.data() + readHave_, readBuf_.size() - readHave_),
                                  [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) {
                                      self->endReading();
                                      return;
                                    }
                                    self->readHave_ += n;
                                    if (self->takeFrames()) self->readNext();
                                  });
  }

  /// Handles every whole frame in the read buffer; false once reading is over.
  bool takeFrames() {
    std::size_t at = 0;
    ParsedFrame frame;
    bool goOn = true;
    while (goOn && parseFrame(readBuf_.data() + at, readHave_ - at, frame)) {
      at += frame.size;
      goOn = onFrame(frame);
    }
    if (!goOn) return false;
    if (at > 0) {
      std::memmove(readBuf_.data(), readBuf_.data() + at, readHave_ - at);
      readHave_ -= at;
    }
    // A frame larger than the buffer: room for all of it.
    const std::size_t need = frameSizeOf(readBuf_.data(), readHave_);
    if (need > readBuf_.size()) readBuf_.resize(need);
    return true;
  }

  /// False once reading is over.
  bool onFrame(const ParsedFrame& frame) {
    switch (frame.opcode) {
      case opClose: {
        // Only the server's own close frame counts: the answer to ours ends the connection with 0.
        if (!closeSent_) {
          serverCloseCode_ =
              frame.payloadSize >= 2 ? (frame.payload[0] << 8) | frame.payload[1] : 1005;  // 1005: no code given
          queueClose(static_cast<std::uint16_t>(serverCloseCode_.load()));
        }
        endReading();
        return false;
      }
      case opPing:
        queueFrame(opPong, wire::Bytes(frame.payload, frame.payloadSize));
        return true;
      case opPong:
        return true;
      default:
        if (!frame.fin || !fragments_.empty()) {
          fragments_.insert(fragments_.end(), frame.payload, frame.payload + frame.payloadSize);
          if (!frame.fin) return true;
          std::vector<std::uint8_t> whole;
          whole.swap(fragments_);
          return onMessage(wire::Bytes(whole.data(), whole.size()));
        }
        return onMessage(wire::Bytes(frame.payload, frame.payloadSize));
    }
  }

  bool onMessage(wire::Bytes message) {
    // Both answer forms (to a page, and a game frame) carry the status at 0 and the ID's low byte at 1.
    if (!probed_ && message.size() >= 2 && message[0] == wire::statusReply && message[1] == probeCmdID) {
      probed_ = true;
      probeTimer_.cancel();
      if (stuckReceiveBuffer_ > 0) {
        // From here on nothing reads this socket; the connection stays open.
        reading_ = false;
        return false;
      }
    } else if (handler_) {
      handler_(message);
    }
    return true;
  }

  void endReading() {
    reading_ = false;
    ended_ = true;
    open_ = false;
    probeTimer_.cancel();
    // A close frame still to go (the answer to the server's) goes before the socket closes.
    if (!writing_) closeSocket();
  }

  void takeInbox() {
    {
      std::lock_guard lock(inboxMu_);
      taken_.swap(inbox_);
      inboxPosted_ = false;
    }
    if (ended_) {
      taken_.clear();
      return;
    }
    for (const auto& [ticket, count] : taken_) enqueueTickets(ticket, count);
    taken_.clear();
    writeNext();
  }

  void enqueueHere(std::uint32_t ticket, std::uint32_t count) {
    if (ended_) return;
    enqueueTickets(ticket, count);
    writeNext();
  }

  /// Takes up to `count` writes of `ticket` into the ring; the rest are dropped and counted.
  void enqueueTickets(std::uint32_t ticket, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (queued_ == ring_.size()) {
        dropped_.fetch_add(count - i, std::memory_order_relaxed);
        break;
      }
      ring_[(head_ + queued_) % ring_.size()] = ticket;
      ++queued_;
    }
  }

  void queueFrame(std::uint8_t opcode, wire::Bytes payload) {
    const std::size_t at = control_.size();
    control_.resize(at + maxClientHeader + payload.size());
    const std::size_t header = putClientHeader(control_.data() + at, opcode, payload.size());
    if (!payload.empty()) std::memcpy(control_.data() + at + header, payload.data(), payload.size());
    control_.resize(at + header + payload.size());
    writeNext();
  }

  void queueClose(std::uint16_t code) {
    closeSent_ = true;
    const std::uint8_t payload[2] = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
    queueFrame(opClose, wire::Bytes(payload, 2));
  }

  /// Starts one write of everything waiting: the control frames first, then the queued
  /// tickets, each framed just before the write so that its stamp excludes client queueing.
  void writeNext() {
    if (writing_) return;
    out_.clear();
    out_.swap(control_);
    if (open_ && !closeSent_) {
      while (queued_ > 0 && out_.size() < writeBatchBytes) {
        const std::uint32_t ticket = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --queued_;
        const std::size_t at = out_.size();
        out_.resize(at + maxClientHeader + frameSize_);
        // The payload goes where a header for the largest size would end; the real
        // header is then written right before it and the gap closed.
        std::uint8_t* payload = out_.data() + at + maxClientHeader;
        const std::size_t size = filler_(ticket, payload);
        std::uint8_t header[maxClientHeader];
        const std::size_t headerSize = putClientHeader(header, opBinary, size);
        std::memmove(out_.data() + at + headerSize, payload, size);
        std::memcpy(out_.data() + at, header, headerSize);
        out_.resize(at + headerSize + size);
      }
    }
    if (out_.empty()) return;
    writing_ = true;
    asio::async_write(tcp_.socket(), asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) {
        self->closeSocket();
        return;
      }
      self->writeNext();
      // The answer to the server's close frame, if any, has gone: the socket may close.
      if (!self->writing_ && self->ended_) self->closeSocket();
    });
  }

  void reset() {
    auto& socket = tcp_.socket();
    beast::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    // A stuck page has no reader left to notice the end.
    if (!reading_) ended_ = true;
  }

  void closeSocket() {
    beast::error_code ignored;
    tcp_.socket().close(ignored);
  }

  bool fail() {
    closeSocket();
    ended_ = true;
    return false;
  }

  Executor executor_;  ///< of a context that one thread runs: the client needs no strand
  beast::tcp_stream tcp_;  ///< its deadline bounds the connect and the handshake; after them the socket is used alone
  asio::steady_timer probeTimer_;
  std::vector<std::uint8_t> readBuf_ = std::vector<std::uint8_t>(readChunk);
  std::size_t readHave_ = 0;
  std::vector<std::uint8_t> fragments_;
  std::vector<std::uint8_t> control_;  ///< framed control frames (and the probe) waiting for the next write
  std::vector<std::uint8_t> out_;      ///< the write in flight
  std::size_t frameSize_ = smallFrameSize;
  Handler handler_;
  Filler filler_;
  std::vector<std::uint32_t> ring_ = std::vector<std::uint32_t>(1, 0);
  std::size_t head_ = 0;
  std::size_t queued_ = 0;
  bool writing_ = false;
  bool open_ = false;
  bool probed_ = false;
  bool reading_ = false;
  bool closeSent_ = false;
  int stuckReceiveBuffer_ = 0;  ///< > 0: a stuck page
  std::atomic<bool> ended_{false};
  std::atomic<int> serverCloseCode_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::mutex inboxMu_;  ///< guards the inbox, which other threads fill
  std::vector<std::pair<std::uint32_t, std::uint32_t>> inbox_;  ///< (ticket, count), oldest first
  bool inboxPosted_ = false;  ///< a handler that takes the inbox is on its way
  std::vector<std::pair<std::uint32_t, std::uint32_t>> taken_;  ///< the inbox being taken; the connection's thread only
};

}  // namespace

std::shared_ptr<WsClient> MakeWsClient(asio::io_context& io) { return std::make_shared<Client>(io); }

}  // namespace bench::load
