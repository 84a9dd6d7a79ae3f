#include "platform/async/AsyncMutex.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/executors/Executors.h"

namespace async {

namespace asio = boost::asio;

// A channel with room for one item is a binary semaphore: sending takes the
// lock (and waits while it is full), receiving gives it back.
struct AsyncMutex::Impl {
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot{executors::Io(), 1};
};

AsyncMutex::AsyncMutex() : impl_(std::make_unique<Impl>()) {}
AsyncMutex::~AsyncMutex() = default;

asio::awaitable<void> AsyncMutex::Lock() {
  co_await impl_->slot.async_send(boost::system::error_code{}, asio::use_awaitable);
}

bool AsyncMutex::TryLock() { return impl_->slot.try_send(boost::system::error_code{}); }

void AsyncMutex::Unlock() {
  impl_->slot.try_receive([](boost::system::error_code) {});
}

}  // namespace async
