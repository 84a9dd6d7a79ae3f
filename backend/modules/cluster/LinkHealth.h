#pragma once

#include <chrono>

namespace cluster {

/// What the link thread knows of the engine's health, and the one place where it changes: the
/// library's word on the link (up or down), when the engine last answered (any read on its
/// socket: the node's own heartbeat comes back every heartbeat, the library's pongs, frames),
/// and the fence. A node is fenced once the engine has not answered for fence_after, whether or
/// not the library has dropped the link yet (it does so only after two missed pings), and
/// serves again as soon as the engine answers again: reconnected, or answering once more on the
/// same connection.
///
/// Used on the link thread only: its events and a short timer's ticks come in, and each answers
/// what the node must do.
class LinkHealth {
 public:
  using Clock = std::chrono::steady_clock;

  enum class State {
    Serving,  ///< up, and the engine answered lately
    Silent,   ///< up, but quiet for a quarter of fence_after: the node asks the engine for an echo
    Down,     ///< the library lost the link and reconnects; not yet silent for fence_after
    Fenced,   ///< no answer for fence_after: every connection closed, /ws refused
  };
  enum class Change { None, Fence, Unfence };

  /// tick: the timer's period; a tick that comes more than twice as late shows the link thread
  /// itself did not run, and reads that waited meanwhile are not counted as silence.
  LinkHealth(Clock::duration fenceAfter, Clock::duration tick, Clock::time_point now);

  /// A tick of the timer; lastAnswer is the time of the engine's last answer as the socket saw it.
  Change Tick(Clock::time_point now, Clock::time_point lastAnswer);
  /// The library dropped the link.
  void Disconnected();
  /// The library is connected again: its handshake was an answer.
  Change Reconnected(Clock::time_point now);
  /// After a Tick: whether the node should publish something that comes back to it, so that a
  /// quiet link shows whether the engine still answers. Once per quarter of fence_after at most.
  bool WantsEcho(Clock::time_point now);

  State Now() const { return state_; }
  bool Up() const { return up_; }
  bool Fenced() const { return state_ == State::Fenced; }

 private:
  const Clock::duration fenceAfter_, tick_;
  State state_ = State::Serving;
  bool up_ = true;
  Clock::time_point lastAnswer_, lastTick_, fencedAt_, lastEcho_{};
};

}  // namespace cluster
