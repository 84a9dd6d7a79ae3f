#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace async {

/// A mutex that a coroutine may hold across co_await: waiting for it suspends
/// the coroutine instead of blocking its thread. Waiters are served in order.
class AsyncMutex {
 public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<void> Lock();
  /// Takes the mutex when it is free, without suspending; false when it is held.
  bool TryLock();
  void Unlock();

  /// Holds a locked mutex until destroyed.
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard(const Guard&) = delete;
    ~Guard() {
      if (m_) m_->Unlock();
    }

   private:
    AsyncMutex* m_;
  };

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace async
