#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "common/Address.h"
#include "load/credentials.h"

namespace bench::load {

/// Logs both pages of the player in through GET /v1/voice/:code (at `voiceWeb`) and
/// GET /v1/mobile/:code (at `mobileWeb`), on one keep-alive connection made on the caller's
/// executor when both are the same listener (else one to each), each request within
/// `limit`, and stores the cookie "token" of each answer in the player. True when both came.
boost::asio::awaitable<bool> LogIn(const Address& voiceWeb, const Address& mobileWeb, Player& player,
                                   std::chrono::steady_clock::duration limit);

}  // namespace bench::load
