#include "platform/executors/BlockingPool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "platform/executors/executors.h"

namespace executors {

namespace asio = boost::asio;

BlockingPool::BlockingPool(std::string name, std::size_t threads, std::size_t queueBound)
    : name_(std::move(name)),
      queueBound_(queueBound),
      pool_(std::make_unique<asio::thread_pool>(threads)) {}

// Waits for what was queued: every piece of work hands its state back to its caller's context.
BlockingPool::~BlockingPool() { pool_->join(); }

bool BlockingPool::reserveQueueSlot() {
  std::size_t now = queued_.load(std::memory_order_relaxed);
  do {
    if (now >= queueBound_) return false;
  } while (!queued_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

asio::awaitable<BlockingEnd> BlockingPool::Run(std::function<void()> work, std::chrono::steady_clock::duration limit) {
  // Refused before anything is made: a flood past the bound costs a failed compare, no memory.
  if (!reserveQueueSlot()) {
    refused_.Add();
    co_return BlockingEnd::Refused;
  }
  // The caller waits for whichever comes first, the work or the timer. The state is shared, so
  // that the work may finish after the caller has given up and gone.
  struct State {
    explicit State(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    // Set by whichever comes first, the work's end or the caller's giving up: the one that finds
    // it set knows the other side has gone first.
    std::atomic<bool> settled{false};
    std::exception_ptr failure;
  };
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(ex);
  state->timer.expires_after(limit);
  asio::post(*pool_, [this, state, ex, work = std::move(work)]() mutable {
    queued_.fetch_sub(1, std::memory_order_relaxed);
    if (state->settled.load()) {
      // Nobody waits for it any more: running it would only hold a thread (and, for the store, a
      // connection) that live callers are queued for.
      dropped_.Add();
    } else {
      try {
        work();
      } catch (...) {
        state->failure = std::current_exception();
      }
      // When the caller has stopped waiting, a failure is reported here or nowhere.
      if (state->settled.exchange(true)) ReportFault("blocking work after its caller gave up", state->failure);
    }
    // The timer belongs to the caller's executor, and goes with it: this thread keeps no
    // reference to it. An expiry in the past ends a wait that has begun and one yet to begin.
    asio::post(ex, [finished = std::move(state)] {
      finished->timer.expires_at(std::chrono::steady_clock::time_point::min());
    });
  });
  boost::system::error_code ec;
  co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!state->settled.exchange(true)) co_return BlockingEnd::GaveUp;  // still queued or still running
  if (state->failure) std::rethrow_exception(state->failure);
  co_return BlockingEnd::Done;
}

}  // namespace executors
