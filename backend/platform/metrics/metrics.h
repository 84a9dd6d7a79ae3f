#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

/// A count that only grows, bumped from any thread. Each thread adds to a shard of its own, so
/// counting every frame costs no contended cache line.
class Counter {
 public:
  void Add(std::uint64_t n = 1) { shards_[thisThreadShard()].value.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const;

 private:
  static constexpr std::size_t shardCount = 16;
  struct alignas(64) Shard {
    std::atomic<std::uint64_t> value{0};
  };
  static std::size_t thisThreadShard();
  std::array<Shard, shardCount> shards_;
};

/// Observations (durations in seconds) counted into fixed buckets, Prometheus style.
class Histogram {
 public:
  /// The buckets' upper bounds in seconds, ascending; +Inf is added.
  explicit Histogram(std::initializer_list<double> bounds);

  void Observe(double seconds);

  const std::vector<double>& Bounds() const { return bounds_; }
  /// Cumulative counts per bound, then the total count; and the sum of all observations.
  std::vector<std::uint64_t> CumulativeCounts() const;
  double Sum() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, +Inf last
  std::atomic<std::uint64_t> sumNanos_{0};
};

/// Bounds for the durations of store operations and sweeps: 100 us to 30 s.
std::initializer_list<double> DurationBuckets();

/// Label name and value pairs of one sample.
using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

/// Appends "# HELP" and "# TYPE" for a family (type: counter, gauge, histogram).
void WriteFamily(std::string& out, std::string_view name, std::string_view type, std::string_view help);

/// Appends one sample line: name{labels} value.
void WriteSample(std::string& out, std::string_view name, const Labels& labels, double value);

/// Appends the _bucket, _sum and _count samples of a histogram.
void WriteHistogram(std::string& out, std::string_view name, const Labels& labels, const Histogram& h);

}  // namespace metrics
