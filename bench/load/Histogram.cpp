/*
 * Sorts latencies into log-linear buckets and reads quantiles back from the counts. Recording maps
 * a value to a bucket index; a quantile walks the buckets in order and maps the index back to a
 * value, so the two mappings must change together. No total is kept: it is summed from the buckets
 * on demand.
 */
#include "load/Histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace bench::load {

namespace {

// A single writer needs no read-modify-write instruction: a relaxed load and store
// keep readers on other threads well-defined without the cost of a locked add.
void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

}  // namespace

// Above 63, the top bit picks a group of 64 buckets and the next six bits the place in it: 1000
// has exponent 9 and sub 125 & 63 = 61, so bucket (4 << 6) + 61 = 317.
std::size_t Histogram::bucketOf(std::uint64_t ns) {
  if (ns < (1u << subBits)) return static_cast<std::size_t>(ns);
  const unsigned exponent = std::min<unsigned>(63 - std::countl_zero(ns), maxExponent);
  const std::uint64_t sub = (ns >> (exponent - subBits)) & ((1u << subBits) - 1);
  return std::min(bucketCount - 1, ((exponent - subBits + 1) << subBits) + static_cast<std::size_t>(sub));
}

std::uint64_t Histogram::upperEdge(std::size_t bucket) {
  // The first 64 buckets hold one value each, so their edge is exact. Later edges are one past the
  // bucket: 317 holds 1000 to 1007 and gives (64 + 61 + 1) << 3 = 1008.
  if (bucket < (1u << subBits)) return bucket;
  const std::size_t exponent = (bucket >> subBits) + subBits - 1;
  const std::uint64_t sub = bucket & ((1u << subBits) - 1);
  return ((std::uint64_t{1} << subBits) + sub + 1) << (exponent - subBits);
}

void Histogram::Record(std::uint64_t ns) {
  bump(buckets_[bucketOf(ns)]);
  if (ns > max_.load(std::memory_order_relaxed)) max_.store(ns, std::memory_order_relaxed);
}

void Histogram::Add(const Histogram& other) {
  for (std::size_t i = 0; i < bucketCount; ++i)
    buckets_[i].fetch_add(other.buckets_[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
  std::uint64_t m = other.max_.load(std::memory_order_relaxed);
  if (m > max_.load()) max_.store(m);
}

std::uint64_t Histogram::Count() const {
  std::uint64_t n = 0;
  for (const auto& b : buckets_) n += b.load(std::memory_order_relaxed);
  return n;
}

std::uint64_t Histogram::ValueAt(double q) const {
  const std::uint64_t total = Count();
  if (total == 0) return 0;
  const auto rank = static_cast<std::uint64_t>(std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(total)));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < bucketCount; ++i) {
    seen += buckets_[i].load(std::memory_order_relaxed);
    // Rank 0 (q = 0) is raised to 1, or an empty first bucket would already match. The cap keeps
    // an edge from exceeding the largest value: 1000 recorded alone yields 1000, not 1008.
    if (seen >= std::max<std::uint64_t>(rank, 1)) return std::min(upperEdge(i), Max());
  }
  return Max();
}

std::uint64_t Histogram::Max() const { return max_.load(std::memory_order_relaxed); }

}  // namespace bench::load
