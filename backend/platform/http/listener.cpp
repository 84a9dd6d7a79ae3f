#include "platform/http/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "platform/executors/executors.h"
#include "platform/executors/useTuple.h"
#include "platform/http/RouteTable.h"
#include "platform/http/session.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using executors::useTuple;
constexpr auto firstBackoff = std::chrono::milliseconds(5);
constexpr auto longestBackoff = std::chrono::milliseconds(1000);
constexpr auto quietSpell = std::chrono::seconds(10);

errors::Error listenError(const std::string& address, const std::string& what) {
  return errors::Error("listen tcp4 " + address + ": " + what);
}

// Asio opens and accepts sockets without FD_CLOEXEC; the executable watcher's exec
// must not hand them to the new image, which would then find its port taken.
void setCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Errors after which accepting again can succeed (the peer gave up, or descriptors ran out for a while).
bool isTransient(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::try_again;
}

// co_return takes no braced list: these make the resolver's two outcomes.
errors::Result<tcp::endpoint> found(const tcp::endpoint& endpoint) { return {endpoint, errors::Error()}; }
errors::Result<tcp::endpoint> failed(const std::string& address, const std::string& what) {
  return {tcp::endpoint(), listenError(address, what)};
}

/// "host:port" as an IPv4 endpoint; an empty host is every interface, a name is looked up.
asio::awaitable<errors::Result<tcp::endpoint>> resolve(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return failed(address, "missing port in address");
  const std::string host = address.substr(0, colon);
  const std::string portText = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, parseEc] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || parseEc != std::errc{} || end != portText.data() + portText.size() || port > 65535) {
    co_return failed(address, "invalid port");
  }

  tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  if (host.empty()) co_return found(endpoint);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(host, ec);
  if (!ec) {
    endpoint.address(ip);
    co_return found(endpoint);
  }
  tcp::resolver resolver(executors::Io());
  auto [resolveEc, results] = co_await resolver.async_resolve(tcp::v4(), host, portText, useTuple);
  if (resolveEc || results.empty()) co_return failed(address, "lookup " + host + ": no IPv4 address");
  co_return found(results.begin()->endpoint());
}

/// Open, close-on-exec, reuse the address, bind, listen: each step named, as each can fail.
errors::Error open(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, const std::string& address) {
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) setCloseOnExec(acceptor.native_handle());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);  // a restart must not wait out TIME_WAIT
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listenError(address, ec.message());
  return errors::Error();
}

void writeBanner(const std::string& appName, const tcp::endpoint& bound) {
  // One write, so the two listeners' banners never mix on standard output.
  const std::string banner =
      appName + " server listening on http://" + bound.address().to_string() + ':' + std::to_string(bound.port()) + '\n';
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
}

/// Frames are small and a message may go out in several writes: Nagle's delay would hold
/// each one back until the peer's delayed ACK.
void prepare(tcp::socket& socket) {
  setCloseOnExec(socket.native_handle());
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

/// Accepts until the acceptor fails for good. Each connection is placed on the next I/O thread
/// and stays there: its session, and later its WebSocket reader and writes, run on that thread.
asio::awaitable<errors::Error> acceptLoop(tcp::acceptor& acceptor, std::shared_ptr<RouteTable> table,
                                          const std::string& address) {
  auto backoff = firstBackoff;
  // A run of failed accepts is reported once. A descriptor that comes free for a moment lets
  // one accept through without ending the run: only a quiet spell does.
  std::chrono::steady_clock::time_point lastFailure{};
  for (;;) {
    asio::any_io_executor home = executors::NextIo().get_executor();
    auto [acceptEc, socket] = co_await acceptor.async_accept(home, useTuple);
    if (acceptEc) {
      if (!isTransient(acceptEc)) co_return listenError(address, "accept: " + acceptEc.message());
      const auto now = std::chrono::steady_clock::now();
      if (now - lastFailure > quietSpell && table->settings.Warn)
        table->settings.Warn("accept on " + address + " failed: " + acceptEc.message() + "; retrying");
      lastFailure = now;
      asio::steady_timer pause(executors::Io(), backoff);
      co_await pause.async_wait(useTuple);
      backoff = std::min(backoff * 2, longestBackoff);
      continue;
    }
    backoff = firstBackoff;
    prepare(socket);
    // A session's fault ends that session alone.
    executors::Spawn(home, RunSession(std::move(socket), table), "HTTP session", executors::Ending::TaskOnly);
  }
}

}  // namespace

asio::awaitable<errors::Error> Serve(std::string appName, std::shared_ptr<RouteTable> table, std::string address) {
  auto [endpoint, resolveErr] = co_await resolve(address);
  if (resolveErr) co_return resolveErr;

  tcp::acceptor acceptor(executors::Io());
  if (auto err = open(acceptor, endpoint, address)) co_return err;
  boost::system::error_code ec;
  auto bound = acceptor.local_endpoint(ec);
  if (ec) co_return listenError(address, ec.message());
  table->port = bound.port();
  writeBanner(appName, bound);

  table->acceptor = &acceptor;
  auto ended = co_await acceptLoop(acceptor, table, address);
  table->acceptor = nullptr;
  table->port = 0;
  co_return ended;
}

}  // namespace http
