// The frame path ends here: the connection. A write frames its message into the connection's out
// buffer under the connection's own mutex and returns; at the end of the pass of its I/O
// thread's loop the connection writes everything that pass queued with one system call.

#include "platform/http/wsConnection.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "platform/executors/ChainExecutor.h"
#include "platform/executors/executors.h"
#include "platform/executors/useTuple.h"
#include "platform/http/QueueShares.h"
#include "platform/http/TokenBucket.h"
#include "platform/http/httpText.h"
#include "platform/http/wsFraming.h"
#include "platform/metrics/metrics.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using IoSocket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

namespace {

using executors::useTuple;
// What one read may add to a message: its memory follows the bytes that arrived, never the
// length that a frame header declares. The first read of a message waits, buffer prepared,
// for as long as the page stays idle: it asks for room for a small frame only.
constexpr std::size_t firstReadChunk = 128;
constexpr std::size_t readChunk = 64 * 1024;
// A second of each rate is what a sender may run ahead of it before it is closed, twice.
constexpr double burstSeconds = 2;

/// A message being read into a string, refusing to grow past the limit. An allocation that fails
/// becomes the length error Beast turns into a failed read, so that it ends this connection
/// instead of escaping from the I/O thread.
class MessageBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  // One byte over the message limit: Beast asks for a byte of room even when a message's
  // fragments have reached the limit exactly and more are to come, and a refusal there would
  // end the connection without a close frame. Beast's own limit (read_message_max) then closes
  // with 1009 when the next fragment carries a byte more.
  MessageBuffer(std::string& out, std::size_t limit) : out_(out), limit_(limit + 1) {}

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

// What the transport below asks of its connection; defined once WsConnection is.
bool acceptedOf(const WsConnection& conn);
void appendControlFrame(WsConnection& conn, std::string_view frame);
void drainThen(WsConnection& conn, std::function<void(boost::system::error_code)> then);

/// The transport under Beast's stream. Reads go to the socket. Writes before the 101 answer is
/// out go to the socket too; after it, the only writes Beast makes are its control frames (pongs,
/// close frames): they join the connection's out buffer behind the data frames queued so far, so
/// that one ordered byte stream has one writer.
class CorkedSocket {
 public:
  // The connection's own context's executor, not the type-erased one the socket came with:
  // Beast's operations copy and track their stream's executor several times per message read,
  // which costs far less for the concrete type.
  using executor_type = asio::io_context::executor_type;
  using next_layer_type = IoSocket;

  CorkedSocket(tcp::socket&& socket, WsConnection& owner) : socket_(onItsContext(std::move(socket))), owner_(owner) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  IoSocket& next_layer() noexcept { return socket_; }
  WsConnection& owner() noexcept { return owner_; }

  // Asio reads speculatively: it asks the socket first and waits for readiness only when told
  // "not yet". A wait armed whenever a read had drained the socket measured worse (an epoll_ctl
  // each time, where the speculative read mostly finds the next frame already there).
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto done, const ConstBuffers& b) {
          if (!acceptedOf(owner_)) {
            socket_.async_write_some(b, std::move(done));
            return;
          }
          const std::string frame = beast::buffers_to_string(b);
          appendControlFrame(owner_, frame);
          asio::post(socket_.get_executor(),
                     beast::bind_front_handler(std::move(done), boost::system::error_code{}, frame.size()));
        },
        handler, buffers);
  }

 private:
  /// The same descriptor, held by a socket of the concrete executor of the context it was
  /// accepted on.
  static IoSocket onItsContext(tcp::socket&& socket) {
    // A socket that cannot move (its peer already gone) stays closed: the handshake then fails
    // as for any peer that left before its answer.
    auto& io = static_cast<asio::io_context&>(asio::query(socket.get_executor(), asio::execution::context));
    boost::system::error_code ec;
    const auto endpoint = socket.local_endpoint(ec);
    if (ec) return IoSocket(io);
    const auto native = socket.release(ec);
    if (ec) return IoSocket(io);
    return IoSocket(io, endpoint.protocol(), native);
  }

  IoSocket socket_;
  WsConnection& owner_;
};

