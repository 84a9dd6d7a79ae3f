#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

namespace http {

/// What each sender has queued on one connection and the socket has not yet taken whole, so that
/// a page's share of another peer's queue counts that page's own frames alone, not whoever else
/// filled the queue. Frames are noted by where they end in the connection's byte stream (every
/// byte ever queued, counted from the first); the socket's progress releases them in order.
/// Not thread-safe: the connection's write lock guards it.
class QueueShares {
 public:
  /// The bytes `sender` (a connection's serial; 0 for senders that are no page) has queued that the socket has not taken whole.
  std::size_t Of(std::uint64_t sender) const;

  /// Notes a frame of `bytes` queued by `sender`, ending at stream offset `end`.
  void Add(std::uint64_t sender, std::size_t bytes, std::uint64_t end);

  /// The socket has taken the stream up to offset `taken`: frames wholly taken no longer count.
  void Taken(std::uint64_t taken);

  /// Forgets everything (the queue was dropped).
  void Clear();

 private:
  struct Frame {
    std::uint64_t sender;
    std::uint64_t end;
    std::size_t bytes;
  };
  // A few senders keep their entries at zero rather than free and remake a node per frame; a
  // map past that size drops entries as they empty.
  static constexpr std::size_t keptEmpty = 16;

  std::deque<Frame> frames_;  // oldest first
  std::unordered_map<std::uint64_t, std::size_t> bytes_;
};

}  // namespace http
