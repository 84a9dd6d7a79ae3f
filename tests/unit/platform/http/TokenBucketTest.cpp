#include "platform/http/TokenBucket.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using http::TokenBucket;
using namespace std::chrono_literals;

struct Step {
  std::chrono::milliseconds at;  // since the bucket was made
  double cost;
  bool taken;
};

struct BucketCase {
  const char* name;
  double rate, burst;
  std::vector<Step> steps;
};

void PrintTo(const BucketCase& c, std::ostream* os) { *os << c.name; }

class Bucket : public ::testing::TestWithParam<BucketCase> {};

TEST_P(Bucket, TakesWhatTheRateAndBurstAllow) {
  const BucketCase& c = GetParam();
  const auto start = TokenBucket::Clock::now();
  TokenBucket bucket(c.rate, c.burst, start);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    EXPECT_EQ(bucket.Take(s.cost, start + s.at), s.taken) << c.name << ", step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Bucket,
    ::testing::Values(
        // 10 a second, a burst of 20: the burst at once, then nothing until it refills.
        BucketCase{"burst then dry", 10, 20, {{0ms, 20, true}, {0ms, 1, false}, {100ms, 1, true}, {100ms, 1, false}}},
        // Steady at the rate: never dry, however long it lasts.
        BucketCase{"steady at the rate",
                   10,
                   20,
                   {{0ms, 20, true}, {1000ms, 10, true}, {2000ms, 10, true}, {3000ms, 10, true}, {3000ms, 1, false}}},
        // Idle time refills to the burst, never past it.
        BucketCase{"refill stops at the burst", 10, 20, {{0ms, 20, true}, {60000ms, 20, true}, {60000ms, 1, false}}},
        // A refused take spends nothing: a smaller one still fits.
        BucketCase{"refused take spends nothing", 10, 20, {{0ms, 15, true}, {0ms, 10, false}, {0ms, 5, true}}},
        // Above the rate, dry once the burst is spent: 12 a second against 10 runs 2 a second
        // into a burst of 20 (8 left after the first take): dry at the sixth.
        BucketCase{"above the rate lasts burst over excess",
                   10,
                   20,
                   {{0ms, 12, true},
                    {1000ms, 12, true},
                    {2000ms, 12, true},
                    {3000ms, 12, true},
                    {4000ms, 12, true},
                    {5000ms, 12, false}}},
        // A clock that steps back refills nothing.
        BucketCase{"no refill backwards", 10, 20, {{1000ms, 20, true}, {500ms, 1, false}}},
        // A rate of 0 is no limit.
        BucketCase{"unlimited", 0, 0, {{0ms, 1e12, true}, {0ms, 1e12, true}}}));

}  // namespace
