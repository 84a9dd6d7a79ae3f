#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "baseline/Session.h"

namespace bench::baseline {

/// Accepts connections forever, each on a strand of its own, and serves them.
boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor acceptor, Listener listener,
                                        const Settings& settings, Pairing& pairing);

}  // namespace bench::baseline