/// Beast ends a closing handshake by tearing the transport down: first whatever is still queued
/// goes out (the close frame it has just written among it), then the socket's own teardown.
template <class Handler>
void async_teardown(beast::role_type role, CorkedSocket& corked, Handler&& handler) {
  // Beast's handler moves only; the wait holds it through a shared pointer.
  auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  drainThen(corked.owner(), [role, &corked, held](boost::system::error_code ec) {
    if (ec) {
      std::move (*held)(ec);
      return;
    }
    websocket::async_teardown(role, corked.next_layer(), std::move(*held));
  });
}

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

/// What an I/O thread keeps for the corked write path through each pass of its loop. Made on
/// each I/O thread at its start and used at the end of each pass (executors' pass hooks, which
/// main registers with WritePassHooks); a thread without one (no I/O thread) flushes each write
/// at once. Only its own thread touches it.
class PassWrites {
 public:
  /// This thread's, or null on a thread that is no I/O thread.
  static PassWrites* OfThisThread() { return ofThisThread; }
  static void StartOnThisThread();
  /// At the end of a pass: the other threads' outboxes are posted, then this thread's flushes run.
  static void EndOfPass();

  /// conn, of this thread, has bytes to write: flushed at the end of this pass.
  void Flush(std::shared_ptr<WsConnection> conn) { toFlush_.push_back(std::move(conn)); }
  /// conn, of the thread that runs home, has bytes to write: it hears of it at the end of this
  /// pass, in one post to that thread with every other connection of it that this pass wrote to
  /// (rather than one post, and perhaps one wake-up of that thread, per frame).
  void Notify(asio::io_context& home, std::shared_ptr<WsConnection> conn);

 private:
  struct Outbox {
    asio::io_context* home;
    std::vector<std::shared_ptr<WsConnection>> conns;
  };

  void postOutboxes();
  void flushThisPass();

  static thread_local PassWrites* ofThisThread;
  std::vector<std::shared_ptr<WsConnection>> toFlush_;
  std::vector<Outbox> outboxes_;
};

thread_local PassWrites* PassWrites::ofThisThread = nullptr;

/// Where a connection is in its life. It only moves forward (a later state never goes back to an
/// earlier one), and only in WsConnection::moveLocked, under the connection's write lock.
enum class Life {
  Opening,       ///< the 101 answer is not out yet: what Beast writes goes to the socket itself
  Open,          ///< frames are queued and written
  GoingAway,     ///< nothing more is queued: what is queued is written, then our close frame
  CloseQueued,   ///< a close frame (ours, or the echo of the peer's) is in the byte stream: nothing follows it
  Dropped,       ///< the queue is dropped and nothing more is queued; the socket's close is on its way
  SocketClosed,  ///< the socket is shut down and closed
};

