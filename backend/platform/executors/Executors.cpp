#include "platform/executors/Executors.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>
#include <vector>

namespace executors {

namespace asio = boost::asio;

namespace {
constexpr std::size_t blockingThreads = 24;  // 20 pooled DB connections plus slack for waiters
}

// Both live as long as the process: records, channels and timers made from them may be
// destroyed during exit, after any function-local static would already be gone.
asio::io_context& Io() {
  static auto* io = new asio::io_context;
  return *io;
}

asio::thread_pool& Blocking() {
  static auto* pool = new asio::thread_pool(blockingThreads);
  return *pool;
}

asio::awaitable<void> RunBlocking(std::function<void()> work) {
  // co_spawn runs the body on a pool thread; the awaiting coroutine resumes on
  // its own executor, so the I/O thread is free while the call blocks.
  co_await asio::co_spawn(
      Blocking(),
      [&work]() -> asio::awaitable<void> {
        work();
        co_return;
      },
      asio::use_awaitable);
}

void RunIo(std::size_t threads) {
  auto guard = asio::make_work_guard(Io());
  std::vector<std::thread> extra;
  for (std::size_t i = 1; i < threads; ++i) extra.emplace_back([] { Io().run(); });
  Io().run();
  for (auto& t : extra) t.join();
}

}  // namespace executors
