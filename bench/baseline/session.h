#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace bench::baseline {

class Pairing;

/// Which listener accepted a connection.
enum class Listener { Web, Minecraft };

/// What admission checks.
struct Settings {
  std::string accessKey;
};

/// Serves one accepted socket: reads the upgrade request, admits it (cookie
/// "token" on the web listener, `s` and `ak` on the minecraft one), then relays
/// its frames until it ends. The socket's io_context must be run by one thread:
/// nothing here uses a strand.
boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket socket, Listener listener, const Settings& settings,
                                   Pairing& pairing);

}  // namespace bench::baseline
