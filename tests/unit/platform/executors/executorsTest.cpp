#include "platform/executors/executors.h"

// Blocking work with a bound: the caller's answer, the work's exception, and a failure that
// comes after the caller stopped waiting. Spawned tasks: the line a fault writes, and the end of
// the process for a task the service cannot run without.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// The tests' context lives as long as the process, as the backend's do: work that outlives
/// its caller still hands its state back to the caller's context when it ends.
asio::io_context& testIo() {
  static auto* io = new asio::io_context(1);
  return *io;
}

/// Runs one RunBlockingFor on the tests' context and gives its answer.
bool runBounded(std::function<void()> work, std::chrono::steady_clock::duration limit) {
  asio::io_context& io = testIo();
  io.restart();
  auto answer = asio::co_spawn(io, executors::RunBlockingFor(std::move(work), limit), asio::use_future);
  io.run();
  return answer.get();
}

/// What executors::ReportFault was given.
class Reports {
 public:
  Reports() {
    executors::OnUnhandledException([this](std::string_view what) {
      std::lock_guard lock(mu_);
      texts_.emplace_back(what);
      changed_.notify_all();
    });
  }
  ~Reports() { executors::OnUnhandledException({}); }

  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

  std::vector<std::string> WaitForOne() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 5s, [&] { return !texts_.empty(); });
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

TEST(RunBlockingFor, AnswersTrueOnceTheWorkIsDoneOffTheCallersThread) {
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  EXPECT_TRUE(runBounded([&] { ranOn = std::this_thread::get_id(); }, 5s));
  EXPECT_NE(ranOn, caller);
}

TEST(RunBlockingFor, HandsTheWorksExceptionToTheCaller) {
  EXPECT_THROW(runBounded([] { throw std::runtime_error("store gone"); }, 5s), std::runtime_error);
}

TEST(RunBlockingFor, GivesUpAfterTheLimitAndReportsALaterFailureOnce) {
  Reports reports;
  std::promise<void> release;
  auto released = release.get_future().share();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(runBounded(
      [released] {
        released.wait();
        throw std::runtime_error("boom");
      },
      100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  release.set_value();  // the work fails now, with nobody waiting for it
  EXPECT_EQ(reports.WaitForOne(), std::vector<std::string>{"blocking work after its caller gave up: boom"});
}

/// A task that runs `end` after one suspension, as a real task meets its fault on a later pass.
asio::awaitable<void> endingWith(std::function<void()> end) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  end();
}

TEST(Spawn, AFaultOfAnyTypeWritesOneLineNamingTheTask) {
  using executors::Ending;
  struct Case {
    const char* what;
    std::function<void(const asio::any_io_executor&)> spawn;
    std::vector<std::string> reports;
  };
  const std::vector<Case> cases = {
      {"a std::exception",
       [](const asio::any_io_executor& ex) {
         executors::Spawn(ex, endingWith([] { throw std::runtime_error("lost"); }), "ping task", Ending::TaskOnly);
       },
       {"ping task: lost"}},
      {"an int",
       [](const asio::any_io_executor& ex) {
         executors::Spawn(ex, endingWith([] { throw 7; }), "ping task", Ending::TaskOnly);
       },
       {"ping task: unknown exception"}},
      // The function object outlives the suspension: its capture is still there to be thrown.
      {"a lambda's capture, read after a suspension",
       [](const asio::any_io_executor& ex) {
         executors::Spawn(
             ex,
             [text = std::string("accept loop gone, in a text past any small-string buffer")]()
                 -> asio::awaitable<void> {
               auto self = co_await asio::this_coro::executor;
               co_await asio::post(self, asio::use_awaitable);
               throw std::runtime_error(text);
             },
             "web listener", Ending::TaskOnly);
       },
       {"web listener: accept loop gone, in a text past any small-string buffer"}},
      // A normal end is not a fault, whatever the task is marked: no line, and the process goes on.
      {"a normal end",
       [](const asio::any_io_executor& ex) {
         executors::Spawn(ex, endingWith([] {}), "minecraft listener", Ending::StopsService);
       },
       {}},
  };
  for (const Case& c : cases) {
    Reports reports;
    asio::io_context io;
    c.spawn(io.get_executor());
    io.run();
    EXPECT_EQ(reports.Texts(), c.reports) << c.what;
  }
}

TEST(Spawn, AFaultEndingATaskAloneLeavesTheOtherTasksRunning) {
  Reports reports;
  asio::io_context io;
  bool otherEnded = false;
  executors::Spawn(io.get_executor(), endingWith([] { throw 7; }), "HTTP session", executors::Ending::TaskOnly);
  executors::Spawn(io.get_executor(), endingWith([&otherEnded] { otherEnded = true; }), "HTTP session",
                   executors::Ending::TaskOnly);
  io.run();
  EXPECT_TRUE(otherEnded);
  EXPECT_EQ(reports.Texts(), std::vector<std::string>{"HTTP session: unknown exception"});
}

TEST(SpawnDeathTest, AFaultInATaskTheServiceNeedsEndsTheProcessWithStatus1AfterItsLineAndTheFlush) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto runFailingWatcher = [] {
    executors::OnUnhandledException([](std::string_view what) {
      std::fprintf(stderr, "fault: %.*s\n", static_cast<int>(what.size()), what.data());
    });
    executors::OnProcessEnd([] { std::fputs("flushed\n", stderr); });
    asio::io_context io;
    executors::Spawn(io.get_executor(), endingWith([] { throw std::runtime_error("watcher gone"); }),
                     "executable watcher", executors::Ending::StopsService);
    io.run();
  };
  EXPECT_EXIT(runFailingWatcher(), ::testing::ExitedWithCode(1), "fault: executable watcher: watcher gone\nflushed");
}

}  // namespace
