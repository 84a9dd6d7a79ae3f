#include "modules/cluster/BarrierSchedule.h"

namespace cluster {

using Do = BarrierSchedule::Do;

Do BarrierSchedule::SendPublished(bool open) {
  if (phase_ != Phase::Idle || !open) return Do::Nothing;  // a barrier is due already, or none can go
  if (urged_) return Do::PublishNow;
  phase_ = Phase::Armed;
  return Do::ArmTimer;
}

Do BarrierSchedule::OutputUrged(bool open) {
  switch (phase_) {
    case Phase::Idle:
    case Phase::Armed:
      if (open) return Do::PublishNow;
      // What the output waits for is not published yet: the barrier goes as soon as it is.
      urged_ = true;
      return Do::Nothing;
    case Phase::InFlight:
    case Phase::Down:
      urged_ = true;
      return Do::Nothing;
  }
  return Do::Nothing;
}

Do BarrierSchedule::TimerFired(bool open) {
  switch (phase_) {
    case Phase::Armed:
      if (open) return Do::PublishNow;
      phase_ = Phase::Idle;
      return Do::Nothing;
    case Phase::InFlight:
      // Normally back long before its first tick; one that is overdue was lost on a live link
      // (a subscription dropping messages), and the sends behind it need another.
      if (++ticksInFlight_ >= overdueTicks_) return Do::PublishNow;
      return Do::ArmTimer;
    case Phase::Idle:
    case Phase::Down:
      return Do::Nothing;  // a timer of an earlier state
  }
  return Do::Nothing;
}

Do BarrierSchedule::Published(std::uint64_t mark) {
  phase_ = Phase::InFlight;
  inFlightMark_ = mark;
  ticksInFlight_ = 0;
  urged_ = false;
  return Do::ArmTimer;  // to notice one that never comes back
}

Do BarrierSchedule::Refused() {
  // Again after the interval: the link refused it for its bound of unsent bytes, or it is down
  // and its LinkDown is on the way.
  phase_ = Phase::Armed;
  return Do::ArmTimer;
}

Do BarrierSchedule::Arrived(std::uint64_t mark, bool open) {
  // Marks of successive barriers never go down: an older one is one given up for lost, or
  // one from before a drop. What it showed is resolved already; the schedule is not its.
  if (phase_ != Phase::InFlight || mark < inFlightMark_) return Do::Nothing;
  if (!open) {
    phase_ = Phase::Idle;
    urged_ = false;
    return Do::Nothing;
  }
  if (urged_) return Do::PublishNow;
  phase_ = Phase::Armed;
  return Do::ArmTimer;
}

void BarrierSchedule::LinkDown() {
  // Every send open at the drop is taken as delivered there, so nothing waits for a barrier.
  phase_ = Phase::Down;
  urged_ = false;
  ticksInFlight_ = 0;
}

Do BarrierSchedule::LinkBack(bool open) {
  if (phase_ != Phase::Down) return SendPublished(open);
  phase_ = Phase::Idle;
  return SendPublished(open);
}

}  // namespace cluster
