#include "load/placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace bench::load {
namespace {

struct Share {
  double cross;
  std::uint32_t pairs;
  std::uint32_t split;  ///< the pairs expected split across the nodes
};

class PlacePairOnTwoNodes : public testing::TestWithParam<Share> {};

TEST_P(PlacePairOnTwoNodes, SplitsTheShareEvenlyAndLoadsBothNodesAlike) {
  const Share& c = GetParam();
  std::uint32_t split = 0, pages[2] = {0, 0}, voice[2] = {0, 0};
  // Splits among the last `window` pairs, to see that they are spread, not bunched.
  constexpr std::uint32_t window = 10;
  std::vector<bool> wasSplit;
  for (std::uint32_t j = 0; j < c.pairs; ++j) {
    const PairPlace p = PlacePair(j, c.cross, 2);
    ASSERT_LE(p.voice, 1);
    ASSERT_LE(p.mobile, 1);
    split += p.Split();
    ++pages[p.voice];
    ++pages[p.mobile];
    ++voice[p.voice];
    wasSplit.push_back(p.Split());
    if (j + 1 >= window) {
      std::uint32_t inWindow = 0;
      for (std::uint32_t k = j + 1 - window; k <= j; ++k) inWindow += wasSplit[k];
      EXPECT_NEAR(inWindow, c.cross * window, 1.0) << "pairs " << j + 1 - window << ".." << j;
    }
  }
  EXPECT_EQ(split, c.split);
  EXPECT_LE(std::abs(static_cast<int>(pages[0]) - static_cast<int>(pages[1])), 2);
  // The voice pages, where fanout frames go, half on each node whatever the share.
  // (Split and whole pairs each take turns: each kind puts at most one more on a node.)
  EXPECT_LE(std::abs(static_cast<int>(voice[0]) - static_cast<int>(voice[1])), 2);
}

INSTANTIATE_TEST_SUITE_P(Shares, PlacePairOnTwoNodes,
                         testing::Values(Share{0, 1000, 0}, Share{0.5, 1000, 500}, Share{1, 1000, 1000},
                                         Share{0.1, 1000, 100}, Share{0.3, 1000, 300}, Share{0.25, 7, 1},
                                         // 100 x 0.29 is 28.999999999999996 in binary: no pair lost to it.
                                         Share{0.29, 100, 29},
                                         Share{0.5, 1, 0}, Share{1, 1, 1}));

TEST(PlacePair, KeepsEveryPageOnTheOnlyNode) {
  for (double cross : {0.0, 0.5, 1.0})
    for (std::uint32_t j = 0; j < 50; ++j) {
      const PairPlace p = PlacePair(j, cross, 1);
      EXPECT_EQ(p.voice, 0);
      EXPECT_EQ(p.mobile, 0);
    }
}

TEST(PlacePage, TakesTheNodesInTurn) {
  std::uint32_t second = 0;
  for (std::uint32_t j = 0; j < 101; ++j) {
    EXPECT_EQ(PlacePage(j, 1), 0);
    second += PlacePage(j, 2);
  }
  EXPECT_EQ(second, 50u);
  EXPECT_NE(PlacePage(0, 2), PlacePage(1, 2));
}

}  // namespace
}  // namespace bench::load
