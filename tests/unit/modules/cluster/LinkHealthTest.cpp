/*
 * Drives LinkHealth with made-up time points, so that seconds of silence are tested without
 * waiting for them. The first test plays tables of ticks, drops and reconnects, and checks after
 * each step both the change reported and the state held. The second checks when a quiet link wants
 * an echo, where each tick first tells the health when the engine last answered.
 */
#include "modules/cluster/LinkHealth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cluster::LinkHealth;
using Change = LinkHealth::Change;
using namespace std::chrono_literals;

/// One event at a time in milliseconds from the start: "tick" with the engine's last answer
/// then, "down" (the library dropped the link) or "up" (it reconnected).
struct Step {
  int atMs;
  const char* event;
  int lastAnswerMs;  ///< for a tick
  Change expect;
  LinkHealth::State state;
};

constexpr auto None = Change::None, Fence = Change::Fence, Unfence = Change::Unfence;
using S = LinkHealth::State;

// fence_after 1 s, a tick every 100 ms. The engine answers (a heartbeat) every 250 ms while it
// runs; the library drops the link only after two missed pings, well after fence_after.
TEST(LinkHealth, FencesOnceTheEngineHasBeenSilentForFenceAfterAndServesWhenItAnswers) {
  // In the 3 s pause the last answer is at 100: the tick at 1100 (1000 ms of silence) still
  // expects Silent, the one at 1200 (1100 ms) fences. In the stall case the tick at 1900 sees 1800
  // ms of silence but follows a gap of 1800 ms between ticks, so it must not fence.
  const struct {
    const char* label;
    std::vector<Step> steps;
  } cases[] = {
      {"answers under load keep it serving",
       {{100, "tick", 100, None, S::Serving}, {1500, "tick", 1490, None, S::Serving}, {9000, "tick", 8999, None, S::Serving}}},
      {"a 3 s pause: fenced 1 s after the last answer, before the library drops the link",
       {{100, "tick", 100, None, S::Serving}, {700, "tick", 100, None, S::Silent}, {1100, "tick", 100, None, S::Silent},
        {1200, "tick", 100, Fence, S::Fenced}, {1800, "down", 0, None, S::Fenced}, {3000, "tick", 100, None, S::Fenced},
        {3200, "up", 0, Unfence, S::Serving}, {3300, "tick", 3250, None, S::Serving}}},
      {"a pause shorter than fence_after fences nothing",
       {{100, "tick", 100, None, S::Serving}, {800, "tick", 100, None, S::Silent}, {1000, "tick", 950, None, S::Serving}}},
      {"answers that resume on the same connection unfence",
       {{100, "tick", 100, None, S::Serving}, {1100, "tick", 100, None, S::Silent}, {1200, "tick", 100, Fence, S::Fenced},
        {1300, "tick", 100, None, S::Fenced}, {1400, "tick", 1350, Unfence, S::Serving}}},
      {"a link drop: down at once, fenced fence_after after the last answer, back when it reconnects",
       {{100, "tick", 100, None, S::Serving}, {150, "down", 0, None, S::Down}, {1000, "tick", 100, None, S::Down},
        {1200, "tick", 100, Fence, S::Fenced}, {1300, "up", 0, Unfence, S::Serving}}},
      {"a drop mended within fence_after fences nothing",
       {{100, "tick", 100, None, S::Serving}, {150, "down", 0, None, S::Down}, {600, "up", 0, None, S::Serving},
        {1300, "tick", 1250, None, S::Serving}}},
      {"a tick late after a stall of this thread waits for the reads it held up",
       {{100, "tick", 100, None, S::Serving}, {1900, "tick", 100, None, S::Silent}, {2000, "tick", 1950, None, S::Serving}}},
      {"answers that stop for good while the link stays up fence once",
       {{100, "tick", 100, None, S::Serving}, {1100, "tick", 100, None, S::Silent}, {1200, "tick", 100, Fence, S::Fenced},
        {5000, "tick", 100, None, S::Fenced}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fixed start keeps the runs independent of the real clock; the hour keeps it clear of the
    // clock's epoch.
    const auto start = LinkHealth::Clock::time_point{} + 1h;
    LinkHealth health(1s, 100ms, start);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const auto at = start + std::chrono::milliseconds(step.atMs);
      // Disconnected reports no change, so got stays None for a down step and only the state check
      // below shows its effect.
      Change got = None;
      // The event is a plain C string, so it is wrapped to compare its text, not its address. A
      // word other than tick or down runs as a reconnect.
      if (std::string(step.event) == "tick")
        got = health.Tick(at, start + std::chrono::milliseconds(step.lastAnswerMs));
      else if (std::string(step.event) == "down")
        health.Disconnected();
      else
        got = health.Reconnected(at);
      EXPECT_EQ(got, step.expect) << "step " << i;
      EXPECT_EQ(health.Now(), step.state) << "step " << i;
    }
  }
}

// A quiet link asks the engine for an echo, at most once per quarter of fence_after.
TEST(LinkHealth, AQuietLinkAsksForAnEchoNowAndThen) {
  const auto start = LinkHealth::Clock::time_point{} + 1h;
  LinkHealth health(1s, 100ms, start);
  health.Tick(start + 100ms, start + 100ms);
  EXPECT_FALSE(health.WantsEcho(start + 100ms));
  health.Tick(start + 300ms, start + 100ms);
  EXPECT_FALSE(health.WantsEcho(start + 300ms)) << "quiet for less than a quarter";
  // The quarter is 250 ms, and the link has now been quiet for 600 ms. The yes itself counts as
  // the echo being asked for, as nothing else tells the health that one was sent.
  health.Tick(start + 700ms, start + 100ms);
  EXPECT_TRUE(health.WantsEcho(start + 700ms));
  health.Tick(start + 800ms, start + 100ms);
  EXPECT_FALSE(health.WantsEcho(start + 800ms)) << "one in flight";
  health.Tick(start + 900ms, start + 100ms);
  EXPECT_FALSE(health.WantsEcho(start + 900ms));
  // 300 ms after the yes at 700 the quarter has passed again; at 900 it was only 200 ms.
  health.Tick(start + 1000ms, start + 100ms);
  EXPECT_TRUE(health.WantsEcho(start + 1000ms)) << "still no answer: once more";
  // The answer at 1050 leaves just 50 ms of quiet.
  health.Tick(start + 1100ms, start + 1050ms);
  EXPECT_FALSE(health.WantsEcho(start + 1100ms)) << "answered";
}

}  // namespace
