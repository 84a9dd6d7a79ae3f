#pragma once

#include <boost/asio/awaitable.hpp>

namespace http {
class Context;
}

namespace api::v1::minecraft {

/// GET /v1/minecraft/:accessKey/:serverName — passes a restart order for serverName to "proxy-1".
boost::asio::awaitable<void> RestartServer(http::Context& ctx);

}  // namespace api::v1::minecraft
