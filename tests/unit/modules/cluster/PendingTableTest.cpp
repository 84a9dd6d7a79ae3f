#include "modules/cluster/PendingTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using cluster::PendingTable;
using cluster::SlotKind;
using Resolved = PendingTable::Resolved;

std::vector<Resolved> sorted(std::vector<Resolved> v) {
  std::sort(v.begin(), v.end(), [](const Resolved& a, const Resolved& b) { return a.owner < b.owner; });
  return v;
}

std::uint64_t openPublished(PendingTable& t, std::uint64_t owner) {
  const auto seq = t.Open(owner, SlotKind::Send);
  EXPECT_TRUE(seq);
  t.Published(*seq);
  return *seq;
}

TEST(PendingTable, RefusesPastMaxUnresolvedAndMakesRoomAsEntriesResolve) {
  PendingTable t(3);
  const std::uint64_t a = openPublished(t, 1);
  openPublished(t, 1);
  const auto probe = t.Open(2, SlotKind::Probe);
  ASSERT_TRUE(probe);
  EXPECT_EQ(t.Open(1, SlotKind::Send), std::nullopt);
  EXPECT_EQ(t.Unresolved(), 3u);

  EXPECT_FALSE(t.Bounce(a).empty());
  EXPECT_TRUE(t.Open(1, SlotKind::Send));
  EXPECT_EQ(t.Open(1, SlotKind::Send), std::nullopt);
  EXPECT_TRUE(t.Answer(*probe));
  EXPECT_TRUE(t.Open(1, SlotKind::Send));
}

TEST(PendingTable, ABarrierResolvesWhatWasPublishedBeforeIt) {
  PendingTable t(100);
  const std::uint64_t a1 = openPublished(t, 1);
  const std::uint64_t a2 = openPublished(t, 1);
  const std::uint64_t b1 = openPublished(t, 2);
  const std::uint64_t mark = t.BarrierMark();
  const std::uint64_t a3 = openPublished(t, 1);  // after the barrier went out
  EXPECT_EQ(sorted(t.BarrierArrived(mark)), (std::vector<Resolved>{{1, a2}, {2, b1}}));
  EXPECT_EQ(t.Unresolved(), 1u);
  EXPECT_EQ(t.Bounce(a3), (std::vector<Resolved>{{1, a3}}));
  EXPECT_EQ(t.LateBounces(), 0u);
  EXPECT_TRUE(t.Bounce(a1).empty());  // delivered, says the barrier: a 503 now is counted
  EXPECT_EQ(t.LateBounces(), 1u);
}

// Seqs are taken before publishing, on any thread, so a higher seq may go out first: the
// barrier must not resolve the lower one, whose 503 may still come after it.
TEST(PendingTable, ASeqTakenEarlierButPublishedLaterIsNotResolvedByTheBarrierBetween) {
  PendingTable t(100);
  const auto slow = t.Open(1, SlotKind::Send);
  const auto fast = t.Open(2, SlotKind::Send);
  ASSERT_TRUE(slow && fast && *slow < *fast);
  t.Published(*fast);
  const std::uint64_t mark = t.BarrierMark();
  t.Published(*slow);
  EXPECT_EQ(t.BarrierArrived(mark), (std::vector<Resolved>{{2, *fast}}));
  EXPECT_EQ(t.Bounce(*slow), (std::vector<Resolved>{{1, *slow}}));
  EXPECT_EQ(t.LateBounces(), 0u);
}

TEST(PendingTable, BouncedSendsAndProbesAreLeftOutOfBarriers) {
  PendingTable t(100);
  const std::uint64_t a = openPublished(t, 1);
  const std::uint64_t b = openPublished(t, 1);
  const auto probe = t.Open(1, SlotKind::Probe);
  t.Published(*probe);  // not a send: takes no place
  EXPECT_EQ(t.Bounce(b), (std::vector<Resolved>{{1, b}}));
  EXPECT_EQ(t.BarrierArrived(t.BarrierMark()), (std::vector<Resolved>{{1, a}}));
  EXPECT_EQ(t.Unresolved(), 1u);
  EXPECT_TRUE(t.Bounce(*probe).empty()) << "a 503 is no answer to a probe";
  EXPECT_EQ(t.Answer(a), std::nullopt);
  EXPECT_EQ(t.Answer(*probe), (Resolved{1, *probe}));
  EXPECT_EQ(t.Answer(*probe), std::nullopt) << "an answer after the time-out";
  EXPECT_EQ(t.Unresolved(), 0u);
}

