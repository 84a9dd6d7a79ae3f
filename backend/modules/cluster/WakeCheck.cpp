/*
 * Detects a long silence by comparing the clock with a stamp that Tick renews only while awake,
 * and gives Woken to a single caller until Handled clears the state.
 */
#include "modules/cluster/WakeCheck.h"

namespace cluster {

WakeCheck::WakeCheck(Clock::duration gap, Clock::time_point now)
    : gap_(std::chrono::duration_cast<Clock::duration>(gap).count()), stamp_(count(now)) {}

WakeCheck::Verdict WakeCheck::Check(Clock::time_point now) {
  if (waking_.load(std::memory_order_acquire)) return Verdict::Waking;
  if (count(now) - stamp_.load(std::memory_order_relaxed) <= gap_) return Verdict::Awake;
  bool expected = false;
  return waking_.compare_exchange_strong(expected, true, std::memory_order_acq_rel) ? Verdict::Woken
                                                                                     : Verdict::Waking;
}

WakeCheck::Verdict WakeCheck::Tick(Clock::time_point now) {
  const Verdict verdict = Check(now);
  if (verdict == Verdict::Awake) stamp_.store(count(now), std::memory_order_relaxed);
  return verdict;
}

void WakeCheck::Handled(Clock::time_point now) {
  // The stamp goes first: a thread that then reads waking_ as false also sees the new stamp, and
  // cannot take the old gap for another sleep.
  stamp_.store(count(now), std::memory_order_relaxed);
  waking_.store(false, std::memory_order_release);
}

}  // namespace cluster
