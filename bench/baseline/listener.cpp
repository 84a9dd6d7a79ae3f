/*
 * Accepts connections in a loop and spreads them over the I/O threads, each served by a task on
 * the context its socket was accepted into. Accept errors are printed and retried after a pause,
 * so they do not end the loop. A fault that escapes a task reaches TaskEnd, which prints it and,
 * for a fatal task, ends the process.
 */
#include "baseline/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "baseline/IoThreads.h"

namespace bench::baseline {

namespace asio = boost::asio;

void TaskEnd::operator()(const std::exception_ptr& fault) const {
  if (!fault) return;
  // Stays as it is when the fault is not a std::exception.
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "baselineForwarder: fault: %s: %s\n", name, what.c_str());
  if (!fatal) return;
  // _exit does not flush stdio, so buffered output is written out first.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);  // other threads are still serving: no destructors
}

asio::awaitable<void> AcceptLoop(asio::ip::tcp::acceptor acceptor, IoThreads& threads, Listener listener,
                                 const Settings& settings, Pairing& pairing) {
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    // Naming the context here binds the new socket to it; the executor read back below is that
    // context's.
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
    auto executor = socket.get_executor();
    asio::co_spawn(executor, Serve(std::move(socket), listener, settings, pairing), TaskEnd{"session", false});
  }
}

}  // namespace bench::baseline
