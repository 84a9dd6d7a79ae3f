#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "modules/cluster/Sequencer.h"

namespace cluster {

/// The node's open outcomes: every crossing send awaiting its 503 or a barrier, and every probe
/// awaiting its answer, by the seq its reply subject carries. Bounded: past max_unresolved a
/// new one is refused, and the caller fails the send as it fails a write. Safe to use from any
/// thread (the I/O threads open entries, the delivery threads resolve them).
///
/// A barrier resolves the sends published before it, not the seqs below it: two threads may
/// publish their seqs out of order, so each publish takes a place in publish order
/// (Published), and a barrier carries the place reached when it was published (BarrierMark).
/// The engine sends a publish's 503 before it reads the next publish of the same connection,
/// so a send resolved by a barrier has no 503 coming; one that still comes is counted.
class PendingTable {
 public:
  explicit PendingTable(std::size_t maxUnresolved) : max_(maxUnresolved) {}

  /// Who an outcome belongs to (a connection's id) and the seq of its slot.
  struct Resolved {
    std::uint64_t owner;
    std::uint64_t seq;
    bool operator==(const Resolved&) const = default;
  };

  /// A new entry and its seq (increasing across the node); nullopt past max_unresolved. For one
  /// owner, Open and Published run in order on one thread.
  std::optional<std::uint64_t> Open(std::uint64_t owner, SlotKind kind);
  /// The publish of send seq went out: a barrier published from now on resolves it. A send that
  /// went out in the same engine message as an earlier one (a batch for one key) names that
  /// one, the message's leader: the message's 503 names only the leader, and bounces them all.
  void Published(std::uint64_t seq, std::uint64_t leader = 0);
  /// The publish was refused (link down or full), or the probe was given up: the entry goes.
  void Cancel(std::uint64_t seq);
  /// Just before publishing a barrier: the mark it carries.
  std::uint64_t BarrierMark();

  /// The 503 of send seq: its entry and those of the sends that went out in its message, taken,
  /// in the order they were sent. Empty, counted as late, when a barrier resolved it already or
  /// there is no such send.
  std::vector<Resolved> Bounce(std::uint64_t seq);
  /// The answer to, or the time-out of, probe seq: its entry, taken; nullopt when gone already.
  std::optional<Resolved> Answer(std::uint64_t seq);
  /// The barrier with that mark arrived: every send published before it was delivered. For each
  /// owner, the highest seq resolved (what its Sequencer::Barrier takes), in no fixed order.
  std::vector<Resolved> BarrierArrived(std::uint64_t mark);

  std::size_t Unresolved() const;
  /// Sends published and still open: what a barrier published now would resolve.
  std::size_t AwaitingBarrier() const;
  std::uint64_t LateBounces() const;

 private:
  struct Entry {
    std::uint64_t owner;
    SlotKind kind;
    std::uint64_t place = 0;  ///< in publish order; 0 until published
    std::vector<std::uint64_t> followers = {};  ///< sends published in this one's message
  };

  std::optional<Resolved> take(std::uint64_t seq, SlotKind kind);
  std::optional<Resolved> takeLocked(std::uint64_t seq, SlotKind kind);

  const std::size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::map<std::uint64_t, std::uint64_t> byPlace_;  ///< place -> seq, sends published and open
  std::uint64_t nextSeq_ = 1;
  std::uint64_t places_ = 0;
  std::uint64_t late_ = 0;
};

}  // namespace cluster
