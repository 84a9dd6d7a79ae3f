// The frame path, step 5: the connection. A write queues its frame under the connection's own
// mutex and returns; the connection's I/O thread writes the queue in order, one frame at a time.

#include "platform/http/wsConnection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/websocket/stream.hpp>


#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "platform/executors/executors.h"
#include "platform/executors/useTuple.h"
#include "platform/http/httpText.h"
#include "platform/metrics/metrics.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

using executors::useTuple;
// What one read may add to a message: its memory follows the bytes that arrived, never the
// length that a frame header declares. The first read of a message waits, buffer prepared,
// for as long as the page stays idle: it asks for room for a small frame only.
constexpr std::size_t firstReadChunk = 128;
constexpr std::size_t readChunk = 64 * 1024;
constexpr std::size_t frameBytes = 1024;

/// Notes when a write last moved bytes, so that a stalled peer can be told from a slow one, and
/// tells its owner after each write, so that a close frame that Beast sent by itself is noticed.
class ProgressPolicy {
 public:
  Clock::time_point LastWriteProgress() const { return lastWrite_; }
  void AfterEachWrite(std::function<void()> notify) { afterWrite_ = std::move(notify); }

 private:
  friend class beast::rate_policy_access;
  static constexpr std::size_t all = std::numeric_limits<std::size_t>::max();

  std::size_t available_read_bytes() const noexcept { return all; }
  std::size_t available_write_bytes() const noexcept { return all; }
  void transfer_read_bytes(std::size_t) const noexcept {}
  void transfer_write_bytes(std::size_t n) noexcept {
    if (n > 0) lastWrite_ = Clock::now();
    if (afterWrite_) afterWrite_();
  }
  void on_timer() const noexcept {}

  Clock::time_point lastWrite_{};
  std::function<void()> afterWrite_;
};

using Socket = beast::basic_stream<asio::ip::tcp, asio::any_io_executor, ProgressPolicy>;

/// A message being read into a string, refusing to grow past the limit. An allocation that fails
/// becomes the length error Beast turns into a failed read, so that it ends this connection
/// instead of escaping from the I/O thread.
class MessageBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  MessageBuffer(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return limit_; }
  std::size_t capacity() const { return out_.capacity(); }
  const_buffers_type data() const { return {out_.data(), size_}; }

  mutable_buffers_type prepare(std::size_t n) {
    if (n > limit_ - size_) throw std::length_error("websocket message over the limit");
    try {
      out_.resize(size_ + n);
    } catch (const std::bad_alloc&) {
      throw std::length_error("no memory for the websocket message");
    }
    return {out_.data() + size_, n};
  }

  void commit(std::size_t n) {
    size_ += std::min(n, out_.size() - size_);
    out_.resize(size_);
  }

  void consume(std::size_t n) {
    n = std::min(n, size_);
    out_.erase(0, n);
    size_ -= n;
  }

 private:
  std::string& out_;
  std::size_t limit_;
  std::size_t size_ = 0;
};

const char* closedText = "websocket: use of closed network connection";

void count(metrics::Counter* counter) {
  if (counter != nullptr) counter->Add();
}

class WsConnection;

/// Every open connection of the process, so that a stop can close them all.
struct OpenConnections {
  std::mutex mu;
  std::unordered_map<const WsConnection*, std::weak_ptr<WsConnection>> all;

  static OpenConnections& Get() {
    static auto* open = new OpenConnections;  // connections may close while the process exits
    return *open;
  }
  void Add(const std::shared_ptr<WsConnection>& conn) {
    std::lock_guard lock(mu);
    all.emplace(conn.get(), conn);
  }
  void Remove(const WsConnection* conn) {
    std::lock_guard lock(mu);
    all.erase(conn);
  }
};

