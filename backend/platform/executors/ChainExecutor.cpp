#include "platform/executors/ChainExecutor.h"

#include <boost/asio/post.hpp>

#include <deque>
#include <mutex>
#include <vector>

namespace executors {

namespace {

namespace asio = boost::asio;

/// The completions chained on one thread, and whether a handler of its context will run them.
struct ChainOfThread {
  asio::io_context* io = nullptr;  // the context they were chained for
  std::deque<std::unique_ptr<ChainedWork>> queued;
  bool drainPosted = false;

  ~ChainOfThread() {
    // A thread that ends with work still chained (its context stopped first) leaves it as the
    // context leaves its own queued handlers: not run, and not destroyed while what they refer
    // to may be going, but kept where the process can still reach it.
    if (queued.empty()) return;
    static auto* parked = new std::vector<std::unique_ptr<ChainedWork>>;
    static auto* parkedMu = new std::mutex;
    std::lock_guard lock(*parkedMu);
    for (auto& work : queued) parked->push_back(std::move(work));
  }
};

thread_local ChainOfThread chain;

void drain() {
  // However the run ends (a completion that throws goes on to the thread's loop, which reports
  // it), what is still chained gets a handler of its own again.
  struct Rest {
    ~Rest() {
      if (chain.queued.empty()) {
        chain.drainPosted = false;
        return;
      }
      asio::post(*chain.io, drain);
    }
  } rest;
  while (!chain.queued.empty()) {
    std::unique_ptr<ChainedWork> work = std::move(chain.queued.front());
    chain.queued.pop_front();
    work->Run();
  }
}

/// Runs one completion as a handler of its own, for work chained from another thread.
void postAlone(asio::io_context& io, std::unique_ptr<ChainedWork> work) {
  asio::post(io, [work = std::move(work)] { work->Run(); });
}

}  // namespace

void Chain(asio::io_context& io, std::unique_ptr<ChainedWork> work) {
  const bool onItsThread = io.get_executor().running_in_this_thread();
  if (!onItsThread || (chain.io != nullptr && chain.io != &io && !chain.queued.empty())) {
    postAlone(io, std::move(work));
    return;
  }
  chain.io = &io;
  chain.queued.push_back(std::move(work));
  if (chain.drainPosted) return;
  chain.drainPosted = true;
  asio::post(io, drain);
}

}  // namespace executors
