#include "modules/cluster/LinkHealth.h"

#include <algorithm>

namespace cluster {

LinkHealth::LinkHealth(Clock::duration fenceAfter, Clock::duration tick, Clock::time_point now)
    : fenceAfter_(fenceAfter), tick_(tick), lastAnswer_(now), lastTick_(now) {}

LinkHealth::Change LinkHealth::Tick(Clock::time_point now, Clock::time_point lastAnswer) {
  const bool late = now - lastTick_ > 2 * tick_;
  lastTick_ = now;
  lastAnswer_ = std::max(lastAnswer_, lastAnswer);
  const auto quiet = now - lastAnswer_;
  if (state_ == State::Fenced) {
    if (!up_ || lastAnswer_ <= fencedAt_) return Change::None;
    state_ = State::Serving;
    return Change::Unfence;
  }
  // After a stall of this thread the socket may hold answers not read yet: look again next tick.
  if (quiet > fenceAfter_ && !late) {
    state_ = State::Fenced;
    fencedAt_ = now;
    return Change::Fence;
  }
  // Quiet for a quarter of fence_after: asked for an echo, the engine answers long before the fence.
  if (up_) state_ = quiet * 4 > fenceAfter_ ? State::Silent : State::Serving;
  return Change::None;
}

void LinkHealth::Disconnected() {
  up_ = false;
  if (state_ != State::Fenced) state_ = State::Down;
}

LinkHealth::Change LinkHealth::Reconnected(Clock::time_point now) {
  up_ = true;
  lastAnswer_ = std::max(lastAnswer_, now);
  const bool wasFenced = state_ == State::Fenced;
  state_ = State::Serving;
  return wasFenced ? Change::Unfence : Change::None;
}

bool LinkHealth::WantsEcho(Clock::time_point now) {
  if (state_ != State::Silent || now - lastEcho_ < fenceAfter_ / 4) return false;
  lastEcho_ = now;
  return true;
}

}  // namespace cluster