/// One WebSocket connection. It lives on one I/O context for its whole life: reads, writes,
/// timers and the close all run there, so the stream needs no strand. Other threads only reach
/// the out buffer and the life state, under the write lock (mu_).
///
/// Which thread runs what: WriteBinary, CloseForPolicy, Close, GoAway, Cookie, Query and Describe
/// come from any thread; Read, and every function of the transport and the flush, run on the
/// connection's own context. Functions named ...Locked expect mu_ held; every other function
/// expects it not held (each takes it for what it reads or changes there).
class WsConnection final : public ws::Connection, public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(tcp::socket&& socket, OpeningRequest opening, std::shared_ptr<const ws::Limits> limits)
      : ex_(socket.get_executor()),
        home_(static_cast<asio::io_context&>(asio::query(ex_, asio::execution::context))),
        ws_(std::move(socket), *this),
        kept_(std::move(opening.kept)),
        opening_(std::move(opening)),
        limits_(std::move(limits)),
        frames_(limits_->MaxFramesPerSecond, limits_->MaxFramesPerSecond * burstSeconds, Clock::now()),
        bytes_(limits_->MaxBytesPerSecond, limits_->MaxBytesPerSecond * burstSeconds, Clock::now()),
        chain_(home_),
        stallTimer_(ex_),
        closeHandshakeTimer_(ex_) {
    SetHome(home_);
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
    ws_.binary(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      peerSentClose_ = true;
      // Beast echoes any code it does not know to be reserved; codes of 5000 and above are not
      // valid on the wire, so the echo goes out as a protocol error instead.
      if (ws_.reason().code >= 5000) invalidPeerClose_ = true;
    });
  }

  /// Answers the handshake with 101; the stream is open afterwards unless it fails.
  asio::awaitable<errors::Error> Accept(const beast::http::request<beast::http::empty_body>& handshake) {
    auto [ec] = co_await ws_.async_accept(handshake, useTuple);
    if (ec) co_return errors::Error("websocket accept: " + ec.message());
    {
      std::lock_guard lock(mu_);
      moveLocked(Life::Open);
    }
    // The flush writes what the socket takes now and waits for room for the rest.
    boost::system::error_code ignored;
    socket().non_blocking(true, ignored);
    co_return errors::Error();
  }

  asio::awaitable<ws::ReadResult> Read() override {
    for (;;) {
      ws::ReadResult r;
      MessageBuffer buffer(r.Data, limits_->MaxMessageBytes);
      boost::system::error_code ec;
      std::size_t chunk = firstReadChunk;
      do {
        // A read that finds its message already buffered completes by a post: chained, the
        // messages of one burst follow one another without a turn of the thread's loop each.
        auto [readEc, n] = co_await ws_.async_read_some(buffer, chunk, asio::bind_executor(chain_, useTuple));
        ec = readEc;
        chunk = readChunk;
      } while (!ec && !ws_.is_message_done());
      if (ec) {
        r.Data.clear();
        describeReadError(ec, r);
        co_return r;
      }
      // Once closed for a policy (its rate, its share of another peer's queue), what the peer
      // still sends is dropped until its read ends: none of it is routed.
      if (closingForPolicy_.load(std::memory_order_relaxed) || !withinRate(r.Data.size())) continue;
      r.Type = ws_.got_text() ? ws::TextMessage : ws::BinaryMessage;
      co_return r;
    }
  }

  errors::Error WriteBinary(std::string_view msg, ws::Share share, const ws::ConnPtr& from) override {
    const std::size_t framed = FramedSize(msg.size());
    bool schedule = false;
    bool overflow = false;
    {
      std::lock_guard lock(mu_);
      if (life_ >= Life::GoingAway) {
        count(limits_->WriteErrors);
        return errors::Error(errors::Kind::ConnectionClosed, closedText);
      }
      const std::size_t bound = limits_->MaxQueueBytes;
      const bool fits = framed <= bound - std::min(queuedBytes_, bound);
      if (share == ws::Share::Half) {
        // A page's frames count against what that page queued here, not against whoever else
        // filled the queue: a page that sent little is never refused for another's flood.
        const std::size_t half = bound / 2;
        if (framed > half - std::min(shares_.Of(from ? from->Serial() : 0), half)) {
          // The sender answers for it; this connection keeps what it has and goes on.
          return errors::Error(errors::Kind::OverShare, "websocket: outgoing queue over its share: frame refused");
        }
        if (!fits) {
          // Several pages, each within its share, have filled the queue together: this frame is
          // not queued, nobody is closed for it, and the peer keeps what it has (its stall bound
          // still holds).
          count(limits_->WriteErrors);
          return errors::Error(errors::Kind::QueueFull,
                               "websocket: outgoing queue full with other peers' frames: frame dropped");
        }
        AppendBinaryMessage(out_, msg);
        appended_ += framed;
        shares_.Add(from ? from->Serial() : 0, framed, appended_);
      } else if (!fits) {
        overflowReason_ = "outgoing queue over " + std::to_string(limits_->MaxQueueBytes) + " bytes";
        overflowKind_ = ws::LimitKind::QueueFull;
        dropQueueLocked();
        overflow = true;
      } else {
        AppendBinaryMessage(out_, msg);
        appended_ += framed;
      }
      if (!overflow) {
        queuedBytes_ += framed;
        schedule = !flushScheduled_;
        flushScheduled_ = true;
      }
    }
    if (overflow) {
      count(limits_->WriteErrors);
      // Whatever was queued goes with the connection; its reader then ends as for a dropped peer.
      asio::dispatch(ex_, [self = shared_from_this()] {
        self->reportLimit();
        self->closeSocket();
      });
      return errors::Error(errors::Kind::QueueFull, "websocket: outgoing queue full: connection closed");
    }
    count(limits_->FramesSent);
    if (schedule) scheduleFlush();
    return {};
  }

  void CloseForPolicy(ws::LimitKind kind, std::string reason) override {
    closingForPolicy_.store(true, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      if (overflowReason_.empty()) {
        overflowReason_ = std::move(reason);
        overflowKind_ = kind;
      }
    }
    reportLimit();
    GoAway(policyViolation);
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
        if (!self->moveLocked(Life::GoingAway)) return;
        self->awayCode_ = code;
        idle = !self->flushScheduled_;
      }
      if (idle) self->sendCloseFrame();
    });
  }

  ~WsConnection() override { OpenConnections::Get().Remove(this); }

  std::string Cookie(std::string_view name) const override { return lookup(opening_.cookies, name); }
  std::string Query(std::string_view name) const override { return lookup(opening_.query, name); }
  std::string Describe() const override { return opening_.peer; }

  // ---- for the transport below, on the connection's context

  /// Whether the 101 answer is out: what Beast writes since then are frames.
  bool Accepted() const {
    std::lock_guard lock(mu_);
    return life_ > Life::Opening;
  }

  /// A control frame that Beast wrote, in its place in the byte stream.
  void AppendControl(std::string_view frame) {
    const bool isClose = !frame.empty() && static_cast<unsigned char>(frame[0]) == 0x88;
    bool schedule = false;
    bool closeNowQueued = false;
    {
      std::lock_guard lock(mu_);
      if (life_ >= Life::Dropped) return;  // the socket is going; nothing more is written
      const std::string_view bytes = isClose && invalidPeerClose_ ? ProtocolErrorCloseFrame() : frame;
      out_.append(bytes);
      queuedBytes_ += bytes.size();
      appended_ += bytes.size();
      if (isClose) closeNowQueued = moveLocked(Life::CloseQueued);
      schedule = !flushScheduled_;
      flushScheduled_ = true;
    }
    // Beast then waits for the peer to end TCP, with no time limit once a read is under way.
    // That wait is bounded here: the peer gets the closing handshake's time.
    if (closeNowQueued) boundCloseHandshake();
    if (schedule) scheduleFlush();
  }

  /// Calls `then` once everything queued has been written (or the socket has gone).
  void DrainThen(std::function<void(boost::system::error_code)> then) {
    bool idle;
    bool socketClosed;
    {
      std::lock_guard lock(mu_);
      idle = !flushScheduled_ && out_.empty();
      socketClosed = life_ == Life::SocketClosed;
    }
    if (idle || socketClosed) {
      const auto ec = socketClosed ? asio::error::operation_aborted : boost::system::error_code{};
      asio::post(ex_, [then = std::move(then), ec] { then(ec); });
      return;
    }
    drained_ = std::move(then);
  }

  /// Writes what is queued; run at the end of a pass of the connection's own thread. Once the
  /// socket is closed, inflight_ is empty and the queue dropped: it finds nothing to write.
  void Flush() {
    if (waitingForRoom_) return;
    for (;;) {
      if (sent_ == inflight_.size()) {
        inflight_.clear();
        sent_ = 0;
        bool closeNow = false;
        {
          std::lock_guard lock(mu_);
          if (out_.empty() || life_ >= Life::Dropped) {
            flushScheduled_ = false;
            closeNow = life_ == Life::GoingAway;
          } else {
            inflight_.swap(out_);
          }
        }
        if (inflight_.empty()) {
          if (closeNow) sendCloseFrame();
          notifyDrained({});
          return;
        }
      }
      boost::system::error_code ec;
      const std::size_t n = socket().write_some(asio::buffer(inflight_.data() + sent_, inflight_.size() - sent_), ec);
      if (n > 0) tookBytes(n);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        waitForRoom();
        return;
      }
      if (ec) {
        // The peer is gone or the socket was closed: the reader sees the same end.
        count(limits_->WriteErrors);
        closeSocket();
        return;
      }
    }
  }

 private:
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  static constexpr int policyViolation = 1008;

  static std::string lookup(const Pairs& pairs, std::string_view name) {
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
      if (it->first == name) return it->second;
    return {};
  }

  IoSocket& socket() { return ws_.next_layer().next_layer(); }

  /// The one place where the connection's life moves: forward only, mu_ held. True when it moved
  /// (the connection was in an earlier state).
  bool moveLocked(Life next) {
    if (life_ >= next) return false;
    life_ = next;
    return true;
  }

  Life lifeNow() const {
    std::lock_guard lock(mu_);
    return life_;
  }

  void describeReadError(const boost::system::error_code& ec, ws::ReadResult& r) const {
    const bool socketClosed = lifeNow() == Life::SocketClosed;
    if (invalidPeerClose_) {
      r.Err = errors::Error("websocket: close code " + std::to_string(ws_.reason().code) + " is not valid");
    } else if (ec == websocket::error::closed || peerSentClose_) {
      // A peer that sent its close and then kept TCP open, cut short by the bound: still its close.
      const auto& reason = ws_.reason();
      const int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
      r.Err = errors::Error(CloseErrorText(code, std::string_view(reason.reason.data(), reason.reason.size())), code);
    } else if (ec == asio::error::eof && !socketClosed) {
      r.Err = errors::Error(CloseErrorText(1006, "unexpected EOF"), 1006);
    } else if (socketClosed) {
      r.Err = errors::Error(errors::Kind::ConnectionClosed, closedText);
    } else {
      r.Err = errors::Error("websocket: " + ec.message());
    }
  }

  /// Charges one message to the rate limits; past them the peer is closed with 1008.
  bool withinRate(std::size_t size) {
    if (!frames_.Limited() && !bytes_.Limited()) return true;
    const auto now = Clock::now();
    const char* over = nullptr;
    double limit = 0;
    if (!frames_.Take(1, now)) {
      over = "frames";
      limit = limits_->MaxFramesPerSecond;
    } else if (!bytes_.Take(static_cast<double>(size), now)) {
      over = "bytes";
      limit = limits_->MaxBytesPerSecond;
    }
    if (over == nullptr) return true;
    CloseForPolicy(ws::LimitKind::RateExceeded, std::string("over ") + std::to_string(static_cast<long long>(limit)) +
                                                     " " + over + " a second");
    return false;
  }

  // ---- the write side: on the connection's context, but for what mu_ guards

  /// Asks for a flush at the end of this pass of the connection's thread: at once when the
  /// caller is that thread; from another I/O thread through that thread's outbox, posted at the
  /// end of its pass; else through a post of its own (only when the out buffer was empty).
  void scheduleFlush() {
    if (executors::IsCurrent(home_)) {
      DeferToEndOfPass();
      return;
    }
    if (auto* pass = PassWrites::OfThisThread()) {
      pass->Notify(home_, shared_from_this());
      return;
    }
    asio::post(ex_, [self = shared_from_this()] { self->DeferToEndOfPass(); });
  }

 public:
  /// On the connection's own thread: the flush at the end of this pass.
  void DeferToEndOfPass() {
    auto* pass = PassWrites::OfThisThread();
    if (pass == nullptr) {
      // A thread that keeps no pass state (none of the process's I/O threads): at once.
      Flush();
      return;
    }
    pass->Flush(shared_from_this());
  }

 private:
  void tookBytes(std::size_t n) {
    sent_ += n;
    lastProgress_ = Clock::now();
    std::lock_guard lock(mu_);
    queuedBytes_ -= std::min(n, queuedBytes_);
    taken_ += n;
    shares_.Taken(taken_);
  }

  /// The socket took what it could: wait until it has room, and bound how long that may take.
  void waitForRoom() {
    waitingForRoom_ = true;
    if (blockedSince_ == Clock::time_point{}) blockedSince_ = Clock::now();
    armStallTimer();
    socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
      self->waitingForRoom_ = false;
      self->blockedSince_ = {};
      if (ec) {
        self->closeSocket();
        return;
      }
      self->Flush();
    });
  }

  /// The stall timer runs only while the socket has no room, and fires at most once per period;
  /// once a close frame is queued, the close handshake's bound holds instead.
  void armStallTimer() {
    if (stallArmed_ || lifeNow() >= Life::CloseQueued) return;
    stallArmed_ = true;
    stallTimer_.expires_after(limits_->WriteStall);
    stallTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->onStallTimer(ec); });
  }

  void onStallTimer(const boost::system::error_code& ec) {
    stallArmed_ = false;
    // Cancelled, moving again, or past the stall bound's part of the life (a close frame queued,
    // the socket closing or closed).
    if (ec || !waitingForRoom_ || lifeNow() >= Life::CloseQueued) return;
    const Clock::time_point progress = std::max(blockedSince_, lastProgress_);
    if (Clock::now() - progress >= limits_->WriteStall) {
      {
        std::lock_guard lock(mu_);
        if (life_ < Life::Dropped) {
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
    moveLocked(Life::Dropped);
    std::string().swap(out_);
    queuedBytes_ = 0;
    shares_.Clear();
  }

  void notifyDrained(boost::system::error_code ec) {
    if (!drained_) return;
    asio::post(ex_, [then = std::move(drained_), ec] { then(ec); });
    drained_ = nullptr;
  }

  /// Our close frame is queued: the peer gets the close handshake's time to end TCP, then the
  /// connection goes, so that its read fails and its reader ends.
  void boundCloseHandshake() {
    stallTimer_.cancel();  // the stall bound has no part in the closing handshake
    closeHandshakeTimer_.expires_after(limits_->CloseHandshake);
    closeHandshakeTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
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
    if (lifeNow() == Life::SocketClosed) return;
    ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(awayCode_)),
                    [self = shared_from_this()](boost::system::error_code) { self->closeSocket(); });
  }

  void closeSocket() {
    {
      std::lock_guard lock(mu_);
      if (life_ == Life::SocketClosed) return;
      dropQueueLocked();
      moveLocked(Life::SocketClosed);
    }
    OpenConnections::Get().Remove(this);
    stallTimer_.cancel();
    closeHandshakeTimer_.cancel();
    std::string().swap(inflight_);
    sent_ = 0;
    kept_.clear();  // what the admission held for this connection (its slots) goes with it
    auto& s = socket();
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
    notifyDrained(asio::error::operation_aborted);
  }

  const asio::any_io_executor ex_;  // the connection's own I/O context
  asio::io_context& home_;
  websocket::stream<CorkedSocket> ws_;
  std::vector<std::shared_ptr<void>> kept_;  // on the connection's context only; emptied at the close
  const OpeningRequest opening_;
  const std::shared_ptr<const ws::Limits> limits_;
  TokenBucket frames_, bytes_;  // what the peer may send; read side only

  // The write lock: what other threads touch.
  mutable std::mutex mu_;
  Life life_ = Life::Opening;
  std::string out_;                 // framed and waiting to be written, oldest first
  std::size_t queuedBytes_ = 0;     // in out_ and in inflight_, not yet taken by the socket
  std::uint64_t appended_ = 0;      // every byte ever queued: offsets in the byte stream
  std::uint64_t taken_ = 0;         // every byte the socket ever took
  QueueShares shares_;              // what each page's frames hold of the queue (Share::Half)
  // Beside the life, not part of it: whether a flush is due says where the write side is in a
  // pass, in any state until the socket closes; the report of a limit goes once, whichever
  // state the limit found.
  bool flushScheduled_ = false;     // a flush is due at the end of a pass, or under way
  int awayCode_ = 1001;             // the close code of GoingAway
  std::string overflowReason_;      // why a limit closed the connection
  ws::LimitKind overflowKind_ = ws::LimitKind::QueueFull;
  bool limitReported_ = false;

  // On the connection's context only.
  std::string inflight_;  // taken from out_; inflight_[sent_..] is what the socket has yet to take
  std::size_t sent_ = 0;
  Clock::time_point blockedSince_{};
  Clock::time_point lastProgress_{};
  std::function<void(boost::system::error_code)> drained_;  // a teardown waiting for the queue
  const executors::ChainExecutor chain_;                    // the reads' completions
  // The two time bounds of the write side. The stall timer bounds how long the socket may take
  // nothing while we have bytes for it, until a close frame is queued; from then on the close
  // handshake timer bounds how long the peer may keep TCP open.
  asio::steady_timer stallTimer_;
  asio::steady_timer closeHandshakeTimer_;
  // Beside the life, not part of it (facts of their own, in any state):
  bool waitingForRoom_ = false;   // the socket took what it could; a wait for room is under way
  bool stallArmed_ = false;       // the stall timer has a wait under way
  bool peerSentClose_ = false;    // the peer's close frame came; its code is ws_.reason()
  bool invalidPeerClose_ = false; // that code is not valid on the wire: the echo is a protocol error
  // Set by CloseForPolicy, from any thread (a router on another page's thread); read by the reads
  // for every message, without the write lock: from then on what the peer sends is dropped.
  std::atomic<bool> closingForPolicy_{false};
};

