#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "modules/logger/logger.h"
#include "modules/mongo/mongo.h"

namespace http {
class Context;
}

namespace api::v1::login {

/// Swaps the web code in path parameter `param` for a session token: on success the cookie
/// "token" and 200, else 401. Every 401 counts against the client's address; an address past
/// servers.web.max_login_failures_per_minute gets 429 with Retry-After, untried, until its
/// window ends. Failures of the page's own steps are logged on pageLog.
boost::asio::awaitable<void> SwapWebCode(http::Context& ctx, mongo::Page page, std::string_view param,
                                         const logger::Logger& pageLog);

/// Appends the logins' metrics in the Prometheus text format: attempts by page and outcome,
/// throttled answers by page, and the addresses throttled now.
void WriteMetrics(std::string& out);

}  // namespace api::v1::login
