#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <span>

#include "common/Address.h"
#include "load/Credentials.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace bench::load {

/// Logs both pages of every player in through GET /v1/voice/:code and GET /v1/mobile/:code
/// on keep-alive connections, `concurrency` at a time, and stores the cookie "token" of each
/// answer in the player. Returns how many players got both tokens.
boost::asio::awaitable<std::size_t> LoginAll(boost::asio::io_context& io, const Address& web,
                                             std::span<Player> players, std::size_t concurrency,
                                             std::chrono::steady_clock::duration limit);

}  // namespace bench::load
