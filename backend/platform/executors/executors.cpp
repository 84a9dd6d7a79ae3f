#include "platform/executors/executors.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace executors {

namespace asio = boost::asio;

namespace {

constexpr std::size_t blockingThreads = 24;  // 20 pooled DB connections plus slack for waiters

/// One I/O thread per CPU the process may run on (not per CPU of the machine: more threads
/// than CPUs only add context switches), and at least two.
std::size_t usableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  return static_cast<std::size_t>(std::max(2, usable));
}

// The contexts live as long as the process: records, timers and sockets made from them may be
// destroyed during exit, after any function-local static would already be gone.
std::vector<asio::io_context*>& contexts() {
  static auto* all = [] {
    auto* v = new std::vector<asio::io_context*>;
    for (std::size_t i = usableCpus(); i > 0; --i) v->push_back(new asio::io_context(1));
    return v;
  }();
  return *all;
}

std::atomic<std::size_t> nextContext{0};
thread_local asio::io_context* currentContext = nullptr;

std::function<void(std::string_view)>& exceptionReport() {
  static auto* report = new std::function<void(std::string_view)>;
  return *report;
}

struct ThreadHooks {
  std::function<void()> atStart;
  std::function<void()> afterEachPass;
};

ThreadHooks& threadHooks() {
  static auto* hooks = new ThreadHooks;
  return *hooks;
}

std::vector<void (*)()>& endOfPassHooks() {
  static auto* hooks = new std::vector<void (*)()>;
  return *hooks;
}

void endOfPass(const ThreadHooks& hooks) {
  for (auto* hook : endOfPassHooks()) hook();
  if (hooks.afterEachPass) hooks.afterEachPass();
}

void runContext(asio::io_context& io) {
  currentContext = &io;
  const ThreadHooks& hooks = threadHooks();
  if (hooks.atStart) hooks.atStart();
  for (;;) {
    try {
      // One pass: wait for a handler, then run every other that is ready by now.
      while (io.run_one() > 0) {
        io.poll();
        endOfPass(hooks);
      }
      endOfPass(hooks);  // what the last pass before the stop left
      return;
    } catch (...) {
      ReportFault(WhatOf(std::current_exception()));
    }
  }
}

}  // namespace

std::size_t IoCount() { return contexts().size(); }

asio::io_context& Io() { return *contexts().front(); }

asio::io_context& Io(std::size_t i) { return *contexts().at(i); }

asio::io_context& Current() { return currentContext != nullptr ? *currentContext : Io(); }

asio::io_context& NextIo() {
  auto& all = contexts();
  return *all[nextContext.fetch_add(1, std::memory_order_relaxed) % all.size()];
}

asio::thread_pool& Blocking() {
  static auto* pool = new asio::thread_pool(blockingThreads);
  return *pool;
}

asio::awaitable<bool> RunBlockingFor(std::function<void()> work, std::chrono::steady_clock::duration limit) {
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
  asio::post(Blocking(), [state, ex, work = std::move(work)]() mutable {
    try {
      work();
    } catch (...) {
      state->failure = std::current_exception();
    }
    // When the caller has stopped waiting, a failure is reported here or nowhere.
    if (state->settled.exchange(true)) ReportFault("blocking work after its caller gave up", state->failure);
    // The timer belongs to the caller's executor, and goes with it: this thread keeps no
    // reference to it. An expiry in the past ends a wait that has begun and one yet to begin.
    asio::post(ex, [finished = std::move(state)] {
      finished->timer.expires_at(std::chrono::steady_clock::time_point::min());
    });
  });
  boost::system::error_code ec;
  co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!state->settled.exchange(true)) co_return false;  // the work is still running
  if (state->failure) std::rethrow_exception(state->failure);
  co_return true;
}

void AddEndOfPassHook(void (*hook)()) { endOfPassHooks().push_back(hook); }

bool IsCurrent(const asio::io_context& io) { return currentContext == &io; }

void OnUnhandledException(std::function<void(std::string_view)> report) { exceptionReport() = std::move(report); }

void OnIoThread(std::function<void()> atStart, std::function<void()> afterEachPass) {
  threadHooks() = ThreadHooks{std::move(atStart), std::move(afterEachPass)};
}

void ReportFault(std::string_view what) {
  if (auto& report = exceptionReport()) report(what);
}

void ReportFault(std::string_view where, const std::exception_ptr& fault) {
  if (!fault) return;
  std::string text(where);
  text += ": ";
  text += WhatOf(fault);
  ReportFault(text);
}

std::string WhatOf(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void RunIo() {
  auto& all = contexts();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto* io : all) guards.push_back(asio::make_work_guard(*io));
  std::vector<std::thread> extra;
  for (std::size_t i = 1; i < all.size(); ++i) extra.emplace_back([io = all[i]] { runContext(*io); });
  runContext(*all.front());
  for (auto& t : extra) t.join();
}

void StopIo() {
  for (auto* io : contexts()) io->stop();
}

}  // namespace executors