/// One WebSocket connection. It lives on one I/O context for its whole life: reads, writes,
/// timers and the close all run there, so the stream needs no strand. Other threads only reach
/// the write queue, under its mutex.
class WsConnection final : public ws::Connection, public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(asio::ip::tcp::socket&& socket, OpeningRequest opening, std::shared_ptr<const ws::Limits> limits)
      : ex_(socket.get_executor()),
        ws_(Socket(std::move(socket))),
        opening_(std::move(opening)),
        limits_(std::move(limits)),
        stallTimer_(ex_) {
    // No idle time-out and no pings of our own: a silent peer stays connected until TCP ends.
    // The handshake time-out bounds the opening answer and, after a close frame of ours, the
    // wait for the peer's side of the closing handshake.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limits_->CloseHandshake;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    websocket::permessage_deflate deflate;
    deflate.server_enable = false;
    ws_.set_option(deflate);
    ws_.read_message_max(limits_->MaxMessageBytes);
    // Messages go out in frames of at most 1024 bytes; between two frames Beast lets the
    // reader's pong or close reply through, so those never wait for a whole long message.
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(frameBytes);
    ws_.binary(true);
    // Beast answers a peer's close, and fails a protocol violation or an oversized message with
    // a close frame of its own, then waits for the peer to end TCP, with no time limit once a
    // read is under way. That wait is bounded here: the first write after which the stream is no
    // longer open was that close frame.
    ws_.next_layer().rate_policy().AfterEachWrite([this] {
      if (accepted_ && !closeHandshakeBounded_ && !ws_.is_open()) boundCloseHandshake();
    });
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) peerSentClose_ = true;
    });
  }

  /// Answers the handshake with 101; the stream is open afterwards unless it fails.
  asio::awaitable<boost::system::error_code> Accept(const beast::http::request<beast::http::empty_body>& handshake) {
    auto [ec] = co_await ws_.async_accept(handshake, useTuple);
    accepted_ = !ec;
    co_return ec;
  }

  asio::awaitable<ws::ReadResult> Read() override {
    ws::ReadResult r;
    MessageBuffer buffer(r.Data, limits_->MaxMessageBytes);
    boost::system::error_code ec;
    std::size_t chunk = firstReadChunk;
    do {
      auto [readEc, n] = co_await ws_.async_read_some(buffer, chunk, useTuple);
      ec = readEc;
      chunk = readChunk;
    } while (!ec && !ws_.is_message_done());
    if (!ec) {
      r.Type = ws_.got_text() ? ws::TextMessage : ws::BinaryMessage;
      co_return r;
    }
    r.Data.clear();
    describeReadError(ec, r);
    co_return r;
  }

  errors::Error WriteBinary(std::string msg) override {
    bool startWriting = false;
    bool overflow = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || goingAway_) {
        count(limits_->WriteErrors);
        return errors::Error(closedText);
      }
      if (msg.size() <= limits_->MaxQueueBytes - queuedBytes_) {
        queuedBytes_ += msg.size();
        queue_.push_back(std::move(msg));
        if (!writing_) writing_ = startWriting = true;
      } else {
        overflowReason_ = "outgoing queue over " + std::to_string(limits_->MaxQueueBytes) + " bytes";
        overflowKind_ = ws::LimitKind::QueueFull;
        dropQueueLocked();
        overflow = true;
      }
    }
    if (!overflow) count(limits_->FramesSent);
    if (startWriting) {
      asio::dispatch(ex_, [self = shared_from_this()] { self->writeNext(); });
      return {};
    }
    if (overflow) {
      count(limits_->WriteErrors);
      // Whatever was queued goes with the connection; its reader then ends as for a dropped peer.
      asio::dispatch(ex_, [self = shared_from_this()] {
        self->reportLimit();
        self->closeSocket();
      });
      return errors::Error("websocket: outgoing queue full: connection closed");
    }
    return {};
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      dropQueueLocked();
    }
    asio::dispatch(ex_, [self = shared_from_this()] { self->closeSocket(); });
  }

  /// Writes what is queued, then a close frame with `code`; refuses further writes.
  void GoAway(int code) {
    asio::dispatch(ex_, [self = shared_from_this(), code] {
      bool idle = false;
      {
        std::lock_guard lock(self->mu_);
        if (self->closed_ || self->goingAway_) return;
        self->goingAway_ = true;
        self->awayCode_ = code;
        idle = !self->writing_;
      }
      if (idle) self->sendCloseFrame();
    });
  }

  ~WsConnection() override { OpenConnections::Get().Remove(this); }

  std::string Cookie(std::string_view name) const override { return lookup(opening_.cookies, name); }
  std::string Query(std::string_view name) const override { return lookup(opening_.query, name); }
  std::string Describe() const override { return opening_.peer; }

 private:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  static std::string lookup(const Pairs& pairs, std::string_view name) {
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
      if (it->first == name) return it->second;
    return {};
  }

  void describeReadError(const boost::system::error_code& ec, ws::ReadResult& r) const {
    // A peer that sent its close and then kept TCP open, cut short by the bound: still its close.
    if (ec == websocket::error::closed || peerSentClose_) {
      const auto& reason = ws_.reason();
      const int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
      r.Err = errors::Error(CloseErrorText(code, std::string_view(reason.reason.data(), reason.reason.size())), code);
    } else if (ec == asio::error::eof && !socketClosed_) {
      r.Err = errors::Error(CloseErrorText(1006, "unexpected EOF"), 1006);
    } else if (socketClosed_) {
      r.Err = errors::Error(closedText);
    } else {
      r.Err = errors::Error("websocket: " + ec.message());
    }
  }

  // ---- the write side: on the connection's context, but for what mu_ guards

  /// Writes the oldest queued message, then the next, until the queue is empty.
  void writeNext() {
    if (next_ == batch_.size()) {
      batch_.clear();
      next_ = 0;
      bool closeNow = false;
      {
        std::lock_guard lock(mu_);
        if (closed_ || queue_.empty()) {
          writing_ = false;
          closeNow = goingAway_ && !closed_;
        } else {
          batch_.swap(queue_);
        }
      }
      if (closeNow) sendCloseFrame();
      if (batch_.empty()) return;
    }
    writeStarted_ = Clock::now();
    armStallTimer();
    ws_.async_write(asio::buffer(batch_[next_]), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      self->onWritten(ec);
    });
  }

  void onWritten(const boost::system::error_code& ec) {
    const std::size_t written = batch_[next_].size();
    std::string().swap(batch_[next_]);
    ++next_;
    {
      std::lock_guard lock(mu_);
      queuedBytes_ -= std::min(written, queuedBytes_);
      if (ec) dropQueueLocked();
    }
    if (ec) {
      // The peer is gone or the socket was closed: the reader sees the same end.
      count(limits_->WriteErrors);
      batch_.clear();
      next_ = 0;
      closeSocket();
      return;
    }
    writeNext();
  }

  /// The stall timer runs only while writes are pending, and fires at most once per period.
  void armStallTimer() {
    if (stallArmed_ || closeHandshakeBounded_) return;
    stallArmed_ = true;
    stallTimer_.expires_after(limits_->WriteStall);
    stallTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->onStallTimer(ec); });
  }

  void onStallTimer(const boost::system::error_code& ec) {
    stallArmed_ = false;
    if (ec || socketClosed_ || closeHandshakeBounded_ || next_ == batch_.size()) return;  // cancelled, closed, or idle
    const Clock::time_point progress = std::max(writeStarted_, ws_.next_layer().rate_policy().LastWriteProgress());
    if (Clock::now() - progress >= limits_->WriteStall) {
      {
        std::lock_guard lock(mu_);
        if (!closed_) {
          overflowReason_ = "no write progress for " + std::to_string(limits_->WriteStall.count()) + " ms";
          overflowKind_ = ws::LimitKind::Stalled;
        }
        dropQueueLocked();
      }
      reportLimit();
      closeSocket();
      return;
    }
    stallArmed_ = true;
    stallTimer_.expires_at(progress + limits_->WriteStall);
    stallTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->onStallTimer(ec); });
  }

  void dropQueueLocked() {
    closed_ = true;
    std::vector<std::string>().swap(queue_);
  }

  /// Our close frame is out: the peer gets the close handshake's time to end TCP, then the
  /// connection goes, so that its read fails and its reader ends.
  void boundCloseHandshake() {
    closeHandshakeBounded_ = true;
    stallTimer_.expires_after(limits_->CloseHandshake);
    stallTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->closeSocket();
    });
  }

  /// Tells the server once, whichever limit closed the connection.
  void reportLimit() {
    std::string reason;
    ws::LimitKind kind;
    {
      std::lock_guard lock(mu_);
      if (overflowReason_.empty() || limitReported_) return;
      limitReported_ = true;
      reason = overflowReason_;
      kind = overflowKind_;
    }
    if (limits_->OnLimit) limits_->OnLimit(opening_.peer, kind, reason);
  }

  // ---- the close: on the connection's context

  /// The closing handshake of a stop: the peer's answer ends the read, or the bound does.
  void sendCloseFrame() {
    if (socketClosed_) return;
    ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(awayCode_)),
                    [self = shared_from_this()](boost::system::error_code) { self->closeSocket(); });
  }

  void closeSocket() {
    if (socketClosed_) return;
    socketClosed_ = true;
    OpenConnections::Get().Remove(this);
    stallTimer_.cancel();
    auto& socket = beast::get_lowest_layer(ws_).socket();
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  const asio::any_io_executor ex_;  // the connection's own I/O context
  websocket::stream<Socket> ws_;
  const OpeningRequest opening_;
  const std::shared_ptr<const ws::Limits> limits_;

  // The write lock: what other threads touch.
  std::mutex mu_;
  std::vector<std::string> queue_;  // waiting to be written, oldest first
  std::size_t queuedBytes_ = 0;     // queued and being written
  bool writing_ = false;            // writeNext is scheduled or running
  bool closed_ = false;             // nothing more is queued, and the queue is dropped
  bool goingAway_ = false;          // nothing more is queued; the queue is written, then a close frame
  int awayCode_ = 1001;
  std::string overflowReason_;      // why a limit closed the connection
  ws::LimitKind overflowKind_ = ws::LimitKind::QueueFull;
  bool limitReported_ = false;

  // On the connection's context only.
  std::vector<std::string> batch_;  // taken from queue_; batch_[next_] is being written
  std::size_t next_ = 0;
  Clock::time_point writeStarted_{};
  asio::steady_timer stallTimer_;  // the stall check, and after our close frame the handshake's bound
  bool stallArmed_ = false;
  bool accepted_ = false;  // the 101 answer is out; writes since are frames
  bool closeHandshakeBounded_ = false;
  bool peerSentClose_ = false;
  bool socketClosed_ = false;
};

}  // namespace