bool acceptedOf(const WsConnection& conn) { return conn.Accepted(); }
void appendControlFrame(WsConnection& conn, std::string_view frame) { conn.AppendControl(frame); }
void drainThen(WsConnection& conn, std::function<void(boost::system::error_code)> then) {
  conn.DrainThen(std::move(then));
}

void PassWrites::StartOnThisThread() {
  thread_local PassWrites writes;  // lives as long as the thread, and goes with it
  ofThisThread = &writes;
}

void PassWrites::EndOfPass() {
  if (ofThisThread == nullptr) return;
  ofThisThread->postOutboxes();
  ofThisThread->flushThisPass();
}

void PassWrites::Notify(asio::io_context& home, std::shared_ptr<WsConnection> conn) {
  auto box = std::find_if(outboxes_.begin(), outboxes_.end(), [&](const Outbox& b) { return b.home == &home; });
  if (box == outboxes_.end()) box = outboxes_.insert(outboxes_.end(), Outbox{&home, {}});
  box->conns.push_back(std::move(conn));
}

void PassWrites::flushThisPass() {
  if (toFlush_.empty()) return;
  // A flush may queue more (a close frame after the last data): those wait for the next pass.
  std::vector<std::shared_ptr<WsConnection>> now;
  now.swap(toFlush_);
  for (auto& conn : now) conn->Flush();
  now.clear();
  if (toFlush_.empty()) toFlush_.swap(now);  // keep the capacity
}

