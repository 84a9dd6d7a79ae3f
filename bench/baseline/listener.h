#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <exception>

#include "baseline/session.h"

namespace bench::baseline {

class IoThreads;

/// The completion of a task that nobody awaits, in place of a bare `detached`: a fault of any
/// type writes one line naming the task; one that ends an accept loop (`fatal`) also ends the
/// forwarder with status 1, which would otherwise go on without accepting and skew a run.
struct TaskEnd {
  const char* name;
  bool fatal;
  void operator()(const std::exception_ptr& fault) const;
};

/// Accepts connections forever on the acceptor's own thread and places each on the
/// next I/O thread in turn, where it is served for its whole life.
boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor acceptor, IoThreads& threads, Listener listener,
                                        const Settings& settings, Pairing& pairing);

}  // namespace bench::baseline
