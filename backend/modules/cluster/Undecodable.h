#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/errors/Error.h"

namespace cluster {

/// Where a message from the engine arrived.
enum class ArrivedOn : std::uint8_t { Page, Server, Inbox, Heartbeat };

/// The messages from the engine that a node dropped because they did not decode, or meant
/// nothing where they arrived: counted by where, and reported with a warning at most once per
/// interval, the first of a quiet spell at once; each warning says how many were dropped since
/// the one before, and why the last was. So a flood of them costs the log one line a second.
/// Any thread, without a lock.
class Undecodable {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Undecodable(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  /// Counts one dropped message. Returns the number the warning it wrote reported (this one
  /// included), or 0 when no warning was due.
  std::uint64_t Note(ArrivedOn on, const errors::Error& why, Clock::time_point now = Clock::now());

  std::uint64_t Count(ArrivedOn on) const { return counts_[static_cast<std::size_t>(on)].load(); }

  /// Appends relay_cluster_undecodable_total{on} in the Prometheus text format.
  void WriteMetrics(std::string& out) const;

 private:
  const Clock::duration interval_;
  std::atomic<std::uint64_t> counts_[4] = {};
  std::atomic<std::uint64_t> unreported_{0};
  std::atomic<Clock::rep> lastWarning_{0};  ///< 0: never
};

}  // namespace cluster