namespace {

asio::awaitable<std::shared_ptr<WsConnection>> accept(asio::ip::tcp::socket socket,
                                                      beast::http::request<beast::http::empty_body> handshake,
                                                      OpeningRequest opening, std::shared_ptr<const ws::Limits> limits) {
  auto conn = std::make_shared<WsConnection>(std::move(socket), std::move(opening), std::move(limits));
  if (auto ec = co_await conn->Accept(handshake); ec) {
    conn->Close();
    co_return nullptr;
  }
  OpenConnections::Get().Add(conn);
  co_return conn;
}

}  // namespace

void ServeWebSocket(asio::ip::tcp::socket socket, beast::http::request<beast::http::empty_body> handshake,
                    OpeningRequest opening, std::shared_ptr<const ws::Limits> limits, ws::Handler handler) {
  auto ex = socket.get_executor();
  auto serve = [ex, handler = std::move(handler)](std::exception_ptr fault, std::shared_ptr<WsConnection> conn) {
    executors::ReportFault("websocket handshake", fault);
    if (!conn) return;
    asio::co_spawn(ex, handler(conn), [conn](std::exception_ptr handlerFault) {
      executors::ReportFault("websocket handler", handlerFault);
      conn->Close();
    });
  };
  asio::co_spawn(ex, accept(std::move(socket), std::move(handshake), std::move(opening), std::move(limits)),
                 std::move(serve));
}

}  // namespace http

namespace ws {

void CloseAll(int code) {
  std::vector<std::shared_ptr<http::WsConnection>> open;
  {
    auto& registry = http::OpenConnections::Get();
    std::lock_guard lock(registry.mu);
    for (auto& [raw, weak] : registry.all)
      if (auto conn = weak.lock()) open.push_back(std::move(conn));
  }
  for (auto& conn : open) conn->GoAway(code);
}

std::size_t OpenCount() {
  auto& registry = http::OpenConnections::Get();
  std::lock_guard lock(registry.mu);
  return registry.all.size();
}

}  // namespace ws
