#include "platform/executors/executors.h"

// Blocking work with a bound: the caller's answer, the work's exception, and a failure that
// comes after the caller stopped waiting.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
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

}  // namespace
