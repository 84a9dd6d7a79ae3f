#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace bench::load {

/// Latencies in nanoseconds, log-linear buckets (64 per power of two, under 2 % error),
/// so recording is one add and the size is fixed. Written by one thread, read by any.
class Histogram {
 public:
  /// Counts one value. Only the owning thread calls it.
  void Record(std::uint64_t ns);
  /// Adds another histogram's counts into this one.
  void Add(const Histogram& other);
  std::uint64_t Count() const;
  /// The value at quantile q (0..1): the upper edge of the bucket that holds it.
  std::uint64_t ValueAt(double q) const;
  std::uint64_t Max() const;

 private:
  static constexpr unsigned subBits = 6;
  static constexpr std::size_t maxExponent = 44;  // about 4.9 hours in ns
  static constexpr std::size_t bucketCount = (maxExponent - subBits + 2) << subBits;

  static std::size_t bucketOf(std::uint64_t ns);
  static std::uint64_t upperEdge(std::size_t bucket);

  std::array<std::atomic<std::uint64_t>, bucketCount> buckets_{};
  std::atomic<std::uint64_t> max_{0};
};

}  // namespace bench::load
