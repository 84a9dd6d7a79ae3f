/*
 * Provides the waiting tools that coroutines on the I/O threads share: a clock reading, a
 * resettable event, a bounded parallel loop and a pause. The event keeps its flag and timer on one
 * strand, and a wait is a timer that Set cuts short. The parallel loop lets its workers draw
 * indexes from one atomic counter and uses an event to learn that the last one has ended. Shared
 * pointers keep the state alive for work that outlasts its caller.
 */
#include "load/Sync.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace bench::load {

namespace asio = boost::asio;
using asio::use_awaitable;

std::uint64_t NowNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// The flag and the timer live on one strand, so a Set can never slip in between
// the waiter's look at the flag and the start of its wait.
struct Event::State {
  // The timer is built from the strand, so the strand must be declared first.
  explicit State(asio::io_context& io) : strand(asio::make_strand(io)), timer(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  bool set = false;
};

Event::Event(asio::io_context& io) : state_(std::make_shared<State>(io)) {}

void Event::Set() {
  // The handler holds its own reference, so the Event may be destroyed before it runs.
  asio::post(state_->strand, [s = state_] {
    s->set = true;
    s->timer.cancel();
  });
}

// A flag already set returns at once. Only one waiter at a time: a second expires_after would
// cancel the first one's wait.
asio::awaitable<bool> Event::waitOnStrand(std::shared_ptr<State> s, Clock::duration limit) {
  if (!s->set) {
    s->timer.expires_after(limit);
    // With as_tuple a cancelled wait comes back as a value; without it, each Set would throw here.
    co_await s->timer.async_wait(asio::as_tuple(use_awaitable));
  }
  bool was = s->set;
  // Taking the flag resets it, so several Sets before one Wait count as one.
  s->set = false;
  co_return was;
}

asio::awaitable<bool> Event::Wait(Clock::duration limit) {
  co_return co_await asio::co_spawn(state_->strand, waitOnStrand(state_, limit), use_awaitable);
}

namespace {

struct ForEachState {
  explicit ForEachState(asio::io_context& io) : done(io) {}
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> workers{0};
  std::size_t count = 0;
  std::function<asio::awaitable<void>(std::size_t, std::size_t)> body;
  Event done;
};

asio::awaitable<void> worker(std::shared_ptr<ForEachState> s, std::size_t id) {
  // Each index is drawn exactly once; a worker stops at the first one past the end.
  for (std::size_t i = s->next++; i < s->count; i = s->next++) co_await s->body(i, id);
}

}  // namespace

asio::awaitable<bool> ForEach(asio::io_context& io, std::size_t count, std::size_t concurrency,
                              std::function<asio::awaitable<void>(std::size_t, std::size_t)> body,
                              Clock::duration limit) {
  if (count == 0) co_return true;
  auto s = std::make_shared<ForEachState>(io);
  s->count = count;
  s->body = std::move(body);
  // `concurrency` must be at least 1, since no workers would mean that nothing runs.
  const std::size_t workers = std::min(count, concurrency);
  s->workers = workers;
  for (std::size_t w = 0; w < workers; ++w) {
    asio::co_spawn(asio::make_strand(io), worker(s, w), [s](std::exception_ptr) {
      if (--s->workers == 0) s->done.Set();
    });
  }
  const auto deadline = Clock::now() + limit;
  while (s->workers.load() != 0) {
    auto left = deadline - Clock::now();
    // On timeout the workers are not stopped: they go on with `body`, so whatever it refers to
    // must outlive them.
    if (left <= Clock::duration::zero()) co_return false;
    co_await s->done.Wait(left);
  }
  co_return true;
}

asio::awaitable<void> Pause(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(use_awaitable));
}

}  // namespace bench::load
