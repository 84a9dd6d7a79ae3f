#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace cluster {

/// What waits for an open outcome: a crossing send, which may bounce, or a probe, which is
/// answered or times out.
enum class SlotKind { Send, Probe };

/// Keeps what goes back to one sender in the order of the sender's frames when some of those
/// frames crossed to other nodes. An output (a reply, a 12, a 14, a missing-page notice, a log
/// line) waits behind every earlier slot of the same connection whose outcome is still open.
/// A send's slot closes at its 503 (with the bounce's output) or at the first barrier that
/// followed it (delivered: no output); a probe's closes at its answer or its time-out, never at
/// a barrier. One per connection, used on that connection's own thread only.
///
/// Every call returns the outputs it made releasable, in the order they must be carried out.
class Sequencer {
 public:
  using Output = std::function<void()>;

  /// A slot for the sender's frame seq. A connection's seqs increase; a seq not above the last
  /// one opened is refused (false), as it would break the barriers' "up to".
  bool Open(std::uint64_t seq, SlotKind kind = SlotKind::Send);
  /// An output of the sender's latest frame: at once when nothing is open ahead of it.
  std::vector<Output> Emit(Output output);
  /// The 503 of the send seq: its slot closes with the bounce's output. A 503 for a slot that is
  /// not open (a barrier closed it already, or it never was a send) is counted, not applied.
  std::vector<Output> Bounce(std::uint64_t seq, Output output);
  /// The probe seq's answer or time-out: its slot closes with that output. Counted, not
  /// applied, for a slot that is not an open probe.
  std::vector<Output> Answer(std::uint64_t seq, Output output);
  /// A barrier that followed the sends up to upToSeq: those still open were delivered.
  std::vector<Output> Barrier(std::uint64_t upToSeq);

  /// Slots still open.
  std::size_t OpenSlots() const { return open_; }
  /// Bounces and answers that came for no open slot of their kind.
  std::uint64_t Late() const { return late_; }

 private:
  struct Item {
    bool slot = false;
    SlotKind kind = SlotKind::Send;
    bool closed = false;
    std::uint64_t seq = 0;
    Output output;  ///< an output, or a closed slot's outcome (may be empty)
  };

  std::vector<Output> close(std::uint64_t seq, SlotKind kind, Output output);
  std::vector<Output> release();

  std::deque<Item> items_;
  std::size_t open_ = 0;
  std::uint64_t lastSeq_ = 0;
  bool any_ = false;
  std::uint64_t late_ = 0;
};

}  // namespace cluster
