#include "load/pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace bench::load {
namespace {

struct Spread {
  std::uint32_t pages;
  double rate;
  std::uint64_t intervalNs;
  std::uint32_t page;        ///< a page whose offset is checked
  std::uint64_t offsetNs;    ///< its first frame's due time
};

class PaceScheduleSpreads : public testing::TestWithParam<Spread> {};

TEST_P(PaceScheduleSpreads, EachPageEveryPagesOverRateAndAllTogetherEvenly) {
  const Spread& c = GetParam();
  const PaceSchedule s(c.pages, c.rate);
  EXPECT_EQ(s.IntervalNs(), c.intervalNs);
  EXPECT_EQ(s.DueNs(c.page, 0), c.offsetNs);
  EXPECT_NEAR(static_cast<double>(s.DueNs(c.page, 3) - s.DueNs(c.page, 2)), static_cast<double>(c.intervalNs), 1.0);

  // Every page's frames of the first `rounds` intervals, merged: one every 1 / rate, none twice.
  constexpr std::uint64_t rounds = 5;
  std::vector<std::uint64_t> due;
  for (std::uint32_t p = 0; p < c.pages; ++p)
    for (std::uint64_t k = 0; k < rounds; ++k) due.push_back(s.DueNs(p, k));
  std::sort(due.begin(), due.end());
  const double gap = 1e9 / c.rate;
  for (std::size_t i = 1; i < due.size(); ++i)
    ASSERT_NEAR(static_cast<double>(due[i] - due[i - 1]), gap, 1.0) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Rates, PaceScheduleSpreads,
                         testing::Values(Spread{1000, 60000, 16666667, 1, 16666}, Spread{1000, 60000, 16666667, 999, 16650000},
                                         Spread{4, 1000, 4000000, 3, 3000000}, Spread{1, 250, 4000000, 0, 0},
                                         Spread{3, 7, 428571429, 2, 285714285},
                                         // Fewer frames a second than pages: each page sends less than once a second.
                                         Spread{1000, 500, 2000000000, 10, 20000000}));

TEST(PaceSchedule, CountsAFrameDueFromItsDueTimeOnAndNotBefore) {
  for (const PaceSchedule& s : {PaceSchedule(1000, 60000), PaceSchedule(3, 7), PaceSchedule(7, 1e6)}) {
    for (std::uint32_t page : {0u, 1u, s.Pages() - 1}) {
      if (page > 0) {
        EXPECT_EQ(s.DueBy(page, s.DueNs(page, 0) - 1), 0u);
      }
      for (std::uint64_t k : {0ull, 1ull, 2ull, 999ull, 123456ull}) {
        EXPECT_EQ(s.DueBy(page, s.DueNs(page, k)), k + 1) << "page " << page << " frame " << k;
        EXPECT_EQ(s.DueBy(page, s.DueNs(page, k + 1) - 1), k + 1) << "page " << page << " frame " << k;
      }
    }
  }
}

TEST(PaceWindow, HoldsAtMostItsLimitAndNeverGoesBelowNone) {
  PaceWindow w(2);
  EXPECT_TRUE(w.TryTake());
  EXPECT_TRUE(w.TryTake());
  EXPECT_FALSE(w.TryTake());
  EXPECT_EQ(w.Outstanding(), 2u);
  w.Release();
  EXPECT_TRUE(w.TryTake());
  w.Release();
  w.Release();
  w.Release();  // one more arrival than frames out
  EXPECT_EQ(w.Outstanding(), 0u);
  EXPECT_TRUE(w.TryTake());
  EXPECT_TRUE(w.TryTake());
  EXPECT_FALSE(w.TryTake());
}

struct Wake {
  double atMs;                       ///< when the page's sender wakes, from the start
  std::uint32_t arrivals;            ///< frames that arrived since the last wake
  std::vector<std::uint64_t> slots;  ///< what it sends
  std::uint32_t skipped;
};

TEST(PaceDue, SendsWhatIsDueInOrderWhileTheWindowHasRoomAndSkipsTheRest) {
  // Page 1 of 4 at 1,000 frames a second: its frames are due at 1, 5, 9, 13, 17 ... ms (slots 1, 5, 9 ...).
  const PaceSchedule s(4, 1000);
  PaceWindow window(2);
  const std::vector<Wake> wakes = {
      {0.5, 0, {}, 0},          // nothing due yet
      {1.0, 0, {1}, 0},         // due exactly now
      {4.9, 0, {}, 0},
      {9.0, 0, {5}, 1},         // a late wake: two due, room for one (the first), the other skipped
      {9.0, 0, {}, 0},          // nothing new
      {17.5, 1, {13}, 1},       // one arrived: frame 13 goes, 17 finds the window full again
      {21.0, 2, {21}, 0},
      {30.0, 0, {25}, 1},
  };
  std::uint64_t next = 0;
  std::uint32_t skipped = 0;
  for (const Wake& w : wakes) {
    for (std::uint32_t i = 0; i < w.arrivals; ++i) window.Release();
    std::vector<std::uint64_t> sent;
    const PaceStep step = PaceDue(s, window, 1, next, static_cast<std::uint64_t>(w.atMs * 1e6),
                                  [&](std::uint64_t slot) { sent.push_back(slot); });
    EXPECT_EQ(sent, w.slots) << "at " << w.atMs << " ms";
    EXPECT_EQ(step.sent, w.slots.size()) << "at " << w.atMs << " ms";
    EXPECT_EQ(step.skipped, w.skipped) << "at " << w.atMs << " ms";
    EXPECT_EQ(step.next, s.DueBy(1, static_cast<std::uint64_t>(w.atMs * 1e6))) << "at " << w.atMs << " ms";
    next = step.next;
    skipped += step.skipped;
  }
  EXPECT_EQ(skipped, 3u);
  EXPECT_EQ(window.Outstanding(), 2u);
}

}  // namespace
}  // namespace bench::load
