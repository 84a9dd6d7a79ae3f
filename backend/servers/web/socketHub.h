#pragma once

#include <boost/asio/awaitable.hpp>

#include "servers/hubItem.h"

namespace servers::web {

/// Hands an item to the web hub, which attaches page connections to their player's record,
/// routes each frame (a command that waits goes on in a task of its own), and on a
/// disconnection sweeps the registry and tells the proxy. Runs on the calling thread and
/// returns once the item is handled.
void PutToHub(HubItem item);

/// The ping task: sends the test frame to every connected page, then waits 30 s after each pass.
boost::asio::awaitable<void> Test();

}  // namespace servers::web
