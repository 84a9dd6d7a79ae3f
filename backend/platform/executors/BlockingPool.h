#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/metrics/metrics.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace executors {

/// How one piece of bounded blocking work ended for its caller.
enum class BlockingEnd {
  Done,     ///< the work ran to its end (its exception, if any, reached the caller)
  GaveUp,   ///< the limit passed first; the work is dropped unstarted, or goes on to its end
  Refused,  ///< the queue was full: the work was never queued, and the caller did not wait
};

/// A fixed set of threads for blocking calls, with a bounded queue: work past the bound is
/// refused at once rather than queued behind work that would not start before its caller gave up,
/// and queued work whose caller has given up is dropped unstarted.
class BlockingPool {
 public:
  BlockingPool(std::string name, std::size_t threads, std::size_t queueBound);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Runs `work` on one of the pool's threads and resumes the caller on its own executor when it
  /// is done, or when `limit` has passed, whichever comes first. Work that has started when the
  /// caller gives up goes on to its end: it must own everything it touches, and the caller's
  /// executor must outlive it (the I/O contexts live as long as the process). Exceptions thrown
  /// by `work` reach the caller; one thrown after the caller gave up goes to ReportFault.
  boost::asio::awaitable<BlockingEnd> Run(std::function<void()> work, std::chrono::steady_clock::duration limit);

  const std::string& Name() const { return name_; }
  /// Work queued and not yet taken by a thread (dropped work included until a thread takes it).
  std::size_t Queued() const { return queued_.load(std::memory_order_relaxed); }
  /// Work refused for a full queue, and work dropped unstarted because its caller had given up.
  std::uint64_t Refused() const { return refused_.Value(); }
  std::uint64_t Dropped() const { return dropped_.Value(); }

 private:
  bool reserveQueueSlot();

  const std::string name_;
  const std::size_t queueBound_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::atomic<std::size_t> queued_{0};
  metrics::Counter refused_;
  metrics::Counter dropped_;
};

}  // namespace executors
