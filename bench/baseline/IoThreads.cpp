#include "baseline/IoThreads.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace bench::baseline {

namespace asio = boost::asio;

// Keeps each context's run() going while it has nothing to do (before the first accept).
struct IoThreads::Guards {
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
};

IoThreads::IoThreads(unsigned count) : guards_(std::make_unique<Guards>()) {
  for (unsigned i = 0; i < count; ++i) {
    // Hint 1: each context is run by exactly one thread.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_->guards.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

IoThreads::~IoThreads() = default;

asio::io_context& IoThreads::At(unsigned i) { return *contexts_[i % contexts_.size()]; }

asio::io_context& IoThreads::Next() { return At(next_.fetch_add(1, std::memory_order_relaxed)); }

void IoThreads::Run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([io = contexts_[i].get()] { io->run(); });
  contexts_[0]->run();
  for (auto& t : threads) t.join();
}

void IoThreads::Stop() {
  for (auto& io : contexts_) io->stop();
}

}  // namespace bench::baseline
