#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "platform/executors/BlockingPool.h"

namespace boost::asio {
class io_context;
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

/// The blocking pools, by whose work they take. Each has threads and a bounded queue of its own,
/// so that a flood of one kind of work cannot make another kind wait: a page's commands never
/// hold the threads, nor the store connections those threads hold, that logins need, and neither
/// do the cookie look-ups that anybody without an account can send.
enum class Lane {
  General,    ///< everything else: the metrics page's reads of /proc
  Login,      ///< the store's look-ups and writes for logins, and the readiness ping
  Admission,  ///< the store's look-ups of page cookies (the /ws admission and the page's own)
  Command,    ///< the store's writes that page commands order (36006's mobile web code)
};

/// Threads per lane. The store's lanes together hold at most one driver connection per thread,
/// and the driver pools 20 (maxPoolSize=20): 4 + 12 + 4 leave every login and admission thread a
/// connection of its own however busy the others are. A login is two short operations, so 4
/// threads carry hundreds a second; the admissions keep the most for a burst of reconnecting pages.
inline constexpr std::size_t generalThreads = 2;
inline constexpr std::size_t loginThreads = 4;
inline constexpr std::size_t admissionThreads = 12;
inline constexpr std::size_t commandThreads = 4;

/// Work queued per lane, at most, before more is refused at once. Admissions: two per page being
/// admitted, so the bound is above what a burst of reconnecting pages queues (10,000 pages at
/// once); logins: one or two per login request, each address at most its limit of failures in
/// flight; commands: each page may have 4 waiting, so 256 flooding pages fill it; general: the
/// metrics scrapes.
inline constexpr std::size_t generalQueueBound = 64;
inline constexpr std::size_t loginQueueBound = 4096;
inline constexpr std::size_t admissionQueueBound = 16384;
inline constexpr std::size_t commandQueueBound = 1024;

/// The pool of one lane; made at its first use, never destroyed.
BlockingPool& Blocking(Lane lane);

/// Runs `work` on the lane's pool, bounded by `limit` (BlockingPool::Run).
boost::asio::awaitable<BlockingEnd> RunBlockingFor(Lane lane, std::function<void()> work,
                                                   std::chrono::steady_clock::duration limit);

/// Runs `work` on the general lane: true when it is done, false when it was refused or the limit
/// passed first (BlockingPool::Run).
boost::asio::awaitable<bool> RunBlockingFor(std::function<void()> work, std::chrono::steady_clock::duration limit);

/// Appends the lanes' figures in the Prometheus text format: refused and dropped work, the queues.
void WriteMetrics(std::string& out);

/// Called with the text of an exception that escaped a handler on an I/O thread; the thread
/// then goes on running its context. Set once at start-up.
void OnUnhandledException(std::function<void(std::string_view)> report);

/// Work for each I/O thread: once before it runs its context, and after each pass of its loop
/// (every handler that was ready at once). Set once at start-up, before RunIo.
void OnIoThread(std::function<void()> atStart, std::function<void()> afterEachPass);

/// What one part of the backend keeps per I/O thread: `atStart` makes it on each I/O thread
/// before the thread runs its context; `afterEachPass` runs after each pass of the thread's loop,
/// before the OnIoThread afterEachPass hook (the write path flushes there what the pass queued,
/// so that the frames of one pass share their system calls). A thread that is no I/O thread runs
/// neither, and so keeps none of that state.
struct PassHooks {
  void (*atStart)();
  void (*afterEachPass)();
};
/// Registers hooks for every I/O thread; before RunIo, at most a few.
void AddPassHooks(PassHooks hooks);
/// The same for a hook that is its own start: it runs once before the thread's first pass too.
void AddEndOfPassHook(void (*hook)());

/// Whether the calling thread is the I/O thread that runs `io`.
bool IsCurrent(const boost::asio::io_context& io);

/// What a task's fault ends besides the task itself. Its line ("fault: <name>: <what>") is
/// written either way; a task that returns ends alone, whatever it is marked.
enum class Ending {
  TaskOnly,      ///< only the task (an HTTP session): the process runs on
  StopsService,  ///< the process too, with status 1: the service cannot run without the task
};

/// Starts a task on `ex`, the one way the backend starts one that nobody awaits. An exception
/// that ends it, of any type, is reported through ReportFault as "<name>: <what>", and then
/// ends the process when the task is marked so.
void Spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task, std::string name, Ending ending);
/// The same for a coroutine made by `make` (a lambda with captures): the function object lives
/// as long as the task, so the captures the coroutine reads stay alive. Prefer this to calling
/// the lambda in place, whose captures are gone once the call's full expression ends.
void Spawn(const boost::asio::any_io_executor& ex, std::function<boost::asio::awaitable<void>()> make,
           std::string name, Ending ending);

/// Work done once before the process ends on its own (EndProcess): flushing the log and standard
/// output, which this package cannot reach. Set once at start-up.
void OnProcessEnd(std::function<void()> flush);

/// Ends the process with `status` after the OnProcessEnd hook, without running destructors or
/// exit handlers (other threads are still using what they would destroy). Of two threads that
/// call it at once, the second waits for the first to end the process.
[[noreturn]] void EndProcess(int status);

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
