#pragma once

// Private to the link: the engine's C client driven by an Asio io_context.

#include <nats/nats.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>

namespace cluster::detail {

class Watch;

/// The event loop of one connection: an io_context run by one thread, which must keep running
/// until the connection has been closed.
class AsioLoop {
 public:
  explicit AsioLoop(boost::asio::io_context& io) : io_(io) {}

  /// Lets go of the connection's socket and ignores any later attach, waiting (at most 5 s)
  /// until the loop's thread has done so. Called from another thread just before the
  /// connection is closed, so that the loop never touches a descriptor the client closes.
  void StopWatching();

  boost::asio::io_context& Io() { return io_; }
  /// Set by the first attach.
  void Adopt(std::shared_ptr<Watch> watch);

  /// When the engine last sent something (a read event found bytes on the socket): the link's
  /// one sign that the engine answers. The loop's thread only.
  std::chrono::steady_clock::time_point LastRead() const { return lastRead_; }
  void NoteRead() { lastRead_ = std::chrono::steady_clock::now(); }

 private:
  boost::asio::io_context& io_;
  std::mutex mu_;
  std::shared_ptr<Watch> watch_;
  std::chrono::steady_clock::time_point lastRead_ = std::chrono::steady_clock::now();
};

/// Makes the connection made with these options run its socket on loop: the client starts no
/// read thread and no flusher, and never writes the socket on a publishing thread; a publish
/// appends to the client's buffer and asks the loop for a write. One connection per loop.
natsStatus UseAsioEventLoop(natsOptions* options, AsioLoop& loop);

}  // namespace cluster::detail
