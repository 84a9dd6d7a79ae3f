#include "routers/api/v1/login/LoginThrottle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using api::v1::login::LoginThrottle;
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

/// What the login route does with the throttle: ask first, count a failure after trying.
void play(LoginThrottle& throttle, const std::vector<Step>& steps) {
  const LoginThrottle::Clock::time_point start{};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i << " at " << s.at.count() << " ms from " << s.address);
    const auto now = start + s.at;
    Outcome got;
    std::chrono::seconds seconds{0};
    if (auto refusal = throttle.Refusal(s.address, now)) {
      got = Outcome::Refused;
      seconds = *refusal;
    } else if (s.rightCode) {
      got = Outcome::Succeeded;
    } else if (auto cut = throttle.NoteFailure(s.address, now)) {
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

TEST(LoginThrottle, RefusesAnAddressPastItsLimitUntilItsWindowEnds) {
  LoginThrottle throttle(3);  // 60 s window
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

TEST(LoginThrottle, FailuresSpreadOverAWindowStillCount) {
  // A fixed window, not a sliding one: slow guessing inside one window is cut all the same,
  // and the count does not carry over into the next.
  LoginThrottle throttle(2, 10s);
  play(throttle, {
      {0ms, a, wrong, Outcome::Failed},
      {9'999ms, a, wrong, Outcome::FailedAndCut, 1s, 1},
      {10'000ms, a, wrong, Outcome::Failed},
      {19'000ms, a, wrong, Outcome::FailedAndCut, 1s, 1},
      {19'500ms, a, wrong, Outcome::Refused, 1s, 1},
  });
}

TEST(LoginThrottle, LimitOfOneAndLimitOff) {
  LoginThrottle one(1);
  play(one, {
      {0ms, a, wrong, Outcome::FailedAndCut, 60s, 1},
      {1ms, a, right, Outcome::Refused, 60s, 1},
  });
  LoginThrottle off(0);
  std::vector<Step> many;
  for (int i = 0; i < 100; ++i) many.push_back({std::chrono::milliseconds(i), a, wrong, Outcome::Failed});
  many.push_back({100ms, a, right, Outcome::Succeeded});
  play(off, many);
  EXPECT_EQ(off.TrackedAddresses({}), 0u);
}

TEST(LoginThrottle, TableStaysWithinItsCapacityAndDropsEndedWindows) {
  LoginThrottle throttle(2, 60s, 3);
  play(throttle, {
      {0ms, "10.0.0.1", wrong, Outcome::Failed},
      {1'000ms, "10.0.0.1", wrong, Outcome::FailedAndCut, 59s, 1},
      {2'000ms, "10.0.0.2", wrong, Outcome::Failed, 0s, 1},
      {3'000ms, "10.0.0.3", wrong, Outcome::Failed, 0s, 1},
      // Full: the window that would end soonest (10.0.0.1's) makes room for the new one.
      {4'000ms, "10.0.0.4", wrong, Outcome::Failed, 0s, 0},
      {4'000ms, "10.0.0.1", right, Outcome::Succeeded},
      {5'000ms, "10.0.0.2", wrong, Outcome::FailedAndCut, 57s, 1},
  });
  const LoginThrottle::Clock::time_point start{};
  EXPECT_EQ(throttle.TrackedAddresses(start + 5s), 3u);
  EXPECT_EQ(throttle.TrackedAddresses(start + 62s), 2u);  // 10.0.0.2's window has ended
  EXPECT_EQ(throttle.TrackedAddresses(start + 64s), 0u);
  EXPECT_EQ(throttle.ThrottledAddresses(start + 64s), 0u);
}

// Logins run on several I/O threads: the count must lose no failure, and exactly one of the
// failures that race past the limit reports reaching it. The limit is the total, so a single
// lost update leaves the address unthrottled; the fresh addresses make the table grow meanwhile.
TEST(LoginThrottle, ConcurrentFailuresReachTheLimitOnce) {
  constexpr int threads = 8, perThread = 4000, limit = threads * perThread;
  constexpr std::size_t capacity = threads * perThread + 1;  // no eviction: the shared address opened first
  LoginThrottle throttle(limit, 60s, capacity);
  const auto now = LoginThrottle::Clock::time_point{} + 1s;
  std::atomic<int> cuts{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        if (throttle.NoteFailure("10.1.1.1", now)) ++cuts;
        (void)throttle.NoteFailure("10." + std::to_string(t + 2) + "." + std::to_string(i / 256) + "." +
                                       std::to_string(i % 256),
                                   now);
        (void)throttle.Refusal("10.1.1.1", now);
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(cuts.load(), 1);
  EXPECT_EQ(throttle.ThrottledAddresses(now), 1u);
  EXPECT_EQ(throttle.TrackedAddresses(now), capacity);
}

}  // namespace
