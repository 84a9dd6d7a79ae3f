#include "modules/cluster/WakeCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using cluster::WakeCheck;
using Verdict = WakeCheck::Verdict;
using namespace std::chrono_literals;

constexpr auto Awake = Verdict::Awake, Woken = Verdict::Woken, Waking = Verdict::Waking;

/// One step, in milliseconds from the start: "tick" (the link thread's timer), "check" (a
/// delivery or I/O thread about to deliver or route) or "handled" (the woken node's handling
/// done), with what it must answer.
struct Step {
  int atMs;
  const char* what;
  Verdict expect;
};

// The gap is 5 s; the link thread ticks every 100 ms while the process runs.
TEST(WakeCheck, NothingIsDeliveredAfterASleepUntilTheWokenNodeIsHandled) {
  const struct {
    const char* label;
    std::vector<Step> steps;
  } cases[] = {
      {"running: every check is awake",
       {{100, "tick", Awake}, {150, "check", Awake}, {200, "tick", Awake}, {4900, "tick", Awake}, {9800, "check", Awake}}},
      {"after an 8 s stop a delivery thread runs first: it sees the gap before anything goes out",
       {{100, "tick", Awake}, {8100, "check", Woken}, {8101, "check", Waking}, {8102, "tick", Waking},
        {8103, "check", Waking}, {8110, "handled", Awake}, {8111, "check", Awake}, {8200, "tick", Awake}}},
      {"after the stop the link thread runs first",
       {{100, "tick", Awake}, {8100, "tick", Woken}, {8101, "check", Waking}, {8105, "handled", Awake},
        {8106, "check", Awake}}},
      {"a pause just shorter than the gap is no sleep",
       {{100, "tick", Awake}, {5099, "check", Awake}, {5100, "tick", Awake}, {10100, "check", Awake}}},
      {"a second sleep after the first was handled is seen again",
       {{100, "tick", Awake}, {8100, "check", Woken}, {8110, "handled", Awake}, {8200, "tick", Awake},
        {20000, "check", Woken}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto start = WakeCheck::Clock::time_point{} + 1h;
    WakeCheck wake(5s, start);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const auto at = start + std::chrono::milliseconds(step.atMs);
      Verdict got = Awake;
      if (std::string(step.what) == "tick")
        got = wake.Tick(at);
      else if (std::string(step.what) == "check")
        got = wake.Check(at);
      else
        wake.Handled(at);
      EXPECT_EQ(got, step.expect) << "step " << i << " (" << step.what << " at " << step.atMs << " ms)";
    }
  }
}

// Every thread wakes at once: exactly one of them starts the handling, the others hold back.
TEST(WakeCheck, OneOfManyThreadsThatSeeTheGapStartsTheHandling) {
  const auto start = WakeCheck::Clock::time_point{} + 1h;
  WakeCheck wake(5s, start);
  constexpr int threads = 8;
  std::vector<Verdict> verdicts(threads);
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i)
    running.emplace_back([&, i] { verdicts[i] = wake.Check(start + 8s); });
  for (auto& t : running) t.join();
  EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), Woken), 1);
  EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), Waking), threads - 1);
}

}  // namespace
