#include "platform/http/QueueShares.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using http::QueueShares;

// A connection's byte stream as the write side sees it: frames of several senders (and of none,
// the backend's own), then the socket taking some of it. Each sender's share is what it queued
// and the socket has not taken whole.
TEST(QueueShares, ASendersShareIsItsOwnFramesNotYetTaken) {
  // Senders by their connections' serials; 0 stands for all that are no page.
  constexpr std::uint64_t pageA = 7, pageB = 8, backend = 0;
  struct Step {
    bool queues;            ///< a frame queued by `sender`; else the socket takes up to `taken`
    std::uint64_t sender;
    std::size_t bytes;
    std::uint64_t taken;
    std::size_t a, b;       ///< the shares after the step
  };
  // The stream offsets are the running total of the frames' sizes.
  const std::vector<Step> steps = {
      {true, pageA, 100, 0, 100, 0},
      {true, pageB, 10, 0, 100, 10},
      {true, backend, 50, 0, 100, 10},  // not a page's: counted against neither
      {true, pageA, 100, 0, 200, 10},
      {false, 0, 0, 99, 200, 10},       // A's first frame is not taken whole yet
      {false, 0, 0, 100, 100, 10},
      {false, 0, 0, 160, 100, 0},       // B's frame and the backend's
      {true, pageB, 5, 0, 100, 5},
      {false, 0, 0, 265, 0, 0},
      {false, 0, 0, 265, 0, 0},         // taking nothing new changes nothing
  };
  QueueShares shares;
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.queues) {
      end += s.bytes;
      shares.Add(s.sender, s.bytes, end);
    } else {
      shares.Taken(s.taken);
    }
    EXPECT_EQ(shares.Of(pageA), s.a) << "step " << i;
    EXPECT_EQ(shares.Of(pageB), s.b) << "step " << i;
  }
  shares.Add(pageA, 7, end + 7);
  shares.Clear();
  EXPECT_EQ(shares.Of(pageA), 0u);
}

// Many senders at once (a proxy's queue while it reads nothing): each keeps its own count, and
// once everything is taken nobody holds anything, however many entries came and went.
TEST(QueueShares, ManySendersDrainToNothing) {
  std::vector<std::uint64_t> pages(100);
  for (std::size_t p = 0; p < pages.size(); ++p) pages[p] = p + 1;
  QueueShares shares;
  std::uint64_t end = 0;
  for (int round = 0; round < 3; ++round)
    for (std::size_t p = 0; p < pages.size(); ++p) shares.Add(pages[p], p + 1, end += p + 1);
  for (std::size_t p = 0; p < pages.size(); ++p) EXPECT_EQ(shares.Of(pages[p]), 3 * (p + 1)) << p;
  shares.Taken(end / 2);
  shares.Taken(end);
  for (std::size_t p = 0; p < pages.size(); ++p) EXPECT_EQ(shares.Of(pages[p]), 0u) << p;
}

}  // namespace
