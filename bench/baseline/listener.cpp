/*
 * Accepts sockets in an endless coroutine and starts a detached Serve coroutine for each. The
 * acceptor stays on its own context, while threads.Next() picks the one a new socket belongs to.
 * The objects passed by reference must outlive the loop.
 */
#include "baseline/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>

#include "baseline/IoThreads.h"

namespace bench::baseline {

namespace asio = boost::asio;

asio::awaitable<void> AcceptLoop(asio::ip::tcp::acceptor acceptor, IoThreads& threads, Listener listener,
                                 const Settings& settings, Pairing& pairing) {
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    // as_tuple hands the error back as a value, so a failed accept doesn't throw and end the loop.
    auto [ec, socket] = co_await acceptor.async_accept(threads.Next(), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Out of descriptors or a transient network error: wait a little instead of spinning.
      std::fprintf(stderr, "accept: %s\n", ec.message().c_str());
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Taken before the call, because argument order is unspecified and std::move(socket) could be
    // evaluated first.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, Serve(std::move(socket), listener, settings, pairing), asio::detached);
  }
}

}  // namespace bench::baseline
