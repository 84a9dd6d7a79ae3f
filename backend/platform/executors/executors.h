#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace executors {

/// The number of I/O threads: one per CPU the process may run on (its affinity), at least two.
/// Fixed at the first use of any I/O context.
std::size_t IoCount();

/// The first I/O context: the listeners' accept loops and the process-wide tasks run there.
boost::asio::io_context& Io();

/// The I/O context of thread i (0 <= i < IoCount()). Each is run by exactly one thread, so
/// whatever a connection does on its own context needs no strand and no lock.
boost::asio::io_context& Io(std::size_t i);

/// The context of the calling I/O thread (the first context when called from another thread):
/// where work that belongs to the connection being served should go on.
boost::asio::io_context& Current();

/// The context for the next new connection, in turn, so connections spread over the threads.
boost::asio::io_context& NextIo();

/// Threads reserved for blocking calls (the database driver). Sized for its
/// 20 pooled connections so that a slow store never occupies an I/O thread.
boost::asio::thread_pool& Blocking();

/// Runs `work` on the blocking pool and resumes the caller on its own executor when it is done
/// (true), or when `limit` has passed (false), while `work` goes on to its end on the pool:
/// `work` must therefore own everything it touches, and the caller's executor must outlive it
/// (the I/O contexts live as long as the process). Exceptions thrown by `work` reach the caller;
/// one thrown after the caller gave up is reported through ReportFault.
boost::asio::awaitable<bool> RunBlockingFor(std::function<void()> work, std::chrono::steady_clock::duration limit);

/// Called with the text of an exception that escaped a handler on an I/O thread; the thread
/// then goes on running its context. Set once at start-up.
void OnUnhandledException(std::function<void(std::string_view)> report);

/// Work for each I/O thread: once before it runs its context, and after each pass of its loop
/// (every handler that was ready at once). Set once at start-up, before RunIo.
void OnIoThread(std::function<void()> atStart, std::function<void()> afterEachPass);

/// Work that every I/O thread runs after each pass of its loop, before the afterEachPass hook:
/// the write path flushes there what the pass queued, so that the frames of one pass share
/// their system calls. Registered before RunIo; at most a few.
void AddEndOfPassHook(void (*hook)());

/// Whether the calling thread is the I/O thread that runs `io`.
bool IsCurrent(const boost::asio::io_context& io);

/// Reports a fault that ended one piece of work (a handler's exception) through that hook.
void ReportFault(std::string_view what);
/// Reports "where: " and the fault's text; nothing when there is no fault.
void ReportFault(std::string_view where, const std::exception_ptr& fault);

/// The text of a caught exception: its what(), or "unknown exception" for one that is not a
/// std::exception.
std::string WhatOf(const std::exception_ptr& fault);

/// Runs every I/O context on a thread of its own (the calling thread runs the first) until
/// all are stopped.
void RunIo();

/// Stops every I/O context; RunIo then returns.
void StopIo();

}  // namespace executors
