#include "load/IoPool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>

namespace bench::load {

namespace asio = boost::asio;

// Keeps each context's run() going while it has nothing to do (before the first client).
struct IoPool::Guards {
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
};

IoPool::IoPool(unsigned threads) : guards_(std::make_unique<Guards>()) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    // Hint 1: each context is run by exactly one thread.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_->guards.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (auto& io : contexts_) threads_.emplace_back([io = io.get()] { io->run(); });
}

IoPool::~IoPool() { Stop(); }

asio::io_context& IoPool::At(std::size_t i) { return *contexts_[i % contexts_.size()]; }

asio::io_context& IoPool::Next() { return At(next_.fetch_add(1, std::memory_order_relaxed)); }

void IoPool::Stop() {
  guards_->guards.clear();
  for (auto& io : contexts_) io->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace bench::load
