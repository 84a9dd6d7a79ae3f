#pragma once

#include <boost/asio/awaitable.hpp>

namespace http {
class Context;
}

namespace api::v1::mobile {

/// GET /v1/mobile/:mobileWebCode — the mobile page's login.
boost::asio::awaitable<void> GetMobileWebToken(http::Context& ctx);

}  // namespace api::v1::mobile
