#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace cluster {

/// A hybrid logical clock stamp: wall milliseconds, a counter for events within one of them,
/// and the node that made it. Stamps order by all three in that order, so two nodes' stamps
/// never tie.
struct Stamp {
  std::int64_t wallMs = 0;
  std::uint32_t counter = 0;
  std::string node;

  auto operator<=>(const Stamp&) const = default;
  bool operator==(const Stamp&) const = default;
};

/// The node's hybrid logical clock: each stamp it gives is later than every stamp it gave or
/// saw before, and close to the wall clock while the nodes' clocks agree. Two attaches further
/// apart than a heartbeat are ordered right whatever the skew, because each heartbeat raises the
/// receiver's clock past the sender's. Safe to use from any thread.
class HybridClock {
 public:
  using WallClock = std::function<std::int64_t()>;  ///< milliseconds since the epoch

  /// node must be a valid node name; the wall clock is the system's unless one is given.
  explicit HybridClock(std::string node, WallClock wall = {});

  /// A new stamp, later than every one given or observed so far.
  Stamp Now();
  /// Raises the clock past a stamp seen in a claim or a heartbeat. Returns how far the stamp's
  /// wall time is ahead of this node's wall clock, in milliseconds (negative when behind): the
  /// peer's skew as far as one message can tell.
  std::int64_t Observe(const Stamp& seen);

  const std::string& Node() const { return node_; }

 private:
  const std::string node_;
  const WallClock wall_;
  std::mutex mu_;
  std::int64_t lastMs_ = 0;
  std::uint32_t lastCounter_ = 0;
};

/// What a holder does with a claim on a key it holds.
enum class ClaimDecision {
  Yield,    ///< the claim is newer: let the key go, silently
  Reclaim,  ///< ours is newer: publish our claim again
  Ignore,   ///< our own claim (the engine echoes it to our own subscription)
};

/// The holder's decision, given the stamp of its own attach and the claim's.
ClaimDecision Decide(const Stamp& local, const Stamp& claim);

}  // namespace cluster
