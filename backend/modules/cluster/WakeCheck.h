#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace cluster {

/// Whether this process has just woken from a sleep (SIGSTOP, a swap storm) long enough for its
/// peers to have given it up and sent its pages' disconnection notices. Asked before anything
/// the node held is delivered or routed, on whatever thread is about to do it, so that no thread
/// acts on what waited through the sleep: the first to see the gap starts the woken node's
/// handling, and until that is done every check says so.
///
/// A short timer of the link thread stamps the time; a check is one read of the clock (the
/// caller's) and a compare with the stamp. Safe to use from any thread.
class WakeCheck {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Verdict {
    Awake,   ///< go on
    Woken,   ///< this caller saw the gap first: it starts the handling, and delivers nothing
    Waking,  ///< the handling is under way: deliver and route nothing
  };

  /// gap: a silence longer than this is a sleep (the time the peers wait before speaking for
  /// this node, less what they may have heard last).
  WakeCheck(Clock::duration gap, Clock::time_point now);

  /// The link thread's timer (the one thread that stamps): the process ran just now, unless it
  /// has just woken.
  Verdict Tick(Clock::time_point now);
  /// Any thread, before it delivers or routes.
  Verdict Check(Clock::time_point now);
  /// The link thread: the woken node's handling is done; what comes from now on is new.
  void Handled(Clock::time_point now);

 private:
  static std::int64_t count(Clock::time_point t) { return t.time_since_epoch().count(); }

  const std::int64_t gap_;
  std::atomic<std::int64_t> stamp_;
  std::atomic<bool> waking_{false};
};

}  // namespace cluster
