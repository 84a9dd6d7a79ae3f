#include "modules/util/FailureThrottle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using util::FailureThrottle;
using Verdict = FailureThrottle::Verdict;
using namespace std::chrono_literals;

/// One login attempt and what the throttle makes of it.
enum class Outcome {
  Failed,        ///< tried and failed (401), counted
  FailedAndCut,  ///< tried, failed, and that failure reached the limit (the warning)
  Succeeded,     ///< a right code, tried (200), not counted
  Refused,       ///< not tried (429)
};

struct Step {
  std::chrono::milliseconds at;  ///< since the start of the test's clock
  std::string address;
  bool rightCode;
  Outcome expected;
  std::chrono::seconds retryAfter{0};  ///< for Refused and FailedAndCut
  std::size_t throttledAfter = 0;      ///< addresses refused after the step
};

/// What the login route does with the throttle: reserve a failure first, then confirm it for a
/// wrong code or give it back for a right one.
void play(FailureThrottle& throttle, const std::vector<Step>& steps) {
  const FailureThrottle::Clock::time_point start{};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i << " at " << s.at.count() << " ms from " << s.address);
    const auto now = start + s.at;
    Outcome got;
    std::chrono::seconds seconds{0};
    auto answer = throttle.Reserve(s.address, now);
    if (answer.verdict != Verdict::Granted) {
      got = Outcome::Refused;
      seconds = answer.retryAfter;
    } else if (s.rightCode) {
      answer.reservation.Release();
      got = Outcome::Succeeded;
    } else if (auto cut = answer.reservation.Fail(now)) {
      got = Outcome::FailedAndCut;
      seconds = *cut;
    } else {
      got = Outcome::Failed;
    }
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(s.expected));
    EXPECT_EQ(seconds.count(), s.retryAfter.count());
    EXPECT_EQ(throttle.ThrottledAddresses(now), s.throttledAfter);
  }
}

constexpr bool wrong = false, right = true;
const std::string a = "127.0.0.2", b = "127.0.0.3";

