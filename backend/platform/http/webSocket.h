#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/Error.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace metrics {
class Counter;
}

namespace ws {

/// WebSocket message types, numbered as RFC 6455 opcodes.
enum MessageType { TextMessage = 1, BinaryMessage = 2 };

/// The outcome of one read.
struct ReadResult {
  int Type = 0;        ///< TextMessage or BinaryMessage after a successful read
  std::string Data;    ///< the whole message
  errors::Error Err;   ///< set when the read failed; a close carries the peer's code (Err.CloseCode())
};

/// Which bound closed a connection.
enum class LimitKind {
  QueueFull,     ///< its outgoing queue would have passed its bound
  Stalled,       ///< its oldest write made no progress for too long
  RateExceeded,  ///< it sent more frames or bytes a second than its listener allows, for longer than the burst
  OverShare,     ///< it sent frames that would have filled more than a page's share of another peer's queue
  TokenCap,      ///< the oldest of more connections with one session token than a token may hold
};

/// How much of a connection's outgoing queue one write may fill.
enum class Share {
  Whole,  ///< the whole bound: frames of the backend, of game servers, and to the sender itself
  Half,   ///< half the bound, counting the sender's own frames there: a page's frames to another
          ///< peer, so that one page cannot fill a queue others need
};

class Connection;
using ConnPtr = std::shared_ptr<Connection>;

/// The bounds that keep one peer from taking the process's memory or holding up other peers,
/// and what the connections of one listener count.
struct Limits {
  std::size_t MaxMessageBytes = 1 << 20;  ///< a bigger incoming message closes the connection with 1009
  std::size_t MaxQueueBytes = 1 << 20;    ///< outgoing bytes queued or being written; more closes the connection
  std::chrono::milliseconds WriteStall{10000};     ///< the oldest write making no progress this long closes it
  std::chrono::milliseconds CloseHandshake{1000};  ///< after our close frame, the read fails within this
  /// Incoming frames and bytes a second, each with a burst of two seconds' worth; 0 is no limit.
  /// A peer that goes on past the burst is closed with 1008.
  double MaxFramesPerSecond = 0;
  double MaxBytesPerSecond = 0;
  /// Told, from any thread, when the layer closes a connection for exceeding one of the bounds:
  /// the peer's address, which bound, and the reason in words.
  std::function<void(const std::string& peer, LimitKind kind, const std::string& reason)> OnLimit;
  metrics::Counter* FramesSent = nullptr;   ///< bumped for every frame queued
  metrics::Counter* WriteErrors = nullptr;  ///< bumped for every write refused or failed
};

/// One accepted WebSocket connection with the cookies and query parameters of
/// the request that opened it. Compared by identity; never reused for another peer.
class Connection {
 public:
  Connection();
  virtual ~Connection() = default;

  /// A number no other connection of this process had or will have, unlike its address, which
  /// a later connection may reuse: what keys a sender's share of another peer's queue.
  std::uint64_t Serial() const { return serial_; }

  /// The I/O context whose thread runs the connection (its reads, its writes to the socket);
  /// null for a connection that runs on none (a test's stand-in).
  boost::asio::io_context* Home() const { return home_; }

  /// Reads the next data message; ping, pong and close frames are answered by the layer itself.
  /// Only one task reads.
  virtual boost::asio::awaitable<ReadResult> Read() = 0;

  /// Queues one binary message and returns at once, from any thread: the connection writes its
  /// queue in order, whole messages only, so frames never interleave and no writer waits for the
  /// peer. Fails with errors::Kind::ConnectionClosed when the connection is closed or closing;
  /// with QueueFull when the message would take the queue past its bound, which closes the
  /// connection. Written with Share::Half for the page `from` (null: all senders that are no page
  /// here, together), it fails with OverShare when it would take what `from` has queued here
  /// past half the bound, and with QueueFull, without closing, when the queue is full with other
  /// senders' frames; either way nothing is queued and the connection stays as it was.
  virtual errors::Error WriteBinary(std::string_view msg, Share share = Share::Whole, const ConnPtr& from = {}) = 0;

  /// Closes the connection for breaking a policy: one report through the listener's OnLimit
  /// (the peer's address, `kind` and `reason`), then a close frame 1008 after what is queued.
  virtual void CloseForPolicy(LimitKind kind, std::string reason) = 0;

  /// Closes the network connection at once, without a close frame.
  virtual void Close() = 0;

  /// The cookie of that name in the opening request ("" when absent); when named twice, the later value.
  virtual std::string Cookie(std::string_view name) const = 0;

  /// The URL-decoded query parameter of the opening request ("" when absent).
  virtual std::string Query(std::string_view name) const = 0;

  /// A short description for log lines (the peer's address); never holds a query or cookie value.
  virtual std::string Describe() const = 0;

 protected:
  void SetHome(boost::asio::io_context& io) { home_ = &io; }

 private:
  const std::uint64_t serial_;
  boost::asio::io_context* home_ = nullptr;
};

/// Sends every open connection a close frame with `code`, once what is queued for it has been
/// written, and refuses their further writes; the peers' answers then end their reads. Returns at once.
void CloseAll(int code);

/// The connections that are open, of every listener.
std::size_t OpenCount();

/// The highest Serial given to a connection so far: every connection made later has a higher one.
std::uint64_t LastSerial();

/// Serves one upgraded connection; runs in a task of its own and returns when the connection has ended.
using Handler = std::function<boost::asio::awaitable<void>(ConnPtr)>;

}  // namespace ws
