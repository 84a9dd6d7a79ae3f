#include "platform/executors/BlockingPool.h"

// A pool with a bounded queue: refusal past the bound, work dropped once its caller gave up, and
// the lanes, of which a full one leaves the others free.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/executors/executors.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using executors::BlockingEnd;
using executors::BlockingPool;

/// Holds work on the pool's threads until opened; counts the work that got past it.
class Gate {
 public:
  std::function<void()> Work() {
    return [this] {
      std::unique_lock lock(mu_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      ++passed_;
    };
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  /// Waits (up to 5 s) until n pieces of work are held at the gate.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }
  int Passed() {
    std::lock_guard lock(mu_);
    return passed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  int passed_ = 0;
};

/// The callers' context, on a thread of its own, so that the test can hold and release the work.
/// It lives as long as the process, as the backend's do: the pools hand state back to it.
asio::io_context& callers() {
  static auto* io = [] {
    auto* ctx = new asio::io_context(1);
    static auto guard = asio::make_work_guard(*ctx);
    std::thread([ctx] { ctx->run(); }).detach();
    return ctx;
  }();
  return *io;
}

std::future<BlockingEnd> start(BlockingPool& pool, std::function<void()> work,
                               std::chrono::steady_clock::duration limit) {
  return asio::co_spawn(callers(), pool.Run(std::move(work), limit), asio::use_future);
}

std::future<BlockingEnd> startOn(executors::Lane lane, std::function<void()> work,
                                 std::chrono::steady_clock::duration limit) {
  return asio::co_spawn(callers(), executors::RunBlockingFor(lane, std::move(work), limit), asio::use_future);
}

bool readyWithin(std::future<BlockingEnd>& f, std::chrono::milliseconds limit) {
  return f.wait_for(limit) == std::future_status::ready;
}

TEST(BlockingPool, RefusesPastItsBoundAtOnceWithoutQueuingOrRunningTheWork) {
  Gate gate;
  BlockingPool pool("test", 1, 2);
  auto running = start(pool, gate.Work(), 30s);
  ASSERT_TRUE(gate.WaitEntered(1));
  std::vector<std::future<BlockingEnd>> queued;
  for (int i = 0; i < 2; ++i) queued.push_back(start(pool, gate.Work(), 30s));

  std::atomic<bool> refusedRan{false};
  const auto before = std::chrono::steady_clock::now();
  auto refused = start(pool, [&] { refusedRan = true; }, 30s);
  ASSERT_TRUE(readyWithin(refused, 2s)) << "the caller waited for a full queue";
  EXPECT_EQ(refused.get(), BlockingEnd::Refused);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(pool.Refused(), 1u);
  EXPECT_EQ(pool.Queued(), 2u);

  gate.Open();
  EXPECT_EQ(running.get(), BlockingEnd::Done);
  for (auto& f : queued) EXPECT_EQ(f.get(), BlockingEnd::Done);
  EXPECT_EQ(gate.Passed(), 3);
  EXPECT_FALSE(refusedRan);
  // Room again once the queue has drained.
  EXPECT_EQ(start(pool, [] {}, 30s).get(), BlockingEnd::Done);
  EXPECT_EQ(pool.Queued(), 0u);
}

TEST(BlockingPool, DropsWorkWhoseCallerGaveUpBeforeAThreadTookIt) {
  Gate gate;
  BlockingPool pool("test", 1, 4);
  auto running = start(pool, gate.Work(), 30s);
  ASSERT_TRUE(gate.WaitEntered(1));

  std::atomic<bool> lateRan{false};
  auto late = start(pool, [&] { lateRan = true; }, 50ms);
  ASSERT_TRUE(readyWithin(late, 5s));
  EXPECT_EQ(late.get(), BlockingEnd::GaveUp);

  gate.Open();
  EXPECT_EQ(running.get(), BlockingEnd::Done);
  // Work queued after the dropped one still runs, and by then the dropped one has been taken.
  std::atomic<bool> nextRan{false};
  EXPECT_EQ(start(pool, [&] { nextRan = true; }, 30s).get(), BlockingEnd::Done);
  EXPECT_TRUE(nextRan);
  EXPECT_FALSE(lateRan);
  EXPECT_EQ(pool.Dropped(), 1u);
}

// The lanes as the backend has them: every thread of one lane held and its queue full, work on
// each other store lane still runs at once. The cookie look-ups that need no account must leave
// the logins (and the readiness ping) alone, and the page commands must leave both.
TEST(BlockingLanes, AFullLaneLeavesTheOtherLanesFree) {
  using executors::Lane;
  struct Case {
    const char* name;
    Lane full;
    std::size_t threads, queue;
  } cases[] = {
      {"command", Lane::Command, executors::commandThreads, executors::commandQueueBound},
      {"admission", Lane::Admission, executors::admissionThreads, executors::admissionQueueBound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    std::vector<std::future<BlockingEnd>> held;
    for (std::size_t i = 0; i < c.threads; ++i) held.push_back(startOn(c.full, gate.Work(), 30s));
    ASSERT_TRUE(gate.WaitEntered(static_cast<int>(c.threads)));
    for (std::size_t i = 0; i < c.queue; ++i) held.push_back(startOn(c.full, gate.Work(), 30s));
    auto refused = startOn(c.full, [] {}, 30s);
    ASSERT_TRUE(readyWithin(refused, 2s));
    EXPECT_EQ(refused.get(), BlockingEnd::Refused);

    for (Lane other : {Lane::Login, Lane::Admission, Lane::Command}) {
      if (other == c.full) continue;
      auto work = startOn(other, [] {}, 30s);
      ASSERT_TRUE(readyWithin(work, 2s)) << "work of lane " << static_cast<int>(other) << " waited behind the full lane";
      EXPECT_EQ(work.get(), BlockingEnd::Done);
    }

    gate.Open();
    for (auto& f : held) EXPECT_EQ(f.get(), BlockingEnd::Done);
  }
}

}  // namespace
