#include "load/sync.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bench::load {

namespace asio = boost::asio;
using asio::use_awaitable;

std::uint64_t NowNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// The flag and the timer live on one strand (of the context given: the pool's shared one),
// so a Set from a client's thread or the coordinator can never slip in between the
// waiter's look at the flag and the start of its wait.
struct Event::State {
  explicit State(asio::io_context& io) : strand(asio::make_strand(io)), timer(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  bool set = false;
};

Event::Event(asio::io_context& io) : state_(std::make_shared<State>(io)) {}

void Event::Set() {
  asio::post(state_->strand, [s = state_] {
    s->set = true;
    s->timer.cancel();
  });
}

asio::awaitable<bool> Event::waitOnStrand(std::shared_ptr<State> s, Clock::duration limit) {
  if (!s->set) {
    s->timer.expires_after(limit);
    co_await s->timer.async_wait(asio::as_tuple(use_awaitable));
  }
  bool was = s->set;
  s->set = false;
  co_return was;
}

asio::awaitable<bool> Event::Wait(Clock::duration limit) {
  co_return co_await asio::co_spawn(state_->strand, waitOnStrand(state_, limit), use_awaitable);
}

asio::awaitable<void> Pause(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(use_awaitable));
}

}  // namespace bench::load
