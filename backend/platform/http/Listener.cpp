#include "platform/http/Listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "platform/executors/Executors.h"
#include "platform/http/Router.h"
#include "platform/http/Session.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Asio opens and accepts sockets without FD_CLOEXEC; the executable watcher's exec
// must not hand them to the new image, which would then find its port taken.
void setCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

errors::Error listenError(const std::string& address, const std::string& what) {
  return errors::Error("listen tcp4 " + address + ": " + what);
}

// Errors after which accepting again can succeed (the peer gave up, or descriptors ran out for a while).
bool isTransient(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::try_again;
}

}  // namespace

asio::awaitable<errors::Error> Serve(std::string appName, std::shared_ptr<RouteTable> table, std::string address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return listenError(address, "missing port in address");
  const std::string host = address.substr(0, colon);
  const std::string portText = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, parseEc] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || parseEc != std::errc{} || end != portText.data() + portText.size() || port > 65535) {
    co_return listenError(address, "invalid port");
  }

  tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  if (!host.empty()) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address_v4(host, ec);
    if (!ec) {
      endpoint.address(ip);
    } else {
      tcp::resolver resolver(executors::Io());
      auto [resolveEc, results] = co_await resolver.async_resolve(tcp::v4(), host, portText, useTuple);
      if (resolveEc || results.empty()) co_return listenError(address, "lookup " + host + ": no IPv4 address");
      endpoint = results.begin()->endpoint();
    }
  }

  tcp::acceptor acceptor(executors::Io());
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) setCloseOnExec(acceptor.native_handle());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);  // a restart must not wait out TIME_WAIT
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return listenError(address, ec.message());

  auto bound = acceptor.local_endpoint(ec);
  if (ec) co_return listenError(address, ec.message());
  table->port = bound.port();
  // One write, so the two listeners' banners never mix on standard output.
  const std::string banner =
      appName + " server listening on http://" + bound.address().to_string() + ':' + std::to_string(bound.port()) + '\n';
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    // Each connection gets a strand of its own: its session, and later its WebSocket
    // reader and writers, run there one at a time while other connections run in parallel.
    auto [acceptEc, socket] = co_await acceptor.async_accept(asio::make_strand(executors::Io()), useTuple);
    if (acceptEc) {
      if (!isTransient(acceptEc)) co_return listenError(address, "accept: " + acceptEc.message());
      asio::steady_timer pause(executors::Io(), backoff);
      co_await pause.async_wait(useTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    setCloseOnExec(socket.native_handle());
    // Frames are small and a message may go out in several writes: Nagle's delay would
    // hold each one back until the peer's delayed ACK.
    socket.set_option(tcp::no_delay(true), acceptEc);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, RunSession(std::move(socket), table), asio::detached);
  }
}

}  // namespace http
