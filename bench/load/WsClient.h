#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/Address.h"
#include "common/wire.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace bench::load {

/// One client WebSocket connection (a page or a game server) on one io_context, run by one thread.
/// Writes go out one at a time from a fixed ring of tickets; each ticket is turned
/// into a frame by the filler just before its write, into one reused buffer, so
/// sending allocates nothing and the send time stamped into it excludes client queueing.
class WsClient {
 public:
  /// Called on the connection's context for every binary message but the probe's answer.
  using Handler = std::function<void(wire::Bytes message)>;
  /// Writes the frame for `ticket` into `out` (the filler's frame size) and returns its size.
  using Filler = std::function<std::size_t(std::uint32_t ticket, std::uint8_t* out)>;
  /// The frame size of a filler that names none: room for every small frame of the bench.
  static constexpr std::size_t smallFrameSize = 96;
  /// The command ID of the probe request, whose status-16 answer shows that the server routes for us.
  static constexpr std::uint8_t probeCmdID = 200;

  virtual ~WsClient() = default;

  /// These are set before Open and never changed afterwards.
  virtual void SetHandler(Handler handler) = 0;
  /// `capacity` tickets may wait; each frame is at most `frameSize` bytes.
  virtual void SetFiller(Filler filler, std::size_t capacity, std::size_t frameSize = smallFrameSize) = 0;
  /// A page that stops reading once its probe is answered, with a receive buffer of
  /// `receiveBufferBytes` set before it connects: what the server writes to it backs up.
  virtual void SetStuck(int receiveBufferBytes) = 0;

  /// Connects, handshakes on `target` with `cookie` ("" for none), sends `probe` (when not
  /// empty) and waits for its answer; each step within `limit`. False on any failure.
  virtual boost::asio::awaitable<bool> Open(const Address& address, std::string target, std::string cookie,
                                            wire::Bytes probe, std::chrono::steady_clock::duration limit) = 0;

  /// Queues `count` writes of `ticket`; callable from any thread. Tickets beyond the
  /// ring's capacity are dropped and counted; once the connection has ended none is taken.
  virtual void Enqueue(std::uint32_t ticket, std::uint32_t count = 1) = 0;

  /// Graceful: a close frame with code 1001 (going away), as a closing browser tab sends.
  /// Otherwise the socket is reset at once, which leaves no TIME_WAIT behind.
  virtual void Close(bool graceful) = 0;

  /// True once the connection has ended (its reader has stopped).
  virtual bool Ended() const = 0;
  /// The code of the close frame with which the server ended the connection; 0 while it
  /// has not, when it went without one (a reset), or when this side closed first.
  virtual int ServerCloseCode() const = 0;
  /// Tickets dropped because the ring was full.
  virtual std::uint64_t Dropped() const = 0;
  /// The context the connection runs on: what drives it runs there too, without a cross-thread post.
  virtual boost::asio::io_context& Context() const = 0;
};

std::shared_ptr<WsClient> MakeWsClient(boost::asio::io_context& io);

}  // namespace bench::load
