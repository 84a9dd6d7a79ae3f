#include "modules/cluster/Sequencer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cluster::Sequencer;
using cluster::SlotKind;

/// Runs a script of steps against one sequencer, carrying out what each step releases, and
/// records the labels in the order they were carried out. A step is one word:
///   o<seq> open a send      p<seq> open a probe     e<L> emit output L
///   b<seq><L> the send's 503, bouncing with L       a<seq><L> the probe's answer L
///   k<seq> a barrier up to seq
struct Script {
  Sequencer seq;
  std::string out;

  void run(const std::string& step) {
    const char op = step[0];
    std::size_t end = 1;
    while (end < step.size() && std::isdigit(static_cast<unsigned char>(step[end]))) ++end;
    const std::uint64_t n = end > 1 ? std::stoull(step.substr(1, end - 1)) : 0;
    const std::string label = step.substr(end);
    auto output = [this, label] { out += label; };
    std::vector<Sequencer::Output> released;
    switch (op) {
      case 'o': ASSERT_TRUE(seq.Open(n, SlotKind::Send)); break;
      case 'p': ASSERT_TRUE(seq.Open(n, SlotKind::Probe)); break;
      case 'e': released = seq.Emit(output); break;
      case 'b': released = seq.Bounce(n, output); break;
      case 'a': released = seq.Answer(n, output); break;
      case 'k': released = seq.Barrier(n); break;
      default: FAIL() << "bad step " << step;
    }
    for (auto& r : released) r();
  }
};

// Each case: steps, and what has been carried out after each step.
TEST(Sequencer, OutputsKeepTheOrderOfTheFramesThatMadeThem) {
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> steps;
    std::uint64_t late;
  } cases[] = {
      {"nothing open: at once", {{"eA", "A"}, {"eB", "AB"}}, 0},
      {"an output waits for the open send before it",
       {{"o1", ""}, {"eA", ""}, {"k1", "A"}, {"eB", "AB"}}, 0},
      {"a bounce comes out before the outputs of later frames",
       {{"o1", ""}, {"eA", ""}, {"b1X", "XA"}}, 0},
      {"a later send's bounce waits for the earlier send",
       {{"o1", ""}, {"o2", ""}, {"eA", ""}, {"b2Y", ""}, {"k2", "YA"}}, 0},
      {"interleaved sends and outputs",
       {{"o1", ""}, {"eA", ""}, {"o2", ""}, {"eB", ""}, {"b2Y", ""}, {"k2", "AYB"}}, 0},
      {"a barrier closes only the sends up to it",
       {{"o1", ""}, {"eA", ""}, {"o2", ""}, {"eB", ""}, {"k1", "A"}, {"b2Y", "AYB"}}, 0},
      {"a 503 after its barrier is counted, not applied",
       {{"o1", ""}, {"eA", ""}, {"k1", "A"}, {"b1X", "A"}, {"eB", "AB"}}, 1},
      {"a probe does not close at a barrier",
       {{"p1", ""}, {"eA", ""}, {"k5", ""}, {"a1P", "PA"}}, 0},
      {"a send behind an open probe waits for the probe",
       {{"p1", ""}, {"o2", ""}, {"eA", ""}, {"k2", ""}, {"a1P", "PA"}}, 0},
      {"an answer for a send is counted, not applied",
       {{"o1", ""}, {"eA", ""}, {"a1P", ""}, {"k1", "A"}}, 1},
      {"a bounce for a probe is counted, not applied",
       {{"p1", ""}, {"eA", ""}, {"b1X", ""}, {"a1P", "PA"}}, 1},
      {"a bounce for no slot at all", {{"b9X", ""}, {"eA", "A"}}, 1},
      {"a second bounce of one send", {{"o1", ""}, {"b1X", "X"}, {"b1Y", "X"}}, 1},
      {"a probe answered while a send before it is open",
       {{"o1", ""}, {"p2", ""}, {"eA", ""}, {"a2P", ""}, {"b1X", "XPA"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Script script;
    for (const auto& [step, expected] : c.steps) {
      script.run(step);
      ASSERT_EQ(script.out, expected) << "after " << step;
    }
    EXPECT_EQ(script.seq.Late(), c.late);
  }
}

TEST(Sequencer, SeqsMustIncrease) {
  Sequencer seq;
  EXPECT_TRUE(seq.Open(5));
  EXPECT_FALSE(seq.Open(5));
  EXPECT_FALSE(seq.Open(4));
  EXPECT_TRUE(seq.Open(6, SlotKind::Probe));
  EXPECT_EQ(seq.OpenSlots(), 2u);
}

// What the sequencer holds goes once it is resolved: a long stream does not grow it.
TEST(Sequencer, ResolvedSlotsAndOutputsAreNotKept) {
  Sequencer seq;
  std::size_t carried = 0;
  for (std::uint64_t i = 1; i <= 10000; ++i) {
    ASSERT_TRUE(seq.Open(i));
    ASSERT_TRUE(seq.Emit([&] { ++carried; }).empty());
    for (auto& r : (i % 3 == 0 ? seq.Bounce(i, [&] { ++carried; }) : seq.Barrier(i))) r();
  }
  EXPECT_EQ(seq.OpenSlots(), 0u);
  EXPECT_EQ(carried, 10000u + 10000u / 3);
  EXPECT_EQ(seq.Emit([] {}).size(), 1u);
}

}  // namespace
