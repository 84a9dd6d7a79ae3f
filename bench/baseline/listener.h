#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "baseline/session.h"

namespace bench::baseline {

class IoThreads;

/// Accepts connections forever on the acceptor's own thread and places each on the
/// next I/O thread in turn, where it is served for its whole life.
boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor acceptor, IoThreads& threads, Listener listener,
                                        const Settings& settings, Pairing& pairing);

}  // namespace bench::baseline
