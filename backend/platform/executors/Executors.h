#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace executors {

/// The one I/O context: every socket, timer and coroutine of the backend runs on it.
boost::asio::io_context& Io();

/// Threads reserved for blocking calls (the database driver). Sized for its
/// 20 pooled connections so that a slow store never occupies an I/O thread.
boost::asio::thread_pool& Blocking();

/// Runs `work` on the blocking pool and resumes the caller on its own executor
/// when it is done. Exceptions thrown by `work` reach the caller.
boost::asio::awaitable<void> RunBlocking(std::function<void()> work);

/// Runs the I/O context on `threads` threads (the calling one included) until it is stopped.
void RunIo(std::size_t threads);

}  // namespace executors
