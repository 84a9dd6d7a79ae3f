/*
 * Counts seconds with one timer coroutine, so a connection's budget notices a new second by
 * comparing two numbers, and writes the summary line when that second, or the connection, ends
 * with frames skipped.
 */
#include "servers/frameLog.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/executors/executors.h"

namespace servers {

namespace asio = boost::asio;

namespace {

std::atomic<std::uint32_t> seconds{1};  // 1: a fresh budget (second 0) starts a second at its first frame

asio::awaitable<void> tick() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Steps from the previous deadline, not from the wake-up, so delays don't add up: after waking
    // at 1.3 s the next tick is still due at 2 s.
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    seconds.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

void StartFrameLogClock() {
  static std::once_flag once;
  // A second ticking task would advance the count twice a second and so double every budget.
  std::call_once(once, [] {
    executors::Spawn(executors::Io().get_executor(), tick, "frame log clock", executors::Ending::StopsService);
  });
}

std::uint32_t FrameLogBudget::currentSecond() { return seconds.load(std::memory_order_relaxed); }

void FrameLogBudget::reportSkipped() {
  if (skipped_ == 0) return;
  log_.Log(level_, "message received lines not logged:", skipped_);
  skipped_ = 0;
}

}  // namespace servers
