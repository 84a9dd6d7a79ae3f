#pragma once

// Included only by the hubs' sources: it pulls in Asio's channel machinery.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "platform/executors/Executors.h"

namespace async {

/// An unbuffered hand-over between tasks: Put returns once a Take has received the item.
/// Items are taken in the order they were put.
template <class T>
class HandOver {
 public:
  HandOver() : channel_(executors::Io(), 0) {}

  boost::asio::awaitable<void> Put(T item) {
    co_await channel_.async_send(boost::system::error_code{}, std::move(item), boost::asio::use_awaitable);
  }

  boost::asio::awaitable<T> Take() { co_return co_await channel_.async_receive(boost::asio::use_awaitable); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel_;
};

}  // namespace async
