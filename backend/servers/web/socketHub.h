#pragma once

#include <boost/asio/awaitable.hpp>

#include "servers/hubItem.h"

namespace servers::web {

/// Hands an item to the web hub; returns once the hub has taken it.
boost::asio::awaitable<void> PutToHub(HubItem item);

/// The web hub: attaches page connections to their player's record, starts a router task per
/// frame, and on a disconnection sweeps the registry and tells the proxy.
boost::asio::awaitable<void> RunHub();

/// The ping task: sends the test frame to every connected page, then waits 30 s after each pass.
boost::asio::awaitable<void> Test();

}  // namespace servers::web
