#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "load/Histogram.h"

namespace bench::load {

/// The counters of one flow of frames (relay or fanout), kept per I/O thread so
/// that recording a frame never bounces a cache line between threads.
class Meter {
 public:
  Meter();

  /// A frame left the client.
  void Sent();
  /// A frame arrived `latencyNs` after it was sent; counted in the figures only while measuring.
  /// `crossed`: it went from one node to another on its way.
  void Received(std::uint64_t latencyNs, bool crossed = false);
  /// `count` frames came due while their page had as many out as it may: never sent.
  /// Counted only while measuring.
  void Skipped(std::uint64_t count);
  /// Whether arrivals count in the figures now.
  void Measure(bool on) { measuring_.store(on, std::memory_order_relaxed); }

  struct Totals {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t measured = 0;  ///< arrivals while measuring
    std::uint64_t measuredCrossing = 0;  ///< of them, those that crossed between nodes
    std::uint64_t skipped = 0;           ///< frames not sent while measuring (a paced page's window was full)
    std::shared_ptr<Histogram> latency;
  };
  /// Sums every thread's counters; the histogram covers the measured arrivals.
  Totals Collect() const;

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> crossed{0};  ///< measured arrivals that crossed between nodes
    std::atomic<std::uint64_t> skipped{0};
    Histogram latency;
  };
  static constexpr std::size_t slotCount = 64;

  Slot& mine();

  std::unique_ptr<std::array<Slot, slotCount>> slots_;
  std::atomic<bool> measuring_{false};
};

}  // namespace bench::load
