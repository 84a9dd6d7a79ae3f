/*
 * Hands out stamps that keep rising even when the wall clock stalls or steps back, and decides
 * which of two claims wins. Now and Observe share the last milliseconds and counter under one
 * mutex: Observe raises the pair to a peer's later stamp, so the next Now comes out after it.
 */
#include "modules/cluster/HybridClock.h"

#include <chrono>
#include <limits>

namespace cluster {
namespace {

std::int64_t systemWallMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

HybridClock::HybridClock(std::string node, WallClock wall)
    : node_(std::move(node)), wall_(wall ? std::move(wall) : WallClock(systemWallMs)) {}

Stamp HybridClock::Now() {
  const std::int64_t wall = wall_();
  std::lock_guard lock(mu_);
  if (wall > lastMs_) {
    lastMs_ = wall;
    lastCounter_ = 0;
  } else if (lastCounter_ == std::numeric_limits<std::uint32_t>::max()) {
    // Four billion stamps in one millisecond: borrow the next millisecond rather than wrap.
    ++lastMs_;
    lastCounter_ = 0;
  } else {
    // With 1000 ms and counter 3 stored, a wall reading of 990 or 1000 gives 1000 and 4.
    ++lastCounter_;
  }
  return Stamp{lastMs_, lastCounter_, node_};
}

std::int64_t HybridClock::Observe(const Stamp& seen) {
  const std::int64_t wall = wall_();
  std::lock_guard lock(mu_);
  if (seen.wallMs > lastMs_ || (seen.wallMs == lastMs_ && seen.counter > lastCounter_)) {
    lastMs_ = seen.wallMs;
    lastCounter_ = seen.counter;
  }
  return seen.wallMs - wall;
}

ClaimDecision Decide(const Stamp& local, const Stamp& claim) {
  if (claim.node == local.node) return ClaimDecision::Ignore;
  return claim > local ? ClaimDecision::Yield : ClaimDecision::Reclaim;
}

}  // namespace cluster