TEST(FailureThrottle, RefusesAnAddressPastItsLimitUntilItsWindowEnds) {
  FailureThrottle throttle(3);  // 60 s window
  play(throttle, {
      {0ms, a, wrong, Outcome::Failed},
      {500ms, a, wrong, Outcome::Failed},
      {10'000ms, a, wrong, Outcome::FailedAndCut, 50s, 1},  // the window opened at 0
      // From now on nothing from a is tried, a right code neither; the wait counts down.
      {10'001ms, a, wrong, Outcome::Refused, 50s, 1},
      {10'100ms, a, right, Outcome::Refused, 50s, 1},
      // Meanwhile another address is not touched.
      {20'000ms, b, right, Outcome::Succeeded, 0s, 1},
      {20'000ms, b, wrong, Outcome::Failed, 0s, 1},
      {30'000ms, a, wrong, Outcome::Refused, 30s, 1},
      {59'001ms, a, wrong, Outcome::Refused, 1s, 1},  // rounded up to whole seconds
      {59'999ms, a, right, Outcome::Refused, 1s, 1},  // at least 1
      // The window ends 60 s after the first failure: the right code works at once.
      {60'000ms, a, right, Outcome::Succeeded},
      // A success clears nothing, but the next failure opens a fresh window with a fresh count.
      {61'000ms, a, wrong, Outcome::Failed},
      {62'000ms, a, wrong, Outcome::Failed},
      {63'000ms, a, wrong, Outcome::FailedAndCut, 58s, 1},
      {63'000ms, a, right, Outcome::Refused, 58s, 1},
      // b's window, opened at 20 s with one failure, has ended: it starts over.
      {80'000ms, b, wrong, Outcome::Failed, 0s, 1},
      {81'000ms, b, wrong, Outcome::Failed, 0s, 1},
      {82'000ms, b, wrong, Outcome::FailedAndCut, 58s, 2},
      {121'000ms, a, right, Outcome::Succeeded, 0s, 1},
      {140'000ms, b, right, Outcome::Succeeded, 0s, 0},
  });
}

TEST(FailureThrottle, FailuresSpreadOverAWindowStillCount) {
  // A fixed window, not a sliding one: slow guessing inside one window is cut all the same,
  // and the count does not carry over into the next.
  FailureThrottle throttle(2, 10s);
  play(throttle, {
      {0ms, a, wrong, Outcome::Failed},
      {9'999ms, a, wrong, Outcome::FailedAndCut, 1s, 1},
      {10'000ms, a, wrong, Outcome::Failed},
      {19'000ms, a, wrong, Outcome::FailedAndCut, 1s, 1},
      {19'500ms, a, wrong, Outcome::Refused, 1s, 1},
  });
}

TEST(FailureThrottle, LimitOfOneAndLimitOff) {
  FailureThrottle one(1);
  play(one, {
      {0ms, a, wrong, Outcome::FailedAndCut, 60s, 1},
      {1ms, a, right, Outcome::Refused, 60s, 1},
  });
  FailureThrottle off(0);
  std::vector<Step> many;
  for (int i = 0; i < 100; ++i) many.push_back({std::chrono::milliseconds(i), a, wrong, Outcome::Failed});
  many.push_back({100ms, a, right, Outcome::Succeeded});
  play(off, many);
  EXPECT_EQ(off.TrackedAddresses({}), 0u);
}

TEST(FailureThrottle, AFullTableEvictsUnblockedWindowsAndNeverForgetsABlock) {
  FailureThrottle throttle(2, 60s, 3);
  play(throttle, {
      {0ms, "10.0.0.1", wrong, Outcome::Failed},
      {1'000ms, "10.0.0.1", wrong, Outcome::FailedAndCut, 59s, 1},
      {2'000ms, "10.0.0.2", wrong, Outcome::Failed, 0s, 1},
      {3'000ms, "10.0.0.3", wrong, Outcome::Failed, 0s, 1},
      // Full: the oldest window that is no block (10.0.0.2's) makes room, not 10.0.0.1's.
      {4'000ms, "10.0.0.4", wrong, Outcome::Failed, 0s, 1},
      {4'500ms, "10.0.0.1", right, Outcome::Refused, 56s, 1},
      {5'000ms, "10.0.0.3", wrong, Outcome::FailedAndCut, 58s, 2},
      {6'000ms, "10.0.0.4", wrong, Outcome::FailedAndCut, 58s, 3},
      // Every entry a block: a new address is refused until the soonest window ends (at 60 s)...
      {7'000ms, "10.0.0.5", right, Outcome::Refused, 53s, 3},
      {8'000ms, "10.0.0.1", right, Outcome::Refused, 52s, 3},
      // ...and then gets in.
      {60'000ms, "10.0.0.5", wrong, Outcome::Failed, 0s, 2},
  });
  const FailureThrottle::Clock::time_point start{};
  EXPECT_EQ(throttle.TrackedAddresses(start + 60s), 3u);
  EXPECT_EQ(throttle.TrackedAddresses(start + 64s), 1u);  // 10.0.0.3's and 10.0.0.4's windows have ended
  EXPECT_EQ(throttle.TrackedAddresses(start + 120s), 0u);
  EXPECT_EQ(throttle.ThrottledAddresses(start + 120s), 0u);
}

// The look-up runs after the reservation: a burst of guesses raced at once may try no more than
// the limit, whatever their number, and the rest learn nothing.
TEST(FailureThrottle, GuessesInFlightNeverPassTheLimit) {
  FailureThrottle throttle(20);
  const auto now = FailureThrottle::Clock::time_point{} + 1s;
  std::vector<FailureThrottle::Reservation> inFlight;
  int busy = 0;
  for (int i = 0; i < 1000; ++i) {
    auto answer = throttle.Reserve(a, now);
    if (answer.verdict == Verdict::Granted)
      inFlight.push_back(std::move(answer.reservation));
    else if (answer.verdict == Verdict::Busy && answer.retryAfter == 1s)
      ++busy;
  }
  EXPECT_EQ(inFlight.size(), 20u);
  EXPECT_EQ(busy, 980);
  EXPECT_EQ(throttle.ThrottledAddresses(now), 0u);  // nothing has failed yet
  int cuts = 0;
  for (auto& r : inFlight)
    if (r.Fail(now)) ++cuts;
  EXPECT_EQ(cuts, 1);
  const auto after = throttle.Reserve(a, now);
  EXPECT_EQ(static_cast<int>(after.verdict), static_cast<int>(Verdict::Blocked));
  EXPECT_EQ(after.retryAfter, 60s);
}

// A look-up that could not tell (the store failed or timed out) gives its failure back, and so
// does a reservation dropped unconfirmed (a coroutine that ended early): users retrying through
// an outage are not throttled.
TEST(FailureThrottle, FailuresGivenBackAreNotCounted) {
  FailureThrottle throttle(2);
  const auto now = FailureThrottle::Clock::time_point{} + 1s;
  for (int i = 0; i < 10; ++i) {
    auto answer = throttle.Reserve(a, now);
    ASSERT_EQ(static_cast<int>(answer.verdict), static_cast<int>(Verdict::Granted)) << i;
    if (i % 2 == 0) answer.reservation.Release();
    // else: dropped with the answer
  }
  EXPECT_EQ(throttle.TrackedAddresses(now), 0u);  // an address that failed nothing keeps no entry
  auto moved = throttle.Reserve(a, now).reservation;
  FailureThrottle::Reservation target = std::move(moved);
  moved.Release();  // moved from: nothing to give back
  EXPECT_FALSE(target.Fail(now));
  EXPECT_TRUE(throttle.Reserve(a, now).reservation.Fail(now));
}

// A full table must not drop an address whose guesses are in flight either: that would let it
// reserve a fresh limit's worth while its first ones still run. When its window ends meanwhile,
// the entry opens a new one that its late failures count in.
TEST(FailureThrottle, AnEntryWithGuessesInFlightStaysAndRenewsItsWindow) {
  FailureThrottle throttle(3, 60s, 2);
  const FailureThrottle::Clock::time_point start{};
  auto first = throttle.Reserve(a, start).reservation;
  ASSERT_TRUE(throttle.Reserve(b, start + 1s).reservation.Fail(start + 1s) == std::nullopt);
  // Full (a in flight, b failed once): b's window is the one that goes.
  auto third = throttle.Reserve("10.9.9.9", start + 2s);
  EXPECT_EQ(static_cast<int>(third.verdict), static_cast<int>(Verdict::Granted));
  // Now a and 10.9.9.9 both in flight: nothing can go.
  EXPECT_EQ(static_cast<int>(throttle.Reserve(b, start + 3s).verdict), static_cast<int>(Verdict::Full));
  third.reservation.Release();
  // a's window ends at 60 s with its guess still out; it fails at 70 s, in a's new window.
  EXPECT_EQ(throttle.TrackedAddresses(start + 65s), 1u);
  EXPECT_FALSE(first.Fail(start + 70s));
  EXPECT_TRUE(throttle.Reserve(a, start + 71s).reservation.Fail(start + 71s) == std::nullopt);
  auto cut = throttle.Reserve(a, start + 72s).reservation.Fail(start + 72s);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, 53s);  // the window renewed at 65 s ends at 125 s
}

// Guesses run on several I/O threads: the count must lose no failure, and exactly one of the
// failures that race to the limit reports reaching it. The limit is the total, so a single lost
// update leaves the address unthrottled; the fresh addresses make the table grow meanwhile.
TEST(FailureThrottle, ConcurrentFailuresReachTheLimitOnce) {
  constexpr int threads = 8, perThread = 4000, limit = threads * perThread;
  constexpr std::size_t capacity = threads * perThread + 1;  // no eviction: the shared address opened first
  FailureThrottle throttle(limit, 60s, capacity);
  const auto now = FailureThrottle::Clock::time_point{} + 1s;
  std::atomic<int> cuts{0}, granted{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        auto shared = throttle.Reserve("10.1.1.1", now);
        if (shared.verdict == Verdict::Granted) ++granted;
        if (shared.reservation.Fail(now)) ++cuts;
        (void)throttle
            .Reserve("10." + std::to_string(t + 2) + "." + std::to_string(i / 256) + "." + std::to_string(i % 256), now)
            .reservation.Fail(now);
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(granted.load(), limit);
  EXPECT_EQ(cuts.load(), 1);
  EXPECT_EQ(throttle.ThrottledAddresses(now), 1u);
  EXPECT_EQ(throttle.TrackedAddresses(now), capacity);
}

}  // namespace
