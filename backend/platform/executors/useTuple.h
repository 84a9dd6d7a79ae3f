#pragma once

// Included by sources that await Asio operations; it pulls in Asio's coroutine support.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace executors {

/// Completion token for `auto [ec, ...] = co_await op(useTuple);`: an operation's error comes back
/// as a value to test, never as an exception.
inline constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace executors
