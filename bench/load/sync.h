#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace bench::load {

using Clock = std::chrono::steady_clock;

/// Nanoseconds on the steady clock: the send time that frames carry.
std::uint64_t NowNs();

/// A flag with one waiter at a time: Set from any thread, Wait with a time limit.
class Event {
 public:
  explicit Event(boost::asio::io_context& io);
  /// Wakes the waiter, or the next one if nobody waits.
  void Set();
  /// True when Set came before the time limit; consumes it.
  boost::asio::awaitable<bool> Wait(Clock::duration limit);

 private:
  struct State;
  static boost::asio::awaitable<bool> waitOnStrand(std::shared_ptr<State> s, Clock::duration limit);
  std::shared_ptr<State> state_;
};

/// Waits on the I/O threads for `duration` (the coordinator never sleeps a thread).
boost::asio::awaitable<void> Pause(Clock::duration duration);

/// Runs a coroutine on `io` and blocks the calling (non-I/O) thread until it is done.
template <class T>
T RunOnIo(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(io, std::move(work), boost::asio::use_future).get();
}

}  // namespace bench::load