// Sends for one key that went out in one engine message: the message's 503 names its leader and
// bounces them all, in their order; a barrier resolves them like any others; a late 503 of a
// leader a barrier resolved bounces none.
TEST(PendingTable, OneMessagesSendsBounceTogetherOnTheLeadersAnswer) {
  PendingTable t(100);
  const auto open = [&](std::uint64_t owner) { return *t.Open(owner, SlotKind::Send); };
  const std::uint64_t lead = open(1), other = open(2), second = open(1), third = open(3);
  t.Published(lead);
  t.Published(other);  // another key's message in the same pass
  t.Published(second, lead);
  t.Published(third, lead);
  EXPECT_EQ(t.Bounce(lead), (std::vector<Resolved>{{1, lead}, {1, second}, {3, third}}));
  EXPECT_EQ(t.BarrierArrived(t.BarrierMark()), (std::vector<Resolved>{{2, other}}));
  EXPECT_EQ(t.Unresolved(), 0u);

  const std::uint64_t lead2 = open(1), follower2 = open(1);
  t.Published(lead2);
  t.Published(follower2, lead2);
  EXPECT_EQ(t.BarrierArrived(t.BarrierMark()), (std::vector<Resolved>{{1, follower2}}));
  EXPECT_TRUE(t.Bounce(lead2).empty());
  EXPECT_EQ(t.Unresolved(), 0u);
}

TEST(PendingTable, CancelledEntriesFreeTheirRoomAndAreNeverResolved) {
  PendingTable t(1);
  const auto refused = t.Open(1, SlotKind::Send);
  ASSERT_TRUE(refused);
  t.Cancel(*refused);
  const std::uint64_t next = openPublished(t, 1);
  t.Cancel(next);
  EXPECT_TRUE(t.BarrierArrived(t.BarrierMark()).empty());
  EXPECT_TRUE(t.Bounce(next).empty());
  EXPECT_EQ(t.Unresolved(), 0u);
}

// How the two fit: the table resolves by seq across the node, each owner's sequencer releases
// its outputs in its frames' order.
TEST(PendingTable, ItsResolutionsDriveEachOwnersSequencerInOrder) {
  PendingTable t(100);
  cluster::Sequencer voice, proxy;
  std::string voiceOut, proxyOut;
  auto emit = [](std::string& out, std::string label) { return [&out, label] { out += label; }; };
  auto run = [](std::vector<cluster::Sequencer::Output> released) {
    for (auto& r : released) r();
  };
  auto send = [&](cluster::Sequencer& s, std::uint64_t owner) {
    const std::uint64_t seq = openPublished(t, owner);
    EXPECT_TRUE(s.Open(seq));
    return seq;
  };

  const std::uint64_t v1 = send(voice, 1);
  run(voice.Emit(emit(voiceOut, "a")));
  const std::uint64_t p1 = send(proxy, 2);
  run(proxy.Emit(emit(proxyOut, "x")));
  const std::uint64_t v2 = send(voice, 1);
  run(voice.Emit(emit(voiceOut, "b")));
  EXPECT_EQ(voiceOut + proxyOut, "");

  // The engine's 503 for v2 first, then the barrier that followed all three.
  ASSERT_EQ(t.Bounce(v2), (std::vector<Resolved>{{1, v2}}));
  run(voice.Bounce(v2, emit(voiceOut, "V")));
  EXPECT_EQ(voiceOut, "") << "v1 is still open";
  for (const auto& r : t.BarrierArrived(t.BarrierMark())) run((r.owner == 1 ? voice : proxy).Barrier(r.seq));
  EXPECT_EQ(voiceOut, "aVb");
  EXPECT_EQ(proxyOut, "x");
  EXPECT_EQ(voice.OpenSlots() + proxy.OpenSlots(), 0u);
  EXPECT_EQ(t.Unresolved(), 0u);
  (void)v1;
  (void)p1;
}

// I/O threads open and publish while a delivery thread resolves: every entry is resolved once,
// and no barrier goes back behind an earlier one for the same owner.
TEST(PendingTable, ConcurrentOwnersEachSeeEveryEntryResolvedOnce) {
  PendingTable t(1 << 20);
  constexpr int owners = 4, each = 5000;
  std::atomic<int> running{owners};
  std::vector<std::thread> senders;
  for (int o = 0; o < owners; ++o)
    senders.emplace_back([&, o] {
      for (int i = 0; i < each; ++i) {
        const auto seq = t.Open(o, SlotKind::Send);
        if (!seq) break;
        t.Published(*seq);
        if (i % 2 == 0) t.Bounce(*seq);  // may come after a barrier took it: then counted late
      }
      --running;
    });
  std::vector<std::uint64_t> highest(owners, 0);
  bool wentBack = false;
  std::thread resolver([&] {
    for (int round = 0; round < 10000000 && running.load() > 0; ++round)
      for (const auto& r : t.BarrierArrived(t.BarrierMark())) {
        wentBack = wentBack || r.seq <= highest[r.owner];
        highest[r.owner] = r.seq;
      }
  });
  for (auto& s : senders) s.join();
  resolver.join();
  t.BarrierArrived(t.BarrierMark());
  EXPECT_FALSE(wentBack);
  EXPECT_EQ(t.Unresolved(), 0u);
}

}  // namespace
