#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace bench::baseline {

/// A connection's outgoing messages: any thread adds, the connection's own thread
/// takes them one at a time for its single write in flight. The lock is held only to
/// move a message in or out, so an adder never waits on the network.
class OutQueue {
 public:
  /// `limitBytes`: the most that may wait unwritten; an add beyond it overflows.
  explicit OutQueue(std::size_t limitBytes) : limit_(limitBytes) {}

  enum class Added {
    Queued,    ///< the writer is busy and will get to it
    Started,   ///< the queue was idle: the caller must start the writer on the owning thread
    Overflow,  ///< over the limit: the queue is now closed and empty, the connection must go
    Closed,    ///< the connection is going; the message is dropped
  };
  Added Add(std::string message);

  /// The next message for the writer; empty when there is none (the writer goes idle
  /// and the next add starts it again) or the queue is closed.
  std::optional<std::string> Next();

  /// Drops whatever waits; later adds are refused.
  void Close();

 private:
  std::mutex mu_;
  std::deque<std::string> messages_;
  std::size_t bytes_ = 0;
  const std::size_t limit_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace bench::baseline
