/*
 * Checks the stamps of cluster::HybridClock against a wall clock moved by hand, then how
 * cluster::Decide settles two claims by their stamps. A stamp orders by millisecond, then counter,
 * then node name. Now must exceed both the clock's earlier stamps and those passed to Observe,
 * even when the wall lags behind; Decide relies on that order to pick one winner.
 */
#include "modules/cluster/HybridClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

namespace {

using cluster::ClaimDecision;
using cluster::HybridClock;
using cluster::Stamp;

/// A wall clock the test moves by hand.
struct Wall {
  std::int64_t now = 1000;
  // The function captures this, so a Wall must outlive its clock and stay in place. The tests
  // declare it before the clock, so it is destroyed after it.
  HybridClock::WallClock fn() {
    return [this] { return now; };
  }
};

TEST(HybridClock, StampsFollowTheWallAndCountWithinAMillisecond) {
  Wall wall;
  HybridClock clock("a", wall.fn());
  EXPECT_EQ(clock.Now(), (Stamp{1000, 0, "a"}));
  EXPECT_EQ(clock.Now(), (Stamp{1000, 1, "a"}));
  wall.now = 1005;
  EXPECT_EQ(clock.Now(), (Stamp{1005, 0, "a"}));
}

TEST(HybridClock, AWallThatStepsBackDoesNotTakeStampsBack) {
  Wall wall;
  HybridClock clock("a", wall.fn());
  const Stamp before = clock.Now();
  wall.now = 10;  // NTP stepped the clock back
  // The wall reads 10, but the last stamp's 1000 is kept and the counter has to rise for this one
  // to be greater.
  const Stamp after = clock.Now();
  EXPECT_GT(after, before);
  EXPECT_EQ(after.wallMs, 1000);
}

// The point of the clock: a node whose wall is behind still stamps its attach after one it
// heard of, so the later attach wins on every node.
TEST(HybridClock, ObservingAPeerRaisesTheNextStampPastIt) {
  const struct {
    const char* label;
    Stamp seen;
    Stamp next;
    // The peer's millisecond minus the wall's 1000: 5000 gives 4000, 400 gives -600.
    std::int64_t skew;
  } cases[] = {
      {"peer ahead", {5000, 3, "b"}, {5000, 4, "a"}, 4000},
      {"peer same ms, higher counter", {1000, 7, "b"}, {1000, 8, "a"}, 0},
      {"peer behind", {400, 9, "b"}, {1000, 0, "a"}, -600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Wall wall;
    HybridClock clock("a", wall.fn());
    EXPECT_EQ(clock.Observe(c.seen), c.skew);
    const Stamp next = clock.Now();
    EXPECT_EQ(next, c.next);
    // Leaves the node out: a sorts before b, so the new stamp has to be ahead by millisecond or
    // counter, not by name.
    EXPECT_GT(std::pair(next.wallMs, next.counter), std::pair(c.seen.wallMs, c.seen.counter));
  }
}

TEST(HybridClock, ACounterAtItsEndBorrowsTheNextMillisecond) {
  Wall wall;
  HybridClock clock("a", wall.fn());
  // The counter is at the largest 32-bit value. Wrapping to 0 within millisecond 1000 would sort
  // below the observed stamp, so the next one moves to 1001.
  clock.Observe(Stamp{1000, 4294967295u, "b"});
  EXPECT_EQ(clock.Now(), (Stamp{1001, 0, "a"}));
}

TEST(HybridClock, StampsFromManyThreadsAreDistinctAndIncreasingPerThread) {
  HybridClock clock("a");
  constexpr int threads = 4, each = 5000;
  std::vector<std::vector<Stamp>> got(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      // Each thread appends only to its own vector, and got was sized beforehand, so the clock is
      // the only object they contend for.
      for (int i = 0; i < each; ++i) got[t].push_back(clock.Now());
    });
  for (auto& w : workers) w.join();
  std::vector<Stamp> all;
  for (const auto& g : got) {
    for (std::size_t i = 1; i < g.size(); ++i) ASSERT_LT(g[i - 1], g[i]);
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  // Sorting puts equal stamps side by side. All carry the same node name, so millisecond and
  // counter alone must tell them apart.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(ClaimDecision, NewerClaimWinsNodeNameBreaksTies) {
  // The name decides only when millisecond and counter are equal, so 1000/4/z loses to this stamp.
  // A claim under its own name b is ignored, whether equal or older.
  const Stamp local{1000, 5, "b"};
  const struct {
    const char* label;
    Stamp claim;
    ClaimDecision decision;
  } cases[] = {
      {"later millisecond", {1001, 0, "a"}, ClaimDecision::Yield},
      {"same ms, higher counter", {1000, 6, "a"}, ClaimDecision::Yield},
      {"same ms and counter, greater node", {1000, 5, "c"}, ClaimDecision::Yield},
      {"same ms and counter, smaller node", {1000, 5, "a"}, ClaimDecision::Reclaim},
      {"same ms, lower counter", {1000, 4, "z"}, ClaimDecision::Reclaim},
      {"earlier millisecond", {999, 99, "z"}, ClaimDecision::Reclaim},
      {"our own claim echoed", {1000, 5, "b"}, ClaimDecision::Ignore},
      {"an older claim of ours", {900, 0, "b"}, ClaimDecision::Ignore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(cluster::Decide(local, c.claim), c.decision);
  }
}

// Two holders each decide on the other's claim: exactly one yields, whatever the stamps.
TEST(ClaimDecision, TwoHoldersNeverBothKeepOrBothYield) {
  const Stamp stamps[] = {{1000, 0, "a"}, {1000, 0, "b"}, {1000, 1, "a"}, {999, 7, "b"}, {2000, 0, "a"}};
  for (const auto& x : stamps)
    for (const auto& y : stamps) {
      // Two claims of one node aren't a conflict between holders. Of 1000/0/a and 1000/0/b, a must
      // yield and b must not.
      if (x.node == y.node) continue;
      const bool xYields = cluster::Decide(x, y) == ClaimDecision::Yield;
      const bool yYields = cluster::Decide(y, x) == ClaimDecision::Yield;
      EXPECT_NE(xYields, yYields) << x.wallMs << "/" << x.counter << "/" << x.node << " vs " << y.wallMs << "/"
                                  << y.counter << "/" << y.node;
    }
}

}  // namespace
