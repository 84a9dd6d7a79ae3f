#pragma once

#include <cstdint>

namespace cluster {

/// When the node publishes its next barrier: the message to its own inbox whose arrival shows
/// every crossing send published before it delivered. At most one is in flight; one goes at once
/// when an output waits for it, else after barrier_interval while sends are open. Each event
/// answers what to do now; the caller carries it out (arms the timer, or publishes the barrier
/// and then reports Published or Refused). Whatever happened before, a send published while the
/// link serves leads to a barrier, so no send stays without an outcome: a barrier lost with the
/// link is forgotten at the drop, one that never came back on a live link is sent again once it
/// is overdue.
///
/// Used on the link thread only.
class BarrierSchedule {
 public:
  enum class Do {
    Nothing,
    ArmTimer,    ///< (re)start the timer: barrier_interval from now, TimerFired then
    PublishNow,  ///< publish a barrier now, then report Published or Refused
  };

  /// overdueTicks: timer ticks after which a barrier in flight counts as lost and goes again.
  explicit BarrierSchedule(unsigned overdueTicks) : overdueTicks_(overdueTicks < 1 ? 1 : overdueTicks) {}

  /// Crossing sends went out; `open` says whether any published send awaits its outcome.
  Do SendPublished(bool open);
  /// An output waits behind open sends: it should not wait for the interval.
  Do OutputUrged(bool open);
  /// The timer asked for earlier has run out.
  Do TimerFired(bool open);
  /// The barrier asked for went out with this mark.
  Do Published(std::uint64_t mark);
  /// The barrier asked for could not go (the link refused it).
  Do Refused();
  /// A barrier with this mark came back; `open` as above, after it resolved what it shows.
  Do Arrived(std::uint64_t mark, bool open);
  /// The link dropped: a barrier in flight will not come back, and none can go until it returns.
  void LinkDown();
  /// The link is back.
  Do LinkBack(bool open);

  /// Whether a barrier is out and not back.
  bool InFlight() const { return phase_ == Phase::InFlight; }

 private:
  enum class Phase {
    Idle,      ///< nothing open, or nothing published yet
    Armed,     ///< the timer runs; at its end a barrier goes
    InFlight,  ///< a barrier is out
    Down,      ///< the link is down: nothing goes until it is back
  };

  const unsigned overdueTicks_;
  Phase phase_ = Phase::Idle;
  bool urged_ = false;            ///< an output waits: the next barrier goes without waiting
  std::uint64_t inFlightMark_ = 0;
  unsigned ticksInFlight_ = 0;
};

}  // namespace cluster