void PassWrites::postOutboxes() {
  for (Outbox& box : outboxes_) {
    if (box.conns.empty()) continue;
    asio::post(*box.home, [conns = std::move(box.conns)] {
      for (const auto& conn : conns) conn->DeferToEndOfPass();
    });
    box.conns = {};
  }
}

}  // namespace

namespace {

asio::awaitable<std::shared_ptr<WsConnection>> accept(tcp::socket socket,
                                                      beast::http::request<beast::http::empty_body> handshake,
                                                      OpeningRequest opening, std::shared_ptr<const ws::Limits> limits) {
  auto conn = std::make_shared<WsConnection>(std::move(socket), std::move(opening), std::move(limits));
  // A failed handshake (a request that is no WebSocket opening, or a peer gone before the
  // answer) closes the connection without a line.
  if (auto err = co_await conn->Accept(handshake); err) {
    conn->Close();
    co_return nullptr;
  }
  OpenConnections::Get().Add(conn);
  co_return conn;
}

/// The handler's task: the connection closes when the handler ends, by returning or by a fault
/// (whose line goes first).
asio::awaitable<void> serve(std::shared_ptr<WsConnection> conn, ws::Handler handler) {
  try {
    co_await handler(conn);
  } catch (...) {
    executors::ReportFault("websocket handler", std::current_exception());
  }
  conn->Close();
}

/// The handshake's task. It ends once the handler's task is started, so that the opening
/// request in its frame is not kept for the connection's life.
asio::awaitable<void> acceptThenServe(tcp::socket socket, beast::http::request<beast::http::empty_body> handshake,
                                      OpeningRequest opening, std::shared_ptr<const ws::Limits> limits,
                                      ws::Handler handler) {
  const asio::any_io_executor ex = socket.get_executor();
  auto conn = co_await accept(std::move(socket), std::move(handshake), std::move(opening), std::move(limits));
  if (!conn) co_return;
  executors::Spawn(ex, serve(std::move(conn), std::move(handler)), "websocket handler",
                   executors::Ending::TaskOnly);
}

}  // namespace

void ServeWebSocket(tcp::socket socket, beast::http::request<beast::http::empty_body> handshake,
                    OpeningRequest opening, std::shared_ptr<const ws::Limits> limits, ws::Handler handler) {
  const asio::any_io_executor ex = socket.get_executor();
  executors::Spawn(ex,
                   acceptThenServe(std::move(socket), std::move(handshake), std::move(opening), std::move(limits),
                                   std::move(handler)),
                   "websocket handshake", executors::Ending::TaskOnly);
}

executors::PassHooks WritePassHooks() { return {PassWrites::StartOnThisThread, PassWrites::EndOfPass}; }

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

namespace {
std::atomic<std::uint64_t> nextSerial{1};
}  // namespace

Connection::Connection() : serial_(nextSerial.fetch_add(1, std::memory_order_relaxed)) {}

std::uint64_t LastSerial() { return nextSerial.load(std::memory_order_relaxed) - 1; }

std::size_t OpenCount() {
  auto& registry = http::OpenConnections::Get();
  std::lock_guard lock(registry.mu);
  return registry.all.size();
}

}  // namespace ws
