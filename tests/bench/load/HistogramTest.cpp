#include "load/Histogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace bench::load {
namespace {

// The histogram is large (some 20 KiB): one on the heap per case.
std::unique_ptr<Histogram> recorded(std::initializer_list<std::uint64_t> values) {
  auto h = std::make_unique<Histogram>();
  for (std::uint64_t v : values) h->Record(v);
  return h;
}

std::unique_ptr<Histogram> oneToN(std::uint64_t n) {
  auto h = std::make_unique<Histogram>();
  for (std::uint64_t v = 1; v <= n; ++v) h->Record(v);
  return h;
}

// ---- bucket edges ---------------------------------------------------------------

// A value is reported as the upper edge of its bucket (exclusive from 64 ns on), unless the
// largest value recorded is smaller; the largest value the buckets cover, recorded beside
// it, keeps that bound from hiding the edge.
struct EdgeCase {
  std::uint64_t value;
  std::uint64_t reported;
};

class BucketEdge : public testing::TestWithParam<EdgeCase> {};

TEST_P(BucketEdge, ReportsTheUpperEdgeOfTheValuesBucket) {
  const auto [value, reported] = GetParam();
  const auto h = recorded({value, (std::uint64_t{1} << 45) - 1});
  EXPECT_EQ(h->ValueAt(0.5), reported) << value;
  // Never below the value, and within 2 % above it (1 ns for the smallest).
  EXPECT_GE(h->ValueAt(0.5), value);
  EXPECT_LE(h->ValueAt(0.5), value + value / 50 + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Histogram, BucketEdge,
    testing::Values(
        // Below 64 ns every nanosecond is a bucket of its own.
        EdgeCase{0, 0}, EdgeCase{1, 1}, EdgeCase{63, 63},
        // From 64 on, 64 buckets per power of two: 1 ns wide up to 128, then 2, 4, ...
        EdgeCase{64, 65}, EdgeCase{65, 66}, EdgeCase{127, 128},
        EdgeCase{128, 130}, EdgeCase{129, 130}, EdgeCase{130, 132},
        EdgeCase{255, 256}, EdgeCase{256, 260},
        EdgeCase{1'000, 1'008}, EdgeCase{1'000'000, 1'007'616},
        // A second, and the last power of two that the buckets cover (2^44 to 2^45 ns).
        EdgeCase{1'000'000'000, 1'006'632'960}, EdgeCase{std::uint64_t{1} << 44, std::uint64_t{65} << 38}));

TEST(Histogram, ValuesOfOneBucketAreCountedTogetherAndNeighboursApart) {
  // 128 and 129 share a bucket; 130 starts the next.
  const auto h = recorded({128, 129, 130, 1u << 20});
  EXPECT_EQ(h->ValueAt(0.25), 130u);
  EXPECT_EQ(h->ValueAt(0.5), 130u);
  EXPECT_EQ(h->ValueAt(0.75), 132u);
}

// ---- percentiles ----------------------------------------------------------------

struct QuantileCase {
  std::uint64_t n;  ///< 1..n recorded once each
  double q;
  std::uint64_t expected;
};

class Quantile : public testing::TestWithParam<QuantileCase> {};

TEST_P(Quantile, IsTheEdgeOfTheBucketHoldingTheRankCappedByTheMax) {
  const auto [n, q, expected] = GetParam();
  EXPECT_EQ(oneToN(n)->ValueAt(q), expected) << "n=" << n << " q=" << q;
}

INSTANTIATE_TEST_SUITE_P(
    Histogram, Quantile,
    testing::Values(
        // Exact buckets below 64: the rank itself (rank = ceil(q * count), at least 1); from 64
        // on a bucket's edge is one past its values.
        QuantileCase{100, 0.5, 50}, QuantileCase{100, 0.63, 63}, QuantileCase{100, 0.7, 71}, QuantileCase{100, 0.99, 100},
        QuantileCase{100, 1.0, 100},
        QuantileCase{100, 0.0, 1}, QuantileCase{100, 0.001, 1}, QuantileCase{100, 0.991, 100},
        // Out-of-range quantiles are clamped.
        QuantileCase{100, -1.0, 1}, QuantileCase{100, 2.0, 100},
        // Wider buckets: rank 500 lies in [500, 504), rank 990 in [984, 992), and the top
        // bucket's edge (1,000) meets the max.
        QuantileCase{1000, 0.5, 504}, QuantileCase{1000, 0.99, 992}, QuantileCase{1000, 0.999, 1000},
        QuantileCase{1000, 1.0, 1000}));

TEST(Histogram, TheMaxCapsTheTopBucketsEdge) {
  // 1,000 falls in [1,000, 1,008): the edge would overstate the largest value.
  const auto h = recorded({10, 1'000});
  EXPECT_EQ(h->ValueAt(1.0), 1'000u);
  EXPECT_EQ(h->Max(), 1'000u);
}

TEST(Histogram, AnEmptyOneReportsZero) {
  const auto h = recorded({});
  EXPECT_EQ(h->Count(), 0u);
  EXPECT_EQ(h->ValueAt(0.5), 0u);
  EXPECT_EQ(h->ValueAt(0.99), 0u);
  EXPECT_EQ(h->Max(), 0u);
}

TEST(Histogram, AddingOthersGivesWhatRecordingAllInOneWould) {
  // The store probe merges one histogram per client thread.
  const auto a = recorded({5, 70, 900, 30'000});
  const auto b = recorded({6, 71, 1'000'000});
  const auto all = recorded({5, 70, 900, 30'000, 6, 71, 1'000'000});
  Histogram merged;
  merged.Add(*a);
  merged.Add(*b);
  EXPECT_EQ(merged.Count(), all->Count());
  EXPECT_EQ(merged.Max(), 1'000'000u);
  for (double q : {0.0, 0.2, 0.5, 0.75, 0.9, 0.99, 1.0}) EXPECT_EQ(merged.ValueAt(q), all->ValueAt(q)) << q;
}

}  // namespace
}  // namespace bench::load
