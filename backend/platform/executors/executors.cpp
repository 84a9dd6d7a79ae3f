#include "platform/executors/executors.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/metrics.h"

namespace executors {

namespace asio = boost::asio;

namespace {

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

std::function<void()>& processEndHook() {
  static auto* hook = new std::function<void()>;
  return *hook;
}

/// What a spawned task's end does: nothing when it returned; its line, and for a task the
/// service cannot run without the end of the process, when a fault ended it.
auto taskEnd(std::string name, Ending ending) {
  return [name = std::move(name), ending](const std::exception_ptr& fault) {
    if (!fault) return;
    ReportFault(name, fault);
    if (ending == Ending::StopsService) EndProcess(1);
  };
}

struct ThreadHooks {
  std::function<void()> atStart;
  std::function<void()> afterEachPass;
};

ThreadHooks& threadHooks() {
  static auto* hooks = new ThreadHooks;
  return *hooks;
}

std::vector<PassHooks>& passHooks() {
  static auto* hooks = new std::vector<PassHooks>;
  return *hooks;
}

void endOfPass(const ThreadHooks& hooks) {
  for (const PassHooks& pass : passHooks()) pass.afterEachPass();
  if (hooks.afterEachPass) hooks.afterEachPass();
}

void runContext(asio::io_context& io) {
  currentContext = &io;
  const ThreadHooks& hooks = threadHooks();
  if (hooks.atStart) hooks.atStart();
  // What the pass hooks keep per thread is made before the first pass needs it.
  for (const PassHooks& pass : passHooks()) pass.atStart();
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

BlockingPool& Blocking(Lane lane) {
  // Never destroyed: work may still be running on them while the process exits.
  static auto* general = new BlockingPool("general", generalThreads, generalQueueBound);
  static auto* login = new BlockingPool("login", loginThreads, loginQueueBound);
  static auto* admission = new BlockingPool("admission", admissionThreads, admissionQueueBound);
  static auto* command = new BlockingPool("command", commandThreads, commandQueueBound);
  if (lane == Lane::Login) return *login;
  if (lane == Lane::Admission) return *admission;
  if (lane == Lane::Command) return *command;
  return *general;
}

asio::awaitable<BlockingEnd> RunBlockingFor(Lane lane, std::function<void()> work,
                                            std::chrono::steady_clock::duration limit) {
  co_return co_await Blocking(lane).Run(std::move(work), limit);
}

asio::awaitable<bool> RunBlockingFor(std::function<void()> work, std::chrono::steady_clock::duration limit) {
  const BlockingEnd end = co_await Blocking(Lane::General).Run(std::move(work), limit);
  co_return end == BlockingEnd::Done;
}

void WriteMetrics(std::string& out) {
  const Lane lanes[] = {Lane::General, Lane::Login, Lane::Admission, Lane::Command};
  metrics::WriteFamily(out, "relay_blocking_work_refused_total", "counter",
                       "Blocking work refused at once for a full queue, by lane.");
  for (Lane lane : lanes)
    metrics::WriteSample(out, "relay_blocking_work_refused_total", {{"lane", Blocking(lane).Name()}},
                         static_cast<double>(Blocking(lane).Refused()));
  metrics::WriteFamily(out, "relay_blocking_work_dropped_total", "counter",
                       "Queued blocking work dropped unstarted because its caller had given up, by lane.");
  for (Lane lane : lanes)
    metrics::WriteSample(out, "relay_blocking_work_dropped_total", {{"lane", Blocking(lane).Name()}},
                         static_cast<double>(Blocking(lane).Dropped()));
  metrics::WriteFamily(out, "relay_blocking_work_queued", "gauge", "Blocking work waiting for a thread, by lane.");
  for (Lane lane : lanes)
    metrics::WriteSample(out, "relay_blocking_work_queued", {{"lane", Blocking(lane).Name()}},
                         static_cast<double>(Blocking(lane).Queued()));
}

void AddPassHooks(PassHooks hooks) { passHooks().push_back(hooks); }

void AddEndOfPassHook(void (*hook)()) { AddPassHooks(PassHooks{hook, hook}); }

bool IsCurrent(const asio::io_context& io) { return currentContext == &io; }

void OnUnhandledException(std::function<void(std::string_view)> report) { exceptionReport() = std::move(report); }

void OnIoThread(std::function<void()> atStart, std::function<void()> afterEachPass) {
  threadHooks() = ThreadHooks{std::move(atStart), std::move(afterEachPass)};
}

void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name, Ending ending) {
  asio::co_spawn(ex, std::move(task), taskEnd(std::move(name), ending));
}

void Spawn(const asio::any_io_executor& ex, std::function<asio::awaitable<void>()> make, std::string name,
           Ending ending) {
  asio::co_spawn(ex, std::move(make), taskEnd(std::move(name), ending));
}

void OnProcessEnd(std::function<void()> flush) { processEndHook() = std::move(flush); }

void EndProcess(int status) {
  // Never unlocked: a second caller waits here until the first has ended the process, rather
  // than flushing the log beside it.
  static auto* ending = new std::mutex;
  ending->lock();
  if (auto& flush = processEndHook()) flush();
  _exit(status);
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
